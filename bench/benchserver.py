"""An installed Tintora in a temporary folder with a seeded database, started for a benchmark: its port,
an admin session, timed requests, resident memory and wrk runs."""

import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import tempfile
import time

PASSWORD = "bench-password"
STATUSES = ["COMPLETED"] * 8 + ["QUEUED", "PENDING_APPROVAL", "REJECTED", "FAILED"]


class Server:
    def __init__(self, build, jobs=0, env=None, history=False):
        self.tmp = tempfile.mkdtemp(prefix="tintora-bench-server-")
        self.inst = os.path.join(self.tmp, "tintora")
        subprocess.run(["cmake", "--install", build, "--prefix", self.inst], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(self.inst, "tintora"), "--init-db"], check=True, stdout=subprocess.DEVNULL)
        self.db = os.path.join(self.inst, "data", "tintora.db")
        self.job_ids = seed(self.db, jobs, history)
        full_env = dict(os.environ, TINTORA_SESSION_SECRET="bench-secret-0123456789abcdef0123456789")
        full_env.update(env or {})
        self.process = subprocess.Popen([os.path.join(self.inst, "tintora")], cwd=self.inst, env=full_env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        started = time.perf_counter()
        self.port = self._wait_for_port()
        self.start_seconds = time.perf_counter() - started
        self.cookie = self._login()
        self.settle_seconds = self._wait_until_settled() if jobs else 0.0

    def _wait_until_settled(self, quiet=1.0):
        """Seconds until the jobs' status counts stopped moving for `quiet` seconds: a fresh start fails the
        seeded waiting jobs whose files are not on disk and deletes the old unsent orders, and each of those
        writes drops the cached totals, which a shop that has been running has long behind it."""
        started = time.perf_counter()
        deadline = started + 120
        last, since = None, started
        while time.perf_counter() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the server exited")
            db = sqlite3.connect(self.db, timeout=30)
            try:
                counts = db.execute("SELECT status, COUNT(*) FROM jobs GROUP BY status ORDER BY status").fetchall()
            finally:
                db.close()
            now = time.perf_counter()
            if counts != last:
                last, since = counts, now
            elif now - since >= quiet:
                return since - started
            time.sleep(0.05)
        raise RuntimeError("the server's start-up work did not settle")

    def _wait_for_port(self):
        log = os.path.join(self.inst, "logs", "app.log")
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the server exited")
            if os.path.exists(log):
                match = re.search(r"HTTP server listening on port (\d+)", open(log, errors="replace").read())
                if match:
                    return int(match.group(1))
            time.sleep(0.005)
        raise RuntimeError("the server did not start")

    def _login(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        body = "password=" + PASSWORD
        conn.request("POST", "/admin/login", body, {"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        resp.read()
        cookie = resp.getheader("Set-Cookie")
        if resp.status != 302 or not cookie:
            raise RuntimeError("login failed: %d" % resp.status)
        return cookie.split(";", 1)[0]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def get(self, conn, path, admin=True):
        """(status, body bytes, seconds) of one GET on a kept-alive connection."""
        # As the console's own pages send it: approving and other actions refuse requests of unknown origin.
        headers = {"Cookie": self.cookie, "Sec-Fetch-Site": "same-origin"} if admin else {}
        start = time.perf_counter()
        conn.request("GET", path, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, body, time.perf_counter() - start

    def median_ms(self, path, runs=25):
        conn = self.connection()
        self.get(conn, path)  # warm-up
        times = []
        for _ in range(runs):
            status, _, seconds = self.get(conn, path)
            if status != 200:
                raise RuntimeError("%s answered %d" % (path, status))
            times.append(seconds * 1000)
        conn.close()
        return statistics.median(times)

    def rss_mib(self, field="VmRSS"):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        raise RuntimeError(field + " not found")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def seed(db_path, jobs, history=False):
    """A configured shop with a legacy password record (login upgrades it) and `jobs` jobs ten minutes apart,
    the finished ones without their documents (file_deleted). With history, the jobs end now, all but the
    newest 50 are finished, and half are booked when they came (a shop's past); otherwise the statuses are
    mixed and the bookings all made now."""
    rng = random.Random(15)
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO shop_profile (shop_id) VALUES ('bench')")
        db.execute("UPDATE settings SET value = 'Main_Printer' WHERE key = 'selected_printer'")
        db.execute("UPDATE settings SET value = ? WHERE key = 'admin_password'",
                   (hashlib.sha256(PASSWORD.encode()).hexdigest(),))
        rows, ids, taken = [], [], set()
        start = time.time() - jobs * 600 if history else time.mktime((2025, 1, 1, 0, 0, 0, 0, 0, 0))
        for n in range(jobs):
            job_id = "%08x" % rng.getrandbits(32)
            while job_id in taken:  # half a million draws of 32 bits meet again
                job_id = "%08x" % rng.getrandbits(32)
            taken.add(job_id)
            ids.append(job_id)
            at = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start + n * 600)) + ".%06d" % rng.randrange(10**6)
            files = '["/srv/uploads/%s_document-%d.pdf"]' % (job_id, n)
            rows.append((job_id, "Customer %d" % rng.randrange(5000), "LOCAL", 1, files, 0, 1, 0, 2.0 * rng.randrange(1, 40),
                         "CASH", status(rng, history and n < jobs - 50), at, at, "SINGLE", 1, "BW", "{}", None, None, 0, None))
        db.executemany(
            "INSERT INTO jobs (job_id, customer_name, source, file_count, file_paths, total_pages, copies, "
            "total_sheets, cost, payment_mode, status, created_at, updated_at, duplex, pages_per_sheet, "
            "color_mode, selected_pages, original_file_paths, converted_files, has_converted_files, "
            "customer_phone) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
        # The files named are not on disk: a finished job is as the server's own start leaves it, its documents
        # marked deleted, so the benches time a shop's start and pages and not that one-off marking.
        db.execute("UPDATE jobs SET file_deleted = 1 WHERE status IN ('COMPLETED', 'REJECTED', 'FAILED')")
        if history:
            db.execute("INSERT INTO transactions (job_id, amount, payment_mode, created_at) SELECT job_id, cost, "
                       "'CASH', substr(created_at, 1, 19) FROM jobs WHERE status = 'COMPLETED' AND rowid % 2 = 0")
        else:
            db.executemany("INSERT INTO transactions (job_id, amount, payment_mode) VALUES (?, ?, 'CASH')",
                           [(i, 4.0) for i in ids[: jobs // 2]])
    return ids


def status(rng, finished):
    return rng.choice(["COMPLETED"] * 10 + ["REJECTED", "FAILED"]) if finished else rng.choice(STATUSES)


def wrk(url, connections=64, seconds=5, cookie=None):
    """(requests per second, p99 ms) of wrk on url with keep-alive connections."""
    argv = ["wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds, "--latency", url]
    if cookie:
        argv[1:1] = ["-H", "Cookie: " + cookie]
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return rate, float(p99.group(1)) * scale


def verdict(label, figure, unit, target, at_most=True):
    ok = figure <= target if at_most else figure >= target
    sign = "<=" if at_most else ">="
    print("  %-58s %10.1f %-6s target %s %g  %s" % (label, figure, unit, sign, target, "ok" if ok else "MISSED"))
    return ok
