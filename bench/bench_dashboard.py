"""Costs that must not grow with the shop's history: the dashboard, its JSON twin and the customer's queue
status, on databases of 100 to 50,000 jobs; request rates with wrk against a static file of the same server.

Usage: python3 bench/bench_dashboard.py BUILD_DIR [QUICK]
Needs wrk and the mDNS daemons (scripts/bench starts them). Each figure is printed beside its target.
"""
import json
import sqlite3
import sys
import threading
import time
import urllib.parse

from benchserver import Server, verdict, wrk

PAGE = "/admin/api/dashboard_data?limit=50"  # what the page asks for


def dashboard_rows(build, sizes):
    ok = True
    twin = {}
    for jobs in sizes:
        with Server(build, jobs) as s:
            twin[jobs] = s.median_ms(PAGE)
            print("  %6d jobs: JSON twin page %.1f ms, page %.1f ms, full twin (every job, streamed) %.0f ms "
                  "(start-up work settled after %.1f s)"
                  % (jobs, twin[jobs], s.median_ms("/admin/dashboard"),
                     s.median_ms("/admin/api/dashboard_data", runs=3), s.settle_seconds))
            if jobs == 100:
                ok &= verdict("dashboard page with 100 jobs, p50", s.median_ms("/admin/dashboard"), "ms", 10)
            if jobs == max(sizes):
                ok &= verdict("JSON twin at %d jobs, p50" % jobs, twin[jobs], "ms", 30)
                ok &= html_and_memory(s, jobs)
                ok &= poll_rows(s, jobs)
                ok &= queue_status_rows(s)
    smallest, largest = min(sizes), max(sizes)
    ok &= verdict("JSON twin %d / %d jobs (independent of history)" % (largest, smallest),
                  twin[largest] / twin[smallest], "x", 2.0)
    return ok


def answer_bytes(s, conn, path):
    """(bytes on the wire of the status line, headers and body; the body as JSON) of one GET."""
    headers = {"Cookie": s.cookie, "Sec-Fetch-Site": "same-origin"}
    conn.request("GET", path, headers=headers)
    resp = conn.getresponse()
    body = resp.read()
    head = len("HTTP/1.1 %d %s\r\n" % (resp.status, resp.reason)) + 2
    head += sum(len(k) + len(v) + 4 for k, v in resp.getheaders())
    return head + len(body), json.loads(body) if body else None


def poll_rows(s, jobs):
    """What the open dashboard's refresh moves: the page asked whole (as before) beside its changes since
    the last answer, with nothing changed and with one shown job changed by another program."""
    conn = s.connection()
    full, _ = answer_bytes(s, conn, PAGE)
    _, start = answer_bytes(s, conn, "/admin/api/dashboard_data?since=0&limit=50")
    window = "&oldest=%s&oldest_id=%s" % (urllib.parse.quote(start["next"]["before"]),
                                          urllib.parse.quote(start["next"]["before_id"]))
    since = lambda cursor: "/admin/api/dashboard_data?since=%s%s" % (urllib.parse.quote(cursor), window)
    idle, answer = answer_bytes(s, conn, since(start["cursor"]))
    idle_ms = s.median_ms(since(start["cursor"]))
    with sqlite3.connect(s.db) as db:
        db.execute("UPDATE jobs SET customer_name = 'Changed' WHERE job_id = ?", (start["jobs"][10]["job_id"],))
    one, changed = answer_bytes(s, conn, since(answer["cursor"]))
    conn.close()
    print("  %6d jobs: refresh of 50 rows: whole page %d bytes; changes only: nothing changed %d bytes "
          "(%.1f ms), one row changed %d bytes (%d row)" % (jobs, full, idle, idle_ms, one, len(changed["changed"])))
    ok = verdict("refresh with nothing changed (whole page %d bytes)" % full, idle, "bytes", 1024)
    ok &= verdict("refresh with one row changed (whole page %d bytes)" % full, one, "bytes", 4096)
    ok &= verdict("refresh with nothing changed at %d jobs, p50" % jobs, idle_ms, "ms", 10)
    return ok


def html_and_memory(s, jobs):
    idle = s.rss_mib()
    page_ms = s.median_ms("/admin/dashboard")
    conn = s.connection()
    for _ in range(3):
        s.get(conn, "/admin/api/dashboard_data")  # the largest answer there is: every job
    conn.close()
    time.sleep(0.5)
    after = s.rss_mib()
    ok = verdict("dashboard page at %d jobs, p50" % jobs, page_ms, "ms", 50)
    ok &= verdict("RSS growth after pages and full twins (idle %.1f MiB)" % idle, after - idle, "MiB", 16)
    return ok


def queue_status_rows(s):
    job = s.job_ids[-1]
    static_rate, _ = wrk(s.url("/static/tintora.css"))
    rate, p99 = wrk(s.url("/queue_status/" + job))
    print("  static file of the same server (reference): %.0f req/s" % static_rate)
    ok = verdict("/queue_status, 64 keep-alive clients (ratio %.2f of static)" % (rate / static_rate), rate,
                 "req/s", 10000, at_most=False)
    # The same while the owner's browser fetches the whole history, again and again.
    stop = threading.Event()

    def fetch_history():
        conn = s.connection()
        while not stop.is_set():
            s.get(conn, "/admin/api/dashboard_data")
        conn.close()

    fetcher = threading.Thread(target=fetch_history)
    fetcher.start()
    try:
        _, busy_p99 = wrk(s.url("/queue_status/" + job), connections=8)
    finally:
        stop.set()
        fetcher.join()
    ok &= verdict("/queue_status p99 while the full twin is fetched", busy_p99, "ms", 20)
    return ok


def main():
    build = sys.argv[1]
    sizes = [100, 1000] if len(sys.argv) > 2 else [100, 1000, 10000, 50000]
    return 0 if dashboard_rows(build, sizes) else 1


if __name__ == "__main__":
    sys.exit(main())
