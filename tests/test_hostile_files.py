"""Hostile files through upload, preview and print: the server answers each one clearly, stays up within a
memory cap, never reports a sanitizer error, prints only documents that have pages and books only what it
printed. The random part runs for a bounded time from a seed that the failure message names."""
import glob
import http.client
import json
import os
import struct
import subprocess
import threading
import time
import unittest

import hostile_files
from harness import Installation, Server, multipart, sanitized_build, wait_until

CUPS = os.environ.get("TINTORA_CUPS_SERVER")
SEED = int(os.environ.get("TINTORA_HOSTILE_SEED", time.strftime("%Y%m%d")))
RANDOM_SECONDS = float(os.environ.get("TINTORA_HOSTILE_SECONDS", "25"))
RANDOM_FILES = 400  # at most; the time bound usually ends the run first
RANDOM_PRINTS = 25  # random jobs submitted for printing: each printed copy takes the engine half a second
NUP_PRINTS = 12  # further random jobs printed several pages per sheet (each page drawn as a form)
NUP_CHOICES = (2, 4, 6, 9, 16)
# Far above what the server needs (its render budget is 2 GiB) and far below one page rendered at a
# pixel a point of a 40000-point MediaBox (4.8 GB).
ADDRESS_SPACE_CAP = 6 << 30
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def npages(pdf):
    return int(subprocess.run(["qpdf", "--show-npages", pdf], capture_output=True, text=True, check=True).stdout)


@unittest.skipUnless(CUPS, "needs the private CUPS server (scripts/test starts it)")
class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(self)
        self.assertEqual(0, self.inst.run("--init-db").returncode)
        self.inst.configure_shop(printer="Main_Printer")
        # Colour charged per page: every quote below looks at each file's pages for colour too.
        with self.inst.db() as conn:
            conn.execute("INSERT INTO settings (key, value) VALUES ('colour_pricing', 'per_page') "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        # MuPDF asks for what a file declares; under ASan a huge request must fail as it does in a normal
        # build instead of aborting the process.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]))
        self.srv = Server(self, self.inst, {"ASAN_OPTIONS": asan})
        if not sanitized_build():
            subprocess.run(["prlimit", "--pid", str(self.srv.proc.pid), "--as=%d" % ADDRESS_SPACE_CAP], check=True)
        self.jobs = {}  # job id: what the file's case expects
        self.context = "seed %d" % SEED

    def upload(self, name, data):
        body, content_type = multipart({"customer_name": "Probe"}, [("files", name, data)])
        status, _, answer = self.srv.request("POST", "/local_upload", body, {"Content-Type": content_type})
        return status, json.loads(answer or b"null")

    def alive(self, after):
        self.assertIsNone(self.srv.proc.poll(), "server ended after %s (%s):\n%s" % (after, self.context,
                                                                                    self.srv.stderr()[-4000:]))

    # Upload, preview, submission; the job is then left to the print engine. Checks what the case says.
    def run_file(self, name, data, expect, submit=True, per_sheet=1):
        status, answer = self.upload(name, data)
        self.alive(name + " upload")
        self.assertIn(status, (200, 400), "%s: upload answered %d %s" % (name, status, answer))
        if status == 400:
            self.assertIsInstance(answer.get("error"), str, name)
            if "refused" in expect and expect["refused"]:
                self.assertEqual(expect["refused"], answer.get("error_code"), "%s: %s" % (name, answer))
            return
        self.assertNotIn("refused", expect, "%s was taken: %s" % (name, answer))
        job_id = answer["job_id"]
        status, preview = self.srv.post_json("/generate_preview", {"job_id": job_id})
        self.alive(name + " preview")
        self.assertIn(status, (200, 400, 500), "%s: preview answered %d" % (name, status))
        if status == 200:
            pages = preview["files"][0]["total_pages"]
            self.assertGreaterEqual(pages, 0, name)
            self.assertEqual(pages, len(preview["files"][0]["pages"]), name)
            if "pages" in expect:
                self.assertEqual(expect["pages"], pages, name)
            for image in glob.glob(os.path.join(self.inst.data, "previews", job_id + "_*.png")):
                self.assertLessEqual(max(png_size(image)), expect.get("max_side", 1600), name)
        else:
            self.assertNotIn("pages", expect, "%s: preview answered %d %s" % (name, status, preview))
            if status == 400:
                self.assertIsInstance(preview.get("error"), str, name)
        status, quote = self.srv.post_json("/api/quote", {"job_id": job_id, "copies": 1, "duplex": "SINGLE",
                                                          "pages_per_sheet": 1, "color_mode": "COLOR"})
        self.alive(name + " colour quote")
        self.assertIn(status, (200, 400), "%s: the quote answered %d %s" % (name, status, quote))
        if status == 200:
            self.assertLessEqual(0, quote["colour_sides"], name)
            self.assertLessEqual(quote["colour_sides"], quote["sides"], name)
        else:
            self.assertIsInstance(quote.get("error"), str, name)
        if not submit:
            return
        settings = {"job_id": job_id, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": per_sheet,
                    "color_mode": "BW", "cost": 2.0}
        status, submitted = self.srv.post_json("/start_print", settings)
        self.alive(name + " submission")
        self.assertEqual(200, status, "%s: %s" % (name, submitted))
        self.jobs[job_id] = (name, expect)

    def settle(self):
        def settled():
            return all(self.inst.job(j)["status"] in ("COMPLETED", "FAILED") for j in self.jobs)
        wait_until(settled, timeout=60 + len(self.jobs), message="every job printed or failed (%s)" % self.context)
        for job_id, (name, expect) in self.jobs.items():
            status = self.inst.job(job_id)["status"]
            with self.inst.db() as conn:
                booked = conn.execute("SELECT COUNT(*) FROM transactions WHERE job_id = ?", (job_id,)).fetchone()[0]
            if expect.get("fails"):
                self.assertEqual("FAILED", status, name)
            if status == "FAILED":
                self.assertEqual(0, booked, name)
                continue
            self.assertEqual(1, booked, name)
            final = os.path.join(self.inst.data, "output", job_id + "_final.pdf")
            self.assertGreater(npages(final), 0, "%s printed a document without pages" % name)

    # Uploads at once, each on its own connection, with time for a conversion that waits for room.
    def upload_at_once(self, name, data, count):
        body, content_type = multipart({"customer_name": "Probe"}, [("files", name, data)])
        answers = [None] * count

        def send(i):
            conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=180)
            try:
                conn.request("POST", "/local_upload", body, {"Content-Type": content_type})
                resp = conn.getresponse()
                answers[i] = (resp.status, resp.getheader("Retry-After"), json.loads(resp.read() or b"null"))
            finally:
                conn.close()
        threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.alive(name + " uploads")
        return answers

    def test_image_bombs_stay_inside_the_memory_budget(self):
        if sanitized_build():
            self.skipTest("measures the server's own memory")
        pid = self.srv.proc.pid
        before = memory_kib(pid, "VmRSS")
        # Refused from their headers, in plain words: a progressive file whose decoder would set aside
        # 1.1 GiB of coefficients, and one of 5,000 scans (each a pass over the image).
        refusals = [
            ("progressive_14000.jpg", hostile_files.progressive_jpeg(14000, 14000, 3, data=False),
             "too large to be read within the server's memory limit"),
            ("scans_5000.jpg", hostile_files.progressive_jpeg(64, 64, 1, scans=5000), "stored in 5000 scans"),
        ]
        for name, data, words in refusals:
            with self.subTest(name):
                for status, _, answer in self.upload_at_once(name, data, 8):
                    self.assertEqual(400, status, answer)
                    self.assertEqual("IMAGE_VALIDATION_FAILED", answer["error_code"])
                    self.assertIn(words, answer["details"])
                    self.assertNotIn("damaged", answer["details"])
        # A valid 192-megapixel PNG, eight at once: each taken, or answered busy; never called damaged. What
        # is taken previews within the budget.
        taken = []
        for status, retry_after, answer in self.upload_at_once("big.png", hostile_files.flat_png(16000, 12000), 8):
            self.assertNotIn("damaged", json.dumps(answer))
            if status == 503:
                self.assertEqual("BUSY", answer["error_code"])
                self.assertTrue(retry_after and int(retry_after) > 0, retry_after)
                continue
            self.assertEqual(200, status, answer)
            taken.append(answer["job_id"])
        self.assertTrue(taken, "every upload was answered busy")
        status, preview = self.srv.post_json("/generate_preview", {"job_id": taken[0]})
        self.assertEqual(200, status, preview)
        self.assertEqual(1, preview["files"][0]["total_pages"])
        image = os.path.join(self.inst.data, "previews", taken[0] + "_f0_p0.png")
        self.assertTrue(1500 <= max(png_size(image)) <= 1600, png_size(image))
        # The progressive bomb inside PDFs, previewed eight at once: its decoder's memory is counted, so the
        # page fails alone.
        bomb = hostile_files.jpeg_page_pdf(hostile_files.progressive_jpeg(14000, 14000, 3, data=False), 14000, 14000)
        jobs = [self.srv.upload([("bomb.pdf", bomb)]) for _ in range(8)]
        previews = [None] * len(jobs)

        def preview(i):
            previews[i] = self.srv.post_json("/generate_preview", {"job_id": jobs[i]})
        threads = [threading.Thread(target=preview, args=(i,)) for i in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.alive("previews of the bomb")
        for status, answer in previews:
            self.assertEqual(400, status, answer)
            self.assertIn("memory budget", answer["error"])
        # The render budget is 2 GiB; the server's own pages and buffers come on top.
        growth = memory_kib(pid, "VmHWM") - before
        self.assertLess(growth, (2 << 20) + (512 << 10), "the server grew by %d MiB" % (growth >> 10))

    def test_hostile_files_through_upload_preview_and_print(self):
        for name, data, expect in hostile_files.named_cases():
            with self.subTest(name):
                self.run_file(name, data, expect)
        # A huge page selection is refused before it is stored.
        status, _, _ = self.srv.request(
            "POST", "/start_print", json.dumps({"job_id": "x", "copies": 1, "duplex": "SINGLE",
                                                "pages_per_sheet": 1, "color_mode": "BW", "cost": 1,
                                                "selected_pages_map": {"0": [0] * 300000}}).encode(),
            {"Content-Type": "application/json"})
        self.assertEqual(400, status)

        rng = hostile_files.seeded(SEED)
        deadline = time.time() + RANDOM_SECONDS
        named = len(self.jobs)
        for name, data in hostile_files.random_cases(rng, RANDOM_FILES):
            if time.time() > deadline:
                break
            printed = len(self.jobs) - named
            self.run_file(name, data, {}, submit=printed < RANDOM_PRINTS + NUP_PRINTS,
                          per_sheet=1 if printed < RANDOM_PRINTS else NUP_CHOICES[printed % len(NUP_CHOICES)])
        self.settle()

        self.alive("the last job")
        some_job = next(iter(self.jobs))
        self.assertEqual(200, self.srv.request("GET", "/queue_status/" + some_job)[0])
        self.srv.stop()
        reports = [line for line in self.srv.stderr().splitlines() if line.startswith(SANITIZER_REPORTS) or
                   any(r in line for r in SANITIZER_REPORTS)]
        self.assertEqual([], reports[:20], self.context)


if __name__ == "__main__":
    unittest.main()
