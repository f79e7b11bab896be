"""The installed server: start-up, port probe, mDNS, data route, housekeeping, failures and clean exits."""
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

from harness import Installation, Server, avahi_services, occupy_port, port_answers, text_pdf, wait_until

PORTS = range(5001, 5021)
NO_PORT = "std::runtime_error: No free port found in range 5001\u20135020."
# Each block starts after an empty line; the traceback ends with the error's own line.
CRASH_BLOCK = (r"\n=== CRASH at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ===\nException: " + re.escape(NO_PORT) +
               r"\nTraceback:\n(?:.*\n)*?" + re.escape(NO_PORT) + r"\n={50}\n")


def customer_addresses():
    """The machine's IPv4 addresses a customer can open: loopback only where there is no other."""
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "up"], capture_output=True, text=True, check=True).stdout
    found = list(dict.fromkeys(line.split()[3].split("/")[0] for line in out.splitlines()))
    return [a for a in found if not a.startswith("127.")] or found


def messages(inst, level=None):
    return [m for lv, _, m in inst.log_messages() if level is None or lv == level]


class StartUp(unittest.TestCase):
    def test_log_order_mdns_and_browser_line(self):
        inst = Installation(self)
        srv = Server(self, inst)
        infos = messages(inst, "INFO")
        first = infos.index("Starting Tintora application...")
        self.assertTrue(infos[first + 1].startswith("Runtime: C++"), infos[first + 1])
        self.assertEqual("Platform: linux", infos[first + 2])
        self.assertEqual("Working directory: " + inst.dir, infos[first + 3])
        self.assertEqual("Data directory: " + inst.data, infos[first + 4])
        self.assertEqual("Log directory: " + inst.logs, infos[first + 5])
        order = ["Creating runtime directories...", "Initializing database...", "Database tables created successfully",
                 "Database migrations applied", "Data folder cleanup completed", "Starting background services...",
                 "Starting cleanup service...", "Cleanup service started successfully",
                 "HTTP server listening on port %d" % srv.port]
        positions = [infos.index(m) for m in order]
        self.assertEqual(sorted(positions), positions)
        # Where the test responder speaks (lo only), the machine's own host record is its loopback address.
        self.assertIn(("Tintora", "127.0.0.1", srv.port), avahi_services())
        printed = [line for line in srv.stdout().splitlines() if line.startswith("Customers open: ")]
        self.assertEqual(sorted("Customers open: http://%s:%d/" % (a, srv.port) for a in customer_addresses()),
                         sorted(printed))
        for folder in ("uploads", "merged", "previews", "output"):
            self.assertTrue(os.path.isdir(os.path.join(inst.data, folder)), folder)

    def test_the_browser_line_says_what_happened(self):
        bin_dir = tempfile.mkdtemp(prefix="tintora-xdg-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        opened = os.path.join(bin_dir, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$1" >>%s\n' % opened)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        path = bin_dir + os.pathsep + os.environ.get("PATH", "")
        cases = (({"DISPLAY": ":99", "PATH": path}, "Opened admin login page in default browser on port %d", True),
                 ({"DISPLAY": "", "WAYLAND_DISPLAY": "", "PATH": path},
                  "No browser to open here: the admin console is at http://localhost:%d/admin/login", False))
        for env, line, opens in cases:
            with self.subTest(display=env["DISPLAY"]):
                if os.path.exists(opened):
                    os.remove(opened)
                inst = Installation(self)
                srv = Server(self, inst, env)
                line = line % srv.port
                wait_until(lambda: line in messages(inst, "INFO"), 10, line)
                self.assertEqual(1, sum(m.startswith(("Opened admin login", "No browser to open"))
                                        for m in messages(inst, "INFO")))
                if opens:
                    wait_until(lambda: os.path.exists(opened), 10, "xdg-open")
                    with open(opened) as f:
                        self.assertEqual("http://localhost:%d/admin/login\n" % srv.port, f.read())
                else:
                    self.assertFalse(os.path.exists(opened))
                self.assertEqual(0, srv.stop())

    def test_a_clean_stop_leaves_the_whole_database_in_its_file(self):
        inst = Installation(self)
        srv = Server(self, inst)
        inst.configure_shop()
        job = srv.upload([("one.pdf", text_pdf(1))])
        self.assertEqual(0, srv.stop())
        wal = os.path.join(inst.data, "tintora.db-wal")
        self.assertEqual(0, os.path.getsize(wal) if os.path.exists(wal) else 0)
        copy = tempfile.mkdtemp(prefix="tintora-db-copy-")
        self.addCleanup(shutil.rmtree, copy, True)
        shutil.copy(os.path.join(inst.data, "tintora.db"), copy)
        with sqlite3.connect(os.path.join(copy, "tintora.db")) as conn:
            self.assertEqual([(job,)], conn.execute("SELECT job_id FROM jobs").fetchall())

    def test_the_harness_finds_a_child_that_outlives_the_server(self):
        # A wrapper that leaves a child behind, as a server whose child survived it would.
        inst = Installation(self)
        srv = Server(self, inst, command=["sh", "-c", 'sleep 60 & exec "$@"', "sh"])
        self.assertEqual(0, srv.stop())
        left = [command for _, command in srv.leftover_children(wait=1)]
        self.assertIn("sleep 60", left)
        self.assertNotIn("sleep 60", [c for _, c in srv.leftover_children(wait=0)])  # killed by the first look

    def test_busy_port_falls_back_to_the_next(self):
        if not occupy_port(self, 5001):
            self.skipTest("port 5001 is held by another program, which may let it go at any moment")
        inst = Installation(self)
        srv = Server(self, inst)
        self.assertGreater(srv.port, 5001)
        self.assertIn("Port 5001 was busy \u2014 falling back to port %d" % srv.port, messages(inst, "WARNING"))
        self.assertIn(("Tintora", "127.0.0.1", srv.port), avahi_services())

    def test_no_free_port_writes_a_crash_block(self):
        for port in PORTS:
            if not occupy_port(self, port):
                self.skipTest("port %d is held by another program" % port)
        inst = Installation(self)
        for args in ((), ("--init-db",)):
            with self.subTest(args=args):
                result = inst.run(*args)
                self.assertNotEqual(0, result.returncode)
                self.assertRegex(inst.read_log("crash.log"), CRASH_BLOCK + r"\Z")
                self.assertFalse(os.path.exists(os.path.join(inst.data, "tintora.db")))
        self.assertEqual(2, len(re.findall(CRASH_BLOCK, inst.read_log("crash.log"))))
        self.assertEqual(2, sum(m.startswith("Uncaught exception\n") and m.endswith(NO_PORT)
                                for m in messages(inst, "CRITICAL")))

    def test_termination_signals_end_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                inst = Installation(self)
                srv = Server(self, inst)
                self.assertEqual(0, srv.stop(sig))
                self.assertEqual("", inst.read_log("crash.log"))
                self.assertEqual("", inst.read_log("startup_crash.log"))
                self.assertNotIn("Uncaught exception", inst.read_log())

    def test_database_that_cannot_be_created_fails_the_start(self):
        inst = Installation(self)
        os.makedirs(os.path.join(inst.data, "tintora.db"))  # a folder where the file should be
        result = inst.run(timeout=60)
        self.assertEqual(1, result.returncode)
        self.assertIn("Press Enter to exit...", result.stdout)
        critical = messages(inst, "CRITICAL")
        self.assertTrue(critical[0].startswith("Fatal error during application startup: "), critical)
        self.assertTrue(critical[1].startswith("Exception type: "), critical)
        self.assertEqual("Full traceback:", critical[3])
        errors = messages(inst, "ERROR")
        self.assertTrue(any(m.startswith("Failed to create database tables: ") for m in errors), errors)
        self.assertIn("=== STARTUP CRASH at ", inst.read_log("startup_crash.log"))
        self.assertIn("Platform: linux", inst.read_log("startup_crash.log"))


class Housekeeping(unittest.TestCase):
    def test_start_empties_working_folders_and_keeps_the_database(self):
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop()
        for rel in ("uploads/old.pdf", "previews/sub/p.png", "output/x_final.pdf"):
            path = os.path.join(inst.data, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("x")
        Server(self, inst)
        self.assertEqual([], os.listdir(os.path.join(inst.data, "uploads")))
        self.assertEqual([], os.listdir(os.path.join(inst.data, "previews")))
        self.assertIn("Deleted directory: " + os.path.join(inst.data, "previews", "sub"), messages(inst, "INFO"))
        with inst.db() as conn:
            self.assertEqual(1, conn.execute("SELECT COUNT(*) FROM shop_profile").fetchone()[0])


class DataRoute(unittest.TestCase):
    def test_refusals_and_a_served_preview(self):
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop()
        srv = Server(self, inst)
        png = b"\x89PNG\r\n\x1a\nfake"
        with open(os.path.join(inst.data, "previews", "job_0_0.png"), "wb") as f:
            f.write(png)
        os.symlink(os.path.join(inst.logs, "app.log"), os.path.join(inst.data, "previews", "leak.png"))
        status, headers, body = srv.request("GET", "/data/previews/job_0_0.png")
        self.assertEqual((200, png), (status, body))
        self.assertEqual("image/png", headers["content-type"])
        for path in ("/data/tintora.db", "/data/../logs/app.log", "/data/%2e%2e/logs/app.log",
                     "/data/previews/missing.png", "/data/previews/leak.png", "/data/previews",
                     "/data/previews/..%5c..%5clogs%5capp.log", "/data/session_secret"):
            with self.subTest(path=path):
                self.assertEqual(404, srv.request("GET", path)[0])

    def test_gate_redirects_until_configured(self):
        inst = Installation(self)
        srv = Server(self, inst)
        status, headers, _ = srv.request("GET", "/data/previews/x.png")
        self.assertEqual(302, status)
        self.assertTrue(headers["location"].endswith("/admin/setup"), headers["location"])


class InitDb(unittest.TestCase):
    def test_fresh_then_upgrade(self):
        inst = Installation(self)
        fresh = inst.run("--init-db")
        self.assertEqual(0, fresh.returncode, fresh.stderr)
        lines = fresh.stdout.splitlines()
        self.assertEqual("Initializing database...", lines[0])
        self.assertIn("Fresh installation detected - creating new database", lines)
        self.assertIn("  \u2713 Migration 001 completed successfully", lines)
        self.assertIn("  \u2713 Migration 002 completed successfully", lines)
        self.assertIn("  \u2713 Migration 003 completed successfully", lines)
        self.assertEqual("Database initialization completed successfully", lines[-1])
        self.assertNotIn("HTTP server listening", inst.read_log())

        shipped = sorted(os.listdir(os.path.join(inst.dir, "_internal", "database", "migrations")))
        again = inst.run("--init-db")
        self.assertEqual(0, again.returncode, again.stderr)
        for line in ("Existing database detected at: " + os.path.join(inst.data, "tintora.db"),
                     "Upgrade detected: %d migration(s) already applied" % len(shipped), "No new migrations to apply",
                     "No pending migrations."):
            self.assertIn(line, again.stdout.splitlines())

        listing = inst.run_migrate("--list")
        self.assertEqual(0, listing.returncode, listing.stderr)
        self.assertEqual(["Migration Status:", "-" * 60] +
                         ["\u2713 Applied  %s: %s" % (name.split("_")[0], name) for name in shipped],
                         listing.stdout.splitlines())

    def test_failure_exits_with_one(self):
        inst = Installation(self)
        os.makedirs(os.path.join(inst.data, "tintora.db"))
        result = inst.run("--init-db")
        self.assertEqual(1, result.returncode)
        self.assertIn("Database initialization failed: ", result.stderr)


if __name__ == "__main__":
    unittest.main()
