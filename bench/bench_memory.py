#!/usr/bin/env python3
"""Memory the server holds once the work is over, and the peak of a long photo preview.

Usage: python3 bench/bench_memory.py BUILD_DIR [--jobs N]   (BUILD_DIR configured with -DCMAKE_BUILD_TYPE=Release)

Starts an installed server (benchserver.Server, with a private CUPS server of its own) and notes its idle
resident size. Then two workloads, each followed by 30 s without a request and a look at the resident size,
which must be within 64 MiB of the idle size:
  - N (300) ordinary jobs from 8 customers at once: text PDFs, phone photos (JPEG), Word documents when
    LibreOffice is installed, short photo PDFs and two-file jobs, each uploaded, previewed, quoted,
    submitted and printed (the shop approves on its own);
  - three previews of a 100-page PDF of full-page 300 dpi photos (bench_preview.py's), one after another;
    the peak resident size of each (VmHWM, reset before it) must stay <= 600 MiB.
The resident sizes are printed with their anonymous and file-mapped parts (the code and data of the
libraries a workload used stay mapped) and the thread count.
Uses every core of the machine (the preview pool has a worker per core). Needs the mDNS daemons
(scripts/bench starts them). Exits 1 when a request fails or a target is missed.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import bench_office
import bench_preview
import benchlib
from benchserver import Server, verdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CUPS_PORT = "6397"
CUSTOMERS = 8
QUIET_SECONDS = 30
HELD_TARGET_MIB = 64
PEAK_TARGET_MIB = 600
PHOTO_PAGES = bench_preview.LONG_PHOTO_PAGES


def make_fixtures(folder):
    """{name: bytes} of the files customers send, and the path of the 100-page photo PDF (the preview
    bench's fixtures, made when missing)."""
    _, _, long_pdf = bench_preview.make_fixtures(folder)
    photos = [os.path.join(folder, "photo-%02d.jpg" % n) for n in range(3)]
    short_pdf = os.path.join(folder, "photos-3-pages.pdf")
    if not os.path.exists(short_pdf):
        benchlib.run(["img2pdf", "--pagesize", "A4", "-o", short_pdf + ".part", *photos])
        os.replace(short_pdf + ".part", short_pdf)
    files = {}
    for pages in range(1, 8):
        path = os.path.join(folder, "text-%d.pdf" % pages)
        if not os.path.exists(path):
            benchlib.write_text_pdf(path, random.Random(pages), pages, lambda n: "Page %d" % (n + 1), (595, 842), 770)
        files["text-%d.pdf" % pages] = open(path, "rb").read()
    files["photo.jpg"] = open(photos[0], "rb").read()
    files["photos.pdf"] = open(short_pdf, "rb").read()
    if shutil.which("soffice"):
        docx = os.path.join(folder, "letter.docx")
        if not os.path.exists(docx):
            bench_office.docx(docx, 3)
        files["letter.docx"] = open(docx, "rb").read()
    return files, long_pdf


def job_files(n, files):
    """The files of the n-th ordinary job: mostly text, some photos, an office document, two-file jobs."""
    kind = n % 10
    if kind < 5:
        name = "text-%d.pdf" % (n % 7 + 1)
        return [(name, files[name])]
    if kind < 7:
        return [("photo.jpg", files["photo.jpg"])]
    if kind == 7 and "letter.docx" in files:
        return [("letter.docx", files["letter.docx"])]
    if kind == 8:
        return [("photos.pdf", files["photos.pdf"])]
    return [("text-2.pdf", files["text-2.pdf"]), ("photo.jpg", files["photo.jpg"])]


def request(conn, method, path, body, headers):
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    return resp.status, data


def post_json(server, conn, path, value):
    status, data = request(conn, "POST", path, json.dumps(value).encode(),
                           {"Content-Type": "application/json"})
    if status != 200:
        raise RuntimeError("%s answered %d: %s" % (path, status, data[:200]))
    return json.loads(data)


def upload(server, conn, files):
    boundary = "tintora-bench-boundary"
    body = b""
    for name, content in files:
        body += ("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode() + content + b"\r\n"
    body += ("--%s--\r\n" % boundary).encode()
    status, data = request(conn, "POST", "/local_upload", body,
                           {"Content-Type": "multipart/form-data; boundary=" + boundary})
    if status != 200:
        raise RuntimeError("/local_upload answered %d: %s" % (status, data[:200]))
    return json.loads(data)["job_id"]


def ordinary_job(server, conn, n, files):
    job_id = upload(server, conn, job_files(n, files))
    post_json(server, conn, "/generate_preview", {"job_id": job_id})
    settings = {"job_id": job_id, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW"}
    settings["cost"] = post_json(server, conn, "/api/quote", settings)["cost"]
    post_json(server, conn, "/start_print", settings)  # the shop approves on its own: it is printed


def ordinary_jobs(server, count, files):
    """count jobs from CUSTOMERS customers at once; the first failure ends the workload."""
    numbers = iter(range(count))
    lock = threading.Lock()
    failures = []

    def customer():
        conn = server.connection()
        try:
            while not failures:
                with lock:
                    n = next(numbers, None)
                if n is None:
                    return
                ordinary_job(server, conn, n, files)
        except Exception as e:  # noqa: BLE001 - reported below, ends the bench
            failures.append(e)
        finally:
            conn.close()

    threads = [threading.Thread(target=customer) for _ in range(CUSTOMERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise RuntimeError("an ordinary job failed: %s" % failures[0])


def reset_peak(server):
    with open("/proc/%d/clear_refs" % server.process.pid, "w") as f:
        f.write("5")


def photo_preview(server, pdf):
    """The peak resident MiB while the 100-page photo PDF is uploaded and previewed."""
    with open(pdf, "rb") as f:
        content = f.read()
    conn = server.connection()
    try:
        job_id = upload(server, conn, [("photos.pdf", content)])
        reset_peak(server)
        start = time.perf_counter()
        answer = post_json(server, conn, "/generate_preview", {"job_id": job_id})
        seconds = time.perf_counter() - start
    finally:
        conn.close()
    if answer["files"][0]["total_pages"] != PHOTO_PAGES:
        raise RuntimeError("the photo PDF has %s pages" % answer["files"][0]["total_pages"])
    return server.rss_mib("VmHWM"), seconds


def threads(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def held_after_quiet(server, idle, label):
    time.sleep(QUIET_SECONDS)
    held = server.rss_mib()
    print("  %s: %.1f MiB resident %d s after the last request (idle %.1f MiB, %+.1f MiB; anonymous %.1f, "
          "mapped files %.1f, %d threads)" % (label, held, QUIET_SECONDS, idle, held - idle,
                                              server.rss_mib("RssAnon"), server.rss_mib("RssFile"),
                                              threads(server)))
    return verdict("held after " + label + ", above idle", held - idle, "MiB", HELD_TARGET_MIB)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--jobs", type=int, default=300)
    args = parser.parse_args()
    files, long_pdf = make_fixtures(os.path.join(os.path.abspath(args.build_dir), "bench_preview_fixtures"))
    print("%d cores available, %d customers at once" % (len(os.sched_getaffinity(0)), CUSTOMERS))
    tmp = tempfile.mkdtemp(prefix="tintora-bench-memory-")
    cups_dir = os.path.join(tmp, "cups")
    cups = subprocess.run([os.path.join(ROOT, "scripts", "cups-test-server"), "start", cups_dir, CUPS_PORT],
                          check=True, capture_output=True, text=True).stdout.strip()
    ok = True
    try:
        with Server(args.build_dir, jobs=0, env={"CUPS_SERVER": cups}) as server:
            time.sleep(2)
            idle = server.rss_mib()
            print("  idle: %.1f MiB resident (anonymous %.1f, mapped files %.1f)"
                  % (idle, server.rss_mib("RssAnon"), server.rss_mib("RssFile")))
            start = time.perf_counter()
            ordinary_jobs(server, args.jobs, files)
            print("  %d ordinary jobs in %.1f s (peak %.1f MiB)"
                  % (args.jobs, time.perf_counter() - start, server.rss_mib("VmHWM")))
            ok &= held_after_quiet(server, idle, "%d ordinary jobs" % args.jobs)
            for n in range(3):
                peak, seconds = photo_preview(server, long_pdf)
                print("  photo preview %d of %d pages: %.1f s" % (n + 1, PHOTO_PAGES, seconds))
                ok &= verdict("peak resident of %d-page photo preview %d" % (PHOTO_PAGES, n + 1), peak, "MiB",
                              PEAK_TARGET_MIB)
            ok &= held_after_quiet(server, idle, "three %d-page photo previews" % PHOTO_PAGES)
    finally:
        subprocess.run([os.path.join(ROOT, "scripts", "cups-test-server"), "stop", cups_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)
    benchlib.print_verdict([] if ok else ["memory"])
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        sys.exit(str(e))
