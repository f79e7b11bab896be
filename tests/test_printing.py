"""Queued jobs printed end to end: the final document, the CUPS queue, the copies count, revenue, cloud posts."""
import glob
import os
import subprocess
import unittest

from fake_cloud import FakeCloud
from harness import Installation, Server, text_pdf, wait_until

CUPS = os.environ.get("TINTORA_CUPS_SERVER")


def captured_jobs(queue):
    """{title: (pdf path, {key: value})} of what the private CUPS server's queue received."""
    jobs = {}
    for side in glob.glob(os.path.join(os.path.dirname(CUPS), "jobs", queue, "*.txt")):
        pdf = side[:-4] + ".pdf"
        if not os.path.exists(pdf):
            continue
        with open(side) as f:
            info = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        jobs[info.get("title", "")] = (pdf, info)
    return jobs


def page_count(pdf):
    return int(subprocess.run(["qpdf", "--show-npages", pdf], capture_output=True, text=True, check=True).stdout)


@unittest.skipUnless(CUPS, "needs the private CUPS server (scripts/test starts it)")
class Printing(unittest.TestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.close)
        self.inst = Installation(self)
        self.assertEqual(0, self.inst.run("--init-db").returncode)
        self.inst.configure_shop(printer="Main_Printer")
        self.inst.set_setting("color_printer", "Color_Printer")
        self.srv = Server(self, self.inst, {"TINTORA_CLOUD_URL": self.cloud.url})

    def submit(self, job_id, **settings):
        body = {"job_id": job_id, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW",
                "cost": 6.0}
        body.update(settings)
        self.assertEqual((200, {"message": "Job submitted"}), self.srv.post_json("/start_print", body))

    def wait_done(self, job_id):
        """Waits for the final status and for its post to the cloud, which follows the status write."""
        wait_until(lambda: self.inst.job(job_id)["status"] in ("COMPLETED", "FAILED"), 30, "the print")
        wait_until(lambda: self.cloud.statuses_of(job_id)[-1:] in (["COMPLETED"], ["FAILED"]), 10, "the final post")

    def test_bw_and_colour_jobs_reach_their_queues(self):
        bw = self.srv.upload([("three.pdf", text_pdf(3))])
        color = self.srv.upload([("one.pdf", text_pdf(1))])
        self.submit(bw, copies=2, duplex="DOUBLE", cost=12.0)
        self.submit(color, color_mode="COLOR", cost=10.0)
        self.wait_done(bw)
        self.wait_done(color)

        job = self.inst.job(bw)
        self.assertEqual(("COMPLETED", 2), (job["status"], job["printed_sheets"]))
        final = os.path.join(self.inst.data, "output", bw + "_final.pdf")
        self.assertEqual(4, page_count(final))  # three pages and the duplex blank
        main = wait_until(lambda: captured_jobs("Main_Printer").get(bw + "_final.pdf"), 20, "the main queue")
        self.assertEqual("2", main[1]["copies"])
        self.assertIn("sides=two-sided-long-edge", main[1]["options"])
        self.assertEqual(4, page_count(main[0]))
        colour = wait_until(lambda: captured_jobs("Color_Printer").get(color + "_final.pdf"), 20, "the colour queue")
        self.assertNotIn("sides=two-sided", colour[1]["options"])
        self.assertNotIn(color + "_final.pdf", captured_jobs("Main_Printer"))

        # The revenue is booked after the COMPLETED post.
        def booked():
            with self.inst.db() as conn:
                rows = conn.execute("SELECT job_id, amount, payment_mode FROM transactions ORDER BY id").fetchall()
            return rows if len(rows) >= 2 else None
        self.assertEqual([(bw, 12.0, "CASH"), (color, 10.0, "CASH")], wait_until(booked, 10, "the booked revenue"))
        self.assertEqual(["PRINTING", "COMPLETED"], self.cloud.statuses_of(bw))
        self.assertEqual(["PRINTING", "COMPLETED"], self.cloud.statuses_of(color))

    def test_no_printer_fails_the_job(self):
        # The readiness gate keeps customers out while no main printer is set, so the printer goes away while
        # an earlier job is counting its copies off.
        first = self.srv.upload([("first.pdf", text_pdf(1))])
        job_id = self.srv.upload([("a.pdf", text_pdf(1))])
        self.submit(first, copies=6)
        self.submit(job_id)
        # Its status turns PRINTING before its printer is looked up: wait for the hand-off itself.
        generated = "Generated output: " + os.path.join(self.inst.data, "output", first + "_final.pdf")

        def handed_off():
            lines = self.srv.stdout().splitlines()
            return generated in lines and any(
                l.startswith("Sending to printer: ") for l in lines[lines.index(generated) + 1:])
        wait_until(handed_off, 20, "the first job's hand-off")
        self.inst.set_setting("selected_printer", "")
        self.inst.set_setting("color_printer", "")
        self.wait_done(job_id)
        self.assertEqual("COMPLETED", self.inst.job(first)["status"])
        self.assertEqual("FAILED", self.inst.job(job_id)["status"])
        # The error line follows the stored status and the cloud post.
        wait_until(lambda: "Print error: " in self.srv.stdout(), 20, "the print error line")
        lines = self.srv.stdout().splitlines()
        start = lines.index("Generated output: " + os.path.join(self.inst.data, "output", job_id + "_final.pdf"))
        self.assertEqual(["No printer configured.", "Print error: Printer not configured"], lines[start + 1:start + 3])
        self.assertEqual(["PRINTING", "FAILED"], self.cloud.statuses_of(job_id))
        with self.inst.db() as conn:
            booked = [r[0] for r in conn.execute("SELECT job_id FROM transactions").fetchall()]
        self.assertEqual([first], booked)


if __name__ == "__main__":
    unittest.main()
