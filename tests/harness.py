"""Starts installed copies of Tintora for black-box tests.

Each test gets its own copy of the installation (made with `cmake --install` from TINTORA_BUILD_DIR) in a
temporary folder, so data and logs never leak between tests.
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("TINTORA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
TEST_SECRET = "black-box-test-secret-0123456789abcdef"

# What the sanitizers print when they find a fault; the program may still exit 0 (leaks, UBSan warnings).
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "LeakSanitizer:", "runtime error:",
                     "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


def sanitizer_report(text):
    """The part of a program's standard error from the first sanitizer report on, or None."""
    found = [text.find(m) for m in SANITIZER_MARKERS if m in text]
    return text[max(0, min(found) - 200):][:6000] if found else None


def sanitizer_env(env):
    """An allocation the allocator refuses fails like any other instead of aborting a sanitizer build."""
    for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        options = env.get(name, "")
        if "allocator_may_return_null" not in options:
            env[name] = (options + ":" if options else "") + "allocator_may_return_null=1"
    return env


def sanitized_build(build_dir=None):
    """True for a build under AddressSanitizer or ThreadSanitizer: both reserve terabytes of address space
    for themselves, so a server there cannot run under an address-space cap."""
    try:
        with open(os.path.join(build_dir or BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return False
    return "SANITIZERS:BOOL=ON" in cache or "THREAD_SANITIZER:BOOL=ON" in cache


def install_copy(parent):
    """A fresh installation under parent; returns its folder."""
    prefix = os.path.join(parent, "tintora")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    return prefix


class Installation:
    """A fresh copy of the build's installation, or (given dir) the installation in dir, used in place."""

    def __init__(self, test_case, dir=None):
        self.tmp = tempfile.mkdtemp(prefix="tintora-bb-")
        if not os.environ.get("TINTORA_KEEP_TMP"):  # kept: to read a failed run's data and logs
            test_case.addCleanup(shutil.rmtree, self.tmp, True)
        self.dir = dir or install_copy(self.tmp)
        self.exe = os.path.join(self.dir, "tintora")
        self.data = os.path.join(self.dir, "data")
        self.logs = os.path.join(self.dir, "logs")

    def env(self, extra=None):
        env = dict(os.environ)
        env.setdefault("TINTORA_SESSION_SECRET", TEST_SECRET)
        # Tests see the server as it is without LibreOffice unless they ask for conversion ("auto").
        env.setdefault("TINTORA_OFFICE_PROGRAM", "off")
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
        if os.environ.get("TINTORA_CUPS_SERVER"):
            env["CUPS_SERVER"] = os.environ["TINTORA_CUPS_SERVER"]
        env.update(extra or {})
        return sanitizer_env(env)

    def run(self, *args, timeout=60, extra_env=None):
        """Runs the executable to its end; returns the CompletedProcess (text output). Raises AssertionError
        when its standard error holds a sanitizer report."""
        result = subprocess.run([self.exe, *args], cwd=self.dir, env=self.env(extra_env), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=timeout)
        report = sanitizer_report(result.stderr)
        if report:
            raise AssertionError("tintora %s reported a fault:\n%s" % (" ".join(args), report))
        return result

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

    def configure_shop(self, shop_id="shop-1", printer="Main_Printer"):
        """Stores what the readiness gate asks for, as setup would."""
        with self.db() as conn:
            conn.execute("DELETE FROM shop_profile")
            conn.execute("INSERT INTO shop_profile (shop_id) VALUES (?)", (shop_id,))
            conn.execute("UPDATE settings SET value = ? WHERE key = 'selected_printer'", (printer,))


    def admin_cookie(self):
        """The Cookie header of a fresh owner's session, stored as a sign-in stores it (needs the schema)."""
        token = secrets.token_hex(32)
        now = int(time.time())
        with self.db() as conn:
            conn.execute("INSERT INTO admin_sessions (token_hash, created_at, last_seen) VALUES (?, ?, ?)",
                         (hashlib.sha256(token.encode()).hexdigest(), now, now))
        payload = base64.urlsafe_b64encode(json.dumps({"sid": token}).encode()).rstrip(b"=")
        signature = base64.urlsafe_b64encode(hmac.new(TEST_SECRET.encode(), payload, hashlib.sha256).digest())
        return "tintora_session=%s.%s" % (payload.decode(), signature.rstrip(b"=").decode())

    def job(self, job_id):
        with self.db() as conn:
            conn.row_factory = sqlite3.Row
            row = conn.execute("SELECT * FROM jobs WHERE job_id = ?", (job_id,)).fetchone()
            return dict(row) if row else None

    def set_setting(self, key, value):
        with self.db() as conn:
            conn.execute("UPDATE settings SET value = ? WHERE key = ?", (value, key))


def multipart(fields, files):
    """(body, content type) of a multipart form: fields {name: value}, files [(field, filename, bytes)]."""
    boundary = "tintora-test-boundary"
    out = b""
    for name, value in fields.items():
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, name, value)).encode()
    for field, filename, content in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, filename)).encode()
        out += content + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return out, "multipart/form-data; boundary=" + boundary


def padded_pdf(size):
    """A valid one-page PDF of about size bytes: its page's content stream is that many blanks."""
    stream = b" " * size
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
               b"<< /Length %d >>\nstream\n" % size + stream + b"\nendstream"]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def text_pdf(pages, width=595, height=842):
    """A valid PDF of `pages` pages, each showing its number."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for i in range(pages):
        page = len(objects) + 1
        text = "BT /F1 36 Tf 72 %d Td (Page %d) Tj ET" % (height - 108, i + 1)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /Font << /F1 3 0 R >> >> "
                       "/Contents %d 0 R >>" % (width, height, page + 1))
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
        kids.append("%d 0 R" % page)
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), pages)
    out = "%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objects):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i + 1, obj)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += "".join("%010d 00000 n \n" % off for off in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out.encode("latin-1")


def wait_until(predicate, timeout=20, message="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + message)


PROCESS_MARK = "TINTORA_TEST_SERVER_MARK"


def http_request(host, port, method, path, body=None, headers=None):
    """One request on its own connection: (status, headers dict with lowercase names, body bytes)."""
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def marked_processes(mark):
    """(pid, command line) of every process whose environment holds PROCESS_MARK=mark: a server and what it
    started (children inherit the environment)."""
    needle = ("%s=%s" % (PROCESS_MARK, mark)).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except OSError:
            pass  # gone meanwhile, or a zombie
    return found


class Server:
    """A running tintora of an installation. At the end of the test it must still be running and end with
    exit status 0 on SIGTERM, unless the test stopped it itself (and checked the status), and its standard
    error must hold no sanitizer report in any case. Nothing it started may outlive it: a child still
    running a few seconds after it ended fails the test (and is killed)."""

    def __init__(self, test_case, inst, extra_env=None, wait=True, command=None):
        self.inst = inst
        self.stdout_path = os.path.join(inst.tmp, "stdout-%d.txt" % id(self))
        self.stderr_path = os.path.join(inst.tmp, "stderr-%d.txt" % id(self))
        self.stopped_by_test = False
        self.mark = secrets.token_hex(8)
        env = dict(inst.env(extra_env), **{PROCESS_MARK: self.mark})
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen((command or []) + [inst.exe], cwd=inst.dir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        test_case.addCleanup(self.finish)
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
        return http_request("127.0.0.1", self.port, method, path, body, headers)

    def post_json(self, path, value):
        status, headers, body = self.request("POST", path, json.dumps(value).encode(),
                                             {"Content-Type": "application/json"})
        return status, json.loads(body or b"null")

    def upload(self, files, fields=None):
        """Posts files [(filename, bytes)] to /local_upload; returns the new job's identifier."""
        body, content_type = multipart(fields or {}, [("files", name, data) for name, data in files])
        status, _, answer = self.request("POST", "/local_upload", body, {"Content-Type": content_type})
        if status != 200:
            raise AssertionError("upload answered %d: %s" % (status, answer))
        return json.loads(answer)["job_id"]

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Ends the server with sig; returns its exit status (negative: the signal that ended it)."""
        self.stopped_by_test = True
        return self._end(sig, timeout)

    def _end(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def leftover_children(self, wait=5):
        """What the server started and is still running `wait` seconds after the server ended (killed)."""
        deadline = time.time() + wait
        while True:
            left = [p for p in marked_processes(self.mark) if p[0] != self.proc.pid]
            if not left or time.time() >= deadline:
                break
            time.sleep(0.2)
        for pid, _ in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        # A kill takes effect when the process is next scheduled: on a loaded machine, a moment later.
        killed = {pid for pid, _ in left}
        deadline = time.time() + 10
        while killed & {p for p, _ in marked_processes(self.mark)} and time.time() < deadline:
            time.sleep(0.05)
        return left

    def finish(self):
        died = None if self.stopped_by_test or self.proc.poll() is None else self.proc.returncode
        status = self._end()
        left = self.leftover_children()
        report = sanitizer_report(self.stderr())
        if report:
            raise AssertionError("tintora reported a fault:\n" + report)
        if left:
            raise AssertionError("tintora left what it started running after it ended: %s" % left)
        if died is not None:
            raise AssertionError("tintora ended during the test with status %s:\n%s" % (died, self.stderr()[-3000:]))
        if not self.stopped_by_test and status != 0:
            raise AssertionError("tintora ended with status %s on SIGTERM:\n%s" % (status, self.stderr()[-3000:]))


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def occupy_port(test_case, port):
    """Listens on 0.0.0.0:port until the test ends; returns False when the port is taken already."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # As the server's own probe does: a port left in TIME_WAIT by an earlier test is still ours to take.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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
