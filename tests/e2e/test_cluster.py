"""Several NimboConsole instances sharing one Redis ([cluster] redis_url): a session opened on one is
used and ended on the others; GetClients lists the clients of all of them and pushes (SendMessage to
one client or to all, the WebSocket notices) reach the WebSocket clients of every instance; SMS
codes, SMS send limits and login failures count over all of them;
each leases a Snowflake worker id of its own (and one that finds none free does not start); with
Redis gone (while running, or already at the start), session calls and ids fail closed and /ready
says why, and once Redis is back the instances serve again without a restart. Skips without redis-server (scripts/test-services.sh announces it in
NIMBO_REDIS_SERVER)."""
import asyncio
import json
import os
import shutil
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from cluster_support import REDIS_SERVER, Inbox, users_db, Redis, cluster_clients, redis_command
from nimbo import Nimbo
from sms_fake import KEY_SECRET, FakeProvider



def ready(server):
    """(status, text) of /ready."""
    try:
        with urllib.request.urlopen(server.url("/ready"), timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


@unittest.skipUnless(REDIS_SERVER and os.path.exists(REDIS_SERVER), "no redis-server (NIMBO_REDIS_SERVER unset)")
class Cluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers, cls.redis, cls.fake = [], None, None
        cls.folder = tempfile.mkdtemp(prefix="nimbo-cluster-")
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        users_db(os.path.join(cls.folder, "lite.db"), "ann", "guessed")
        cls.redis = Redis(cls.folder)
        cls.redis.start()
        cls.fake = FakeProvider()
        definition = "DriverID=SQLite;Name=LITE;Database=%s;Pooled=True" % os.path.join(cls.folder, "lite.db")
        for i in range(3):
            server = Nimbo(settings={
                "general": {"check_session": "1", "global_connection_def_name": ""},
                "definition": {"LITE": definition},
                "login": {"free_tries": "10", "delay_max": "0", "lock_tries": "3", "lock_minutes": "1"},
                "aliyun_sms": {"access_key_id": "testid", "access_key_secret": KEY_SECRET,
                               "free_sign_name": "测试签名", "template_code": "SMS_0001"},
                "sms": {"aliyun_endpoint": cls.fake.url, "timeout": "2", "connect_timeout": "2"},
                "cluster": {"redis_url": cls.redis.url(), "instance_name": "node%d" % i, "key_prefix": "e2e:"},
            }).__enter__()
            cls.servers.append(server)
        for server in cls.servers:
            server.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            for server in cls.servers:
                code = server.stop()
                assert code == 0, server.output()
        finally:
            for server in cls.servers:
                server.__exit__(None, None, None)
            if cls.redis:
                cls.redis.stop()
            if cls.fake:
                cls.fake.close()
            shutil.rmtree(cls.folder, ignore_errors=True)

    def login(self, server):
        result, error, _ = server.call("Login", {"ConnectionDefName": "LITE", "UserName": "ann", "Password": "pw",
                                                 "DeviceID": "d"})
        self.assertIsNone(error)
        self.assertEqual(result["LoginState"], 1, result)
        return result["token"]

    def query(self, server, token):
        """The call's result: rows as the default encoding, or False when the session is refused."""
        result, _, _ = server.call("OpenTable", {"Token": token, "ConnectionDefName": "LITE",
                                                 "SQL": "SELECT COUNT(*) AS n FROM Users", "StorageFormat": "json"})
        return result

    def test_a_session_from_one_instance_is_used_and_ended_on_the_others(self):
        a, b, c = self.servers
        token = self.login(a)
        self.assertIsNot(self.query(b, token), False)
        self.assertIsNot(self.query(c, token), False)
        self.assertEqual(c.call("SessionExists", {"Token": token})[0], 0)
        b.call("Logout", {"Token": token})
        time.sleep(0.1)  # an instance's copy of a session serves its calls for up to 50 ms
        for server in self.servers:
            self.assertIs(self.query(server, token), False)
            self.assertEqual(server.call("SessionExists", {"Token": token})[0], -1)
        self.assertIn("cluster mode: instance node0", a.output())
        self.assertNotIn(self.redis.password, a.output(), "the Redis password never reaches the log")

    def generate_ids(self, server, count):
        """count Snowflake ids from one instance, asked for in batches of 100 calls."""
        import json
        ids = []
        while len(ids) < count:
            batch = [{"jsonrpc": "2.0", "method": "Utils", "params": {"FunctionName": "GenerateId"}, "id": i}
                     for i in range(min(100, count - len(ids)))]
            request = urllib.request.Request(server.url(), data=json.dumps(batch).encode(), method="POST",
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=30) as r:
                ids += [answer["result"] for answer in json.loads(r.read())]
        return ids

    def test_each_instance_leases_its_own_snowflake_worker_and_ids_never_repeat(self):
        workers = set()
        ids = []
        for server in self.servers:
            mine = self.generate_ids(server, 100000)
            workers |= {(i >> 12) & 31 for i in mine}
            ids += mine
        self.assertEqual(len(workers), 3, "one worker id per instance")
        self.assertEqual(len(set(ids)), len(ids))
        self.assertIn("Snowflake worker id", self.servers[0].output())

    def test_an_instance_that_finds_no_free_worker_id_does_not_start(self):
        for n in range(32):
            self.assertEqual(redis_command(self.redis, "SET", "full:snowflake:9:%d" % n, "someone", "PX", "60000"),
                             "+OK")
        with Nimbo(settings={"cluster": {"redis_url": self.redis.url(), "key_prefix": "full:"}}) as late:
            late.wait_for("cannot lease a Snowflake worker id of data centre 9 from Redis, not starting")
            late.stop()
            self.assertNotIn("HTTP 服务已启动", late.output())

    def test_an_instance_started_while_redis_is_away_serves_once_it_answers(self):
        folder = os.path.join(self.folder, "late-redis")
        os.makedirs(folder)
        redis = Redis(folder)  # not started yet
        definition = "DriverID=SQLite;Name=LITE;Database=%s;Pooled=True" % os.path.join(self.folder, "lite.db")
        address = "Redis at 127.0.0.1:%d/0" % redis.port
        try:
            with Nimbo(settings={"general": {"check_session": "1", "global_connection_def_name": ""},
                                 "definition": {"LITE": definition},
                                 "cluster": {"redis_url": redis.url(), "key_prefix": "late:"}}) as server:
                server.wait_started()
                started = time.monotonic()
                status, text = ready(server)
                self.assertEqual(status, 503)
                self.assertIn(address + " not reachable", text)
                result, error, _ = server.call("Login", {"ConnectionDefName": "LITE", "UserName": "ann",
                                                         "Password": "pw", "DeviceID": "d"})
                self.assertTrue(error or "token" not in result, (result, error))
                self.assertIs(self.query(server, "0" * 32), False)
                _, error, _ = server.call("Utils", {"FunctionName": "GenerateId"})
                self.assertIn("no Snowflake worker id of data centre 9 is leased from %s" % address, error or "")
                self.assertLess(time.monotonic() - started, 5, "nothing waits past the command timeouts")
                self.assertEqual(server.output().count(address + " is unreachable"), 1, server.output())
                redis.start()
                deadline = time.monotonic() + 5
                while True:
                    try:
                        token = self.login(server)
                        self.assertIsNot(self.query(server, token), False)
                        ident, error, _ = server.call("Utils", {"FunctionName": "GenerateId"})
                        self.assertIsNone(error)
                        self.assertEqual(ready(server)[0], 200)
                        break
                    except AssertionError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.2)
                self.assertGreater(ident, 0)
                self.assertEqual(server.stop(), 0, server.output())
        finally:
            redis.stop()

    def test_login_failures_on_every_instance_count_as_one(self):
        import http.client
        import json

        def login(server, password):
            # From an address of its own: the failures count against it too.
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20, source_address=("127.0.0.77", 0))
            try:
                body = json.dumps({"jsonrpc": "2.0", "method": "Login", "id": 1, "params": {
                    "ConnectionDefName": "LITE", "UserName": "guessed", "Password": password, "DeviceID": "d"}})
                c.request("POST", "/RemoteFunction", body, {"Content-Type": "application/json"})
                return json.loads(c.getresponse().read())["result"]["LoginState"]
            finally:
                c.close()

        self.assertEqual([login(server, "wrong") for server in self.servers], [3, 3, 3])
        self.servers[2].wait_for("已被锁定")
        self.assertNotEqual(login(self.servers[0], "pw"), 1, "the lock made on the third holds on the first")

    def test_an_sms_code_sent_through_one_instance_is_checked_on_another(self):
        import json
        import urllib.parse

        def rest(server, path, **query):
            with urllib.request.urlopen(server.url(path) + "?" + urllib.parse.urlencode(query), timeout=30) as r:
                return json.loads(r.read())

        phone = "13800139999"
        answer = rest(self.servers[0], "/rest/smscode/request", phone=phone)
        self.assertEqual(answer["status"], 0, answer)
        code = self.fake.code_for(phone)
        wrong = "100000" if code != "100000" else "100001"
        self.assertEqual(rest(self.servers[1], "/rest/smscode/verify", token=answer["token"], code=wrong)["status"], 66)
        self.assertEqual(rest(self.servers[2], "/rest/smscode/verify", token=answer["token"], code=code)["status"], 0)

    def test_sms_send_limits_count_over_every_instance(self):
        import json
        import urllib.parse
        phone = "13800138888"

        def request(server):
            url = server.url("/rest/smscode/request") + "?" + urllib.parse.urlencode({"phone": phone})
            with urllib.request.urlopen(url, timeout=30) as r:
                return json.loads(r.read())

        self.assertEqual(request(self.servers[0])["status"], 0)
        refused = request(self.servers[1])  # within phone_interval (60 s) of the first send
        self.assertEqual(refused["status"], 10, refused)
        self.assertIn("短信发送过于频繁", refused["message"])

    def test_pushes_and_the_client_list_reach_every_instance(self):
        asyncio.run(self.pushes())

    async def pushes(self):
        a, b, c = self.servers
        token = self.login(a)
        loop = asyncio.get_running_loop()
        inbox = Inbox()

        async def send(server, params):
            return (await loop.run_in_executor(None, server.call, "SendMessage", {"Token": token, **params}))[:2]

        on_c = await inbox.connect(c)
        inbox.skip_later(inbox.connected(on_c))
        on_a = await inbox.connect(a)
        self.assertEqual(await inbox.receive(on_c), inbox.connected(on_a),
                         "the notice of a client on the first reaches the third")
        inbox.skip_later(inbox.connected(on_a))
        ids = await loop.run_in_executor(None, cluster_clients, a, {"node0": 1, "node2": 1})
        id_on_c = "127001%d@node2" % on_c.local_address[1]
        self.assertIn(id_on_c, ids, "the first lists the client of the third under its cluster id")
        self.assertEqual(await send(a, {"ClientID": id_on_c, "Message": "只给第三台的客户"}), (1, None))
        self.assertEqual(await inbox.receive(on_c), "只给第三台的客户")
        # The local key alone names it too, as long as one instance holds it.
        self.assertEqual(await send(b, {"ClientID": "127001%d" % on_c.local_address[1], "Message": "again"}), (1, None))
        self.assertEqual(await inbox.receive(on_c), "again")
        self.assertEqual(await send(a, {"ClientID": "127001%d@node1" % on_c.local_address[1], "Message": "nobody"}),
                         (None, "用户已离线"))

        # A plain HTTP client of another instance is listed and cannot be pushed to.
        import http.client
        keep = http.client.HTTPConnection("127.0.0.1", c.port, timeout=10)
        keep.request("POST", "/RemoteFunction", json.dumps({"jsonrpc": "2.0", "method": "Utils", "id": 1,
                                                            "params": {"FunctionName": "GetDateTime"}}),
                     {"Content-Type": "application/json"})
        keep.getresponse().read()
        plain_id = "127001%d@node2" % keep.sock.getsockname()[1]
        deadline = time.monotonic() + 10
        while (await loop.run_in_executor(None, cluster_clients, a, {"node0": 1, "node2": 1})).get(plain_id) != "n":
            self.assertLess(time.monotonic(), deadline, "the plain client of the third is listed on the first")
            await asyncio.sleep(0.1)
        self.assertEqual(await send(a, {"ClientID": plain_id, "Message": "x"}), (None, None))
        keep.close()

        # One local port towards two instances: both hold the same plain id, the cluster ids differ.
        import socket
        twins = []
        for server in (b, c):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1", twins[0].getsockname()[1] if twins else 0))
            sock.settimeout(10)
            sock.connect(("127.0.0.1", server.port))
            twins.append(sock)
        twin = "127001%d" % twins[0].getsockname()[1]
        for id in (twin + "@node1", twin + "@node2"):
            deadline = time.monotonic() + 10
            while (await loop.run_in_executor(None, cluster_clients, a, {"node0": 1, "node2": 1})).get(id) != "n":
                self.assertLess(time.monotonic(), deadline, "%s is listed" % id)
                await asyncio.sleep(0.1)
        _, error = await send(a, {"ClientID": twin, "Message": "which one?"})
        self.assertEqual(error, "client id %s is held on several instances (%s@node1, %s@node2): name one of them"
                         % (twin, twin, twin))
        self.assertEqual(await send(a, {"ClientID": twin + "@node1", "Message": "x"}), (None, None))
        for sock in twins:
            sock.close()

        on_b = await inbox.connect(b)
        for ws in (on_a, on_c):
            self.assertEqual(await inbox.receive(ws), inbox.connected(on_b))
        inbox.skip_later(inbox.connected(on_b))
        await loop.run_in_executor(None, cluster_clients, c, {"node0": 1, "node1": 1, "node2": 1})
        self.assertEqual(await send(b, {"Message": "to every instance"}), (3, None))
        for ws in (on_a, on_b, on_c):
            self.assertEqual(await inbox.receive(ws), "to every instance")

        port = on_b.local_address[1]
        await on_b.close()
        for ws in (on_a, on_c):
            self.assertEqual(await inbox.receive(ws), "Client from 127.0.0.1:%d Disconnected!" % port)
            self.assertEqual(await inbox.receive(ws), Inbox.ONE_LESS)
        await loop.run_in_executor(None, cluster_clients, a, {"node0": 1, "node1": 0, "node2": 1})
        await on_a.close()
        await on_c.close()

    def test_pushes_and_the_client_list_come_back_after_redis_was_away(self):
        asyncio.run(self.pushes_after_an_outage())

    async def pushes_after_an_outage(self):
        a, _, c = self.servers
        loop = asyncio.get_running_loop()
        inbox = Inbox()
        on_c = await inbox.connect(c)
        id_on_c = "127001%d@node2" % on_c.local_address[1]
        await loop.run_in_executor(None, cluster_clients, a, {"node2": 1})
        self.redis.stop()
        try:
            started = time.monotonic()
            _, error, _ = await loop.run_in_executor(None, a.call, "GetClients", {"ClientTypes": "3"})
            self.assertIn("the clients of the other instances cannot be listed: Redis at 127.0.0.1:%d/0"
                          % self.redis.port, error or "")
            self.assertLess(time.monotonic() - started, 5)
            await loop.run_in_executor(None, c.wait_for, "Redis at 127.0.0.1:%d/0: the subscription to e2e:push:all, "
                                       "e2e:push:node2 is lost" % self.redis.port)
        finally:
            self.redis.start()
        back = time.monotonic()
        # Redis came back empty: each instance writes its clients again and subscribes again.
        await loop.run_in_executor(None, cluster_clients, a, {"node2": 1}, 10)
        await loop.run_in_executor(None, c.wait_for, "subscribed again to e2e:push:all, e2e:push:node2")
        token = self.login(a)
        sent = await loop.run_in_executor(None, a.call, "SendMessage",
                                          {"Token": token, "ClientID": id_on_c, "Message": "back"})
        self.assertEqual(sent[:2], (1, None))
        self.assertEqual(await inbox.receive(on_c), "back")
        self.assertLess(time.monotonic() - back, 5, "pushes work again within 5 s")
        await on_c.close()

    def test_redis_away_fails_closed_and_everything_comes_back_without_a_restart(self):
        a, b, _ = self.servers
        for server in self.servers:
            self.assertEqual(ready(server), (200, "ready\n"))
        token = self.login(a)
        self.redis.stop()
        try:
            started = time.monotonic()
            self.assertIs(self.query(b, token), False, "no session check passes without Redis")
            result, error, _ = a.call("Login", {"ConnectionDefName": "LITE", "UserName": "ann", "Password": "pw",
                                                "DeviceID": "d"})
            self.assertTrue(error or result.get("LoginState") != 1 or "token" not in result, (result, error))
            status, text = ready(a)
            self.assertEqual(status, 503)
            self.assertIn("Redis at 127.0.0.1:%d/0 not reachable" % self.redis.port, text)
            self.assertLess(time.monotonic() - started, 5, "nothing waits past the command timeouts")
            a.wait_for("Redis at 127.0.0.1:%d/0 is unreachable" % self.redis.port)
        finally:
            self.redis.start()
        deadline = time.monotonic() + 5
        while True:
            try:
                token = self.login(b)
                self.assertIsNot(self.query(a, token), False)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        for server in self.servers:
            self.assertEqual(ready(server)[0], 200)
            self.assertIsNone(server.process.poll())


class RedisLibraryOnlyWhenAsked(unittest.TestCase):
    """The program does not link hiredis: an instance loads it only when redis_url is set."""

    def test_hiredis_is_loaded_only_by_an_instance_with_a_redis_url(self):
        import subprocess
        from nimbo import BINARY, free_port
        needed = subprocess.run(["readelf", "-d", BINARY], capture_output=True, text=True, check=True).stdout
        self.assertIn("NEEDED", needed)
        self.assertNotIn("hiredis", needed)
        with Nimbo() as plain:
            plain.wait_started()
            with open("/proc/%d/maps" % plain.process.pid) as f:
                self.assertNotIn("libhiredis", f.read())
            self.assertEqual(plain.stop(), 0)
        # Redis need not answer: the library is loaded with the first client.
        with Nimbo(settings={"cluster": {"redis_url": "redis://127.0.0.1:%d/0" % free_port()}}) as clustered:
            clustered.wait_started()
            with open("/proc/%d/maps" % clustered.process.pid) as f:
                self.assertIn("libhiredis", f.read())
            self.assertEqual(clustered.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
