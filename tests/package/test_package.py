"""The Debian package: its contents and control fields, lintian, the systemd unit, a print from the unpacked
installation, and install, upgrade, remove and purge into a scratch root.

Builds two packages (versions N and N+1) with scripts/package from TINTORA_PACKAGE_BUILD_DIR (default
build-release). Needs root (dpkg), the mDNS daemons and the private CUPS server, as the black-box tests do.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from harness import Installation, Server, text_pdf, wait_until  # noqa: E402
from test_printing import captured_jobs  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("TINTORA_PACKAGE_BUILD_DIR", os.path.join(SOURCE, "build-release"))
CUPS = os.environ.get("TINTORA_CUPS_SERVER")
packages = {}


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


def setUpModule():
    out = tempfile.mkdtemp(prefix="tintora-package-")
    unittest.addModuleCleanup(shutil.rmtree, out, True)
    for name, extra in (("N", []), ("N+1", ["--version", "99.0.0"])):
        result = run(os.path.join(SOURCE, "scripts", "package"), "--build-dir", BUILD_DIR, "--output", out, *extra)
        if result.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + result.stderr)
        packages[name] = result.stdout.strip()


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


class Contents(unittest.TestCase):
    def test_name_control_fields_and_files(self):
        deb = packages["N"]
        version = field(deb, "Version")
        self.assertEqual("tintora_%s_amd64.deb" % version, os.path.basename(deb))
        self.assertEqual(("tintora", "amd64"), (field(deb, "Package"), field(deb, "Architecture")))
        depends = [d.split()[0] for d in field(deb, "Depends").split(", ")]
        # From what the programs link, the lp command of the hand-off and the office converter's sandbox.
        for needed in ("libc6", "libcups2", "libsqlite3-0", "libvips42", "libavahi-client3", "cups-client",
                       "bubblewrap"):
            self.assertIn(needed, depends)
        info = run("dpkg-deb", "-I", deb).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info, r"\n\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\s" % script)
        files = {line.split()[-1] for line in run("dpkg-deb", "-c", deb).stdout.splitlines()}
        for path in ("./opt/tintora/tintora", "./opt/tintora/tintora-migrate", "./lib/systemd/system/tintora.service",
                     "./opt/tintora/_internal/templates/", "./opt/tintora/_internal/database/migrations/",
                     "./usr/share/doc/tintora/copyright"):
            self.assertIn(path, files)
        # What the server writes is not the package's: dpkg must never replace or remove it.
        self.assertFalse([f for f in files if f.startswith(("./opt/tintora/data", "./opt/tintora/logs"))])

    def test_lintian_finds_no_error(self):
        result = run("lintian", "--fail-on", "error", packages["N"])
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_unit_verifies(self):
        root = tempfile.mkdtemp(prefix="tintora-unit-")
        self.addCleanup(shutil.rmtree, root, True)
        run("dpkg-deb", "-x", packages["N"], root)
        # The units it names (cups, avahi-daemon, the targets) come from this machine's systemd.
        shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"), dirs_exist_ok=True,
                        symlinks=True, ignore=lambda d, names: [n for n in names if n == "tintora.service"])
        result = run("systemd-analyze", "verify", "--root=" + root, "tintora.service")
        # verify exits 0 on unknown keys and bad values; it only says so.
        self.assertEqual((0, ""), (result.returncode, result.stdout + result.stderr))

    def test_unit_is_hardened(self):
        root = tempfile.mkdtemp(prefix="tintora-unit-")
        self.addCleanup(shutil.rmtree, root, True)
        run("dpkg-deb", "-x", packages["N"], root)
        result = run("systemd-analyze", "security", "--offline=yes",
                     os.path.join(root, "lib/systemd/system/tintora.service"))
        match = re.search(r"Overall exposure level for tintora\.service: (\d+\.\d+)", result.stdout)
        self.assertTrue(match, result.stdout + result.stderr)
        self.assertLessEqual(float(match.group(1)), 5.0, result.stdout)


def unit_settings(deb):
    """{key: value} of the [Service] section of the package's unit (the last value of a repeated key)."""
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "-x", deb, root)
        with open(os.path.join(root, "lib/systemd/system/tintora.service")) as f:
            lines = [line.strip() for line in f]
    service = lines[lines.index("[Service]") + 1:]
    service = service[:next((i for i, line in enumerate(service) if line.startswith("[")), len(service))]
    return dict(line.split("=", 1) for line in service if "=" in line and not line.startswith("#"))


@unittest.skipUnless(CUPS, "needs the private CUPS server (scripts/test starts it)")
class Smoke(unittest.TestCase):
    def test_unpacked_installation_sets_up_prints_and_stops(self):
        root = tempfile.mkdtemp(prefix="tintora-root-")
        self.addCleanup(shutil.rmtree, root, True)
        run("dpkg-deb", "-x", packages["N"], root)
        inst = Installation(self, os.path.join(root, "opt", "tintora"))
        # As under the service: no display, the unit's open-file limit, no capabilities, no new privileges.
        unit = unit_settings(packages["N"])
        self.assertEqual("/opt/tintora/tintora", unit["ExecStart"])
        confined = ["setpriv", "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "prlimit",
                    "--nofile=%s:%s" % (unit["LimitNOFILE"], unit["LimitNOFILE"]), "--"]
        srv = Server(self, inst, {"DISPLAY": "", "WAYLAND_DISPLAY": ""}, command=confined)
        form = "shop_id=shop-1&printer=Main_Printer&admin_password=open-sesame&confirm_password=open-sesame"
        origin = "http://127.0.0.1:%d" % srv.port
        status, headers, _ = srv.request("POST", "/admin/setup", form.encode(), {
            "Content-Type": "application/x-www-form-urlencoded", "Origin": origin, "Sec-Fetch-Site": "same-origin"})
        self.assertEqual((302, "/admin/dashboard"), (status, headers["location"][-len("/admin/dashboard"):]))

        job = srv.upload([("two.pdf", text_pdf(2))])
        self.assertEqual((200, {"message": "Job submitted"}), srv.post_json("/start_print", {
            "job_id": job, "copies": 1, "duplex": "SINGLE", "pages_per_sheet": 1, "color_mode": "BW", "cost": 4.0}))
        wait_until(lambda: inst.job(job)["status"] in ("COMPLETED", "FAILED"), 30, "the print")
        self.assertEqual("COMPLETED", inst.job(job)["status"])
        wait_until(lambda: captured_jobs("Main_Printer").get("tintora-" + job), 20, "the main queue")
        wait_until(lambda: "No browser to open here: the admin console is at http://localhost:%d/admin/login" %
                   srv.port in [m for _, _, m in inst.log_messages()], 10, "the browser line")
        self.assertFalse([m for _, _, m in inst.log_messages() if m.startswith("Opened admin login page")])

        self.assertEqual(0, srv.stop())
        self.assertNotIn("xdg-open", srv.stderr())
        self.assertEqual("", inst.read_log("crash.log"))


class InstallUpgradeRemove(unittest.TestCase):
    """dpkg --root without chroot: the maintainer scripts see the scratch root in DPKG_ROOT."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tintora-dpkg-")
        self.addCleanup(shutil.rmtree, self.root, True)
        admin = os.path.join(self.root, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        os.makedirs(os.path.join(self.root, "etc"))
        for name, line in (("passwd", "root:x:0:0:root:/root:/bin/sh\n"), ("group", "root:x:0:\n"),
                           ("shadow", "root:*:19000:0:99999:7:::\n"), ("gshadow", "root:*::\n")):
            with open(os.path.join(self.root, "etc", name), "w") as f:
                f.write(line)
        self.dir = os.path.join(self.root, "opt/tintora")

    def dpkg(self, *args):
        # The scratch database knows none of the libraries the package depends on.
        result = run("dpkg", "--root=" + self.root, "--force-script-chrootless", "--force-depends",
                     "--log=/dev/null", *args)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def installed_version(self):
        return run("dpkg-query", "--admindir=" + os.path.join(self.root, "var/lib/dpkg"), "-W", "-f=${Version}",
                   "tintora").stdout

    def tintora_ids(self):
        with open(os.path.join(self.root, "etc/passwd")) as f:
            entry = [line.split(":") for line in f if line.startswith("tintora:")]
        self.assertEqual(1, len(entry), "one tintora user")
        return int(entry[0][2]), int(entry[0][3])

    def test_upgrade_keeps_the_database_remove_keeps_data_purge_deletes_it(self):
        self.dpkg("-i", packages["N"])
        uid, gid = self.tintora_ids()
        for folder in ("data", "logs"):
            st = os.stat(os.path.join(self.dir, folder))
            self.assertEqual((uid, gid), (st.st_uid, st.st_gid), folder)

        inst = Installation(self, self.dir)
        self.assertEqual(0, inst.run("--init-db").returncode)
        inst.configure_shop()
        srv = Server(self, inst, {"DISPLAY": ""})
        job = srv.upload([("one.pdf", text_pdf(1))])
        self.assertEqual(0, srv.stop())

        self.dpkg("-i", packages["N+1"])
        self.assertEqual("99.0.0", self.installed_version())
        self.assertEqual((uid, gid), self.tintora_ids())
        self.assertEqual("PENDING_APPROVAL", inst.job(job)["status"])

        self.dpkg("--remove", "tintora")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "tintora")))
        self.assertEqual("PENDING_APPROVAL", inst.job(job)["status"])
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "logs")))

        self.dpkg("--purge", "tintora")
        self.assertFalse(os.path.exists(self.dir))
        self.assertEqual("", self.installed_version())

    def unit_links(self):
        return [os.path.join(d, f) for d, _, files in os.walk(os.path.join(self.root, "etc/systemd"))
                for f in files if f == "tintora.service"]

    def unit_state(self):
        result = run("systemctl", "--root=" + self.root, "is-enabled", "tintora.service")
        return result.stdout.strip() or result.stderr.strip()

    def test_the_service_is_enabled_masked_on_remove_and_enabled_again_after_purge_and_reinstall(self):
        steps = (
            (("-i", packages["N"]), "enabled"),
            (("--remove", "tintora"), "masked"),
            (("-i", packages["N"]), "enabled"),  # reinstalled after a remove
            (("--remove", "tintora"), "masked"),
            (("--purge", "tintora"), None),  # nothing of it is left
            (("-i", packages["N"]), "enabled"),
        )
        for args, want in steps:
            self.dpkg(*args)
            with self.subTest(step=" ".join(args[:1])):
                if want is None:
                    self.assertNotIn(self.unit_state(), ("enabled", "masked", "disabled"))
                    self.assertEqual([], self.unit_links())
                else:
                    self.assertEqual(want, self.unit_state())

    def test_an_upgrade_keeps_a_service_the_admin_disabled_disabled(self):
        self.dpkg("-i", packages["N"])
        result = run("systemctl", "--root=" + self.root, "disable", "tintora.service")
        self.assertEqual(0, result.returncode, result.stderr)
        self.dpkg("-i", packages["N+1"])
        self.assertEqual("disabled", self.unit_state())


if __name__ == "__main__":
    unittest.main()
