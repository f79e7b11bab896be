#!/usr/bin/env python3
"""Final-document rendering against qpdf and mutool merge, measured in the same run.

Usage: python3 bench/bench_render.py BUILD_DIR [--runs N]

Makes the fixtures (kept in BUILD_DIR/bench_render_fixtures): one 300-page text PDF, three 100-page
text PDFs for a job of three files, and a one-page PDF. For each job, runs ours (BUILD_DIR/render_final,
which calls render_final_pdf with every page of every file, single-sided), `qpdf --empty --pages FILES
-- OUT` and `mutool merge -o OUT FILES` in turn N times each (default 5), after one warm-up of each,
and prints the medians and the time ratios ours/qpdf (target <= 0.5) and ours/mutool (target <= 1.2).

The ratios compare the rendering work, start-up left out on both sides: ours is render_final_pdf's own
time inside the process, as render_final reports it (the server pays the program's start-up, loading
the ~100 shared libraries the project links, once and not per job); a peer's is its whole process less
its start-up, estimated by the same command on the one-page file in the same rounds. The two other
ratios (ours in the process against the peer's whole process, and whole process against whole process)
are printed beside them. Checks that every program wrote the expected page count. Exits 1 when a program
fails, 0 otherwise (a missed target is printed, not fatal).

Then pages per sheet: the 300-page file rendered 2, 4 and 16 to a sheet (each page drawn as a form on
its sheet) against the same file one page per sheet, in the same rounds, with the time ratio N-up/1-up
(target <= 1.5) and, beside it, the ratio to `mutool merge` of the same pages.
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib
from benchlib import fresh

TARGETS = {"qpdf": 0.5, "mutool": 1.2}
NUP_COUNTS = (2, 4, 16)
NUP_TARGET = 1.5


def run(argv):
    """Runs one program to its end; returns its wall time in seconds and its standard output."""
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {done.returncode}: {done.stderr.decode().strip()}")
    return wall, done.stdout.decode()


def write_text_pdf(path, label, pages, seed):
    """A4 pages of report text headed with the file's name."""
    benchlib.write_text_pdf(path, random.Random(seed), pages, lambda n: f"{label} page {n + 1}", (595, 842), 780)


def make_fixtures(folder):
    """{label: [files]} for the one-file and the three-file job, and a one-page file."""
    os.makedirs(folder, exist_ok=True)
    wanted = {"300-page file": [("report-300.pdf", 300)],
              "three 100-page files": [(f"part-{i}-100.pdf", 100) for i in range(1, 4)],
              "one page": [("note-1.pdf", 1)]}
    jobs = {}
    for label, files in wanted.items():
        jobs[label] = []
        for seed, (name, pages) in enumerate(files):
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                print("making", path, flush=True)
                write_text_pdf(path, name, pages, seed)
            jobs[label].append(path)
    one_page = jobs.pop("one page")
    return jobs, one_page


def page_count(pdf):
    out = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    return int(next(line.split()[1] for line in out.splitlines() if line.startswith("Pages:")))


class Programs:
    """The three programs, each writing into a fresh folder of its own; each call returns
    (seconds of work, seconds of the whole process) and the path written. For ours the work is what
    render_final measures in the process; for a peer it is the whole process."""

    def __init__(self, ours_exe, tmp):
        self.ours_exe, self.tmp = ours_exe, tmp

    def ours(self, files, per_sheet=1):
        folder = fresh(os.path.join(self.tmp, "ours"))
        wall, out = run([self.ours_exe, "--per-sheet", str(per_sheet), folder, *files])
        return (float(out.split()[-1]), wall), os.path.join(folder, "data", "output", "bench_final.pdf")

    def qpdf(self, files):
        out = os.path.join(fresh(os.path.join(self.tmp, "qpdf")), "out.pdf")
        wall, _ = run(["qpdf", "--empty", "--pages", *files, "--", out])
        return (wall, wall), out

    def mutool(self, files):
        out = os.path.join(fresh(os.path.join(self.tmp, "mutool")), "out.pdf")
        wall, _ = run(["mutool", "merge", "-o", out, *files])
        return (wall, wall), out


def measure(programs, files, one_page, runs):
    """One warm-up of each (its output checked), then `runs` rounds in which each program renders the job
    and each peer the one-page file, in turn. Returns the medians {name: (work, whole process)} and
    {peer: one-page time}."""
    pages = sum(page_count(f) for f in files)
    names = ["ours", *TARGETS]
    for name in names:
        _, out = getattr(programs, name)(files)
        if page_count(out) != pages:
            raise RuntimeError(f"{name} wrote {page_count(out)} pages, not {pages}")
    job = {name: [] for name in names}
    floor = {peer: [] for peer in TARGETS}
    for _ in range(runs):
        for name in names:
            job[name].append(getattr(programs, name)(files)[0])
        for peer in TARGETS:
            floor[peer].append(getattr(programs, peer)(one_page)[0][1])
    medians = {name: tuple(statistics.median(r[i] for r in t) for i in (0, 1)) for name, t in job.items()}
    return medians, {peer: statistics.median(t) for peer, t in floor.items()}


def report(label, files, runs, medians, floors):
    """Prints the figures; returns the peers whose target was missed."""
    ours, ours_wall = medians["ours"]
    print(f"{label} ({len(files)} file{'s' if len(files) > 1 else ''}, median of {runs})")
    print(f"  ours    {ours * 1000:7.1f} ms rendering in the process; whole process {ours_wall * 1000:.1f} ms")
    missed = []
    for peer, target in TARGETS.items():
        wall = medians[peer][1]
        work = wall - floors[peer]
        print(f"  {peer:7} {work * 1000:7.1f} ms rendering = whole process {wall * 1000:.1f} ms"
              f" - start-up {floors[peer] * 1000:.1f} ms (its run on one page)")
    for peer, target in TARGETS.items():
        wall = medians[peer][1]
        work = wall - floors[peer]
        ratio = ours / work if work > 0 else float("inf")
        ok = ratio <= target
        print(f"  ours/{peer:7} {ratio:5.2f}  target <= {target:.1f}  {'ok' if ok else 'MISSED'}"
              f"   (in-process ours / whole {peer} {ours / wall:.2f}; whole processes {ours_wall / wall:.2f})")
        if not ok:
            missed.append(f"{label} vs {peer}")
    sys.stdout.flush()
    return missed


def measure_nup(programs, files, one_page, runs):
    """Ours at 1 and at each of NUP_COUNTS pages per sheet, and mutool merge with its start-up, in turn in
    each of `runs` rounds after a checked warm-up. Returns the median seconds {1 or N: work} and the median
    mutool merge work."""
    pages = sum(page_count(f) for f in files)
    counts = (1, *NUP_COUNTS)
    for n in counts:
        _, out = programs.ours(files, n)
        if page_count(out) != -(-pages // n):
            raise RuntimeError(f"{n} per sheet wrote {page_count(out)} pages, not {-(-pages // n)}")
    ours = {n: [] for n in counts}
    mutool = []
    for _ in range(runs):
        for n in counts:
            ours[n].append(programs.ours(files, n)[0][0])
        mutool.append(programs.mutool(files)[0][1] - programs.mutool(one_page)[0][1])
    return {n: statistics.median(t) for n, t in ours.items()}, statistics.median(mutool)


def report_nup(label, runs, ours, mutool):
    """Prints the N-up figures; returns the counts whose target was missed."""
    print(f"{label}, pages per sheet (median of {runs}; mutool merge {mutool * 1000:.1f} ms rendering)")
    print(f"   1 per sheet {ours[1] * 1000:7.1f} ms   {'':21}{'':18}ours/mutool {ours[1] / mutool:5.2f}")
    ratios = {n: ours[n] / ours[1] for n in NUP_COUNTS}
    for n, ratio in ratios.items():
        print(f"  {n:2} per sheet {ours[n] * 1000:7.1f} ms   {n}-up/1-up {ratio:5.2f}  target <= {NUP_TARGET}"
              f"  {'ok' if ratio <= NUP_TARGET else 'MISSED'}   ours/mutool {ours[n] / mutool:5.2f}")
    sys.stdout.flush()
    return [f"{label} at {n} per sheet" for n, ratio in ratios.items() if ratio > NUP_TARGET]


def main():
    args = benchlib.arguments(__doc__)
    ours_exe = benchlib.built(args.build_dir, "render_final")
    jobs, one_page = make_fixtures(os.path.join(args.build_dir, "bench_render_fixtures"))
    missed = []
    with tempfile.TemporaryDirectory(prefix="tintora-bench-render-") as tmp:
        programs = Programs(ours_exe, tmp)
        for label, files in jobs.items():
            medians, floors = measure(programs, files, one_page, args.runs)
            missed += report(label, files, args.runs, medians, floors)
        label = "300-page file"
        missed += report_nup(label, args.runs, *measure_nup(programs, jobs[label], one_page, args.runs))
    benchlib.print_verdict(missed)


if __name__ == "__main__":
    benchlib.main_of(main)
