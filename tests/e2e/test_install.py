"""`make install PREFIX=...` as an operator uses it: the installed tree, the service unit, the installed
program serving /health and /metrics and stopping cleanly on SIGTERM."""
import configparser
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from nimbo import free_port

BUILD = os.environ.get("NIMBO_BUILD", "")


def install(prefix):
    run = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(run.stdout + run.stderr)
    return run.stdout


class Install(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            self.skipTest("NIMBO_BUILD is not set")
        self.prefix = tempfile.mkdtemp(prefix="nimbo-install-")
        self.addCleanup(shutil.rmtree, self.prefix, True)

    def test_tree_unit_and_a_clean_service_stop(self):
        install(self.prefix)
        for relative in ("NimboConsole", "NimboConsole.ini", "docs/operation.md", "docs/settings.md",
                         "www/Downloads", "lib/systemd/system/nimbo.service"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, relative)), relative)
        self.assertTrue(os.access(os.path.join(self.prefix, "NimboConsole"), os.X_OK))

        unit_path = os.path.join(self.prefix, "lib/systemd/system/nimbo.service")
        with open(unit_path, encoding="utf-8") as f:
            unit = f.read()
        for line in ("User=nimbo", "WorkingDirectory=%s" % self.prefix,
                     "ExecStart=%s/NimboConsole -s" % self.prefix, "Restart=on-failure"):
            self.assertIn(line + "\n", unit)
        self.assertNotIn("@", unit, "every placeholder is filled in")
        if shutil.which("systemd-analyze"):
            check = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True, text=True)
            problems = [l for l in (check.stdout + check.stderr).splitlines()
                        if "nimbo.service" in l and "User" not in l]  # the user exists on the target only
            self.assertEqual(problems, [])

        # The operator's settings survive a second install.
        ini = os.path.join(self.prefix, "NimboConsole.ini")
        port = free_port()
        with open(ini, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("http_port=8809", text)
        with open(ini, "w", encoding="utf-8") as f:
            f.write(text.replace("http_port=8809", "http_port=%d" % port))
        self.assertIn("Kept", install(self.prefix))
        with open(ini, encoding="utf-8") as f:
            self.assertIn("http_port=%d" % port, f.read())

        # The installed program, started as the unit starts it.
        process = subprocess.Popen([os.path.join(self.prefix, "NimboConsole"), "-s"], cwd=self.prefix,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            base = "http://127.0.0.1:%d" % port
            for _ in range(300):
                try:
                    with urllib.request.urlopen(base + "/health", timeout=2) as r:
                        self.assertEqual(r.read(), b"ok\n")
                        break
                except (urllib.error.URLError, ConnectionError):
                    if process.poll() is not None:
                        break
                    subprocess.run(["sleep", "0.1"])
            with urllib.request.urlopen(base + "/ready", timeout=5) as r:
                self.assertEqual(r.status, 200)
            with urllib.request.urlopen(base + "/metrics", timeout=5) as r:
                self.assertIn(b'nimbo_http_requests_total{listener="http"}', r.read())
            process.send_signal(signal.SIGTERM)
            out, _ = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        self.assertEqual(process.returncode, 0, out.decode("utf-8", "replace"))
        self.assertIn("HTTP 服务已停止。", out.decode("utf-8"))
        saved = configparser.ConfigParser(interpolation=None, delimiters=("=",))
        saved.read(ini, encoding="utf-8")
        self.assertGreater(int(saved["general"]["data_out_total"]), 0, "SIGTERM saved the totals")
        self.assertEqual(saved["operation"]["metrics_path"], "/metrics")


if __name__ == "__main__":
    unittest.main()
