"""A server killed with SIGKILL leaves nothing running and nothing behind: its WhatsApp bridge and a running
office conversion end with it, and the next start clears the conversion folders and binds the bridge's port
again, also when a bridge of an earlier run was left running. The server runs under a memory cap, as the
other hostile tests do.
"""
import os
import shutil
import signal
import subprocess
import threading
import unittest

from harness import Server, multipart, sanitized_build, wait_until
from test_whatsapp import BridgeInstallation, BridgeServer

SOFFICE = shutil.which("soffice")
BWRAP = shutil.which("bwrap")
ADDRESS_SPACE_CAP = 6 << 30  # as in test_hostile_files


def processes_of(folder):
    """(pid, command line) of every running (not zombie) process whose command line names folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if ") Z " in f.read():
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if folder in cmdline and int(pid) != os.getpid():
            found.append((int(pid), cmdline))
    return found


def capped(srv):
    if not sanitized_build():
        subprocess.run(["prlimit", "--pid", str(srv.proc.pid), "--as=%d" % ADDRESS_SPACE_CAP], check=True)
    return srv


class KilledServer(unittest.TestCase):
    def start(self, inst):
        return capped(BridgeServer(self, inst, extra_env={"TINTORA_OFFICE_PROGRAM": "auto"}))

    def listening_lines(self, inst):
        return inst.bridge_messages().count("[WA-BRIDGE] listening on %d" % inst.bridge_port)

    @unittest.skipUnless(SOFFICE and BWRAP, "needs LibreOffice and bubblewrap (scripts/install-deps)")
    def test_sigkill_leaves_no_bridge_no_conversion_and_no_folder(self):
        inst = BridgeInstallation(self)
        srv = self.start(inst)
        srv.wait_for_bridge()
        work = os.path.join(inst.data, "office_work")
        # A long text keeps LibreOffice busy for seconds; the upload is cut off by the kill.
        long_text = "".join("line %d\n" % i for i in range(60000)).encode()
        body, content_type = multipart({}, [("files", "long.txt", long_text)])

        def upload():
            try:
                srv.request("POST", "/local_upload", body, {"Content-Type": content_type})
            except OSError:
                pass
        uploading = threading.Thread(target=upload)
        uploading.start()
        self.addCleanup(uploading.join)
        wait_until(lambda: any("soffice" in c for _, c in processes_of(work)), timeout=60,
                   message="a conversion running")
        self.assertEqual(-signal.SIGKILL, srv.stop(signal.SIGKILL))
        self.assertNotEqual([], os.listdir(work))  # the killed run could not clear its folders

        try:
            wait_until(lambda: not processes_of(inst.dir), timeout=10, message="the server's children ending")
        finally:
            for pid, _ in processes_of(inst.dir):  # never leave them to the next test
                os.kill(pid, signal.SIGKILL)
        uploading.join()

        again = self.start(inst)
        wait_until(lambda: self.listening_lines(inst) == 2, message="the new bridge listening on its port")
        self.assertEqual([], os.listdir(work))
        self.assertEqual(0, again.stop())

    def test_a_bridge_left_by_an_earlier_run_is_ended_at_start(self):
        inst = BridgeInstallation(self)
        script = os.path.join(inst.bridge_dir, "index.js")
        env = dict(os.environ, FLASK_PORT="5999", BRIDGE_PORT=str(inst.bridge_port), DATA_DIR=inst.data)
        # As a run of an older build would have left it: its own session, holding the bridge's port.
        old = subprocess.Popen([shutil.which("node"), script], cwd=inst.bridge_dir, env=env, start_new_session=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(old.stdout.close)
        self.addCleanup(old.wait)
        self.addCleanup(lambda: old.poll() is None and old.kill())
        wait_until(lambda: "listening on" in old.stdout.readline(), message="the old bridge listening")
        with open(os.path.join(inst.data, "whatsapp_bridge.pid"), "w") as f:
            f.write("%d\n" % old.pid)

        srv = self.start(inst)
        wait_until(lambda: self.listening_lines(inst) == 1, message="the new bridge listening on its port")
        self.assertEqual(-signal.SIGKILL, old.wait(10))
        self.assertIn("[WA-BRIDGE] Ended the bridge an earlier run left running (PID %d)" % old.pid,
                      inst.bridge_messages())
        self.assertEqual(0, srv.stop())


if __name__ == "__main__":
    unittest.main()
