"""Backups of the running server's database, --backup and --restore with their refusals."""
import glob
import os
import sqlite3
import threading
import time
import unittest

from harness import Installation, Server, text_pdf


def job_rows(path):
    conn = sqlite3.connect(path)
    try:
        return conn.execute("SELECT job_id, status FROM jobs ORDER BY job_id").fetchall()
    finally:
        conn.close()


class Backups(unittest.TestCase):
    def test_backup_while_uploads_run_restores_after_the_server_stopped(self):
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop()
        srv = Server(self, inst)
        deadline = time.time() + 10
        while not glob.glob(os.path.join(inst.data, "backups", "tintora-*.db")) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(1, len(glob.glob(os.path.join(inst.data, "backups", "tintora-*.db"))),
                         "the first start writes a daily backup")

        stop = threading.Event()
        uploaded = []

        def keep_uploading():
            while not stop.is_set() and len(uploaded) < 200:
                uploaded.append(srv.upload([("page.pdf", text_pdf(1))]))

        uploader = threading.Thread(target=keep_uploading)
        uploader.start()
        try:
            while len(uploaded) < 3:
                stop.wait(0.05)
            copy = os.path.join(inst.tmp, "copy.db")
            made = inst.run("--backup", copy)
            refused = inst.run("--restore", copy)
        finally:
            stop.set()
            uploader.join()
        self.assertEqual(0, made.returncode, made.stderr)
        self.assertIn("integrity check: ok", made.stdout)
        self.assertEqual(1, refused.returncode)
        self.assertIn("a server of this installation is running", refused.stderr)
        in_copy = job_rows(copy)
        self.assertGreaterEqual(len(in_copy), 3)

        self.assertEqual(0, srv.stop())
        db = os.path.join(inst.data, "tintora.db")
        before = job_rows(db)
        self.assertGreater(len(before), len(in_copy), "uploads went on after the copy")
        restored = inst.run("--restore", copy)
        self.assertEqual(0, restored.returncode, restored.stderr)
        self.assertEqual(in_copy, job_rows(db))
        self.assertEqual(before, job_rows(db + ".before-restore"))

    def test_restore_refuses_a_damaged_file_and_a_newer_schema(self):
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        damaged = os.path.join(inst.tmp, "damaged.db")
        with open(damaged, "wb") as f:
            f.write(b"SQLite format 3\x00" + b"\xff" * 4000)
        newer = os.path.join(inst.tmp, "newer.db")
        self.assertEqual(0, inst.run("--backup", newer).returncode)
        conn = sqlite3.connect(newer)
        conn.execute("INSERT INTO schema_migrations (version) VALUES ('999')")
        conn.commit()
        conn.close()
        for path, reason in ((damaged, "is damaged"), (newer, "has schema version 999, newer than this program's")):
            with self.subTest(path=path):
                result = inst.run("--restore", path)
                self.assertEqual(1, result.returncode)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(inst.data, "tintora.db.before-restore")))


if __name__ == "__main__":
    unittest.main()
