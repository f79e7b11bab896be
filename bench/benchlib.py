"""What the benchmarks share: running a program for its time and memory, comparing ours with a peer,
and writing text PDFs as fixtures."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

WORDS = ("print shop queue paper toner duplex colour copies page sheet customer order invoice "
         "receipt binding staple margin layout proof letter document preview settings approve").split()


def run(argv):
    """Runs one program to its end, its output discarded; returns (wall seconds, peak RSS in MiB)."""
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


def fresh(folder):
    """An empty output folder, so no program gains from replacing a file another one wrote."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def run_into(folder, argv):
    """Runs argv after emptying its output folder, so that no run replaces files an earlier one wrote."""
    fresh(folder)
    return run(argv)


def arguments(doc):
    """The command line every comparing benchmark takes: BUILD_DIR [--runs N]."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    return parser.parse_args()


def built(build_dir, name):
    """The path of one of our bench programs in build_dir; ends the benchmark when it is not built."""
    path = os.path.join(os.path.abspath(build_dir), name)
    if not os.access(path, os.X_OK):
        sys.exit(f"no {path}: build the project first")
    return path


def compare(name, ours, peer, runs, targets, warm_up=True):
    """Alternates ours and peer, each returning (seconds, MiB) or (seconds, None) when its memory is not
    measured, after one warm-up of each unless told otherwise; prints the medians and the ratios ours/peer
    beside their targets {"time": t, "memory": m} (either may be absent). Returns the names of the missed
    targets."""
    if warm_up:
        ours()
        peer()
    ours_runs, peer_runs = [], []
    for _ in range(runs):
        ours_runs.append(ours())
        peer_runs.append(peer())
    ours_t, peer_t = (statistics.median(r[0] for r in rs) for rs in (ours_runs, peer_runs))
    with_memory = ours_runs[0][1] is not None
    print(name)
    if with_memory:
        ours_m, peer_m = (statistics.median(r[1] for r in rs) for rs in (ours_runs, peer_runs))
        print(f"  ours  {ours_t:7.3f} s  {ours_m:7.1f} MiB")
        print(f"  peer  {peer_t:7.3f} s  {peer_m:7.1f} MiB")
    else:
        print(f"  ours  {ours_t:7.3f} s")
        print(f"  peer  {peer_t:7.3f} s")
    ratios = [("time", ours_t / peer_t)] + ([("memory", ours_m / peer_m)] if with_memory else [])
    missed = []
    for label, ratio in ratios:
        target = targets.get(label)
        verdict = "" if target is None else f"  target <= {target:.2f}  {'ok' if ratio <= target else 'MISSED'}"
        print(f"  {label:6} ratio ours/peer {ratio:.2f}{verdict}")
        if target is not None and ratio > target:
            missed.append(f"{name} {label}")
    sys.stdout.flush()
    return missed


def print_verdict(missed):
    print("all targets met" if not missed else "targets missed: " + ", ".join(missed))


def main_of(main):
    """Runs a benchmark's main; a program that failed ends it with status 1 and the failure's words."""
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        sys.exit(str(e))


def pdf_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def text_page_content(rng, heading, top):
    """A page of 10 pt Helvetica text under a bold 16 pt heading at height top, like a printed report."""
    lines = [f"BT /F2 16 Tf 72 {top} Td {pdf_string(heading)} Tj ET"]
    y = top - 28
    while y > 72:
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(9, 14)))
        lines.append(f"BT /F1 10 Tf 72 {y} Td {pdf_string(words.capitalize() + '.')} Tj ET")
        y -= 12
    return "\n".join(lines).encode("latin-1")


def write_text_pdf(path, rng, pages, heading, size, top, drawing=None):
    """A PDF written object by object: catalog, page tree, two standard fonts, then each page of the given
    size in points, headed heading(n) at height top, over drawing(n) (content bytes) when given."""
    width, height = size
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
               4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"}
    kids = []
    for n in range(pages):
        page, content = 5 + 2 * n, 6 + 2 * n
        stream = (drawing(n) if drawing else b"") + text_page_content(rng, heading(n), top)
        objects[content] = b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream)
        objects[page] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                         b"/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> >>" % (width, height, content))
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
