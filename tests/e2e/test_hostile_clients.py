"""NimboConsole under hostile clients: request framing that tries to smuggle a second request, and
bodies larger than the remote-function module takes."""
import asyncio
import json
import socket
import struct
import time
import unittest
import urllib.request

import websockets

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



def warm_up_error_paths(port):
    """A client that closes and one that resets, before the descriptors run out. In a sanitizer
    build the type check of an error's category probes memory through a pipe the first time it meets
    that category; with no descriptor left the probe fails and a sound object is reported as bad.
    The same holds for the server's own close (it drains the socket through a buffer of a type of
    its own), which the listener uses to make room: one answer with "Connection: close" first."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /time HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        read_status(sock)
        while sock.recv(4096):
            pass
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /time HTTP/1.1\r\nHost: t\r\n\r\n")
        read_status(sock)
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(b"GET /time HTTP/1.1\r\nHost: t\r\n\r\n")
    read_status(sock)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    time.sleep(0.2)


class Descriptors(unittest.TestCase):
    def test_a_new_client_is_answered_when_descriptors_run_out(self):
        self.out_of_descriptors()

    def out_of_descriptors(self):
        with Nimbo(max_files=96) as server:
            server.wait_started()
            warm_up_error_paths(server.port)
            idle = []
            try:
                for _ in range(200):  # far more than the server has descriptors for
                    idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
                time.sleep(0.5)
                start = time.monotonic()
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                    sock.sendall(b"GET /time HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                    self.assertEqual(read_status(sock), 200)
                self.assertLess(time.monotonic() - start, 3)
            finally:
                for s in idle:
                    s.close()
            server.wait_for("idle keep-alive connections to make room")
            warnings = [line for line in server.output().splitlines() if "to make room" in line]
            self.assertEqual(len(warnings), 1, warnings)  # once a minute, not once per failed accept
            self.assertEqual(server.stop(), 0, server.output())

    def test_beyond_max_connection_clients_are_closed(self):
        with Nimbo(settings={"general": {"max_connection": "3"}}) as server:
            server.wait_started()
            held = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(3)]
            try:
                # connections that have sent a request keep their slots (silent ones do not: below)
                for s in held:
                    s.sendall(b"GET /time HTTP/1.1\r\nHost: t\r\n\r\n")
                    self.assertEqual(read_status(s), 200)
                time.sleep(0.3)
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as extra:
                    extra.settimeout(5)
                    self.assertEqual(extra.recv(10), b"")  # an orderly close, no answer
                server.wait_for("MaxConnectionNumber")
            finally:
                for s in held:
                    s.close()
            self.assertEqual(server.stop(), 0, server.output())


    def test_silent_sockets_cannot_hold_the_slots(self):
        with Nimbo(settings={"general": {"max_connection": "20"}}) as server:
            server.wait_started()
            silent = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(20)]
            try:
                time.sleep(0.3)
                for round in range(3):  # the attacker refills its slots: each new client still gets in
                    start = time.monotonic()
                    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                        sock.sendall(b"GET /time HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                        self.assertEqual(read_status(sock), 200)
                    self.assertLess(time.monotonic() - start, 1, round)
                    silent[round].settimeout(5)
                    self.assertEqual(silent[round].recv(10), b"", "the oldest silent socket made room")
                    time.sleep(0.2)
                    silent.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
                    time.sleep(0.2)
                server.wait_for("closing the one waiting longest for a request")
            finally:
                for s in silent:
                    s.close()
            self.assertEqual(server.stop(), 0, server.output())


class Logs(unittest.TestCase):
    def test_secrets_masked_and_client_text_clipped(self):
        with Nimbo() as server:
            server.wait_started()
            params = {"FunctionName": "GetDateTime", "Token": "SECRET-T1", "password": "SECRET-P2",
                      "Nested": {"api_key": "SECRET-K3"}, "Pad": "p" * 20000}
            body = json.dumps({"jsonrpc": "2.0", "method": "Utils", "params": params, "id": 1}).encode()
            request = urllib.request.Request(server.url("/RemoteFunction?user=a;password=SECRET-Q4&pwd%00=SECRET-Q5"),
                                             data=body, headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=10) as response:
                self.assertIn("result", json.loads(response.read()))
            asyncio.run(self.big_websocket_text(server.port))
            server.wait_for("WebSocketReceived: ")
            server.wait_for("耗时")
            output = server.output()
            for secret in ("SECRET-T1", "SECRET-P2", "SECRET-K3", "SECRET-Q4", "SECRET-Q5"):
                self.assertNotIn(secret, output)
            utils = [line for line in output.splitlines() if "耗时" in line]
            self.assertEqual(len(utils), 1, utils)
            self.assertIn("...(", utils[0])
            self.assertLess(len(utils[0].encode()), 2 * 4096 + 512)
            received = [line for line in output.splitlines() if "WebSocketReceived: " in line]
            self.assertEqual(len(received), 1)
            self.assertIn("...(1000000 bytes)", received[0])
            self.assertLess(len(received[0].encode()), 4096 + 256)
            self.assertEqual(server.stop(), 0, server.output())

    async def big_websocket_text(self, port):
        async with websockets.connect("ws://127.0.0.1:%d/WebSocket" % port, open_timeout=10) as ws:
            await asyncio.wait_for(ws.recv(), 10)
            await ws.send("w" * 1000000)


if __name__ == "__main__":
    unittest.main()
