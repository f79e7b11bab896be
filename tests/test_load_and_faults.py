"""Many clients at once, a server killed mid-work and a full disk: nothing lost, nothing half-written."""
import json
import os
import random
import signal
import socket
import sqlite3
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import Installation, Server, multipart, padded_pdf, text_pdf, wait_until

CUPS = os.environ.get("TINTORA_CUPS_SERVER")
PDF = text_pdf(1)


def integrity(inst):
    conn = sqlite3.connect(os.path.join(inst.data, "tintora.db"), timeout=10)
    try:
        return conn.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        conn.close()


def all_jobs(inst):
    with inst.db() as conn:
        conn.row_factory = sqlite3.Row
        return [dict(r) for r in conn.execute("SELECT * FROM jobs")]


class Load(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(self)
        self.assertEqual(0, self.inst.run("--init-db").returncode)
        self.inst.configure_shop()
        self.srv = Server(self, self.inst)

    def test_fifty_clients_upload_four_files_each_then_preview_them(self):
        def client(n):
            jobs = [self.srv.upload([("c%d-%d.pdf" % (n, i), PDF)], {"customer_name": "Client %d" % n})
                    for i in range(4)]
            for job in jobs:
                status, answer = self.srv.post_json("/generate_preview", {"job_id": job})
                if status != 200 or len(answer["files"]) != 1:
                    raise AssertionError("preview of %s answered %d: %s" % (job, status, answer))
            return n, jobs

        with ThreadPoolExecutor(50) as pool:
            results = list(pool.map(client, range(50)))
        made = {job: n for n, jobs in results for job in jobs}
        self.assertEqual(200, len(made))
        stored = {j["job_id"]: j for j in all_jobs(self.inst)}
        self.assertEqual(set(made), set(stored))
        for job, n in made.items():
            self.assertEqual(("Client %d" % n, 1), (stored[job]["customer_name"], stored[job]["file_count"]))

    def test_five_hundred_notifications_from_twenty_senders_put_every_file_in_one_order(self):
        media = os.path.join(self.inst.data, "whatsapp_media")
        os.makedirs(media, exist_ok=True)
        notes = []
        for sender in range(20):
            for i in range(25):
                path = os.path.join(media, "s%d-%d.pdf" % (sender, i))
                with open(path, "wb") as f:
                    f.write(PDF)
                notes.append(("4470%04d" % sender, path))
        random.Random(7).shuffle(notes)

        def notify(note):
            phone, path = note
            status, answer = self.srv.post_json("/api/whatsapp/receive", {
                "phone": phone, "filepath": path, "filename": os.path.basename(path),
                "mimetype": "application/pdf", "filesize": len(PDF)})
            if status != 200 or not answer.get("success"):
                raise AssertionError("%s answered %d: %s" % (path, status, answer))
            return phone, path, answer["order_id"]

        with ThreadPoolExecutor(25) as pool:
            answered = list(pool.map(notify, notes))
        orders = {j["job_id"]: j for j in all_jobs(self.inst)}
        placed = {}
        for job_id, job in orders.items():
            for f in json.loads(job["file_paths"]):
                placed.setdefault(f, []).append(job_id)
        for phone, path, order in answered:
            self.assertEqual([order], placed.get(path), path)
            self.assertEqual(phone, orders[order]["customer_phone"])
        self.assertEqual(500, sum(len(v) for v in placed.values()))
        # One waiting order per sender: the grouping holds when a sender's files arrive at once.
        self.assertEqual(20, len(orders))


class KillAndFullDisk(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(self)
        self.assertEqual(0, self.inst.run("--init-db").returncode)
        self.inst.configure_shop(printer="Main_Printer")
        self.inst.set_setting("auto_approve", "true")

    def restart_and_check(self):
        self.assertEqual("ok", integrity(self.inst))
        srv = Server(self, self.inst)
        self.assertEqual("ok", integrity(self.inst))
        # What stays in uploads after the restart is what a job still needs; nothing half-written.
        needed = set()
        for job in all_jobs(self.inst):
            for column in ("file_paths", "original_file_paths"):
                needed.update(os.path.basename(f) for f in json.loads(job.get(column) or "[]"))
        self.assertEqual(set(), set(os.listdir(os.path.join(self.inst.data, "uploads"))) - needed)
        return srv

    def test_kill_9_during_an_upload(self):
        srv = Server(self, self.inst)
        body, content_type = multipart({"customer_name": "Half"}, [("files", "big.pdf", padded_pdf(8 << 20))])
        sock = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall(("POST /local_upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                      % (content_type, len(body))).encode())
        sock.sendall(body[:len(body) // 2])
        uploads = os.path.join(self.inst.data, "uploads")
        wait_until(lambda: any(os.path.getsize(os.path.join(uploads, f)) > 0 for f in os.listdir(uploads)), 10,
                   "the upload to reach the disk")
        self.assertEqual(-signal.SIGKILL, srv.stop(signal.SIGKILL))
        self.assertEqual([], all_jobs(self.inst))
        after = self.restart_and_check()
        self.assertTrue(after.upload([("whole.pdf", PDF)]))

    def test_a_restart_marks_the_finished_jobs_whose_documents_it_removed(self):
        srv = Server(self, self.inst)
        done = srv.upload([("done.pdf", PDF)])
        waiting = srv.upload([("waiting.pdf", PDF)])
        self.assertEqual(0, srv.stop())
        with self.inst.db() as conn:
            conn.execute("UPDATE jobs SET status = 'COMPLETED' WHERE job_id = ?", (done,))
        after = self.restart_and_check()
        # The cleanup thread marks it as it starts.
        wait_until(lambda: self.inst.job(done)["file_deleted"] == 1, 10, "the finished job marked")
        self.assertEqual(0, self.inst.job(waiting)["file_deleted"])
        headers = {"Cookie": self.inst.admin_cookie(), "X-Requested-With": "fetch",
                   "Origin": "http://127.0.0.1:%d" % after.port}
        status, _, answer = after.request("GET", "/admin/api/dashboard_data", None, headers)
        self.assertEqual(200, status)
        shown = {j["job_id"]: j["file_deleted"] for j in json.loads(answer)["jobs"]}
        self.assertEqual({done: 1, waiting: 0}, shown)
        # Reprinting it says why it cannot, and the finished job stays as it was.
        status, _, answer = after.request("GET", "/admin/approve/" + done, None,
                                          dict(headers, **{"X-Requested-With": "XMLHttpRequest"}))
        self.assertEqual((410, "Documents removed"), (status, json.loads(answer)["error"]))
        self.assertEqual("COMPLETED", self.inst.job(done)["status"])

    @unittest.skipUnless(CUPS, "needs the private CUPS server (scripts/test starts it)")
    def test_kill_9_during_a_print(self):
        srv = Server(self, self.inst)
        job = srv.upload([("many.pdf", text_pdf(300))])
        self.assertEqual((200, {"message": "Job submitted"}), srv.post_json("/start_print", {
            "job_id": job, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW", "cost": 300.0}))
        wait_until(lambda: self.inst.job(job)["status"] == "PRINTING", 20, "the print to start")
        self.assertEqual(-signal.SIGKILL, srv.stop(signal.SIGKILL))
        after = self.restart_and_check()
        self.assertIsNotNone(self.inst.job(job))
        self.assertEqual(200, after.request("GET", "/queue_status/" + job)[0])

    def test_full_disk_under_uploads(self):
        uploads = os.path.join(self.inst.data, "uploads")
        os.makedirs(uploads, exist_ok=True)
        # A private mount namespace: the 1 MiB tmpfs exists for the server alone and goes with it.
        script = 'mount -t tmpfs -o size=1m tintora-test "$0" && exec "$@"'
        srv = Server(self, self.inst, command=["unshare", "-m", "--propagation", "private", "sh", "-c", script, uploads])
        seen = "/proc/%d/root%s" % (srv.proc.pid, uploads)  # the folder as the server sees it
        for name, files in (("walk-in", [("files", "big.pdf", padded_pdf(3 << 20))]),
                            ("app", [("file", "big.pdf", padded_pdf(3 << 20))])):
            with self.subTest(name):
                body, content_type = multipart({"customer_name": "Full"}, files)
                path = "/local_upload" if name == "walk-in" else "/app/upload"
                status, _, answer = srv.request("POST", path, body, {"Content-Type": content_type})
                self.assertEqual(507, status, answer)
                self.assertIn("No space left on device", json.loads(answer)["details"])
                self.assertEqual([], os.listdir(seen))
        self.assertEqual([], all_jobs(self.inst))
        job = srv.upload([("small.pdf", PDF)])
        self.assertEqual(1, len(os.listdir(seen)))
        self.assertEqual(200, srv.post_json("/generate_preview", {"job_id": job})[0])
        self.assertEqual("ok", integrity(self.inst))


if __name__ == "__main__":
    unittest.main()
