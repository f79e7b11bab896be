#!/usr/bin/env python3
"""Preview rendering against mutool draw, measured in the same run.

Usage: python3 bench/bench_preview.py BUILD_DIR [--runs N]   (BUILD_DIR configured with -DCMAKE_BUILD_TYPE=Release)

Makes three fixtures (kept in BUILD_DIR/bench_preview_fixtures): a 100-page text PDF written here, a
20-page PDF of full-page 300 dpi photos (ImageMagick plasma fractals embedded by img2pdf) and a 100-page one
of the same photos, each five times. Then runs ours (BUILD_DIR/render_previews, which calls
generate_previews with the process-wide pool: every page's image and its grid thumbnail) and the peer
drawing the same pixels, `mutool draw -r 72 -o OUT/p%d.png FILE` and `mutool draw -w 399 -h 799 -o
OUT/t%d.png FILE` in turn, alternately N times each, after one warm-up of each, and prints the medians and
the ratios ours/peer:
  - each of the first two files alone: wall time and peak RSS; time target <= 0.3 with 4 or more cores,
    <= 0.5 with 2 or 3 (none on 1 core);
  - 8 customers at once, each asking what the preview page's browser asks (render_previews --browser: the
    page's outline, /generate_preview's previews and colour pages, every page's thumbnail over the
    browser's other connections, each customer's files its own), against 8 customers' `mutool draw` of
    the same pixels at once (a shell per customer drawing each file's pages, thumbnails and colour check
    at 36 dpi in turn): time (target <= 0.3 with 8 or more cores), and the customers a minute of each;
  - the first page of the 100-page photo PDF: the time until its image is written, against `mutool draw`
    of that page alone (target <= 1.2). Ours is measured inside the process, which a server has started
    already; the peer's whole process is timed, its start-up included.
Exits 1 when a program fails, 0 otherwise (a missed target is printed, not fatal).
"""

import functools
import os
import random
import subprocess
import tempfile
import time

import benchlib
from benchlib import compare, fresh, run

IMAGEMAGICK = "convert-im6.q16"  # by name: another "convert" can come first on PATH
TEXT_PAGES = 100
PHOTO_PAGES = 20
LONG_PHOTO_PAGES = 100
PHOTO_SIZE = "2480x3508"  # A4 at 300 dpi
CUSTOMERS = 8


def write_text_pdf(path, pages):
    """Letter pages of report text."""
    benchlib.write_text_pdf(path, random.Random(1), pages, lambda n: f"Report page {n + 1}", (612, 792), 740)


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
    return photos


def write_long_photo_pdf(path, photos, pages):
    run(["img2pdf", "--pagesize", "A4", "-o", path + ".part", *(photos[n % len(photos)] for n in range(pages))])
    os.replace(path + ".part", path)


def make_fixtures(folder):
    """The text PDF, the 20-page and the 100-page photo PDF."""
    os.makedirs(folder, exist_ok=True)
    text = os.path.join(folder, f"text-{TEXT_PAGES}-pages.pdf")
    photos = os.path.join(folder, f"photos-{PHOTO_PAGES}-pages.pdf")
    if not os.path.exists(text):
        print("making", text, flush=True)
        write_text_pdf(text, TEXT_PAGES)
    if not os.path.exists(photos):
        print("making", photos, flush=True)
        write_photo_pdf(photos, folder, PHOTO_PAGES)
    long_photos = os.path.join(folder, f"photos-{LONG_PHOTO_PAGES}-pages.pdf")
    if not os.path.exists(long_photos):
        print("making", long_photos, flush=True)
        write_long_photo_pdf(long_photos, [os.path.join(folder, f"photo-{n:02}.jpg") for n in range(PHOTO_PAGES)],
                             LONG_PHOTO_PAGES)
    return text, photos, long_photos


def time_target(cores):
    if cores >= 4:
        return 0.3
    if cores >= 2:
        return 0.5
    return None


def run_into(folder, argv):
    """Runs argv after emptying its output folder, so that no run replaces files an earlier one wrote."""
    fresh(folder)
    return run(argv)


def reported(folder, argv, figure):
    """The seconds render_previews printed as `figure` ("first page" or "all"); memory is not measured."""
    fresh(folder)
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith(figure + " "):
            return float(line.split()[-1]), None
    raise RuntimeError(f"{argv[0]} printed no {figure!r}")


def preview_commands(prefix, pdf, colour=False):
    """mutool draw of what a preview draws: each page at 72 dpi, its thumbnail (the size of ours), and with
    colour, the pages at the colour check's 36 dpi (looked at, not stored)."""
    commands = [f"mutool draw -r 72 -o {prefix}-p%d.png {pdf}", f"mutool draw -w 399 -h 799 -o {prefix}-t%d.png {pdf}"]
    if colour:
        commands.append(f"mutool draw -r 36 -F pnm -o /dev/null {pdf}")
    return commands


def peer_preview(folder, pdf):
    """Wall seconds and the peak RSS of the larger of the two mutool processes."""
    return run_into(folder, ["sh", "-c", " && ".join(preview_commands(os.path.join(folder, "f"), pdf))])


def customers_at_once(folder, customers, files):
    """Wall seconds of `mutool draw` for each customer's files in turn, the customers at once."""
    fresh(folder)
    start = time.perf_counter()
    shells = [subprocess.Popen(["sh", "-c", " && ".join(
        command for f, pdf in enumerate(files) for command in preview_commands(f"{folder}/c{c}-f{f}", pdf, True))],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in range(customers)]
    codes = [shell.wait() for shell in shells]
    if any(codes):
        raise RuntimeError(f"mutool draw failed for a customer ({codes})")
    return time.perf_counter() - start, None


def first_page_alone(folder, pdf):
    fresh(folder)
    return run(["mutool", "draw", "-r", "72", "-o", os.path.join(folder, "p1.png"), pdf, "1"])[0], None


def per_minute(name, customers, ours, peer):
    """Runs ours and peer once more each and prints the customers a minute of both."""
    ours_s, peer_s = ours()[0], peer()[0]
    print(f"  {name}: ours {customers * 60 / ours_s:.0f} customers a minute, peer {customers * 60 / peer_s:.0f}")


def main():
    args = benchlib.arguments(__doc__)
    ours_exe = benchlib.built(args.build_dir, "render_previews")
    fixtures = make_fixtures(os.path.join(args.build_dir, "bench_preview_fixtures"))
    cores = len(os.sched_getaffinity(0))
    target = time_target(cores)
    print(f"{cores} cores available")

    missed = []
    with tempfile.TemporaryDirectory(prefix="tintora-bench-preview-") as tmp:
        data, peer_out = os.path.join(tmp, "data"), os.path.join(tmp, "peer")
        for label, pdf in zip(("100-page text PDF", "20-page PDF of full-page photos"), fixtures[:2]):
            ours = functools.partial(run_into, data, [ours_exe, "--data-dir", data, "bench", pdf])
            peer = functools.partial(peer_preview, peer_out, pdf)
            targets = {} if target is None else {"time": target}
            missed += compare(f"{label}, pages and thumbnails (peer: mutool draw -r 72, then -w 399 -h 799)",
                              ours, peer, args.runs, targets)

        label = (f"{CUSTOMERS} customers at once, each a job of both files as the browser asks for it "
                 "(peer: mutool draw of the same pixels, a shell per customer)")
        ours = functools.partial(reported, data, [ours_exe, "--data-dir", data, "--customers", str(CUSTOMERS),
                                                  "--browser", "1", "bench", *fixtures[:2]], "all")
        peer = functools.partial(customers_at_once, peer_out, CUSTOMERS, fixtures[:2])
        missed += compare(label, ours, peer, args.runs, {"time": 0.3} if cores >= CUSTOMERS else {})
        per_minute(f"{CUSTOMERS} customers at once", CUSTOMERS, ours, peer)

        label = f"first page of the {LONG_PHOTO_PAGES}-page photo PDF (peer: mutool draw -r 72 of page 1 alone)"
        ours = functools.partial(reported, data, [ours_exe, "--data-dir", data, "bench", fixtures[2]], "first page")
        peer = functools.partial(first_page_alone, peer_out, fixtures[2])
        missed += compare(label, ours, peer, args.runs, {"time": 1.2})
    benchlib.print_verdict(missed)


if __name__ == "__main__":
    benchlib.main_of(main)
