"""Starts a real NimboConsole in a private working folder on a free loopback port and talks to it.

The program keeps its settings file, logs and web folder beside itself, so every server gets its
own folder with a link (or copy) of the built program and its own NimboConsole.ini.
"""
import configparser
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

BINARY = os.environ.get("NIMBO_CONSOLE", "")

_handed_out = set()  # ports free_port gave this process: none is given twice


def free_port():
    """A loopback port that nothing holds now, taken below the kernel's ephemeral range: a port that
    bind(0) hands out comes from that range and can be taken by any outgoing connection's local end
    before the server binds it, which made tests fail now and then with "Address already in use".
    A port is never handed out twice in one process: nothing holds a picked port until its server
    binds it, so two picks for one server (an HTTP and an HTTPS port) could be the same port."""
    low, high = 15000, 32000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
        high = min(high, first)
        low = min(low, high - 1000)
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randrange(low, high)
        if port in _handed_out:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            _handed_out.add(port)
            return port
    raise RuntimeError("no free loopback port in %d-%d" % (low, high))


class Nimbo:
    """One NimboConsole process. Use as a context manager; the folder goes with it."""

    def __init__(self, args=("-s",), settings=None, stdin_text=None, ini_text=None, keep_stdin=False, files=None,
                 max_files=None):
        """ini_text: the settings file's exact text ("{port}" stands for the port) instead of settings.
        keep_stdin: standard input stays open for send(). files: {path in the folder: text (str) or
        the file to copy (a path object)} placed before the program starts. max_files: the
        program's descriptor limit (RLIMIT_NOFILE)."""
        if not BINARY or not os.path.exists(BINARY):
            raise RuntimeError("NIMBO_CONSOLE does not name the built NimboConsole: %r" % BINARY)
        self.folder = tempfile.mkdtemp(prefix="nimbo-e2e-")
        self.program = os.path.join(self.folder, "NimboConsole")
        try:
            os.link(BINARY, self.program)
        except OSError:
            shutil.copy2(BINARY, self.program)
        for relative, content in (files or {}).items():
            target = os.path.join(self.folder, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(content, str):
                with open(target, "w", encoding="utf-8") as f:
                    f.write(content)
            else:
                shutil.copyfile(content, target)
        self.port = free_port()
        ini = {"general": {"http_port": str(self.port)}}
        for section, values in (settings or {}).items():
            ini.setdefault(section, {}).update(values)
        self.ini_path = os.path.join(self.folder, "NimboConsole.ini")
        with open(self.ini_path, "w", encoding="utf-8") as f:
            if ini_text is not None:
                f.write(ini_text.replace("{port}", str(self.port)))
            for section, values in ini.items() if ini_text is None else ():
                f.write("[%s]\n" % section)
                for key, value in values.items():
                    f.write("%s=%s\n" % (key, value))
        self.lines = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            [self.program, *args], cwd=self.folder,
            stdin=subprocess.PIPE if stdin_text is not None or keep_stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=None if max_files is None else
            (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if stdin_text is not None:
            self.process.stdin.write(stdin_text.encode("utf-8"))
            self.process.stdin.close()

    def _read(self):
        for raw in self.process.stdout:
            with self._changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def send(self, text):
        """Types text on the console's standard input (keep_stdin=True)."""
        self.process.stdin.write(text.encode("utf-8"))
        self.process.stdin.flush()

    def output(self):
        with self._changed:
            return "\n".join(self.lines)

    def wait_for(self, text, timeout=30):
        """Waits until a line contains text; raises with the output so far when it does not come."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not any(text in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("no line with %r; output:\n%s" % (text, "\n".join(self.lines)))
                self._changed.wait(min(left, 0.2))

    def wait_started(self):
        self.wait_for("HTTP 服务已启动，端口 %d" % self.port)

    def url(self, path="/RemoteFunction"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def call(self, method, params=None, headers=None):
        """One JSON-RPC 2.0 call over urllib: (result, error message or None, response headers)."""
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params or {}, "id": 1}).encode()
        request = urllib.request.Request(self.url(), data=body, method="POST",
                                         headers={"Content-Type": "application/json", **(headers or {})})
        with urllib.request.urlopen(request, timeout=10) as response:
            answer = json.loads(response.read().decode("utf-8"))
            error = answer.get("error")
            return answer.get("result"), (error or {}).get("message"), dict(response.headers)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends sig (when still running) and waits for the exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("NimboConsole did not end within %d s; output:\n%s" % (timeout, self.output()))
        self._reader.join(timeout=5)
        return code

    def wait_exit(self, timeout=30):
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("NimboConsole did not end by itself; output:\n%s" % self.output())
        self._reader.join(timeout=5)
        return code

    def settings(self):
        parser = configparser.ConfigParser(interpolation=None, delimiters=("=",))
        parser.read(os.path.join(self.folder, "NimboConsole.ini"), encoding="utf-8")
        return parser

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=5)
        self.process.stdout.close()
        if self.process.stdin and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)
        return False
