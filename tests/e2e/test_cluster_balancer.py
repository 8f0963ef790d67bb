"""Three NimboConsole instances and one Redis behind haproxy with packaging/haproxy.cfg (its server
and bind lines pointed at loopback): a login through the balancer and calls that land on every
instance, a logout that holds on all, and an instance killed with SIGKILL: its clients leave the
shared client registry within a few heartbeats while the others serve on. Skips without
redis-server or haproxy."""
import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from cluster_support import REDIS_SERVER, Redis, users_db, cluster_clients, ws_connect
from nimbo import Nimbo, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, "..", "..", "packaging", "haproxy.cfg")
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"


def balancer_config(port, instances):
    """The packaged configuration with loopback addresses, quicker checks, no syslog, and a
    connection cap that the test machine's descriptor limit allows."""
    with open(CONFIG) as f:
        text = f.read()
    text = re.sub(r"(?m)^\s*log /dev/log.*\n", "", text)
    text = re.sub(r"(?m)^(\s*)maxconn \d+$", r"\1maxconn 2000", text)
    text = re.sub(r"(?m)^\s*bind :8809$", "    bind 127.0.0.1:%d" % port, text)
    text = text.replace("inter 2s fall 2 rise 2", "inter 200ms fall 2 rise 1")
    servers = "".join("    server app%d 127.0.0.1:%d check\n" % (i + 1, p) for i, p in enumerate(instances))
    text = re.sub(r"(?m)^\s*server app\d .*\n", "", text).rstrip("\n") + "\n" + servers
    return text


@unittest.skipUnless(REDIS_SERVER and os.path.exists(REDIS_SERVER) and os.path.exists(HAPROXY),
                     "no redis-server (NIMBO_REDIS_SERVER unset) or no haproxy")
class Balancer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers, cls.redis, cls.haproxy = [], None, None
        cls.folder = tempfile.mkdtemp(prefix="nimbo-balancer-")
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        users_db(os.path.join(cls.folder, "lite.db"), "ann")
        cls.redis = Redis(cls.folder)
        cls.redis.start()
        definition = "DriverID=SQLite;Name=LITE;Database=%s;Pooled=True" % os.path.join(cls.folder, "lite.db")
        for i in range(3):
            cls.servers.append(Nimbo(settings={
                "general": {"check_session": "1", "global_connection_def_name": ""},
                "definition": {"LITE": definition},
                "cluster": {"redis_url": cls.redis.url(), "instance_name": "app%d" % (i + 1),
                            "trusted_proxies": "127.0.0.1"},
                "blackList": {"0": "127.0.0.66"},
            }).__enter__())
        for server in cls.servers:
            server.wait_started()
        cls.port = free_port()
        config = os.path.join(cls.folder, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(balancer_config(cls.port, [s.port for s in cls.servers]))
        cls.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(cls.folder, "haproxy.log"), "wb"))
        deadline = time.monotonic() + 15
        while cls.ready_through_balancer() != 200:
            if time.monotonic() > deadline or cls.haproxy.poll() is not None:
                raise AssertionError("haproxy did not serve /ready on %d" % cls.port)
            time.sleep(0.1)
        time.sleep(0.5)  # every instance passes its first check

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.haproxy:
                cls.haproxy.terminate()
                cls.haproxy.wait(timeout=10)
            for server in cls.servers:
                if server.process.poll() is None:
                    assert server.stop() == 0, server.output()
        finally:
            for server in cls.servers:
                server.__exit__(None, None, None)
            if cls.redis:
                cls.redis.stop()
            shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def ready_through_balancer(cls):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/ready" % cls.port, timeout=5) as r:
                return r.status
        except (urllib.error.URLError, OSError) as e:
            return getattr(e, "code", None)

    def post(self, calls):
        request = urllib.request.Request("http://127.0.0.1:%d/RemoteFunction" % self.port,
                                         data=json.dumps(calls).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=20) as r:
            return json.loads(r.read())

    def login(self):
        answer = self.post({"jsonrpc": "2.0", "id": 1, "method": "Login", "params": {
            "ConnectionDefName": "LITE", "UserName": "ann", "Password": "pw", "DeviceID": "d"}})
        self.assertEqual(answer["result"]["LoginState"], 1, answer)
        return answer["result"]["token"]

    def checked_call(self, token):
        """(the session-checked query's result, the Snowflake worker id of the instance that answered)."""
        query, generated = self.post([
            {"jsonrpc": "2.0", "id": 1, "method": "OpenTable", "params": {
                "Token": token, "ConnectionDefName": "LITE", "SQL": "SELECT 1 AS n", "StorageFormat": "json"}},
            {"jsonrpc": "2.0", "id": 2, "method": "Utils", "params": {"FunctionName": "GenerateId"}}])
        return query["result"], (generated["result"] >> 12) & 31

    def utils_from(self, source, port=None, forwarded=None):
        """(status, body) of a Utils call from the loopback address source, through the balancer
        or straight to the instance on port, with a client-made X-Forwarded-For when given."""
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=20, source_address=(source, 0))
        try:
            headers = {"Content-Type": "application/json"}
            if forwarded:
                headers["X-Forwarded-For"] = forwarded
            c.request("POST", "/RemoteFunction", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "Utils",
                                                              "params": {"FunctionName": "GetDateTime"}}), headers)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def any_output(self, text):
        return any(text in server.output() for server in self.servers if server.process.poll() is None)

    def test_0_the_client_address_comes_from_the_balancer_only(self):
        # Through haproxy: the black list and the log see the client's address.
        status, body = self.utils_from("127.0.0.66")
        self.assertEqual(status, 403, body)
        self.assertIn("127.0.0.66 已在IP黑名单中！", body)
        self.assertEqual(self.utils_from("127.0.0.88")[0], 200)
        # The log lines follow the answers.
        for line, what in (("127.0.0.66 已在IP黑名单中！", "the refusal"), ("127.0.0.88:", "the balanced client")):
            deadline = time.monotonic() + 5
            while not self.any_output(line):
                self.assertLess(time.monotonic(), deadline, "the log line names " + what)
                time.sleep(0.05)
        # A forged header changes nothing: haproxy replaces it, and a peer that is no balancer is not
        # believed.
        self.assertEqual(self.utils_from("127.0.0.1", forwarded="127.0.0.66")[0], 200)
        direct = self.servers[0]
        status, body = self.utils_from("127.0.0.77", port=direct.port, forwarded="127.0.0.66")
        self.assertEqual(status, 200, body)
        direct.wait_for("127.0.0.77:", timeout=5)
        self.assertEqual(sum("127.0.0.66 已在IP黑名单中！" in s.output() for s in self.servers), 1, "one refusal only")

    def test_1_a_login_through_the_balancer_serves_calls_on_every_instance_until_logout(self):
        token = self.login()
        workers = set()
        for _ in range(100):
            result, worker = self.checked_call(token)
            self.assertIsNot(result, False)
            workers.add(worker)
        self.assertEqual(len(workers), 3, "round robin reaches every instance")
        self.post({"jsonrpc": "2.0", "id": 1, "method": "Logout", "params": {"Token": token}})
        time.sleep(0.1)  # an instance's copy of a session serves its calls for up to 50 ms
        for _ in range(9):
            self.assertIs(self.checked_call(token)[0], False, "the logout holds on every instance")

    def test_2_an_instance_killed_leaves_the_others_serving(self):
        asyncio.run(self.kill_one())

    async def kill_one(self):
        first, _, victim = self.servers
        loop = asyncio.get_running_loop()
        clients = [await ws_connect(server) for server in (first, victim, victim)]
        await loop.run_in_executor(None, cluster_clients, first, {"app1": 1, "app3": 2})
        victim.process.send_signal(signal.SIGKILL)
        victim.process.wait()
        killed = time.monotonic()
        # Its entries live three heartbeats of a second.
        ids = await loop.run_in_executor(None, cluster_clients, first, {"app1": 1, "app3": 0}, 6)
        self.assertEqual([i for i in ids if i.endswith("@app3")], [])
        self.assertLess(time.monotonic() - killed, 5, "the entries of a dead instance vanish within a few heartbeats")
        for ws in clients:
            await ws.close()
        await loop.run_in_executor(None, self.serve_on)

    def serve_on(self):
        deadline = time.monotonic() + 5
        token = None
        while token is None:  # the checks take it out within a few hundred milliseconds
            try:
                token = self.login()
            except (urllib.error.URLError, OSError, AssertionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        time.sleep(1)
        workers = set()
        for _ in range(30):
            result, worker = self.checked_call(token)
            self.assertIsNot(result, False)
            workers.add(worker)
        self.assertEqual(len(workers), 2)
        for server in self.servers[:2]:
            self.assertIsNone(server.process.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
