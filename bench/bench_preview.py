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

import functools
import os
import random
import tempfile

import benchlib
from benchlib import compare, fresh, run

IMAGEMAGICK = "convert-im6.q16"  # by name: another "convert" can come first on PATH
TEXT_PAGES = 100
PHOTO_PAGES = 20
PHOTO_SIZE = "2480x3508"  # A4 at 300 dpi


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
    fresh(folder)
    return run(argv)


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
        for label, pdf in zip(("100-page text PDF", "20-page PDF of full-page photos"), fixtures):
            ours = functools.partial(run_into, data, [ours_exe, "--data-dir", data, "bench", pdf])
            peer = functools.partial(run_into, peer_out, ["mutool", "draw", "-r", "72", "-o",
                                                          os.path.join(peer_out, "p%d.png"), pdf])
            targets = {} if target is None else {"time": target}
            missed += compare(f"{label} (peer: mutool draw -r 72)", ours, peer, args.runs, targets)
    benchlib.print_verdict(missed)


if __name__ == "__main__":
    benchlib.main_of(main)
