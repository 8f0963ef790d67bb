"""NimboConsole as an operator runs it: unattended start and signals, commands on standard input."""
import os
import signal
import socket
import time
import unittest
import urllib.request

from nimbo import Nimbo, free_port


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


class BusyPort(unittest.TestCase):
    """A port held by someone else with restart_on_listen_error=0: nothing will listen."""

    def busy(self, args, stdin_text=None):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        settings = {"general": {"http_port": str(port), "restart_on_listen_error": "0"}}
        return holder, port, Nimbo(args=args, settings=settings, stdin_text=stdin_text)

    def test_unattended_start_ends_with_exit_code_1(self):
        holder, port, nimbo = self.busy(("-s",))
        with holder, nimbo as server:
            self.assertEqual(server.wait_exit(), 1, server.output())
            out = server.output()
            self.assertIn("端口 %d 未能打开，服务没有在监听（restart_on_listen_error=0，不再重试）" % port, out)
            self.assertNotIn("请输入", out)  # no advice to type what nobody reads

    def test_interactive_start_tells_the_operator_what_to_type(self):
        holder, port, nimbo = self.busy((), stdin_text="s\nq\n")
        with holder, nimbo as server:
            self.assertEqual(server.wait_exit(), 0, server.output())
            out = server.output()
            self.assertIn("端口 %d 未能打开" % port, out)
            self.assertIn("请输入 t 再输入 s 重试", out)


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


class SettingsFile(unittest.TestCase):
    def test_edit_while_running_is_kept_and_comments_stay(self):
        text = "; the operator's notes\n[general]\nhttp_port={port}\n\n# webserver below\n[ui]\napp_title=A\n"
        with Nimbo(ini_text=text) as server:
            server.wait_started()
            with open(server.ini_path, encoding="utf-8") as f:
                edited = f.read().replace("app_title=A", "app_title=Edited")
            with open(server.ini_path, "w", encoding="utf-8") as f:
                f.write(edited)
            server.call("GetProduct")
            self.assertEqual(server.stop(), 0, server.output())
            with open(server.ini_path, encoding="utf-8") as f:
                after = f.read()
            self.assertIn("app_title=Edited", after)
            self.assertTrue(after.startswith("; the operator's notes\n[general]\nhttp_port=%d\n" % server.port), after)
            self.assertIn("\n\n# webserver below\n[ui]\n", after)
            self.assertIn("data_in_total=", after)

    def test_edit_between_stop_and_start_applies(self):
        with Nimbo(args=(), keep_stdin=True) as server:
            server.send("s\n")
            server.wait_started()
            server.send("t\n")
            server.wait_for("HTTP 服务已停止。")
            time.sleep(0.5)  # "t" has written the totals
            other = free_port()
            with open(server.ini_path, encoding="utf-8") as f:
                edited = f.read().replace("http_port=%d" % server.port, "http_port=%d" % other)
            with open(server.ini_path, "w", encoding="utf-8") as f:
                f.write(edited)
            server.send("s\n")
            server.wait_for("HTTP 服务已启动，端口 %d" % other)
            server.send("q\n")
            self.assertEqual(server.wait_exit(), 0, server.output())
            self.assertEqual(server.settings()["general"]["http_port"], str(other))

    def test_broken_file_stops_the_program_and_stays_as_it_was(self):
        for text, reason in (("[general]\nhttp_port {port}\n", "第 2 行"), ("[general\n", "第 1 行")):
            for args in (("-s",), ()):
                with Nimbo(args=args, ini_text=text) as server:
                    self.assertEqual(server.wait_exit(), 1, server.output())
                    self.assertEqual(len(server.lines), 1, server.output())
                    self.assertIn(server.ini_path, server.lines[0])
                    self.assertIn(reason, server.lines[0])
                    with open(server.ini_path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), text.replace("{port}", str(server.port)))

    def test_broken_by_an_edit_before_start_exits_1(self):
        with Nimbo(args=(), keep_stdin=True) as server:
            server.wait_for("请输入指令：")
            with open(server.ini_path, "w", encoding="utf-8") as f:
                f.write("not ini at all\n")
            server.send("s\n")
            self.assertEqual(server.wait_exit(), 1, server.output())
            self.assertIn("EIniStoreError: 设置文件 %s 第 1 行" % server.ini_path, server.output())
            with open(server.ini_path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "not ini at all\n")

    def test_value_that_does_not_convert_is_one_warning(self):
        with Nimbo(settings={"general": {"thread_pool_max": "64 # fewer"}}) as server:
            server.wait_started()
            server.wait_for("设置 [general] thread_pool_max=64 # fewer 不是有效的数值，使用默认值 512")

    def test_a_text_that_looks_like_an_inline_comment_is_named_once_and_kept(self):
        with Nimbo(settings={"aliyun_sms": {"free_sign_name": "测试签名   ; the sign name"}}) as server:
            server.wait_started()
            line = "设置 [aliyun_sms] free_sign_name 的值中有空白后跟“;”或“#”"
            server.wait_for(line)
            self.assertEqual(server.output().count(line), 1, server.output())
            self.assertEqual(server.stop(), 0)
            self.assertEqual(server.settings()["aliyun_sms"]["free_sign_name"], "测试签名   ; the sign name")


if __name__ == "__main__":
    unittest.main(verbosity=2)
