#!/usr/bin/env python3
"""Image-to-PDF conversion against its peers, measured in the same run.

Usage: python3 bench/bench_convert.py BUILD_DIR [--runs N]

Makes two 12-megapixel fixtures with ImageMagick (kept in BUILD_DIR/bench_convert_fixtures), then runs
ours (BUILD_DIR/convert_image) and the peer alternately N times each and prints the median wall time and
peak RSS of each and the ratios ours/peer beside their targets:
  - a 300 dpi JPEG:  ours vs img2pdf (the JPEG is embedded as it is);
  - an RGBA PNG:     ours vs ImageMagick flatten over white to a JPEG of quality 95, then img2pdf.
Peak RSS is that of each child process (from wait4); for a peer of two programs, time is their sum and
memory the larger peak. Exits 1 when a program fails, 0 otherwise (a missed target is printed, not fatal).
"""

import os
import tempfile

import benchlib
from benchlib import compare, run

IMAGEMAGICK = "convert-im6.q16"  # by name: another "convert" can come first on PATH
WIDTH, HEIGHT = 4000, 3000


def run_sequence(commands):
    """Runs commands one after another: (summed wall time, largest peak RSS)."""
    results = [run(c) for c in commands]
    return sum(r[0] for r in results), max(r[1] for r in results)


def make_fixtures(folder):
    os.makedirs(folder, exist_ok=True)
    jpeg = os.path.join(folder, "photo-12mp-300dpi.jpg")
    png = os.path.join(folder, "photo-12mp-rgba.png")
    size = f"{WIDTH}x{HEIGHT}"
    if not os.path.exists(jpeg):
        print("making", jpeg, flush=True)
        run([IMAGEMAGICK, "-size", size, "plasma:fractal", "-blur", "0x1", "-density", "300",
             "-units", "PixelsPerInch", "-quality", "92", jpeg + ".part.jpg"])
        os.replace(jpeg + ".part.jpg", jpeg)
    if not os.path.exists(png):
        print("making", png, flush=True)
        # A photo with an alpha gradient from opaque to fully transparent.
        run([IMAGEMAGICK, "-size", size, "plasma:fractal", "(", "-size", size, "gradient:", ")",
             "-alpha", "off", "-compose", "CopyOpacity", "-composite", "PNG32:" + png + ".part"])
        os.replace(png + ".part", png)
    return jpeg, png


def main():
    args = benchlib.arguments(__doc__)
    converter = benchlib.built(args.build_dir, "convert_image")
    jpeg, png = make_fixtures(os.path.join(args.build_dir, "bench_convert_fixtures"))

    with tempfile.TemporaryDirectory(prefix="tintora-bench-convert-") as tmp:
        out = os.path.join(tmp, "out.pdf")
        flat = os.path.join(tmp, "flat.jpg")
        missed = compare(
            "12-MP 300 dpi JPEG to PDF (peer: img2pdf)",
            lambda: run([converter, jpeg, out]),
            lambda: run(["img2pdf", jpeg, "-o", out]),
            args.runs, {"time": 0.5})
        missed += compare(
            f"12-MP RGBA PNG to PDF (peer: {IMAGEMAGICK} -background white -flatten -quality 95 + img2pdf)",
            lambda: run([converter, png, out]),
            lambda: run_sequence([[IMAGEMAGICK, png, "-background", "white", "-flatten", "-quality", "95", flat],
                                  ["img2pdf", flat, "-o", out]]),
            args.runs, {"time": 0.6, "memory": 0.5})
    benchlib.print_verdict(missed)


if __name__ == "__main__":
    benchlib.main_of(main)
