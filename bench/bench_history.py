"""Costs that must stay flat at a busy shop's decade of history: the chart answer, the paged dashboard page
and the start-up, on 1k, 100k and 500k jobs. Each figure is printed beside the SQL floor of the same answer
(the statements it needs, run directly on the same database) and its target. The machine may be loaded:
compare the figures of one run.

Usage: python3 bench/bench_history.py BUILD_DIR [QUICK]
"""
import json
import sqlite3
import statistics
import sys
import time
import urllib.parse

from benchserver import Server, verdict

CHART = "/admin/api/chart_data"
DASHBOARD = "/admin/dashboard"

# The least SQL each answer needs: the chart's 30 local days through the booking-time index, and the
# dashboard's counts, totals and first page of jobs.
CHART_FLOOR = [
    "WITH RECURSIVE span(n, day) AS (SELECT 0, date('now', 'localtime', '-29 days') UNION ALL "
    "SELECT n + 1, date(day, '+1 day') FROM span WHERE n < 29) SELECT span.day, SUM(t.amount), COUNT(t.id) "
    "FROM span LEFT JOIN transactions t ON t.created_at >= datetime(span.day, 'utc') AND t.created_at < "
    "datetime(span.day, '+1 day', 'utc') GROUP BY span.day",
    "SELECT j.source, SUM(t.amount), COUNT(*) FROM transactions t LEFT JOIN jobs j ON j.job_id = t.job_id "
    "WHERE t.created_at >= datetime('now', 'localtime', '-29 days', 'start of day', 'utc') GROUP BY j.source",
]
DASHBOARD_FLOOR = [
    "SELECT status, n FROM job_status_counts",
    "SELECT revenue, prints FROM booked_totals",
    "SELECT * FROM jobs ORDER BY created_at DESC, job_id DESC LIMIT 50",
]


def floor_ms(db_path, statements, runs=25):
    db = sqlite3.connect(db_path)
    times = []
    for _ in range(runs + 1):
        start = time.perf_counter()
        for sql in statements:
            db.execute(sql).fetchall()
        times.append((time.perf_counter() - start) * 1000)
    db.close()
    return statistics.median(times[1:])


def refresh_ms(s):
    """p50 of the open dashboard's refresh (its changes since the last answer) with nothing changed, and
    its time with one shown job changed by another program."""
    conn = s.connection()
    _, body, _ = s.get(conn, "/admin/api/dashboard_data?since=0&limit=50")
    start = json.loads(body)
    ask = "/admin/api/dashboard_data?since=%s&oldest=%s&oldest_id=%s" % (
        urllib.parse.quote(start["cursor"]), urllib.parse.quote(start["next"]["before"]),
        urllib.parse.quote(start["next"]["before_id"]))
    idle = s.median_ms(ask)
    with sqlite3.connect(s.db) as db:
        db.execute("UPDATE jobs SET customer_name = 'Changed' WHERE job_id = ?", (start["jobs"][10]["job_id"],))
    status, body, seconds = s.get(conn, ask)
    conn.close()
    if status != 200 or len(json.loads(body)["changed"]) != 1:
        raise RuntimeError("the refresh did not bring the changed row")
    return idle, seconds * 1000


def main():
    build = sys.argv[1]
    sizes = [1000, 100000] if len(sys.argv) > 2 else [1000, 100000, 500000]
    ok = True
    with Server(build, 0, history=True) as s:
        empty_start = s.start_seconds
    print("  empty history: start-up %.3f s" % empty_start)
    for jobs in sizes:
        with Server(build, jobs, history=True) as s:
            chart, dashboard = s.median_ms(CHART), s.median_ms(DASHBOARD)
            chart_floor, dashboard_floor = floor_ms(s.db, CHART_FLOOR), floor_ms(s.db, DASHBOARD_FLOOR)
            idle, one = refresh_ms(s)
            print("  %6d jobs: open dashboard's refresh %.1f ms with nothing changed, %.1f ms with one row changed "
                  "(dashboard page %.1f ms)" % (jobs, idle, one, dashboard))
            print("  %6d jobs: chart %.1f ms (SQL floor %.1f), dashboard page %.1f ms (SQL floor %.1f), "
                  "start-up %.3f s (empty %.3f)" % (jobs, chart, chart_floor, dashboard, dashboard_floor,
                                                   s.start_seconds, empty_start))
            if jobs == max(sizes):
                ok &= verdict("chart at %d jobs, p50" % jobs, chart, "ms", 20)
                ok &= verdict("dashboard page at %d jobs, p50" % jobs, dashboard, "ms", 30)
                ok &= verdict("refresh with nothing changed at %d jobs, p50" % jobs, idle, "ms", 10)
                ok &= verdict("start-up beyond an empty history", s.start_seconds - empty_start, "s", 0.1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
