"""What one client can make the server hold: bodies, connections and log lines, against the installed server;
and the hostile requests of framing that leaves a body's end ambiguous, pipelining and a flood of idle
connections, within an address-space cap: each answered plainly and at once, customers served throughout."""
import json
import os
import re
import socket
import time
import unittest

from harness import Installation, Server, multipart, padded_pdf, sanitized_build, text_pdf

MIB = 1024 * 1024
# As for hostile files: far above what the server needs, low enough that a thread per idle connection
# (8 MiB of stack each, and a heap each unless they share) runs out of room long before 512 connections.
ADDRESS_SPACE_CAP = 6 << 30
PRINT = "POST /start_print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
CHUNKED_BODY = "\r\n2\r\n{}\r\n0\r\n\r\n"
STATUS = "GET /queue_status/aaaaaaaa HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
LAST_STATUS = STATUS.replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n")


def memory_capped(test_case, inst, cap_bytes):
    """A server whose address space is capped, so that a regression fails the test and not the machine.
    A sanitizer build runs uncapped (its allocator refuses instead)."""
    command = None if sanitized_build() else ["prlimit", "--as=%d" % cap_bytes, "--"]
    return Server(test_case, inst, command=command)


def raw_exchange(port, head, body_pieces=(), timeout=10):
    """Sends head and the pieces on one connection, then reads until the server closes or answers whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head.encode())
        for piece in body_pieces:
            s.sendall(piece)
        answer = b""
        try:
            while b"\r\n\r\n" not in answer or len(answer) < answer.index(b"\r\n\r\n") + 4 + content_length(answer):
                data = s.recv(65536)
                if not data:
                    break
                answer += data
        except (ConnectionResetError, socket.timeout):
            pass
        return answer.decode("latin-1")


def loopback_clients(port, n):
    """n connections to port, each from one of 200 other loopback addresses (standing for other clients);
    those the server does not take are left out."""
    clients = []
    for i in range(n):
        s = socket.socket()
        s.settimeout(5)
        s.bind(("127.0.0.%d" % (2 + i % 200), 0))
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        clients.append(s)
    return clients


def exchange(port, data, answers, timeout=10):
    """Sends data in one write; returns the statuses of up to `answers` responses, whether the server then
    closed the connection, and the seconds that took."""
    start = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data.encode())
        buffer, statuses, closed = b"", [], False
        while len(statuses) < answers or not closed:
            head_end = buffer.find(b"\r\n\r\n")
            if head_end >= 0:
                length = content_length(buffer[:head_end + 4])
                if len(buffer) >= head_end + 4 + length:
                    statuses.append(status_of(buffer[:head_end].decode("latin-1")))
                    buffer = buffer[head_end + 4 + length:]
                    continue
            if len(statuses) == answers and answers > 1:
                break  # pipelined answers keep the connection
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                closed = True
                break
            buffer += data
    return statuses, closed, time.time() - start


def content_length(answer):
    match = re.search(rb"(?i)content-length: *(\d+)", answer)
    return int(match.group(1)) if match else 0


def status_of(answer):
    return int(answer.split(" ", 2)[1]) if answer.startswith("HTTP/1.1 ") else None


class Limits(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(self)
        self.assertEqual(0, self.inst.run("--init-db").returncode)
        self.inst.configure_shop()

    def test_bodies_over_a_routes_limit_are_refused_before_they_are_read(self):
        srv = memory_capped(self, self.inst, 1536 * MIB)
        routes = [("POST", "/generate_preview", "application/json"),
                  ("POST", "/start_print", "application/json"),
                  ("POST", "/api/whatsapp/receive", "application/json"),
                  ("POST", "/admin/login", "application/x-www-form-urlencoded"),
                  ("POST", "/admin/update_and_approve/abcd1234", "application/json"),
                  ("POST", "/no/such/route", "application/json")]
        for method, path, content_type in routes:
            head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\n" % (method, path, content_type)
            with self.subTest(path=path, body="declares 200 MB and sends none of it"):
                start = time.time()
                answer = raw_exchange(srv.port, head + "Content-Length: 200000000\r\n\r\n")
                self.assertIn(status_of(answer), (413, 404), answer[:300])
                self.assertLess(time.time() - start, 5)
                self.assertIn("Connection: close", answer)
            with self.subTest(path=path, body="chunked, with no end"):
                chunk = b"10000\r\n" + b"[" * 0x10000 + b"\r\n"
                answer = raw_exchange(srv.port, head + "Transfer-Encoding: chunked\r\n\r\n", [chunk] * 17)
                self.assertIn(status_of(answer), (413, 404), answer[:300])
        # An upload still takes a body well past the small limit.
        body, content_type = multipart({"customer_name": "Big"}, [("files", "big.pdf", padded_pdf(3 * MIB))])
        status, _, answer = srv.request("POST", "/local_upload", body, {"Content-Type": content_type})
        self.assertEqual(200, status, answer)
        self.assertEqual(200, srv.request("GET", "/")[0])

    def test_malformed_content_length_is_400(self):
        srv = Server(self, self.inst)
        for value in ("-5", "-1", "5e3", "0x20", "18446744073709551616", "1, 2"):
            for path in ("/local_upload", "/generate_preview", "/app/upload"):
                with self.subTest(length=value, path=path):
                    answer = raw_exchange(srv.port, "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                          "application/json\r\nContent-Length: %s\r\n\r\n" % (path, value))
                    self.assertEqual(400, status_of(answer), answer[:300])
                    self.assertNotIn("exceeds", answer)

    def test_logged_values_cannot_forge_records_nor_flood_the_log(self):
        srv = Server(self, self.inst)
        forged = "2026-12-21 03:00:00,000 - root - INFO - Job approved: 00000000"
        job = srv.upload([("a.pdf", text_pdf(1))], {"customer_name": "Ann\n" + forged + "\r\x1b[2J"})
        self.assertTrue(job)
        self.assertNotIn(forged, [m for _, _, m in self.inst.log_messages()])
        self.assertNotIn("\n" + forged, self.inst.read_log())
        self.assertIn("Ann\\n" + forged + "\\r\\x1b[2J", self.inst.read_log())

        before = os.path.getsize(os.path.join(self.inst.logs, "app.log"))
        fields = {"field%d" % i: "v" * (64 * 1024) for i in range(200)}
        body, content_type = multipart(fields, [("files", "a.pdf", text_pdf(1))])
        status, _, answer = srv.request("POST", "/local_upload", body, {"Content-Type": content_type})
        self.assertEqual(413, status, answer)
        self.assertIn("at most 100 form fields", json.loads(answer)["error"])
        self.assertLess(os.path.getsize(os.path.join(self.inst.logs, "app.log")) - before, 256 * 1024)

    def test_slow_and_idle_connections_do_not_starve_a_new_request(self):
        # 256 descriptors: without a ceiling, 300 slow clients would take every one of them.
        srv = Server(self, self.inst, command=["prlimit", "--nofile=256:256", "--"])
        slow = loopback_clients(srv.port, 300)
        try:
            deadline = time.time() + 8
            request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 100
            sent = 0
            answered = []
            while time.time() < deadline and not answered:
                for s in slow:  # a header byte each second from every slow client, as a trickle would
                    try:
                        s.send(request[sent:sent + 1])
                    except OSError:
                        pass
                sent += 1
                start = time.time()
                status, _, _ = srv.request("GET", "/")
                answered.append((status, time.time() - start))
            self.assertTrue(answered)
            status, seconds = answered[0]
            self.assertEqual(200, status)
            self.assertLess(seconds, 3)
        finally:
            for s in slow:
                s.close()
        self.assertEqual(200, srv.request("GET", "/")[0])

    def test_framing_and_pipelining(self):
        srv = memory_capped(self, self.inst, ADDRESS_SPACE_CAP)
        cases = [
            # name, bytes in one write, statuses, connection closed after them, the WARNING it costs
            ("two Content-Length values", PRINT + "Content-Length: 2\r\nContent-Length: 30\r\n\r\n{}" + STATUS,
             [400], True, "Conflicting Content-Length headers"),
            ("Transfer-Encoding with Content-Length",
             PRINT + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n" + CHUNKED_BODY + STATUS,
             [400], True, "Transfer-Encoding together with Content-Length"),
            ("a blank before the colon", PRINT + "Transfer-Encoding : chunked\r\n" + CHUNKED_BODY + STATUS,
             [400], True, "Malformed header name"),
            ("three pipelined requests", STATUS * 3, [404, 404, 404], False, None),
        ]
        for name, data, statuses, closed, warning in cases:
            with self.subTest(name):
                got_statuses, got_closed, seconds = exchange(srv.port, data, len(statuses))
                self.assertEqual((statuses, closed), (got_statuses, got_closed))
                self.assertLess(seconds, 3, "answered at once, not after a time-out")
        messages = self.inst.log_messages()
        for name, _, _, _, warning in cases:
            if warning:
                self.assertEqual(1, messages.count(("WARNING", "root", "Refused a request from 127.0.0.1: " + warning)),
                                 name)
        self.assertEqual([], [m for level, _, m in messages if level in ("ERROR", "CRITICAL")])
        self.assertEqual(200, srv.request("GET", "/")[0])

    def test_idle_connections_never_shut_customers_out(self):
        limits = [
            ("the cap alone: the connection ceiling keeps the threads inside it", []),
            # The ceiling follows the stack size but stays at least 8, and 8 stacks of 384 MiB beside the
            # server's own threads do not fit under the cap: thread starts fail before the ceiling, and the
            # idlest connection gives its thread up.
            ("384 MiB stacks", ["--stack=%d" % (384 * MIB)]),
        ]
        for name, more in limits:
            with self.subTest(name):
                command = None if sanitized_build() else ["prlimit", "--as=%d" % ADDRESS_SPACE_CAP] + more + ["--"]
                srv = Server(self, self.inst, command=command)
                idle = loopback_clients(srv.port, 600)
                try:
                    time.sleep(1)  # the server takes them all in
                    for _ in range(5):
                        start = time.time()
                        statuses, _, _ = exchange(srv.port, LAST_STATUS, 1)
                        self.assertEqual([404], statuses)
                        self.assertLess(time.time() - start, 3)
                finally:
                    for s in idle:
                        s.close()
                self.assertEqual(200, srv.request("GET", "/")[0])
                self.assertEqual(0, srv.stop())
        self.assertEqual([], [m for level, _, m in self.inst.log_messages() if level in ("ERROR", "CRITICAL")])

if __name__ == "__main__":
    unittest.main()
