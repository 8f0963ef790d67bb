"""NimboConsole as an operator runs it: unattended start and signals, commands on standard input."""
import os
import signal
import unittest
import urllib.request

from nimbo import Nimbo


class Signals(unittest.TestCase):
    def check_stop(self, sig):
        with Nimbo(settings={"general": {"data_in_total": "1000"}}) as server:
            server.wait_started()
            server.wait_for("请输入指令：")
            out = server.output()
            self.assertIn(".......................NIMBO v1.0.0..................", out)
            self.assertIn("请输入指令：", out)
            self.assertIn(" (Version ", server.lines[0])
            result, error, _ = server.call("GetProduct")
            self.assertIsNone(error)
            self.assertEqual(server.stop(sig), 0, server.output())
            self.assertIn("HTTP 服务已停止。", server.output())
            general = server.settings()["general"]
            self.assertGreater(int(general["data_in_total"]), 1000, "the call's bytes continue the saved total")
            self.assertGreater(int(general["data_out_total"]), 0)
            self.assertEqual(general["connection_peak"], "1")
            logs = os.listdir(os.path.join(server.folder, "log"))
            self.assertTrue(logs, "the dated file log beside the program")
            with open(os.path.join(server.folder, "log", sorted(logs)[-1]), encoding="utf-8") as f:
                self.assertIn("HTTP 服务已启动，端口 %d" % server.port, f.read())

    def test_sigterm_stops_cleanly_and_saves_the_totals(self):
        self.check_stop(signal.SIGTERM)

    def test_sigint_stops_cleanly_too(self):
        self.check_stop(signal.SIGINT)


class Commands(unittest.TestCase):
    def test_operator_session(self):
        with Nimbo(args=(), stdin_text="c\ns\nS\nc\nx\n\nt\nt\nq\n") as server:
            self.assertEqual(server.wait_exit(), 0, server.output())
            out = server.output()
            self.assertIn("No client connected.", out)
            self.assertIn("HTTP 服务已启动，端口 %d" % server.port, out)
            self.assertIn("Server is running...", out)
            self.assertIn("输入的指令不存在！", out)
            self.assertIn("指令不能为空，请输入指令: ", out)
            self.assertIn("HTTP 服务已停止。", out)
            self.assertEqual(out.count("HTTP 服务已启动"), 1, "the second start only reports")

    def test_end_of_input_ends_like_quit(self):
        with Nimbo(args=(), stdin_text="") as server:
            self.assertEqual(server.wait_exit(), 0, server.output())
            self.assertTrue(server.output().endswith("请输入指令："), server.output()[-200:])

    def test_other_first_argument_does_nothing(self):
        for arg in ("-S", "--help"):
            with Nimbo(args=(arg,)) as server:
                self.assertEqual(server.wait_exit(), 0)
                self.assertEqual(server.output(), "", arg)


if __name__ == "__main__":
    unittest.main(verbosity=2)
