"""The built NimboDesktop program, run offscreen in a private folder: it serves the same services as
the console (remote functions on the default SQLite definition, the REST gateway), keeps its own
NimboDesktop.ini, stores the default web lists there and stops cleanly on SIGTERM."""
import configparser
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from nimbo import free_port  # noqa: E402

BINARY = os.environ.get("NIMBO_DESKTOP", "")




def call(port, method, params):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/RemoteFunction" % port, data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


class DesktopProgramTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(BINARY), "NIMBO_DESKTOP does not name the built NimboDesktop")
        self.folder = tempfile.mkdtemp(prefix="nimbo-desktop-")
        self.program = os.path.join(self.folder, "NimboDesktop")
        shutil.copy2(BINARY, self.program)
        self.port = free_port()
        self.ini = os.path.join(self.folder, "NimboDesktop.ini")
        with open(self.ini, "w", encoding="utf-8") as f:
            f.write("[general]\nhttp_port=%d\n" % self.port)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.log = open(os.path.join(self.folder, "out.txt"), "wb")
        self.process = subprocess.Popen([self.program], cwd=self.folder, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)

    def tearDown(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def output(self):
        with open(os.path.join(self.folder, "out.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_listening(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.assertIsNone(self.process.poll(), self.output())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        self.fail("NimboDesktop did not listen on %d:\n%s" % (self.port, self.output()))

    def test_serves_the_console_services_and_stops_cleanly(self):
        self.wait_listening()
        answer = call(self.port, "OpenTable", {"ConnectionDefName": "orva", "SQL": "SELECT 41 + 1 AS n"})
        self.assertIn("result", answer, answer)
        answer = call(self.port, "GetServerInfo", {})
        self.assertIn("result", answer, answer)
        # The WeChat functions are offered without [wechat] enabled; this database has no WeChat tables.
        answer = call(self.port, "GetWechatTags", {"AccountName": "测试号"})
        self.assertIn("wechat_account", answer["error"]["message"], answer)
        with urllib.request.urlopen("http://127.0.0.1:%d/time" % self.port, timeout=10) as time_answer:
            self.assertEqual(time_answer.status, 200)

        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=30), 0, self.output())
        out = self.output()
        self.assertIn("HTTP 服务已启动，端口 %d" % self.port, out)
        self.assertIn("HTTP 服务已停止。", out)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "NimboConsole.ini")))
        settings = configparser.ConfigParser(interpolation=None)
        settings.optionxform = str
        settings.read(self.ini, encoding="utf-8")
        self.assertEqual(settings["index_pages"]["0"], "default.html")
        self.assertEqual(len(settings["content_types"]), 50)
        self.assertIn("ORVA", settings["definition"])
        self.assertGreater(int(settings["general"]["data_in_total"]), 0)  # totals kept at the stop


class DesktopBrokenSettingsTest(unittest.TestCase):
    def test_a_settings_file_that_is_not_ini_stops_the_program_and_stays(self):
        folder = tempfile.mkdtemp(prefix="nimbo-desktop-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = os.path.join(folder, "NimboDesktop")
        shutil.copy2(BINARY, program)
        ini = os.path.join(folder, "NimboDesktop.ini")
        broken = b"[general]\nthis line is no setting\n"
        with open(ini, "wb") as f:
            f.write(broken)
        done = subprocess.run([program], cwd=folder, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(b"EIniStoreError: ", done.stderr)
        with open(ini, "rb") as f:
            self.assertEqual(f.read(), broken)


if __name__ == "__main__":
    unittest.main()
