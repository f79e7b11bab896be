#!/usr/bin/env python3
"""Colour detection against mutool draw -r 36 of the same pages, measured in the same run.

Usage: python3 bench/bench_colour.py BUILD_DIR [--runs N]   (BUILD_DIR configured with -DCMAKE_BUILD_TYPE=Release)

Makes a 100-page report PDF (kept in BUILD_DIR/bench_colour_fixtures) whose every third page carries a
coloured chart band and the rest black text. Then runs ours (BUILD_DIR/detect_colours: every page rendered
at 36 dpi and looked at for colour, over the process-wide preview pool) and the peer
`mutool draw -r 36 -o OUT/p%d.png FILE` alternately N times each, after one warm-up of each, and prints the
median wall time and peak RSS of each and the time ratio ours/peer beside its target, <= 0.3. Exits 1 when a program fails, 0 otherwise (a missed target is
printed, not fatal).
"""

import functools
import os
import random
import tempfile

import benchlib
from benchlib import compare, run

PAGES = 100
# Ours renders a quarter of the pixels it would at 72 dpi and writes no image; it stays well under this on
# 2 cores as on 15.
TIME_TARGET = 0.3


def chart(n):
    """Every third page: a band of coloured bars, as a report's chart; the others draw nothing more."""
    if n % 3:
        return b""
    bars = [f"{(n * 7 + i * 53) % 100 / 100:.2f} {(i * 31) % 100 / 100:.2f} 0.8 rg {72 + 40 * i} 600 30 {40 + 12 * i} re f"
            for i in range(10)]
    return ("\n".join(bars) + "\n0 g\n").encode("latin-1")


def make_fixture(folder):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"report-{PAGES}-pages.pdf")
    if not os.path.exists(path):
        print("making", path, flush=True)
        benchlib.write_text_pdf(path, random.Random(3), PAGES, lambda n: f"Report page {n + 1}", (595, 842), 560,
                                chart)
    return path


def main():
    args = benchlib.arguments(__doc__)
    ours_exe = benchlib.built(args.build_dir, "detect_colours")
    pdf = make_fixture(os.path.join(args.build_dir, "bench_colour_fixtures"))
    print(f"{len(os.sched_getaffinity(0))} cores available")
    with tempfile.TemporaryDirectory(prefix="tintora-bench-colour-") as tmp:
        peer_out = os.path.join(tmp, "peer")
        ours = functools.partial(run, [ours_exe, pdf])
        peer = functools.partial(benchlib.run_into, peer_out, ["mutool", "draw", "-r", "36", "-o",
                                                      os.path.join(peer_out, "p%d.png"), pdf])
        missed = compare(f"colour of {PAGES} pages (peer: mutool draw -r 36)", ours, peer, args.runs,
                         {"time": TIME_TARGET})
    benchlib.print_verdict(missed)


if __name__ == "__main__":
    benchlib.main_of(main)
