"""A private Redis server for the cluster tests (they stop and start it), one-line commands to it,
and the WebSocket clients and client lists of the cluster's instances."""
import asyncio
import json
import os
import re
import socket
import sqlite3
import subprocess
import time

from nimbo import free_port

REDIS_SERVER = os.environ.get("NIMBO_REDIS_SERVER", "")
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schema", "sqlite.sql")


def users_db(path, *names):
    """A SQLite file with the server's tables and the users names (ids 1, 2, ...), all with password pw."""
    db = sqlite3.connect(path)
    with open(SCHEMA, encoding="utf-8") as f:
        db.executescript(f.read())
    db.executemany("INSERT INTO Users (UserID, UserName, Password, Unavailable) VALUES (?, ?, 'pw', 0)",
                   [(str(i + 1), name) for i, name in enumerate(names)])
    db.commit()
    db.close()


class Redis:
    """A private Redis server with a password, nothing on disk; start/stop as often as needed."""

    def __init__(self, folder):
        self.port = free_port()
        self.password = os.urandom(12).hex()
        self.conf = os.path.join(folder, "redis.conf")
        with open(self.conf, "w") as f:
            f.write("bind 127.0.0.1\nport %d\nrequirepass %s\nsave \"\"\nappendonly no\ndir %s\n"
                    "logfile %s\n" % (self.port, self.password, folder, os.path.join(folder, "redis.log")))
        os.chmod(self.conf, 0o600)
        self.process = None

    def url(self):
        return "redis://:%s@127.0.0.1:%d/0" % (self.password, self.port)

    def start(self):
        self.process = subprocess.Popen([REDIS_SERVER, self.conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"AUTH %s\r\nPING\r\n" % self.password.encode())
                    if b"PONG" in s.recv(100):
                        return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("redis-server did not start on port %d" % self.port)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process = None


def redis_command(redis, *args):
    """One command to the private Redis over its own protocol's inline form; the first reply line."""
    with socket.create_connection(("127.0.0.1", redis.port), timeout=5) as s:
        s.sendall(b"AUTH %s\r\n%s\r\n" % (redis.password.encode(), " ".join(args).encode()))
        data = b""
        while data.count(b"\r\n") < 2:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n")[1].decode()




async def ws_connect(server):
    """A WebSocket client of one instance, past its greeting."""
    import websockets
    ws = await websockets.connect("ws://127.0.0.1:%d/WebSocket" % server.port, open_timeout=10)
    assert await ws_receive(ws) == "Hello, Web Socket Client!"
    return ws


async def ws_receive(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


class Inbox:
    """Reads the texts of a test's WebSocket clients, skipping the notices that concern other
    clients: a notice travels through Redis, so it can reach a client that connected just after it
    (the notices of an earlier test's clients, or of one that connected a moment before)."""

    NOTICE = re.compile(r"(?:New Client|Client) from 127\.0\.0\.1:(\d+) (Connected|Disconnected)!$")
    ONE_LESS = "Now, there is one less Client to talk to :P"

    def __init__(self):
        self.ports = set()
        self.stale = set()
        self.skip_one_less = set()

    async def connect(self, server):
        ws = await ws_connect(server)
        self.ports.add(ws.local_address[1])
        return ws

    def connected(self, ws):
        return "New Client from 127.0.0.1:%d Connected!" % ws.local_address[1]

    def skip_later(self, text):
        """A notice its receivers have had: a client that connects from now on may still get it."""
        self.stale.add(text)

    async def receive(self, ws):
        while True:
            text = await ws_receive(ws)
            notice = self.NOTICE.match(text)
            if text in self.stale or (notice and int(notice.group(1)) not in self.ports):
                if notice and notice.group(2) == "Disconnected":
                    self.skip_one_less.add(id(ws))
                continue
            if text == self.ONE_LESS and id(ws) in self.skip_one_less:
                self.skip_one_less.discard(id(ws))
                continue
            return text


def cluster_clients(server, expected, timeout=10):
    """GetClients of one instance, asked until it lists as many WebSocket clients per instance as
    expected says ({"node0": 1, ...}): {cluster id: "w" or "n"}. An error answer (Redis coming
    back) is asked again too."""
    deadline = time.monotonic() + timeout
    while True:
        result, error, _ = server.call("GetClients", {"ClientTypes": "3"})
        counts, ids = None, {}
        if error is None:
            listed = [json.loads(text) for _, text in sorted(result.items(), key=lambda kv: int(kv[0]))]
            ids = {c["FClientID"]: "w" if c["FIsWebSocket"] else "n" for c in listed}
            counts = {name: sum(1 for i, t in ids.items() if t == "w" and i.endswith("@" + name))
                      for name in expected}
            if counts == expected:
                return ids
        if time.monotonic() > deadline:
            raise AssertionError("GetClients of port %d: %s WebSocket clients, expected %s; %s"
                                 % (server.port, counts, expected, error or ids))
        time.sleep(0.1)
