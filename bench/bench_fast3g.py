#!/usr/bin/env python3
"""The preview page on a phone over Chromium's Fast 3G throttling: a 40-page text PDF and a phone photo.

Usage: python3 bench/bench_fast3g.py BUILD_DIR [--runs N]   (needs Chromium, the browser tests' node_modules
and the mDNS daemons, which scripts/bench starts)

For each job (uploaded to a fresh installation) a new phone page (390x844 at 2x, cold cache) opens
/preview/<job>; bench/fast3g.mjs records when the first and the last page's image is on screen and the image
bytes taken, and then fetches the same job's full-size preview images the same way, which is what the page
showed before it had thumbnails. Prints the medians of N runs, ours beside the full-size figures (ratio
ours/before) and each against its target: first page <= 2.0 s and all 40 pages <= 8 s, the photo <= 3 s.
Exits 1 when something fails, 0 otherwise (a missed target is printed, not fatal).
"""

import json
import mimetypes
import os
import random
import statistics
import subprocess
import uuid

import benchlib
from benchserver import Server, verdict

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGEMAGICK = "convert-im6.q16"
TEXT_PAGES = 40
PHOTO_SIZE = "4032x3024"  # a 12-megapixel phone camera


def make_fixtures(folder):
    os.makedirs(folder, exist_ok=True)
    text, photo = os.path.join(folder, "report-40-pages.pdf"), os.path.join(folder, "phone-photo.jpg")
    if not os.path.exists(text):
        benchlib.write_text_pdf(text, random.Random(1), TEXT_PAGES, lambda n: f"Report page {n + 1}", (612, 792), 740)
    if not os.path.exists(photo):
        benchlib.run([IMAGEMAGICK, "-size", PHOTO_SIZE, "-seed", "3", "plasma:fractal", "-quality", "90",
                      photo + ".part.jpg"])
        os.replace(photo + ".part.jpg", photo)
    return text, photo


def upload(server, path):
    boundary = uuid.uuid4().hex
    name = os.path.basename(path)
    with open(path, "rb") as f:
        content = f.read()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{name}\"\r\n"
            f"Content-Type: {mimetypes.guess_type(name)[0]}\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    conn = server.connection()
    conn.request("POST", "/local_upload", body, {"Content-Type": "multipart/form-data; boundary=" + boundary})
    resp = conn.getresponse()
    answer = json.loads(resp.read())
    conn.close()
    if resp.status != 200:
        raise RuntimeError(f"upload of {name} answered {resp.status}: {answer}")
    return answer["job_id"]


def measure(server, job, runs):
    results = []
    for _ in range(runs):
        out = subprocess.run(["node", os.path.join(HERE, "fast3g.mjs"), server.url(""), job], check=True,
                             capture_output=True, text=True, timeout=600)
        results.append(json.loads(out.stdout))
    median = lambda side, key: statistics.median(r[side][key] for r in results)
    return results[0]["pages"], {side: {key: median(side, key) for key in ("first", "all", "bytes")}
                                 for side in ("ours", "before")}, max(r["ours"]["full_size_fetched"] for r in results)


def report(label, pages, figures):
    ours, before = figures["ours"], figures["before"]
    print(f"{label}, {pages} pages")
    for key, words in (("first", "first page on screen"), ("all", "all pages on screen")):
        print(f"  {words:22} ours {ours[key]:6.2f} s   full-size images {before[key]:6.2f} s   ratio {ours[key] / before[key]:.2f}")
    print(f"  {'image bytes':22} ours {ours['bytes'] / 1024:6.0f} KiB full-size images {before['bytes'] / 1024:6.0f} KiB ratio {ours['bytes'] / before['bytes']:.2f}")


def main():
    args = benchlib.arguments(__doc__)
    text, photo = make_fixtures(os.path.join(args.build_dir, "bench_fast3g_fixtures"))
    ok = True
    with Server(args.build_dir) as server:
        pages, figures, fetched = measure(server, upload(server, text), args.runs)
        report("40-page text PDF", pages, figures)
        ok &= verdict("text PDF: first page on screen", figures["ours"]["first"], "s", 2.0)
        ok &= verdict("text PDF: all 40 pages on screen", figures["ours"]["all"], "s", 8.0)
        ok &= verdict("text PDF: full-size images fetched without opening a page", fetched, "", 0)
        pages, figures, _ = measure(server, upload(server, photo), args.runs)
        report("12-megapixel phone photo", pages, figures)
        ok &= verdict("photo: on screen", figures["ours"]["all"], "s", 3.0)
    print("all targets met" if ok else "targets missed")


if __name__ == "__main__":
    benchlib.main_of(main)
