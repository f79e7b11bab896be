"""The Windows build under Wine, end to end: start, setup with the printers EnumPrinters lists, a walk-in
upload, its preview, the owner's approval, the final document through the SumatraPDF stand-in and the
Windows spooler to CUPS, and the service answered by mDNS. scripts/test-windows runs it in a private
network namespace; TINTORA_WINDOWS_DIST is dist-windows/, WINEPREFIX a prefix of scripts/wine-prefix."""
import json
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from harness import Installation, Server, text_pdf, wait_until  # noqa: E402
from test_printing import CUPS, captured_jobs  # noqa: E402

DIST = os.environ.get("TINTORA_WINDOWS_DIST")
STAND_IN = os.environ.get("TINTORA_SUMATRA_STAND_IN")


def rgba_png(width, height):
    """A PNG with alpha (so the converter composites it over white and writes a JPEG)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" + b"".join(bytes((x * 8 % 256, 80, 160, x * 4 % 256)) for x in range(width))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def mdns_query(name, qtype):
    """The records of a legacy unicast mDNS query, as a Linux resolver asks: [(name, type, rdata)]."""
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    packet = struct.pack(">HHHHHH", 0x4242, 0, 1, 0, 0, 0) + labels + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(packet, ("224.0.0.251", 5353))
        answer, _ = s.recvfrom(9000)

    def read_name(at):
        out = []
        while answer[at]:
            if answer[at] & 0xC0 == 0xC0:
                return out + read_name(((answer[at] & 0x3F) << 8) | answer[at + 1])[0], at + 2
            out.append(answer[at + 1:at + 1 + answer[at]].decode())
            at += 1 + answer[at]
        return out, at + 1

    ident, _, questions, count = struct.unpack(">HHHH", answer[:8])
    if ident != 0x4242:
        raise AssertionError("the answer has another id")
    at = 12
    for _ in range(questions):
        at = read_name(at)[1] + 4
    records = []
    for _ in range(count):
        rname, at = read_name(at)
        rtype, _, _, length = struct.unpack(">HHIH", answer[at:at + 10])
        records.append((".".join(rname), rtype, answer[at + 10:at + 10 + length]))
        at += 10 + length
    return records


@unittest.skipUnless(DIST and STAND_IN and CUPS, "scripts/test-windows runs this")
class WindowsSmoke(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(self, dir=self.copy_dist())
        self.inst.exe = os.path.join(self.inst.dir, "tintora.exe")
        # No crash debugger, and no browser: winebrowser would start the host's xdg-open.
        self.env = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "winedbg.exe=d;winebrowser.exe=d"}

    def copy_dist(self):
        root = tempfile.mkdtemp(prefix="tintora-win-")
        self.addCleanup(shutil.rmtree, root, True)
        # The bridge's node.exe has no working sockets under Wine 8; it stays out of this copy.
        target = os.path.join(root, "Tintora Dükkân दस्तावेज़")
        shutil.copytree(DIST, target, ignore=shutil.ignore_patterns("node_portable", "node_modules"))
        shutil.copy(STAND_IN, os.path.join(target, "_internal", "SumatraPDF.exe"))
        return target

    def test_start_setup_upload_preview_approve_print_and_mdns(self):
        srv = Server(self, self.inst, self.env, command=["wine"])
        messages = [m for _, _, m in self.inst.log_messages()]
        self.assertIn("Platform: win32", messages)

        origin = "http://127.0.0.1:%d" % srv.port
        status, _, page = srv.request("GET", "/admin/setup")
        self.assertEqual(200, status)
        for queue in ("Main_Printer", "Color_Printer"):
            self.assertIn(queue.encode(), page)  # listed through EnumPrinters
        form = "shop_id=shop-1&printer=Main_Printer&admin_password=open-sesame&confirm_password=open-sesame"
        status, headers, _ = srv.request("POST", "/admin/setup", form.encode(), {
            "Content-Type": "application/x-www-form-urlencoded", "Origin": origin, "Sec-Fetch-Site": "same-origin"})
        self.assertEqual((302, "/admin/dashboard"), (status, headers["location"][-len("/admin/dashboard"):]))
        self.inst.set_setting("auto_approve", "false")

        job = srv.upload([("résumé.pdf", text_pdf(2)), ("photo.png", rgba_png(40, 30))])
        status, preview = srv.post_json("/generate_preview", {"job_id": job})
        self.assertEqual(200, status, preview)
        self.assertEqual([2, 1], [len(f["pages"]) for f in preview["files"]], preview)
        self.assertEqual((200, {"message": "Job submitted"}), srv.post_json("/start_print", {
            "job_id": job, "copies": 2, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW", "cost": 4.0}))
        self.assertEqual("PENDING_APPROVAL", self.inst.job(job)["status"])
        status, _, _ = srv.request("GET", "/admin/approve/" + job, None, {
            "Cookie": self.inst.admin_cookie(), "Origin": origin, "X-Requested-With": "fetch"})
        self.assertEqual(302, status)
        wait_until(lambda: self.inst.job(job)["status"] in ("COMPLETED", "FAILED"), 60, "the print")
        self.assertEqual("COMPLETED", self.inst.job(job)["status"], srv.stdout()[-2000:])

        final = os.path.join(self.inst.data, "output", job + "_final.pdf")
        with open(os.path.join(self.inst.data, "output", "sumatra-args.txt"), encoding="utf-8") as f:
            args = f.read().splitlines()
        self.assertEqual(["-print-to", "Main_Printer", "-print-settings", "2x"], args[:4])
        self.assertTrue(args[4].endswith("\\Tintora Dükkân दस्तावेज़\\data\\output\\" + job + "_final.pdf"), args)
        printed = wait_until(lambda: captured_jobs("Main_Printer").get(job + "_final.pdf"), 30, "the main queue")
        with open(final, "rb") as a, open(printed[0], "rb") as b:
            self.assertEqual(a.read(), b.read())  # through the spooler byte for byte

        self.assertIn("mDNS: this Windows has no DnsServiceRegister; announcing with Tintora's own responder "
                      "on UDP 5353", [m for _, _, m in self.inst.log_messages()])
        records = mdns_query("_http._tcp.local", 12)
        self.assertIn(("_http._tcp.local", 12), [(n, t) for n, t, _ in records])
        srv_record = [d for n, t, d in records if t == 33]
        self.assertEqual([srv.port], [struct.unpack(">H", d[4:6])[0] for d in srv_record])

        self.assertEqual(0, srv.stop(signal.SIGINT))
        self.assertEqual("", self.inst.read_log("crash.log"))


if __name__ == "__main__":
    unittest.main()
