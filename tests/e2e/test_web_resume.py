"""A single-file upload whose client is killed (kill -9) in the middle, resumed with `start`:
the stored file's MD5 matches the original, twenty times over."""
import hashlib
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import unittest
import urllib.request

from nimbo import Nimbo

# The client: sends the header for the whole file, then the given number of body bytes, says how
# far it got and on which local port, and waits to be killed.
CLIENT = textwrap.dedent("""
    import socket, sys, time
    port, name, total, send = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = open(sys.argv[5], "rb").read()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /upload?file=%s&start=0 HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: %d\\r\\n\\r\\n"
               % (name, total)).encode())
    s.sendall(data[:send])
    print(s.getsockname()[1], flush=True)
    time.sleep(600)
""")


class UploadResume(unittest.TestCase):
    def test_killed_client_resumes_with_start(self):
        rng = random.Random(20260101)
        with Nimbo() as server:
            server.wait_started()
            original = os.urandom(1 << 20)
            source = os.path.join(server.folder, "source.bin")
            with open(source, "wb") as f:
                f.write(original)
            target = os.path.join(server.folder, "www", "Downloads", "resumed.bin")
            for attempt in range(20):
                with self.subTest(attempt=attempt):
                    cut = rng.randrange(1, len(original))
                    client = subprocess.Popen([sys.executable, "-c", CLIENT, str(server.port), "resumed.bin",
                                               str(len(original)), str(cut), source], stdout=subprocess.PIPE)
                    try:
                        port = int(client.stdout.readline())
                    finally:
                        client.send_signal(signal.SIGKILL)
                        client.wait()
                        client.stdout.close()
                    # Once the server has seen the connection go, every piece it received is on disk.
                    self.wait_disconnected(server, port)
                    have = os.path.getsize(target)
                    self.assertLessEqual(have, cut)
                    request = urllib.request.Request(
                        server.url("/upload?file=resumed.bin&md5=1&start=%d" % have), data=original[have:],
                        method="POST")
                    with urllib.request.urlopen(request, timeout=30) as response:
                        answer = response.read().decode()
                    digest = hashlib.md5(original).hexdigest()
                    self.assertEqual(answer, '{"status":0,"message":"ok","md5":"%s"}' % digest)
                    with open(target, "rb") as f:
                        self.assertEqual(hashlib.md5(f.read()).hexdigest(), digest)
            self.assertEqual(server.stop(), 0)

    @staticmethod
    def wait_disconnected(server, port, timeout=30):
        marker = "127.0.0.1:%d " % port
        deadline = time.monotonic() + timeout
        while not any(marker in line and "客户端已断开" in line for line in list(server.lines)):
            if time.monotonic() > deadline:
                raise AssertionError("the server did not see port %d go; output:\n%s" % (port, server.output()))
            time.sleep(0.02)


if __name__ == "__main__":
    unittest.main(verbosity=2)
