"""Peak memory of the server while a 200 MB PDF is uploaded through /local_upload.

Usage: python3 bench/bench_upload.py BUILD_DIR [SIZE_MB]
The upload must stream to disk: the server's resident memory may grow by at most 32 MB, whatever the size.
Needs the mDNS daemons (scripts/bench starts them).
"""
import http.client
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

TARGET_MB = 32


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def main():
    build = sys.argv[1]
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    tmp = tempfile.mkdtemp(prefix="tintora-bench-upload-")
    try:
        inst = os.path.join(tmp, "tintora")
        subprocess.run(["cmake", "--install", build, "--prefix", inst], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(inst, "tintora"), "--init-db"], check=True, stdout=subprocess.DEVNULL)
        with sqlite3.connect(os.path.join(inst, "data", "tintora.db")) as db:
            db.execute("INSERT INTO shop_profile (shop_id) VALUES ('bench')")
            db.execute("UPDATE settings SET value = 'bench' WHERE key = 'selected_printer'")
        env = dict(os.environ, TINTORA_SESSION_SECRET="bench-secret-0123456789abcdef0123456789",
                   TINTORA_MAX_UPLOAD_MB=str(size_mb + 16))
        server = subprocess.Popen([os.path.join(inst, "tintora")], cwd=inst, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            port = wait_for_port(inst, server)
            time.sleep(0.5)
            before_kb = status_kb(server.pid, "VmRSS")
            seconds = upload(port, size_mb)
            peak_kb = status_kb(server.pid, "VmHWM")
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(15)
        growth_mb = (peak_kb - before_kb) / 1024
        print("upload of %d MB through /local_upload: %.1f s" % (size_mb, seconds))
        print("server peak RSS growth: %.1f MB (target <= %d MB); ratio to the upload size: %.3f"
              % (growth_mb, TARGET_MB, growth_mb / size_mb))
        return 0 if growth_mb <= TARGET_MB else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def wait_for_port(inst, server):
    log = os.path.join(inst, "logs", "app.log")
    deadline = time.time() + 30
    while time.time() < deadline:
        if server.poll() is not None:
            raise RuntimeError("the server exited")
        if os.path.exists(log):
            for line in open(log, encoding="utf-8", errors="replace"):
                if "HTTP server listening on port " in line:
                    return int(line.rsplit(" ", 1)[1])
        time.sleep(0.1)
    raise RuntimeError("the server did not start")


def pdf_parts(size_mb):
    """A valid one-page PDF of about size_mb MB as (head, chunk, times, tail): a stream object of zeros, its
    bytes the chunk sent times times, carries the size, so the upload's check opens it as a PDF."""
    chunk = b"0" * (1 << 20)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"]
    head, offsets = b"%PDF-1.4\n", []
    for n, body in enumerate(objects, 1):
        offsets.append(len(head))
        head += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    offsets.append(len(head))
    head += b"4 0 obj\n<< /Length %d >>\nstream\n" % (size_mb * len(chunk))
    xref_at = len(head) + size_mb * len(chunk) + len(b"\nendstream\nendobj\n")
    tail = b"\nendstream\nendobj\nxref\n0 5\n0000000000 65535 f \n"
    tail += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    tail += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref_at
    return head, chunk, size_mb, tail


def upload(port, size_mb):
    boundary = uuid.uuid4().hex
    pdf_head, chunk, times, pdf_tail = pdf_parts(size_mb)
    head = ("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n" % boundary).encode() + pdf_head
    tail = pdf_tail + ("\r\n--%s--\r\n" % boundary).encode()
    length = len(head) + times * len(chunk) + len(tail)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    start = time.time()
    conn.putrequest("POST", "/local_upload")
    conn.putheader("Content-Type", "multipart/form-data; boundary=" + boundary)
    conn.putheader("Content-Length", str(length))
    conn.endheaders()
    conn.send(head)
    for _ in range(times):
        conn.send(chunk)
    conn.send(tail)
    resp = conn.getresponse()
    body = resp.read()
    if resp.status != 200:
        raise RuntimeError("upload answered %d: %s" % (resp.status, body[:200]))
    return time.time() - start


if __name__ == "__main__":
    sys.exit(main())
