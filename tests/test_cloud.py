"""Jobs placed online: listed by the cloud service, downloaded, inserted, queued and printed."""
import os
import unittest

from fake_cloud import FakeCloud
from harness import Installation, Server, text_pdf, wait_until

CUPS = os.environ.get("TINTORA_CUPS_SERVER")


@unittest.skipUnless(CUPS, "needs the private CUPS server (scripts/test starts it)")
class CloudJobs(unittest.TestCase):
    def test_cloud_job_is_printed_end_to_end(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.close)
        cloud.files["/store/one.pdf"] = text_pdf(2)
        cloud.redirects["/link/two.pdf"] = "/store/two.pdf"
        cloud.files["/store/two.pdf"] = text_pdf(1)
        cloud.jobs = [{"job_id": "web-1001", "file_urls": [cloud.url + "/store/one.pdf", cloud.url + "/link/two.pdf"],
                       "customer_name": None, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1,
                       "color_mode": "BW", "cost": 6.0, "selected_pages_map": "{\"0\": [1]}"}]
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop(shop_id="shop-42", printer="Main_Printer")
        srv = Server(self, inst, {"TINTORA_CLOUD_URL": cloud.url})

        job = wait_until(lambda: (inst.job("web-1001") or {}).get("status") == "COMPLETED" and inst.job("web-1001"),
                         30, "the cloud job to print")
        self.assertEqual(("Cloud User", "CLOUD"), (job["customer_name"], job["source"]))
        # The status post follows the status write: wait for it rather than race it.
        wait_until(lambda: len(cloud.statuses_of("web-1001")) == 4, 10, "the COMPLETED post")
        self.assertEqual(["RECEIVED_BY_SHOP", "QUEUED", "PRINTING", "COMPLETED"], cloud.statuses_of("web-1001"))
        self.assertEqual({"shop_id": "shop-42"}, cloud.list_requests[0])
        self.assertIn("Inserted cloud job locally: web-1001", srv.stdout())
        # The revenue is booked after the COMPLETED post.
        def booked():
            with inst.db() as conn:
                return conn.execute("SELECT job_id, amount FROM transactions").fetchall()
        self.assertEqual([("web-1001", 6.0)], wait_until(booked, 10, "the booked revenue"))
        # Listed again in later cycles, it is skipped: still one row, still four posts.
        wait_until(lambda: len(cloud.list_requests) >= 3, 15, "more poller cycles")
        self.assertEqual(4, len(cloud.statuses_of("web-1001")))


class CloudRefusals(unittest.TestCase):
    def test_a_file_the_shop_cannot_print_fails_the_import_in_plain_words(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.close)
        cloud.files["/store/menu.pdf"] = text_pdf(1)
        cloud.files["/store/notes.html"] = b"<html>not a document</html>"
        cloud.jobs = [{"job_id": "web-2001", "file_urls": [cloud.url + "/store/menu.pdf", cloud.url + "/store/notes.html"],
                       "customer_name": "Ravi", "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1,
                       "color_mode": "BW", "cost": 2.0}]
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop(shop_id="shop-43")
        srv = Server(self, inst, {"TINTORA_CLOUD_URL": cloud.url})
        line = ("Cloud file refused: %s/store/notes.html: it is not a PDF, a PNG or JPEG image that the shop prints"
                % cloud.url)
        wait_until(lambda: srv.stdout().count(line) >= 2, 20, "the refusal, in two poller cycles")
        self.assertIsNone(inst.job("web-2001"))
        self.assertEqual([], cloud.statuses_of("web-2001"))
        self.assertNotIn("Inserted cloud job locally: web-2001", srv.stdout())


if __name__ == "__main__":
    unittest.main()
