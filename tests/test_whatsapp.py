"""The WhatsApp bridge with the installed server: launch, output in the log, notifications, relays, stop at exit.

The stand-in bridge of tests/whatsapp_bridge is copied into each installation's whatsapp_bridge/ and run by the
Node.js found on PATH, as the real bridge would be.
"""
import base64
import json
import os
import shutil
import signal
import socket
import struct
import time
import unittest
import zlib

from harness import Installation, Server, text_pdf, wait_until

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "whatsapp_bridge")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png(width=4, height=3):
    raw = b"".join(b"\0" + b"\x20\x80\xc0" * width for _ in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return ") Z " not in f.read()
    except FileNotFoundError:
        return False


class BridgeInstallation(Installation):
    """An installation with its database prepared, the shop set up and the stand-in bridge in place."""

    def __init__(self, test_case, variant="index.js", with_script=True, with_packages=True):
        super().__init__(test_case)
        self.bridge_dir = os.path.join(self.dir, "whatsapp_bridge")
        shutil.rmtree(self.bridge_dir, ignore_errors=True)  # the installed bridge gives way to the stand-in
        if with_script or with_packages:
            shutil.copytree(STANDIN, self.bridge_dir)
            shutil.copy(os.path.join(STANDIN, variant), os.path.join(self.bridge_dir, "index.js"))
        if not with_script:
            os.remove(os.path.join(self.bridge_dir, "index.js"))
        if not with_packages:
            shutil.rmtree(os.path.join(self.bridge_dir, "node_modules"))
        self.run("--init-db", timeout=60).check_returncode()
        self.configure_shop()
        self.bridge_port = free_port()
        with self.db() as conn:
            conn.execute("INSERT INTO settings (key, value) VALUES ('whatsapp_bridge_port', ?)", (str(self.bridge_port),))

    def bridge_messages(self):
        return [m for _, _, m in self.log_messages() if m.startswith("[WA-BRIDGE] ")]


class BridgeServer(Server):
    def admin(self, method, path):
        # As the console's own page sends it: the server refuses actions that come from other pages.
        headers = {"Cookie": self.inst.admin_cookie(), "Origin": "http://127.0.0.1:%d" % self.port}
        status, _, body = self.request(method, path, b"" if method == "POST" else None, headers)
        return status, json.loads(body)

    def bridge(self, method, path, value=None):
        """Asks the stand-in bridge itself (its test routes)."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.inst.bridge_port, timeout=30)
        try:
            body = json.dumps(value).encode() if value is not None else None
            conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def wait_for_bridge(self):
        line = "[WA-BRIDGE] listening on %d" % self.inst.bridge_port
        wait_until(lambda: line in self.inst.bridge_messages(), message=line)

    def bridge_pid(self):
        for m in self.inst.bridge_messages():
            if m.startswith("[WA-BRIDGE] Started WhatsApp bridge (PID "):
                return int(m.split("(PID ")[1].split(")")[0])
        raise AssertionError("no launch line:\n" + "\n".join(self.inst.bridge_messages()))


def send_file(srv, phone, filename, content, mimetype=""):
    """A file from phone through the stand-in bridge: (status, body) of the server's answer."""
    answer = srv.bridge("POST", "/_test/notify", {"phone": phone, "filename": filename, "mimetype": mimetype,
                                                 "content_base64": base64.b64encode(content).decode()})
    return answer["status"], answer["body"]


class Supervision(unittest.TestCase):
    def test_the_bridge_starts_with_the_server_and_its_output_is_logged(self):
        inst = BridgeInstallation(self)
        srv = BridgeServer(self, inst)
        srv.wait_for_bridge()
        pid = srv.bridge_pid()
        messages = inst.bridge_messages()
        self.assertIn("[WA-BRIDGE] Started WhatsApp bridge (PID %d) on port %d, forwarding files to the server on "
                      "port %d" % (pid, inst.bridge_port, srv.port), messages)
        self.assertIn("[WA-BRIDGE] Stand-in bridge starting ?", messages)
        self.assertIn("[WA-BRIDGE] script=%s extra=0 cwd=%s" % (os.path.join(inst.bridge_dir, "index.js"),
                                                                inst.bridge_dir), messages)
        self.assertIn("[WA-BRIDGE] env FLASK_PORT=%d BRIDGE_PORT=%d DATA_DIR=%s" % (srv.port, inst.bridge_port,
                                                                                  inst.data), messages)
        self.assertIn("[WA-BRIDGE] stand-in standard error line", messages)
        # The bridge's secret is in its environment only: not on its command line, not in the log.
        with open("/proc/%d/environ" % pid, "rb") as f:
            secret = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)[b"BRIDGE_SECRET"]
        self.assertRegex(secret, rb"^[0-9a-f]{64}$")
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertNotIn(secret, f.read())
        self.assertTrue(all(m.strip() != "[WA-BRIDGE]" for m in messages), messages)  # the empty line is dropped

        self.assertEqual(0, srv.stop())
        self.assertFalse(pid_alive(pid))
        messages = inst.bridge_messages()
        self.assertEqual(["[WA-BRIDGE] Stopping bridge (PID %d)..." % pid, "[WA-BRIDGE] Bridge stopped."], messages[-2:])
        with open(os.path.join(inst.logs, "app.log"), "rb") as f:
            self.assertNotIn(secret, f.read())

    def test_ctrl_c_stops_the_bridge_too(self):
        inst = BridgeInstallation(self)
        srv = BridgeServer(self, inst)
        srv.wait_for_bridge()
        pid = srv.bridge_pid()
        srv.stop(signal.SIGINT)
        self.assertFalse(pid_alive(pid))
        self.assertEqual("[WA-BRIDGE] Bridge stopped.", inst.bridge_messages()[-1])

    def test_a_bridge_that_ignores_the_request_is_killed_after_five_seconds(self):
        inst = BridgeInstallation(self, variant="ignore_sigterm.js")
        srv = BridgeServer(self, inst)
        srv.wait_for_bridge()
        pid = srv.bridge_pid()
        srv.stop()
        self.assertFalse(pid_alive(pid))
        records = [(line[:23], line) for line in inst.read_log().splitlines() if "[WA-BRIDGE] " in line]
        stopping = next(t for t, line in records if "Stopping bridge" in line)
        stopped = next(t for t, line in records if line.endswith("Bridge stopped."))
        as_seconds = lambda t: time.mktime(time.strptime(t[:19], "%Y-%m-%d %H:%M:%S")) + int(t[20:]) / 1000
        self.assertGreaterEqual(as_seconds(stopped) - as_seconds(stopping), 4.9)
        self.assertIn("[WA-BRIDGE] SIGTERM ignored", inst.bridge_messages())

    def test_each_missing_piece_costs_one_warning_and_the_server_runs_without_bridge(self):
        cases = [
            ("no Node.js", {}, {"PATH": "/nonexistent"},
             "[WA-BRIDGE] Node.js not found \u2014 WhatsApp bridge will NOT auto-start"),
            ("no script", {"with_script": False}, {},
             "[WA-BRIDGE] Bridge script not found at {bridge}/index.js \u2014 skipping"),
            ("no packages", {"with_packages": False}, {},
             "[WA-BRIDGE] node_modules missing \u2014 run 'npm install' inside whatsapp_bridge/"),
        ]
        for name, layout, env, warning in cases:
            with self.subTest(name):
                inst = BridgeInstallation(self, **layout)
                srv = BridgeServer(self, inst, extra_env=env)
                warnings = [m for lv, _, m in inst.log_messages() if lv == "WARNING" and "[WA-BRIDGE]" in m]
                self.assertEqual([warning.format(bridge=inst.bridge_dir)], warnings)
                status, answer = srv.admin("GET", "/api/whatsapp/status")
                self.assertEqual((200, "offline", False), (status, answer["initState"], answer["bridge_running"]))
                status, answer = srv.admin("GET", "/api/whatsapp/qr")
                self.assertEqual("WhatsApp bridge is not running. Start it first.", answer["message"])
                srv.stop()
                self.assertNotIn("[WA-BRIDGE] Bridge stopped.", inst.bridge_messages())


class Intake(unittest.TestCase):
    def setUp(self):
        self.inst = BridgeInstallation(self)
        self.srv = BridgeServer(self, self.inst)
        self.srv.wait_for_bridge()

    def send(self, phone, filename, content, mimetype=""):
        return send_file(self.srv, phone, filename, content, mimetype)

    def test_files_of_one_sender_form_one_waiting_order(self):
        self.inst.set_setting("auto_approve", "true")
        status, first = self.send("4479001", "photo.jpg", png(), "application/octet-stream")  # a PNG named .jpg
        self.assertEqual((200, True, False), (status, first["success"], first["grouped"]))
        status, second = self.send("4479001", "notes.pdf", text_pdf(1), "application/pdf")
        self.assertEqual((200, True, first["order_id"]), (status, second["grouped"], second["order_id"]))
        status, third = self.send("4479001", "IMG-20260101", png(), "image/png")
        self.assertEqual((200, True), (status, third["grouped"]))

        job = self.inst.job(first["order_id"])
        self.assertEqual(("WhatsApp +4479001", "WHATSAPP", "PENDING_APPROVAL", 3, "4479001"),
                         (job["customer_name"], job["source"], job["status"], job["file_count"], job["customer_phone"]))
        files = json.loads(job["file_paths"])
        uploads = os.path.join(self.inst.data, "uploads")
        self.assertEqual([uploads, os.path.join(self.inst.data, "whatsapp_media"), uploads],
                         [os.path.dirname(f) for f in files])
        self.assertTrue(files[0].endswith("_wa_converted.pdf") and files[2].endswith("_wa_converted.pdf"), files)
        for f in files:
            self.assertTrue(os.path.isfile(f), f)
        with open(files[0], "rb") as f:
            self.assertEqual(b"%PDF-", f.read(5))

        # Another sender, and a file after the owner approved: new orders.
        status, other = self.send("4479002", "a.pdf", text_pdf(1))
        self.assertFalse(other["grouped"])
        with self.inst.db() as conn:
            conn.execute("UPDATE jobs SET status = 'QUEUED' WHERE job_id = ?", (first["order_id"],))
        status, later = self.send("4479001", "b.pdf", text_pdf(1))
        self.assertFalse(later["grouped"])
        self.assertNotEqual(first["order_id"], later["order_id"])

    def test_refusals(self):
        outside = os.path.join(self.inst.tmp, "outside.pdf")
        with open(outside, "wb") as f:
            f.write(b"%PDF-1.4\n")
        cases = [
            ({"phone": "1", "filename": "x.pdf", "filepath": outside}, 403),
            ({"phone": "1", "filename": "x.pdf", "filepath": os.path.join(self.inst.data, "nothing.pdf")}, 400),
            ({"phone": "", "filename": "x.pdf", "filepath": outside}, 400),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(want, self.srv.bridge("POST", "/_test/notify", body)["status"])
        # Files the shop could not print: the checks of every other channel.
        for name, content, mimetype, error in [
                ("broken.jpg", b"not an image at all", "", "Invalid image: "),
                ("broken.pdf", b"%PDF-1.4\n%%EOF\n", "application/pdf", "Invalid PDF: "),
                ("notes.docx", b"PK\x03\x04 a document", "application/msword", "Unsupported file type: ")]:
            with self.subTest(name=name):
                status, answer = self.send("1", name, content, mimetype)
                self.assertEqual(400, status)
                self.assertTrue(answer["error"].startswith(error), answer)
        with self.inst.db() as conn:
            self.assertEqual(0, conn.execute("SELECT COUNT(*) FROM jobs").fetchone()[0])


class CustomerNotices(unittest.TestCase):
    """With the owner's switch on, a WhatsApp order that ends is told to the bridge, once, by the server."""

    def console(self, srv, method, path, body=b"", content_type="application/x-www-form-urlencoded"):
        headers = {"Cookie": srv.inst.admin_cookie(), "Origin": "http://127.0.0.1:%d" % srv.port,
                   "X-Requested-With": "XMLHttpRequest", "Content-Type": content_type}
        return srv.request(method, path, body if method == "POST" else None, headers)[0]

    def whatsapp_order(self, srv, phone, cost=12.5):
        status, answer = send_file(srv, phone, "a.pdf", text_pdf(1), "application/pdf")
        self.assertEqual(200, status, answer)
        with srv.inst.db() as conn:
            conn.execute("UPDATE jobs SET cost = ? WHERE job_id = ?", (cost, answer["order_id"]))
        return answer["order_id"]

    def test_an_ended_whatsapp_order_is_told_once_the_switch_is_on(self):
        inst = BridgeInstallation(self)
        with inst.db() as conn:
            conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('currency', 'INR')")
        srv = BridgeServer(self, inst)
        srv.wait_for_bridge()
        complete = lambda job: self.assertEqual(200, self.console(srv, "POST", "/admin/manual_print_complete/" + job))

        complete(self.whatsapp_order(srv, "4479001"))  # the switch is off by default
        self.assertEqual([], srv.bridge("GET", "/_test/notices"))

        self.assertEqual(200, self.console(srv, "POST", "/admin/notify_customers", b"notify_customers=on"))
        ready = self.whatsapp_order(srv, "4479002")
        complete(ready)
        complete(srv.upload([("walk-in.pdf", text_pdf(1))]))  # another channel: nobody is told
        turned_away = self.whatsapp_order(srv, "4479003")
        self.assertEqual(302, self.console(srv, "GET", "/admin/reject/" + turned_away))
        self.assertEqual([{"order_id": ready, "outcome": "completed", "shop": "shop-1", "total": "INR 12.5"},
                          {"order_id": turned_away, "outcome": "failed"}], srv.bridge("GET", "/_test/notices"))
        self.assertEqual([], [c for c in srv.bridge("GET", "/_test/calls") if c.endswith(" refused")])
        info = [m for lv, _, m in inst.log_messages() if lv == "INFO"]
        self.assertIn("The WhatsApp customer of job %s was told: ready to collect" % ready, info)
        self.assertIn("The WhatsApp customer of job %s was told: not printed" % turned_away, info)

    def test_a_notice_the_bridge_cannot_take_now_is_dropped_not_sent_later(self):
        inst = BridgeInstallation(self)
        listen = os.path.join(inst.tmp, "listen-now")
        srv = BridgeServer(self, inst, extra_env={"STANDIN_LISTEN_AFTER": listen})
        self.assertEqual(200, self.console(srv, "POST", "/admin/notify_customers", b"notify_customers=on"))
        # The bridge is not listening: the order comes in as the bridge would post it.
        folder = os.path.join(inst.data, "whatsapp_media")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "a.pdf")
        with open(path, "wb") as f:
            f.write(text_pdf(1))
        status, answer = srv.post_json("/api/whatsapp/receive", {"phone": "4479004", "filename": "a.pdf",
                                                                 "filepath": path, "mimetype": "application/pdf"})
        self.assertEqual(200, status, answer)
        job = answer["order_id"]
        self.assertEqual(302, self.console(srv, "GET", "/admin/reject/" + job))
        self.assertEqual("REJECTED", inst.job(job)["status"])
        warnings = [m for lv, _, m in inst.log_messages() if lv == "WARNING"]
        self.assertIn("The WhatsApp customer of job %s was not told, the notice is dropped: the WhatsApp bridge is "
                      "not running" % job, warnings)

        open(listen, "w").close()
        srv.wait_for_bridge()
        time.sleep(1)
        self.assertEqual([], srv.bridge("GET", "/_test/notices"))


class Relays(unittest.TestCase):
    def test_status_qr_and_account_actions_through_the_server(self):
        inst = BridgeInstallation(self)
        srv = BridgeServer(self, inst)
        srv.wait_for_bridge()
        status, answer = srv.admin("GET", "/api/whatsapp/status")
        self.assertEqual((200, "initializing", True, False), (status, answer["initState"], answer["bridge_running"],
                                                              answer["connected"]))
        srv.bridge("POST", "/_test/state", {"initState": "qr", "qr": "2@abc,def,ghi"})
        self.assertEqual("2@abc,def,ghi", srv.admin("GET", "/api/whatsapp/qr")[1]["qr"])
        srv.bridge("POST", "/_test/state", {"initState": "ready", "qr": None, "phone": "4479001",
                                            "sessionExists": True})
        status, answer = srv.admin("GET", "/api/whatsapp/status")
        self.assertEqual((True, "4479001", True), (answer["connected"], answer["phone"], answer["sessionExists"]))

        # Without the session nothing reaches the bridge.
        calls_before = srv.bridge("GET", "/_test/calls")
        for method, path in (("GET", "/api/whatsapp/status"), ("GET", "/api/whatsapp/qr"),
                             ("POST", "/api/whatsapp/logout"), ("POST", "/api/whatsapp/clear-session")):
            status, _, body = srv.request(method, path, b"" if method == "POST" else None)
            self.assertEqual((401, {"error": "unauthorized"}), (status, json.loads(body)), path)
        self.assertEqual(calls_before, srv.bridge("GET", "/_test/calls"))

        self.assertEqual((200, {"success": True, "message": "Logged out"}), srv.admin("POST", "/api/whatsapp/logout"))
        self.assertEqual(False, srv.admin("GET", "/api/whatsapp/status")[1]["connected"])
        self.assertEqual((200, {"success": True, "message": "Session cleared"}),
                         srv.admin("POST", "/api/whatsapp/clear-session"))
        self.assertTrue(srv.admin("GET", "/api/whatsapp/qr")[1]["qr"].startswith("2@fresh-"))
        self.assertEqual([], [c for c in srv.bridge("GET", "/_test/calls") if c.endswith(" refused")],
                         "every relay carried the bridge's secret")

    def test_a_bridge_that_answers_garbage(self):
        inst = BridgeInstallation(self)
        srv = BridgeServer(self, inst, extra_env={"STANDIN_GARBAGE": "1"})
        srv.wait_for_bridge()
        status, answer = srv.admin("GET", "/api/whatsapp/status")
        self.assertEqual((200, "error", False), (status, answer["initState"], answer["bridge_running"]))
        self.assertIn("parse", answer["error"])
        self.assertTrue(srv.admin("GET", "/api/whatsapp/qr")[1]["message"].startswith("Error: "))
        status, answer = srv.admin("POST", "/api/whatsapp/logout")
        self.assertEqual((200, False), (status, answer["success"]))
        self.assertTrue(answer["message"].startswith("Error: "), answer)


if __name__ == "__main__":
    unittest.main()
