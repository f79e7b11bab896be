#!/usr/bin/env python3
"""Preview rendering against mutool draw, measured in the same run.

Usage: python3 bench/bench_preview.py BUILD_DIR [--runs N]   (BUILD_DIR configured with -DCMAKE_BUILD_TYPE=Release)

Makes two fixtures (kept in BUILD_DIR/bench_preview_fixtures): a 100-page text PDF written here and a
20-page PDF of full-page 300 dpi photos (ImageMagick plasma fractals embedded by img2pdf). Then runs ours
(BUILD_DIR/render_previews, which calls generate_previews with the process-wide pool) and the peer
`mutool draw -r 72 -o OUT/p%d.png FILE` alternately N times each, after one warm-up of each, and prints the
median wall time and peak RSS of each and the time ratio ours/peer beside its target: <= 0.3 with 4 or more
cores, <= 0.5 with 2 or 3 (none on 1 core). Exits 1 when a program fails, 0 otherwise (a missed target is
printed, not fatal).
"""

import argparse
import functools
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

IMAGEMAGICK = "convert-im6.q16"  # by name: another "convert" can come first on PATH
TEXT_PAGES = 100
PHOTO_PAGES = 20
PHOTO_SIZE = "2480x3508"  # A4 at 300 dpi
WORDS = ("print shop queue paper toner duplex colour copies page sheet customer order invoice "
         "receipt binding staple margin layout proof letter document preview settings approve").split()


def run(argv):
    """Runs one program to its end; returns (wall seconds, peak RSS in MiB)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                            (os.POSIX_SPAWN_DUP2, devnull, 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(devnull)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {code}")
    return wall, usage.ru_maxrss / 1024.0  # Linux reports KiB


def pdf_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def text_page_content(rng, number):
    """A letter page of 10 pt Helvetica text under a bold heading, like a printed report."""
    lines = [f"BT /F2 16 Tf 72 740 Td {pdf_string(f'Report page {number + 1}')} Tj ET"]
    y = 712
    while y > 72:
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(9, 14)))
        lines.append(f"BT /F1 10 Tf 72 {y} Td {pdf_string(words.capitalize() + '.')} Tj ET")
        y -= 12
    return "\n".join(lines).encode("latin-1")


def write_text_pdf(path, pages):
    """A PDF written object by object: catalog, page tree, two standard fonts, then each page."""
    rng = random.Random(1)
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
               4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"}
    kids = []
    for n in range(pages):
        page, content = 5 + 2 * n, 6 + 2 * n
        stream = text_page_content(rng, n)
        objects[content] = b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream)
        objects[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                         b"/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> >>" % content)
        kids.append(b"%d 0 R" % page)
    objects[2] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(kids), pages)
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n%s\nendobj\n" % (number, objects[number])
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for number in sorted(objects):
        out += b"%010d 00000 n \n" % offsets[number]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path + ".part", "wb") as f:
        f.write(out)
    os.replace(path + ".part", path)


def write_photo_pdf(path, folder, pages):
    """Different photos (ImageMagick runs in parallel, one per core), one A4 page each."""
    photos = [os.path.join(folder, f"photo-{n:02}.jpg") for n in range(pages)]
    pending = [(n, p) for n, p in enumerate(photos) if not os.path.exists(p)]
    while pending:
        batch, pending = pending[:os.cpu_count() or 1], pending[os.cpu_count() or 1:]
        children = [(p, os.posix_spawnp(IMAGEMAGICK, [IMAGEMAGICK, "-size", PHOTO_SIZE, "-seed", str(n),
                                                      "plasma:fractal", "-quality", "90", p + ".part.jpg"],
                                        os.environ)) for n, p in batch]
        for p, pid in children:
            _, status = os.waitpid(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError(f"{IMAGEMAGICK} failed for {p}")
            os.replace(p + ".part.jpg", p)
    run(["img2pdf", "--pagesize", "A4", "-o", path + ".part", *photos])
    os.replace(path + ".part", path)


def make_fixtures(folder):
    os.makedirs(folder, exist_ok=True)
    text = os.path.join(folder, f"text-{TEXT_PAGES}-pages.pdf")
    photos = os.path.join(folder, f"photos-{PHOTO_PAGES}-pages.pdf")
    if not os.path.exists(text):
        print("making", text, flush=True)
        write_text_pdf(text, TEXT_PAGES)
    if not os.path.exists(photos):
        print("making", photos, flush=True)
        write_photo_pdf(photos, folder, PHOTO_PAGES)
    return text, photos


def time_target(cores):
    if cores >= 4:
        return 0.3
    if cores >= 2:
        return 0.5
    return None


def run_into(folder, argv):
    """Runs argv after emptying its output folder, so that no run replaces files an earlier one wrote."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return run(argv)


def compare(name, ours, peer, runs, target):
    """Alternates ours and peer (after one warm-up of each); prints medians and the time ratio."""
    ours()
    peer()
    ours_runs, peer_runs = [], []
    for _ in range(runs):
        ours_runs.append(ours())
        peer_runs.append(peer())
    ours_t, ours_m = (statistics.median(r[i] for r in ours_runs) for i in (0, 1))
    peer_t, peer_m = (statistics.median(r[i] for r in peer_runs) for i in (0, 1))
    ratio = ours_t / peer_t
    print(name)
    print(f"  ours  {ours_t:7.3f} s  {ours_m:7.1f} MiB")
    print(f"  peer  {peer_t:7.3f} s  {peer_m:7.1f} MiB")
    verdict = "" if target is None else f"  target <= {target:.2f}  {'ok' if ratio <= target else 'MISSED'}"
    print(f"  time ratio ours/peer {ratio:.2f}{verdict}", flush=True)
    return target is not None and ratio > target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    ours_exe = os.path.join(os.path.abspath(args.build_dir), "render_previews")
    if not os.access(ours_exe, os.X_OK):
        sys.exit(f"no {ours_exe}: build the project first")
    fixtures = make_fixtures(os.path.join(args.build_dir, "bench_preview_fixtures"))
    cores = len(os.sched_getaffinity(0))
    target = time_target(cores)
    print(f"{cores} cores available")

    missed = []
    with tempfile.TemporaryDirectory(prefix="tintora-bench-preview-") as tmp:
        data, peer_out = os.path.join(tmp, "data"), os.path.join(tmp, "peer")
        for label, pdf in zip(("100-page text PDF", "20-page PDF of full-page photos"), fixtures):
            ours = functools.partial(run_into, data, [ours_exe, "--data-dir", data, "bench", pdf])
            peer = functools.partial(run_into, peer_out, ["mutool", "draw", "-r", "72", "-o",
                                                          os.path.join(peer_out, "p%d.png"), pdf])
            if compare(f"{label} (peer: mutool draw -r 72)", ours, peer, args.runs, target):
                missed.append(label)
    print("all targets met" if not missed else "targets missed: " + ", ".join(missed))


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit(str(e))
