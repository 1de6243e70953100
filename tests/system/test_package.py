"""The Debian package as CI makes it, and the man page that it carries."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import vpptest

ROOT = os.environ.get("VPPCMD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(ROOT, "packaging", "vppcmd.8")

# Generous: cpack checks that the build is up to date and runs dpkg-shlibdeps.
PACKAGE_TIMEOUT = 240


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=PACKAGE_TIMEOUT, **kwargs)


def version():
    out = run([vpptest.Daemon.binary(), "--version"]).stdout
    return out.split()[1]


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        build = os.environ.get("VPPCMD_BUILD_DIR")
        if not build:
            raise AssertionError("VPPCMD_BUILD_DIR must name the build folder")
        cls.folder = tempfile.mkdtemp(prefix="vppcmd-package-")
        # Into a folder of its own, so that the build folder's package is left alone.
        run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", cls.folder])
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.deb = os.path.join(cls.folder, f"vppcmd_{version()}_{arch}.deb")
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cls.prefix = re.search(r"CMAKE_INSTALL_PREFIX:PATH=(.*)", f.read()).group(1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_control_fields(self):
        info = run(["dpkg-deb", "-I", self.deb]).stdout
        fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "vppcmd")
        self.assertEqual(fields["Version"], version())
        depends = [d.strip() for d in fields["Depends"].split(",")]
        names = [d.split()[0] for d in depends]
        for library in ["libc6", "libcurl4", "libmosquitto1", "libsystemd0", "libtinyxml2-9", "libstdc++6",
                        "init-system-helpers"]:
            self.assertIn(library, names)
        # awk (the hello's package query) is de facto essential: lintian forbids naming it.
        self.assertNotIn("awk", " ".join(names))
        self.assertEqual(fields["Recommends"], "ca-certificates")
        for script in ["postinst", "prerm", "postrm"]:
            self.assertRegex(info, rf"\s{script}\s+#!/bin/sh")

    def test_maintainer_scripts_use_the_helpers_and_remove_nothing_of_others(self):
        # Only a purge removes files: the daemon's logs, and their folder once it is empty.
        control = os.path.join(self.folder, "control")
        run(["dpkg-deb", "-e", self.deb, control])
        for script in ["postinst", "prerm", "postrm"]:
            with self.subTest(script), open(os.path.join(control, script)) as f:
                text = f.read()
                self.assertRegex(text, r"deb-systemd-(helper|invoke)")
                # systemctl only for daemon-reload, as debhelper's own snippets do.
                for line in text.splitlines():
                    if re.search(r"\bsystemctl\b", line) and not line.lstrip().startswith("#"):
                        self.assertIn("daemon-reload", line)
                removals = [line.strip() for line in text.splitlines()
                            if re.search(r"\brm\b|rmdir", line) and not line.lstrip().startswith("#")]
                if script != "postrm":
                    self.assertEqual(removals, [])
                    continue
                self.assertEqual(removals, [
                    "rm -f /var/local/orvlog/dez.log /var/local/orvlog/dez.*.log /var/local/orvlog/dez.log.*",
                    "rmdir --ignore-fail-on-non-empty /var/local/orvlog",
                    # the unit's StateDirectory: the store, which only this daemon writes
                    "rm -rf /var/lib/vppcmd",
                ])
                self.assertRegex(text, r'if \[ "\$1" = "purge" \] && \[ -d /var/local/orvlog \]; then\n\s+#.*\n\s+rm ')

    def test_contents_are_the_installation_and_nothing_the_daemon_makes(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        entries = [line.split()[-1] for line in listing.splitlines()]
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.startswith("d"))
        self.assertEqual(self.prefix, "/usr", "the package is built with prefix /usr")
        self.assertEqual(files, sorted([
            "./usr/sbin/vppcmd",
            "./lib/systemd/system/vppcmd.service",
            "./usr/share/doc/vppcmd/changelog.gz",
            "./usr/share/doc/vppcmd/copyright",
            "./usr/share/doc/vppcmd/examples/dez.conf.example",
            "./usr/share/doc/vppcmd/examples/mqttif.conf.example",
            "./usr/share/man/man8/vppcmd.8.gz",
            "./etc/logrotate.d/vppcmd",
        ]))
        # Folders under /usr/local belong to base-files: a package that lists them removes them.
        self.assertEqual([e for e in entries if "/usr/local" in e or "/var/" in e], [])
        self.assertEqual([e for e in entries if "/etc/" in e], ["./etc/", "./etc/logrotate.d/", "./etc/logrotate.d/vppcmd"])
        conffiles = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True, text=True,
                                   timeout=PACKAGE_TIMEOUT).stdout
        self.assertEqual(conffiles.split(), ["/etc/logrotate.d/vppcmd"])

    def test_unpacked_daemon_runs_and_its_unit_starts_it(self):
        root = os.path.join(self.folder, "root")
        run(["dpkg-deb", "-x", self.deb, root])

        out = run([os.path.join(root, "usr", "sbin", "vppcmd"), "--version"]).stdout
        self.assertEqual(out, f"vppcmd {version()}\n")
        with open(os.path.join(root, "lib", "systemd", "system", "vppcmd.service")) as f:
            unit = f.read()
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/sbin/vppcmd -c /usr/local/etc/orvvpp/dez.conf ")
        for line in ["ExecReload=/usr/sbin/vppcmd --reload $MAINPID", "RuntimeDirectory=vppcmd",
                     "RuntimeDirectoryMode=0750", "UMask=0027", "RestartPreventExitStatus=2",
                     # A fresh machine has no log folder yet when the namespace is set up.
                     "ReadWritePaths=-/var/local/orvlog",
                     "ExecStartPre=+/usr/bin/install -d -m 2750 -g adm /var/local/orvlog"]:
            self.assertIn(line, unit.splitlines())
        with gzip.open(os.path.join(root, "usr", "share", "man", "man8", "vppcmd.8.gz"), "rt") as f:
            with open(MAN_PAGE) as source:
                self.assertEqual(f.read(), source.read())
        with gzip.open(os.path.join(root, "usr", "share", "doc", "vppcmd", "changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith(f"vppcmd ({version()}) "))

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

    def test_names_the_version_and_every_key_that_the_daemon_reads(self):
        with open(MAN_PAGE) as f:
            page = f.read()
        self.assertRegex(page, rf'(?m)^\.TH VPPCMD 8 "[^"]*" "vppcmd {re.escape(version())}"')

        # The check prints every key in effect, of both files.
        with tempfile.TemporaryDirectory() as folder:
            for name in ["dez.conf", "mqttif.conf"]:
                with open(os.path.join(folder, name), "w") as f:
                    f.write("{}")
            out = subprocess.run([vpptest.Daemon.binary(), "--check-config", "-c", f"{folder}/dez.conf",
                                  "-m", f"{folder}/mqttif.conf"], capture_output=True, text=True,
                                 timeout=60).stdout
        keys = {m.split(".")[-1] for m in re.findall(r"^\s+([a-z_.]+)\s+=", out, re.M)}
        self.assertGreater(len(keys), 40)
        for key in sorted(keys):
            self.assertRegex(page, rf"\b{key}\b", f"the man page does not name {key}")


if __name__ == "__main__":
    unittest.main()
