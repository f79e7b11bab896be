"""Queued jobs printed end to end: the final document, the CUPS queue, the copies count, revenue, cloud posts."""
import glob
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time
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


def side_texts(pdf):
    """The "Page N" texts of each side of pdf, top to bottom and left to right as the side is printed."""
    sides = []
    for side in range(1, page_count(pdf) + 1):
        html = subprocess.run(["pdftotext", "-bbox", "-f", str(side), "-l", str(side), pdf, "-"],
                              capture_output=True, text=True, check=True).stdout
        words = re.findall(r'xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>([^<]*)</word>', html)
        placed = [(float(y), float(x), words[i + 1][2]) for i, (x, y, w) in enumerate(words[:-1]) if w == "Page"]
        sides.append(["Page " + n for _, _, n in sorted(placed)])
    return sides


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
        # Issue 26: sheets, not copies: 2 copies of three pages and the duplex blank on 2 sheets each.
        self.assertEqual(("COMPLETED", 4), (job["status"], job["printed_sheets"]))
        final = os.path.join(self.inst.data, "output", bw + "_final.pdf")
        self.assertEqual(4, page_count(final))  # three pages and the duplex blank
        main = wait_until(lambda: captured_jobs("Main_Printer").get("tintora-" + bw), 20, "the main queue")
        self.assertEqual("2", main[1]["copies"])
        self.assertIn("sides=two-sided-long-edge", main[1]["options"])
        self.assertEqual(4, page_count(main[0]))
        colour = wait_until(lambda: captured_jobs("Color_Printer").get("tintora-" + color), 20, "the colour queue")
        self.assertNotIn("sides=two-sided", colour[1]["options"])
        self.assertNotIn("tintora-" + color, captured_jobs("Main_Printer"))

        # The revenue is booked after the COMPLETED post.
        def booked():
            with self.inst.db() as conn:
                rows = conn.execute("SELECT job_id, amount, payment_mode FROM transactions ORDER BY id").fetchall()
            return rows if len(rows) >= 2 else None
        self.assertEqual([(bw, 12.0, "CASH"), (color, 10.0, "CASH")], wait_until(booked, 10, "the booked revenue"))
        self.assertEqual(["PRINTING", "COMPLETED"], self.cloud.statuses_of(bw))
        self.assertEqual(["PRINTING", "COMPLETED"], self.cloud.statuses_of(color))

    def test_pages_per_sheet_reach_the_spooler_laid_out(self):
        """Issue 26: the spooler gets the N-up document itself (no number-up option), padded by sides."""
        two_up = self.srv.upload([("four.pdf", text_pdf(4))])
        four_up = self.srv.upload([("nine.pdf", text_pdf(9))])
        self.submit(two_up, pages_per_sheet=2)
        self.submit(four_up, pages_per_sheet=4, duplex="DOUBLE")
        # The sheets that come out: 2 sides single-sided; 4 sides (the last blank) on 2 sheets double-sided.
        for job_id in (two_up, four_up):
            self.wait_done(job_id)
        self.assertEqual(("COMPLETED", 2), (self.inst.job(two_up)["status"], self.inst.job(two_up)["printed_sheets"]))
        self.assertEqual(("COMPLETED", 2), (self.inst.job(four_up)["status"], self.inst.job(four_up)["printed_sheets"]))
        got = {job_id: wait_until(lambda j=job_id: captured_jobs("Main_Printer").get("tintora-" + j), 20,
                                  "the main queue") for job_id in (two_up, four_up)}
        for pdf, info in got.values():
            self.assertNotRegex(info["options"], r"number-up=(?!1\b)")  # CUPS's default 1 at most
        # Each side's text, in order: 2 per sheet stands the pages across the sheet, page 1 above page 2.
        self.assertEqual([["Page 1", "Page 2"], ["Page 3", "Page 4"]], side_texts(got[two_up][0]))
        self.assertEqual([["Page 1", "Page 2", "Page 3", "Page 4"], ["Page 5", "Page 6", "Page 7", "Page 8"],
                          ["Page 9"], []], side_texts(got[four_up][0]))

    def test_a_file_left_out_is_neither_printed_nor_charged(self):
        """The spooler gets the other files' pages only, and the revenue booked is what they cost."""
        job_id = self.srv.upload([("a.pdf", text_pdf(3)), ("b.pdf", text_pdf(2)), ("c.pdf", text_pdf(1))])
        body = {"job_id": job_id, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW",
                "cost": 1.0}
        nothing = dict(body, selected_pages_map={"0": False, "1": False, "2": False})
        self.assertEqual((400, {"error": "Every file is left out: choose at least one page to print"}),
                         self.srv.post_json("/start_print", nothing))
        self.assertEqual("PENDING_APPROVAL", self.inst.job(job_id)["status"])
        self.submit(job_id, selected_pages_map={"1": False}, cost=1.0)
        self.wait_done(job_id)
        job = self.inst.job(job_id)
        self.assertEqual(("COMPLETED", 8.0, 8.0, 4), (job["status"], job["cost"], job["shop_cost"], job["printed_sheets"]))
        pdf, _ = wait_until(lambda: captured_jobs("Main_Printer").get("tintora-" + job_id), 20, "the main queue")
        self.assertEqual([["Page 1"], ["Page 2"], ["Page 3"], ["Page 1"]], side_texts(pdf))  # a.pdf, then c.pdf
        with self.inst.db() as conn:
            self.assertEqual([(8.0,)], conn.execute("SELECT amount FROM transactions WHERE job_id = ?", (job_id,)).fetchall())

    def test_print_receipt_reaches_the_main_printer_and_books_nothing(self):
        job_id = self.srv.upload([("three.pdf", text_pdf(3))])
        headers = {"Cookie": self.inst.admin_cookie(), "Origin": "http://127.0.0.1:%d" % self.srv.port,
                   "Content-Type": "application/x-www-form-urlencoded"}
        status, answer, _ = self.srv.request("POST", "/admin/print_receipt/" + job_id, b"", headers)
        self.assertEqual((302, "/admin/view_job/%s?receipt=printed" % job_id), (status, answer.get("location")))
        pdf, info = wait_until(lambda: captured_jobs("Main_Printer").get("receipt-" + job_id), 20, "the receipt")
        self.assertEqual("1", info["copies"])
        text = subprocess.run(["mutool", "draw", "-q", "-F", "txt", "-o", "-", pdf], capture_output=True,
                              text=True, check=True).stdout
        for line in (job_id, "three.pdf", "3 pages", "UNPAID"):
            self.assertIn(line, text)
        # A receipt is no job: nothing booked, the order as it was, nothing printed of its documents.
        self.assertEqual([], self.booked())
        self.assertEqual("PENDING_APPROVAL", self.inst.job(job_id)["status"])
        self.assertNotIn("tintora-" + job_id, captured_jobs("Main_Printer"))
        self.assertEqual([], [f for f in os.listdir(os.path.join(self.inst.data, "output")) if "receipt" in f])
        # From another site the same request prints nothing.
        status, _, _ = self.srv.request("POST", "/admin/print_receipt/" + job_id, b"",
                                        dict(headers, Origin="http://127.0.0.1:5999"))
        self.assertEqual(403, status)

    def admin(self, path):
        headers = {"Cookie": self.inst.admin_cookie(), "X-Requested-With": "fetch",
                   "Origin": "http://127.0.0.1:%d" % self.srv.port}
        status, _, body = self.srv.request("GET", path, None, headers)
        return status, body

    def dashboard(self):
        status, body = self.admin("/admin/api/dashboard_data")
        self.assertEqual(200, status)
        return json.loads(body)

    def booked(self):
        with self.inst.db() as conn:
            return [r[0] for r in conn.execute("SELECT job_id FROM transactions ORDER BY id").fetchall()]

    def test_no_printer_fails_the_job(self):
        # The readiness gate keeps customers out while no main printer is set, so the printer goes away after
        # the customers' submissions and before the owner approves the second job.
        self.inst.set_setting("auto_approve", "false")
        first = self.srv.upload([("first.pdf", text_pdf(1))])
        job_id = self.srv.upload([("a.pdf", text_pdf(1))])
        self.submit(first, copies=6)
        self.submit(job_id)
        self.assertEqual(302, self.admin("/admin/approve/" + first)[0])
        self.wait_done(first)
        self.inst.set_setting("selected_printer", "")
        self.inst.set_setting("color_printer", "")
        self.assertEqual(302, self.admin("/admin/approve/" + job_id)[0])
        self.wait_done(job_id)
        self.assertEqual("COMPLETED", self.inst.job(first)["status"])
        self.assertEqual("FAILED", self.inst.job(job_id)["status"])
        # The error line follows the stored status and the cloud post.
        wait_until(lambda: "Print error: " in self.srv.stdout(), 20, "the print error line")
        lines = self.srv.stdout().splitlines()
        start = lines.index("Generated output: " + os.path.join(self.inst.data, "output", job_id + "_final.pdf"))
        self.assertEqual(["No printer configured.", "Print error: Printer not configured"], lines[start + 1:start + 3])
        self.assertEqual(["QUEUED", "PRINTING", "FAILED"], self.cloud.statuses_of(job_id))
        self.assertEqual([first], wait_until(lambda: self.booked() or None, 10, "the booked revenue"))

    def test_refusals_and_printer_faults_fail_the_job_without_revenue(self):
        # The spooler's words, and what the owner reads of them: refused at the hand-off, or stopped later.
        cases = [("Reject_Printer", 'lp: Destination "Reject_Printer" is not accepting jobs.', "refused"),
                 ("Jam_Printer", "Paper jam in tray 1 (test backend)", "stopped"),
                 ("No_Such_Printer", "lp: Error - The printer or class does not exist.", "refused")]
        for printer, words, verb in cases:
            with self.subTest(printer):
                self.inst.set_setting("selected_printer", printer)
                job_id = self.srv.upload([("a.pdf", text_pdf(1))])
                self.submit(job_id)
                self.wait_done(job_id)
                self.assertEqual("FAILED", self.inst.job(job_id)["status"])
                wait_until(lambda: "Print error: " + words in self.srv.stdout().splitlines(), 10, "the spooler's words")
                self.assertEqual(["PRINTING", "FAILED"], self.cloud.statuses_of(job_id))
                job = next(j for j in self.dashboard()["jobs"] if j["job_id"] == job_id)
                self.assertRegex(job["failure_reason"], "^The printer %s %s the job \\(%s\\): check the printer"
                                 % (printer, verb, re.escape(words)))
        self.assertEqual([], self.booked())

    def release(self, queue, job_id):
        """Lets the held job of the test CUPS queue come out of the printer."""
        spooler_id = wait_until(lambda: self.inst.job(job_id)["spooler_job_id"], 20, "the spooler's job id")
        open(os.path.join(os.path.dirname(CUPS), "jobs", queue, "%d.release" % spooler_id), "w").close()

    def test_a_slow_or_troubled_printer_keeps_the_job_printing_and_the_shop_sees_why(self):
        cups = dict(os.environ, CUPS_SERVER=CUPS)
        cases = [("Slow_Printer", None), ("Paper_Printer", ["Out of paper"]),
                 ("Stopped_Printer", ["Stopped: Out for service"])]
        for printer, problem in cases:
            with self.subTest(printer):
                self.inst.set_setting("selected_printer", printer)
                job_id = self.srv.upload([("a.pdf", text_pdf(1))])
                self.submit(job_id)
                wait_until(lambda: self.inst.job(job_id)["spooler_job_id"], 20, "the hand-off")
                nxt = self.srv.upload([("b.pdf", text_pdf(1))])  # the engine does not wait for the printer
                self.inst.set_setting("selected_printer", "Main_Printer")
                self.submit(nxt)
                self.wait_done(nxt)
                self.assertEqual("PRINTING", self.inst.job(job_id)["status"])
                if problem:
                    def shown():
                        data = self.dashboard()
                        job = next(j for j in data["jobs"] if j["job_id"] == job_id)
                        return data["printer_problems"].get(printer) == problem and job["printer_problem"] == problem
                    wait_until(shown, 20, "the printer's problem on the dashboard")
                    self.inst.set_setting("selected_printer", printer)
                    status, body = self.admin("/admin/dashboard")
                    self.assertIn(problem[0], body.decode())
                if printer == "Stopped_Printer":
                    subprocess.run(["cupsenable", printer], env=cups, check=True)
                    self.addCleanup(subprocess.run, ["cupsdisable", "-r", "Out for service", printer], env=cups)
                else:
                    self.release(printer, job_id)
                self.wait_done(job_id)
                self.assertEqual("COMPLETED", self.inst.job(job_id)["status"])
                self.assertIn(job_id, wait_until(lambda: job_id in self.booked() and self.booked(), 10, "revenue"))
                wait_until(lambda: printer not in self.dashboard()["printer_problems"], 20, "the problem cleared")
                if printer == "Stopped_Printer":
                    subprocess.run(["cupsdisable", "-r", "Out for service", printer], env=cups, check=True)
        self.assertEqual(6, len(set(self.booked())))
        self.assertEqual(6, len(self.booked()))


class SilentSpooler:
    """A unix socket that accepts connections and never answers: a print system that hangs."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "silent.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(16)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        for conn in self.held:
            conn.close()
        self.sock.close()


@unittest.skipUnless(CUPS, "needs the private CUPS server (scripts/test starts it)")
class Restart(unittest.TestCase):
    """kill -9 while a job prints and while jobs wait; the next start loses, repeats and double-books nothing."""

    def test_kill_while_printing_and_while_jobs_wait(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.close)
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop(printer="Slow_Printer")
        env = {"TINTORA_CLOUD_URL": cloud.url}

        def submit(srv, job_id):
            body = {"job_id": job_id, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW",
                    "cost": 5.0}
            self.assertEqual(200, srv.post_json("/start_print", body)[0])

        # 1. A job is with the (slow) printer when the server dies.
        srv = Server(self, inst, env)
        held = srv.upload([("held.pdf", text_pdf(1))])
        submit(srv, held)
        spooler_id = wait_until(lambda: inst.job(held)["spooler_job_id"], 20, "the hand-off")
        srv.stop(signal.SIGKILL)

        # 2. The print system hangs: one job is stuck in its hand-off, two wait behind it, one is not yet
        # submitted; the server dies again.
        silent = SilentSpooler(inst.tmp)
        self.addCleanup(silent.close)
        inst.set_setting("selected_printer", "Main_Printer")
        srv = Server(self, inst, dict(env, CUPS_SERVER=silent.path))
        stuck, first, second, pending = (srv.upload([(n + ".pdf", text_pdf(1))])
                                         for n in ("stuck", "first", "second", "pending"))
        submit(srv, stuck)
        wait_until(lambda: "Sending to printer: Main_Printer" in srv.stdout(), 20, "the hanging hand-off")
        submit(srv, first)
        submit(srv, second)
        self.assertEqual(["PRINTING", "QUEUED", "QUEUED", "PENDING_APPROVAL"],
                         [inst.job(j)["status"] for j in (stuck, first, second, pending)])
        srv.stop(signal.SIGKILL)

        # 3. A normal start settles and prints what was left, once.
        srv = Server(self, inst, env)
        self.assertEqual("PRINTING", inst.job(held)["status"])  # still in the printer: followed, not failed
        open(os.path.join(os.path.dirname(CUPS), "jobs", "Slow_Printer", "%d.release" % spooler_id), "w").close()
        for job_id, status in ((held, "COMPLETED"), (first, "COMPLETED"), (second, "COMPLETED"), (stuck, "FAILED")):
            wait_until(lambda: inst.job(job_id)["status"] == status, 30, job_id + " " + status)
        self.assertEqual("PENDING_APPROVAL", inst.job(pending)["status"])
        self.assertTrue(all(os.path.exists(p) for p in json.loads(inst.job(pending)["file_paths"])))
        self.assertTrue(any("interrupted" in m and stuck in m for _, _, m in inst.log_messages()))

        def titles(queue):
            found = []
            for side in glob.glob(os.path.join(os.path.dirname(CUPS), "jobs", queue, "*.txt")):
                with open(side) as f:
                    found += [line[6:].strip() for line in f if line.startswith("title=")]
            return found
        main = titles("Main_Printer")
        self.assertEqual((1, 1, 0), tuple(main.count("tintora-" + j) for j in (first, second, stuck)))
        with inst.db() as conn:
            self.assertEqual("ok", conn.execute("PRAGMA integrity_check").fetchone()[0])
            booked = sorted(r[0] for r in conn.execute("SELECT job_id FROM transactions").fetchall())
        self.assertEqual(sorted([held, first, second]), booked)
        # The cloud is told after the database has the status.
        wait_until(lambda: cloud.statuses_of(held)[-1:] == ["COMPLETED"], 10, "the cloud told of the print")
        self.assertEqual(["PRINTING", "COMPLETED"], cloud.statuses_of(held)[-2:])

    # Issue 22: in 2 of 22 kill -9s the spooler had the job while the database said FAILED "interrupted".
    def test_killed_between_the_spoolers_acceptance_and_its_record(self):
        """Start-up settles a hand-off whose answer was never recorded from the spooler, found by its title."""
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop(printer="Main_Printer")
        inst.set_setting("auto_approve", "false")
        srv = Server(self, inst)
        taken, lost = (srv.upload([(n + ".pdf", text_pdf(1))]) for n in ("taken", "lost"))
        srv.stop(signal.SIGKILL)
        # What a kill leaves after the engine recorded the hand-off and called lp, before lp's answer came.
        with inst.db() as conn:
            conn.execute("UPDATE jobs SET status = 'PRINTING', spooler_open = 1, spooler_job_id = NULL, "
                         "spooler_printer = 'Main_Printer', cost = 3 WHERE job_id IN (?, ?)", (taken, lost))
        pdf = os.path.join(inst.tmp, "taken.pdf")
        with open(pdf, "wb") as f:
            f.write(text_pdf(1))
        subprocess.run(["lp", "-d", "Main_Printer", "-t", "tintora-" + taken, "--", pdf],
                       env=dict(os.environ, CUPS_SERVER=CUPS), check=True, capture_output=True)

        Server(self, inst)
        wait_until(lambda: inst.job(taken)["status"] == "COMPLETED", 30, "the spooler's job settled")
        wait_until(lambda: inst.job(lost)["status"] == "FAILED", 30, "the lost hand-off failed")
        with inst.db() as conn:
            self.assertEqual([(taken,)], conn.execute("SELECT job_id FROM transactions").fetchall())
        interrupted = [m for _, _, m in inst.log_messages() if "interrupted" in m]
        self.assertEqual(1, len(interrupted), interrupted)
        self.assertIn(lost, interrupted[0])

    def test_kill_around_the_hand_off_never_leaves_a_printed_job_unprinted(self):
        """kill -9 at random moments around the hand-off: whatever the spooler got is completed and booked
        once; a failed job never reached it; nothing stays printing."""
        rounds = random.Random(int(os.environ.get("TINTORA_KILL_SEED", "22")))
        inst = Installation(self)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop(printer="Main_Printer")
        jobs = []
        for _ in range(8):
            srv = Server(self, inst)
            job_id = srv.upload([("k.pdf", text_pdf(1))])
            jobs.append(job_id)
            body = {"job_id": job_id, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW",
                    "cost": 2.0}
            self.assertEqual(200, srv.post_json("/start_print", body)[0])
            time.sleep(rounds.uniform(0, 0.3))
            srv.stop(signal.SIGKILL)
        Server(self, inst)
        wait_until(lambda: all(inst.job(j)["status"] in ("COMPLETED", "FAILED") for j in jobs), 60, "every job settled")
        wait_until(lambda: all(("tintora-" + j in captured_jobs("Main_Printer")) == (inst.job(j)["status"] == "COMPLETED")
                               for j in jobs), 20, "the spooler's copies")
        with inst.db() as conn:
            booked = [r[0] for r in conn.execute("SELECT job_id FROM transactions").fetchall()]
        self.assertEqual(sorted(j for j in jobs if inst.job(j)["status"] == "COMPLETED"), sorted(booked))

    def test_a_hand_off_while_the_scheduler_is_down_waits_and_goes_out_when_it_answers(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "cups-test-server")
        inst = Installation(self)
        state = os.path.join(inst.tmp, "cups")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = str(probe.getsockname()[1])

        def cups(*args):
            return subprocess.run([script, *args], check=True, capture_output=True, text=True).stdout.strip()
        server = cups("start", state, port)
        self.addCleanup(cups, "stop", state)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop(printer="Main_Printer")
        srv = Server(self, inst, {"CUPS_SERVER": server})
        cups("stop", state)

        job_id = srv.upload([("a.pdf", text_pdf(1))])
        body = {"job_id": job_id, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW",
                "cost": 5.0}
        self.assertEqual(200, srv.post_json("/start_print", body)[0])

        def customer_sees():
            status, _, answer = srv.request("GET", "/queue_status/" + job_id)
            return json.loads(answer)["waiting_for_print_system"]
        wait_until(customer_sees, 20, "the customer told the job waits for the print system")
        self.assertTrue(any("waiting for the print system" in m and job_id in m for _, _, m in inst.log_messages()))
        headers = {"Cookie": inst.admin_cookie(), "X-Requested-With": "fetch", "Origin": "http://127.0.0.1:%d" % srv.port}
        status, _, answer = srv.request("GET", "/admin/api/dashboard_data", None, headers)
        job = next(j for j in json.loads(answer)["jobs"] if j["job_id"] == job_id)
        self.assertEqual("waiting for the print system", job["printer_problem"][0])
        self.assertEqual("PRINTING", inst.job(job_id)["status"])  # not failed for good

        cups("start", state, port)
        wait_until(lambda: inst.job(job_id)["status"] == "COMPLETED", 30, "the print once the scheduler answers")
        self.assertFalse(customer_sees())
        titles = []
        for side in glob.glob(os.path.join(state, "jobs", "Main_Printer", "*.txt")):
            with open(side) as f:
                titles += [line[6:].strip() for line in f if line.startswith("title=")]
        self.assertEqual(["tintora-" + job_id], titles)
        with inst.db() as conn:
            self.assertEqual([(job_id,)], conn.execute("SELECT job_id FROM transactions").fetchall())


if __name__ == "__main__":
    unittest.main()
