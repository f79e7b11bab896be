"""Time from a job's approval on an idle print engine until the engine hands it to CUPS (runs lp).

Usage: python3 bench/bench_handoff.py BUILD_DIR
A stand-in lp first on PATH notes the moment it is started, then runs the real lp against a private CUPS
server that this benchmark starts. Needs the mDNS daemons (scripts/bench starts them).
"""
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import write_text_pdf
from benchserver import Server, verdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CUPS_PORT = "6399"
RUNS = 7


def stand_in_lp(folder, stamp):
    path = os.path.join(folder, "lp")
    with open(path, "w") as f:
        f.write('#!/bin/sh\ndate +%%s.%%N >> "%s"\nexec /usr/bin/lp "$@"\n' % stamp)
    os.chmod(path, 0o755)


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="tintora-bench-handoff-")
    cups_dir = os.path.join(tmp, "cups")
    cups = subprocess.run([os.path.join(ROOT, "scripts", "cups-test-server"), "start", cups_dir, CUPS_PORT],
                          check=True, capture_output=True, text=True).stdout.strip()
    try:
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        stamp = os.path.join(tmp, "lp-started")
        stand_in_lp(bin_dir, stamp)
        env = {"PATH": bin_dir + os.pathsep + os.environ["PATH"], "CUPS_SERVER": cups}
        with Server(build, jobs=0, env=env) as s:
            waits = [handoff_ms(s, stamp, n) for n in range(RUNS)]
        median = statistics.median(waits)
        print("  approval to lp, %d jobs: median %.0f ms, max %.0f ms" % (RUNS, median, max(waits)))
        ok = verdict("job queued on an idle engine -> handed to CUPS, median", median, "ms", 100)
        return 0 if ok else 1
    finally:
        subprocess.run([os.path.join(ROOT, "scripts", "cups-test-server"), "stop", cups_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


def handoff_ms(s, stamp, n):
    uploads = os.path.join(s.inst, "data", "uploads")
    os.makedirs(uploads, exist_ok=True)
    pdf = os.path.join(uploads, "bench-%d.pdf" % n)
    write_text_pdf(pdf, random.Random(n), 1, lambda i: "Hand-off", (595, 842), 770)
    job_id = "b%07d" % n
    at = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
    with sqlite3.connect(s.db, timeout=10) as db:
        db.execute("INSERT INTO jobs (job_id, customer_name, source, file_count, file_paths, total_pages, "
                   "copies, total_sheets, cost, payment_mode, status, created_at, updated_at, selected_pages) "
                   "VALUES (?, 'Bench', 'LOCAL', 1, ?, 0, 1, 0, 2.0, 'CASH', 'PENDING_APPROVAL', ?, ?, '{}')",
                   (job_id, '["%s"]' % pdf, at, at))
    time.sleep(1.5)  # the engine is idle again and between looks at its queue
    before = lines(stamp)
    conn = s.connection()
    start = time.time()
    status, _, _ = s.get(conn, "/admin/approve/" + job_id)
    conn.close()
    if status != 302:
        raise RuntimeError("approve answered %d" % status)
    deadline = time.time() + 30
    while time.time() < deadline:
        stamps = lines(stamp)
        if len(stamps) > len(before):
            return (float(stamps[-1]) - start) * 1000
        time.sleep(0.002)
    raise RuntimeError("the job never reached lp")


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split()


if __name__ == "__main__":
    sys.exit(main())
