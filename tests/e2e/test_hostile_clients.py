"""NimboConsole under hostile clients: request framing that tries to smuggle a second request, and
bodies larger than the remote-function module takes."""
import socket
import unittest

from framing_cases import CASES, MARKER, RF, read_status, run_case, smuggled_call
from nimbo import Nimbo


class Framing(unittest.TestCase):
    def test_refused_framing_never_runs_what_follows(self):
        with Nimbo() as server:
            server.wait_started()
            for name, raw, status in CASES:
                with self.subTest(name):
                    self.assertEqual(run_case(server.port, raw, MARKER + "-" + name.replace(" ", "_")),
                                     (status, True))
            # The marker call itself runs when it comes alone: the check above can see a smuggled one.
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                sock.sendall(smuggled_call("ALONE-" + MARKER).encode())
                self.assertEqual(read_status(sock), 200)
            server.wait_for("ALONE-" + MARKER)
            smuggled = [line for line in server.output().splitlines()
                        if MARKER in line and "ALONE-" not in line]
            self.assertEqual(smuggled, [])
            self.assertEqual(server.stop(), 0, server.output())


class BodyLimits(unittest.TestCase):
    def test_declared_body_over_the_module_limit_is_refused_unread(self):
        with Nimbo(settings={"limits": {"remote_function_max_body": "100000"}}) as server:
            server.wait_started()
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                sock.sendall((RF + "Expect: 100-continue\r\nContent-Length: 10737418240\r\n\r\n").encode())
                sock.settimeout(10)
                head = sock.recv(4096)
                self.assertTrue(head.startswith(b"HTTP/1.1 413 "), head)  # no "100 Continue" first
                self.assertIn(b"Connection: close", head)
            self.assertEqual(server.stop(), 0, server.output())


if __name__ == "__main__":
    unittest.main()
