"""The owner and a customer on the fresh root (tests/fresh/offline runs this in the root's namespace): starts
scripts/run in the root, waits for the login page, adds the README's test printer, completes setup, prints a
page, checks what mDNS tells the phone's network and that the phone reaches the printed address, then stops
scripts/run and checks that a clean stop leaves the database in one file and no process behind."""
import argparse
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from harness import http_request, multipart, text_pdf  # noqa: E402

PORT = 5001  # the only server in this namespace
SHOP = "10.231.0.1"
README_PRINTER = ["lpadmin", "-p", "Test_Printer", "-E", "-v", "file:///dev/null", "-m",
                  "drv:///sample.drv/generic.ppd"]
DAEMONS = ("dbus-daemon", "avahi-daemon")  # started for the root as its init would, not by scripts/run
ORIGIN = {"Origin": "http://127.0.0.1:%d" % PORT, "Sec-Fetch-Site": "same-origin"}


def fail(message):
    raise SystemExit("fresh: FAILED: " + message)


def request(method, path, body=None, headers=None, host="127.0.0.1"):
    return http_request(host, PORT, method, path, body, headers)


def wait_until(what, predicate, seconds, alive=None):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if alive is not None and alive.poll() is not None:
            fail("scripts/run ended with status %s while waiting for %s" % (alive.returncode, what))
        try:
            value = predicate()
            if value:
                return value
        except OSError:
            pass
        time.sleep(1)
    fail("%s: not within %d s" % (what, seconds))


def in_root(root, *args):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
    return subprocess.run(["chroot", root, *args], env=env, capture_output=True, text=True, timeout=60)


def processes_in(root):
    """(pid, command) of every process whose root directory is the fresh root."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath("/proc/%s/root" % pid) == os.path.realpath(root):
                with open("/proc/%s/comm" % pid) as f:
                    found.append((int(pid), f.read().strip()))
        except OSError:
            pass
    return found


def set_up_and_print(root, db):
    status, _, body = request("GET", "/admin/setup")
    if status != 200:
        fail("the setup page answered %d" % status)
    # The shop ID's one-sentence explanation is on the page.
    if b"shop ID" not in body and b"Shop ID" not in body:
        fail("the setup page does not mention the shop ID")
    result = in_root(root, *README_PRINTER)
    if result.returncode != 0:
        fail("the README's lpadmin line failed: " + result.stderr)
    form = "shop_id=fresh-shop&printer=Test_Printer&admin_password=open-sesame&confirm_password=open-sesame"
    headers = dict(ORIGIN, **{"Content-Type": "application/x-www-form-urlencoded"})
    # The printer list is read again within seconds of a change.
    wait_until("setup with Test_Printer", lambda: request("POST", "/admin/setup", form.encode(), headers)[0] == 302,
               30)
    body, content_type = multipart({}, [("files", "one.pdf", text_pdf(1))])
    status, _, answer = request("POST", "/local_upload", body, {"Content-Type": content_type})
    if status != 200:
        fail("upload answered %d: %s" % (status, answer))
    job = json.loads(answer)["job_id"]
    order = {"job_id": job, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW", "cost": 2.0}
    status, _, answer = request("POST", "/start_print", json.dumps(order).encode(), {"Content-Type": "application/json"})
    if status != 200:
        fail("start_print answered %d: %s" % (status, answer))

    def job_status():
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            return conn.execute("SELECT status FROM jobs WHERE job_id = ?", (job,)).fetchone()[0]
    wait_until("the job printed", lambda: job_status() in ("COMPLETED", "FAILED"), 60)
    if job_status() != "COMPLETED":
        fail("the job ended " + job_status())
    completed = in_root(root, "lpstat", "-W", "completed", "-o")
    if "Test_Printer-" not in completed.stdout:
        fail("CUPS has no completed job on Test_Printer: %s %s" % (completed.stdout, completed.stderr))
    return job


def check_announcement(root, log, phone_pid):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/run/dbus/system_bus_socket" % root)
    out = subprocess.run(["avahi-browse", "-rtpk", "_http._tcp"], env=env, capture_output=True, text=True,
                         timeout=30).stdout
    records = [f.split(";") for f in out.splitlines() if f.startswith("=;")]
    ours = [(r[1], r[7]) for r in records if len(r) >= 9 and r[3] == "Tintora" and r[8] == str(PORT)]
    if ("veth-shop", SHOP) not in ours:
        fail("mDNS does not tell the shop's network %s: %s" % (SHOP, ours))
    if [address for iface, address in ours if iface != "lo" and address.startswith("127.")]:
        fail("mDNS tells a network a loopback address: %s" % ours)
    with open(log) as f:
        printed = [line.strip() for line in f if line.startswith("Customers open: ")]
    if printed != ["Customers open: http://%s:%d/" % (SHOP, PORT)]:
        fail("the console's addresses: %s" % printed)
    phone = subprocess.run(["nsenter", "-t", str(phone_pid), "-n", sys.executable, "-c",
                            "import urllib.request; print(urllib.request.urlopen('http://%s:%d/', timeout=10).status)"
                            % (SHOP, PORT)], capture_output=True, text=True, timeout=30)
    if phone.stdout.strip() != "200":
        fail("the phone cannot open http://%s:%d/: %s" % (SHOP, PORT, phone.stderr))


def check_clean_stop(run, db, root):
    run.send_signal(signal.SIGTERM)
    try:
        status = run.wait(60)
    except subprocess.TimeoutExpired:
        fail("scripts/run did not end within 60 s of SIGTERM")
    if status != 0:
        fail("scripts/run ended with status %d after SIGTERM" % status)
    wal = db + "-wal"
    if os.path.exists(wal) and os.path.getsize(wal) > 0:
        fail("a clean stop left %d bytes in tintora.db-wal" % os.path.getsize(wal))
    copy = tempfile.mkdtemp(prefix="tintora-fresh-db-")
    try:
        shutil.copy(db, copy)
        with sqlite3.connect(os.path.join(copy, "tintora.db")) as conn:
            jobs = conn.execute("SELECT COUNT(*) FROM jobs").fetchone()[0]
    finally:
        shutil.rmtree(copy)
    if jobs != 1:
        fail("a copy of tintora.db alone holds %d jobs, not 1" % jobs)
    left = [p for p in processes_in(root) if p[1] not in DAEMONS]
    if left:
        fail("processes left in the root after scripts/run ended: %s" % left)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--phone-pid", required=True, type=int)
    args = parser.parse_args()
    root = args.root
    db = os.path.join(root, "root/tintora/dist/data/tintora.db")

    started = time.time()
    with open(args.log, "w") as log:
        run = subprocess.Popen(["chroot", root, "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                "HOME=/root", "LANG=C.UTF-8", "TERM=dumb", "bash", "-c",
                                "cd /root/tintora && exec scripts/run"],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        # Before setup it sends the owner on to the setup page.
        wait_until("the login page", lambda: request("GET", "/admin/login")[0] in (200, 302), 1500, alive=run)
        print("fresh: the login page answered %d s after scripts/run started" % (time.time() - started), flush=True)
        job = set_up_and_print(root, db)
        print("fresh: set up with Test_Printer and printed job %s" % job, flush=True)
        check_announcement(root, args.log, args.phone_pid)
        print("fresh: mDNS tells the shop's network %s, the console printed it, the phone opens it" % SHOP,
              flush=True)
        check_clean_stop(run, db, root)
        print("fresh: a clean stop left one database file and no process", flush=True)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()


if __name__ == "__main__":
    main()
