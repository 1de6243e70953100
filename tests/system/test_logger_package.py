"""The vpplogger Debian package, made by cpack from the same build as the daemon's."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from loggertest import Logger

ROOT = os.environ.get("VPPCMD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(ROOT, "packaging", "vpplogger.8")
# Generous: cpack checks that the build is up to date and runs dpkg-shlibdeps.
PACKAGE_TIMEOUT = 240


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=PACKAGE_TIMEOUT, **kwargs)


def version():
    return run([Logger.binary(), "--version"]).stdout.split()[1]


class LoggerPackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        build = os.environ.get("VPPCMD_BUILD_DIR")
        if not build:
            raise AssertionError("VPPCMD_BUILD_DIR must name the build folder")
        cls.folder = tempfile.mkdtemp(prefix="vpplogger-package-")
        run(["cpack", "-G", "DEB", "-D", "CPACK_VPPLOGGER_PACKAGE=ON", "--config",
             os.path.join(build, "CPackConfig.cmake"), "-B", cls.folder])
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.deb = os.path.join(cls.folder, f"vpplogger_{version()}_{arch}.deb")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_control_fields(self):
        info = run(["dpkg-deb", "-I", self.deb]).stdout
        fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "vpplogger")
        self.assertEqual(fields["Version"], version())
        names = [d.strip().split()[0] for d in fields["Depends"].split(",")]
        for library in ["libc6", "libmicrohttpd12", "libsystemd0", "libtinyxml2-9", "init-system-helpers", "procps"]:
            self.assertIn(library, names)
        self.assertNotIn("libmosquitto1", names)
        self.assertNotIn("libcurl4", names)

    def test_contents_are_the_services_own(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
        self.assertEqual(files, sorted([
            "./usr/sbin/vpplogger",
            "./lib/systemd/system/vpplogger.service",
            "./usr/share/doc/vpplogger/changelog.gz",
            "./usr/share/doc/vpplogger/copyright",
            "./usr/share/doc/vpplogger/examples/logger.conf.example",
            "./usr/share/man/man8/vpplogger.8.gz",
            "./etc/logrotate.d/vpplogger",
        ]))
        conffiles = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True, text=True,
                                   timeout=PACKAGE_TIMEOUT).stdout
        self.assertEqual(conffiles.split(), ["/etc/logrotate.d/vpplogger"])
        control = os.path.join(self.folder, "control")
        run(["dpkg-deb", "-e", self.deb, control])
        with open(os.path.join(control, "postrm")) as f:
            removals = [line.strip() for line in f if re.search(r"\brm\b|rmdir", line) and not line.lstrip().startswith("#")]
        # A purge removes the service's own logs only: the daemon's stay.
        self.assertEqual(removals, [
            "rm -f /var/local/orvlog/vpplogger.log /var/local/orvlog/vpplogger.*.log /var/local/orvlog/vpplogger.log.*",
            "rmdir --ignore-fail-on-non-empty /var/local/orvlog",
        ])

    def test_unpacked_service_runs_and_its_unit_starts_it(self):
        root = os.path.join(self.folder, "root")
        run(["dpkg-deb", "-x", self.deb, root])
        out = run([os.path.join(root, "usr", "sbin", "vpplogger"), "--version"]).stdout
        self.assertEqual(out, f"vpplogger {version()}\n")
        with open(os.path.join(root, "lib", "systemd", "system", "vpplogger.service")) as f:
            unit = f.read().splitlines()
        for line in ["Type=notify", "ExecStart=/usr/sbin/vpplogger -c /usr/local/etc/orvvpp/logger.conf",
                     "SupplementaryGroups=dialout", "ReadWritePaths=-/var/local/orvlog", "WatchdogSec=30"]:
            self.assertIn(line, unit)
        # The example is a settings file that the service takes without a word.
        example = os.path.join(root, "usr", "share", "doc", "vpplogger", "examples", "logger.conf.example")
        check = subprocess.run([Logger.binary(), "-c", example, "--check-config"], capture_output=True, text=True,
                               timeout=PACKAGE_TIMEOUT)
        self.assertEqual((check.returncode, check.stderr), (0, ""))
        with gzip.open(os.path.join(root, "usr", "share", "man", "man8", "vpplogger.8.gz"), "rt") as f:
            with open(MAN_PAGE) as source:
                self.assertEqual(f.read(), source.read())

    def test_lintian_reports_no_error(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        result = subprocess.run(["lintian", "--no-tag-display-limit", self.deb], capture_output=True, text=True,
                                timeout=PACKAGE_TIMEOUT)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], result.stdout + result.stderr)


class ManPageTest(unittest.TestCase):

    def test_renders_without_warnings(self):
        result = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", MAN_PAGE], capture_output=True,
                                text=True, timeout=60, env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_names_the_version(self):
        with open(MAN_PAGE) as f:
            page = f.read()
        self.assertRegex(page, rf'(?m)^\.TH VPPLOGGER 8 "[^"]*" "vpplogger {re.escape(version())}"')

if __name__ == "__main__":
    unittest.main()
