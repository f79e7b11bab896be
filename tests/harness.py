"""Starts installed copies of Tintora for black-box tests.

Each test gets its own copy of the installation (made with `cmake --install` from TINTORA_BUILD_DIR) in a
temporary folder, so data and logs never leak between tests.
"""
import http.client
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("TINTORA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TEST_SECRET = "black-box-test-secret-0123456789abcdef"


def install_copy(parent):
    """A fresh installation under parent; returns its folder."""
    prefix = os.path.join(parent, "tintora")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    return prefix


class Installation:
    def __init__(self, test_case):
        self.tmp = tempfile.mkdtemp(prefix="tintora-bb-")
        test_case.addCleanup(shutil.rmtree, self.tmp, True)
        self.dir = install_copy(self.tmp)
        self.exe = os.path.join(self.dir, "tintora")
        self.data = os.path.join(self.dir, "data")
        self.logs = os.path.join(self.dir, "logs")

    def env(self, extra=None):
        env = dict(os.environ)
        env.setdefault("TINTORA_SESSION_SECRET", TEST_SECRET)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
        env.update(extra or {})
        return env

    def run(self, *args, timeout=60, extra_env=None):
        """Runs the executable to its end; returns the CompletedProcess (text output)."""
        return subprocess.run([self.exe, *args], cwd=self.dir, env=self.env(extra_env), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def run_migrate(self, *args):
        return subprocess.run([os.path.join(self.dir, "tintora-migrate"), *args], cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def read_log(self, name="app.log"):
        path = os.path.join(self.logs, name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_messages(self, name="app.log"):
        """(level, logger, message) of every record of the log; continuation lines join their message."""
        records = []
        for line in self.read_log(name).splitlines():
            parts = line.split(" - ", 3)
            if len(parts) == 4 and len(parts[0]) == 23 and parts[0][19] == ",":
                records.append([parts[2], parts[1], parts[3]])
            elif records:
                records[-1][2] += "\n" + line
        return [tuple(r) for r in records]

    def db(self):
        return sqlite3.connect(os.path.join(self.data, "tintora.db"), timeout=10)

    def configure_shop(self, shop_id="shop-1", printer="Front_Desk"):
        """Stores what the readiness gate asks for, as setup would."""
        with self.db() as conn:
            conn.execute("DELETE FROM shop_profile")
            conn.execute("INSERT INTO shop_profile (shop_id) VALUES (?)", (shop_id,))
            conn.execute("UPDATE settings SET value = ? WHERE key = 'selected_printer'", (printer,))


class Server:
    """A running tintora of an installation; stopped with SIGTERM at the end of the test."""

    def __init__(self, test_case, inst, extra_env=None, wait=True):
        self.inst = inst
        self.stdout_path = os.path.join(inst.tmp, "stdout.txt")
        self.stderr_path = os.path.join(inst.tmp, "stderr.txt")
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([inst.exe], cwd=inst.dir, env=inst.env(extra_env), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        test_case.addCleanup(self.stop)
        self.port = None
        if wait:
            self.port = self.wait_until_serving()

    def wait_until_serving(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("tintora exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
            for level, _, message in self.inst.log_messages():
                if message.startswith("HTTP server listening on port "):
                    port = int(message.rsplit(" ", 1)[1])
                    if port_answers(port):
                        return port
            time.sleep(0.1)
        raise AssertionError("tintora did not start serving:\n" + self.stderr())

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        """(status, headers dict with lowercase names, body bytes); redirects are not followed."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def occupy_port(test_case, port):
    """Listens on 0.0.0.0:port until the test ends; returns False when the port is taken already."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        s.close()
        return False
    s.listen(1)
    test_case.addCleanup(s.close)
    return True


def avahi_services():
    """(instance name, address, port) of every resolved _http._tcp service on IPv4."""
    out = subprocess.run(["avahi-browse", "-rtpk", "_http._tcp"], capture_output=True, text=True, timeout=30).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and len(fields) >= 9 and fields[2] == "IPv4":
            found.add((fields[3], fields[7], int(fields[8])))
    return found
