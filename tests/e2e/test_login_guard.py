"""The guessing throttle on every login path: remote Login, the REST login, the upload account
check and session tokens. Each path is tried from its own loopback address (127.0.0.x), since the
counters are kept per user name and per address."""
import http.client
import json
import os
import shutil
import sqlite3
import tempfile
import time
import unittest
import uuid

from nimbo import Nimbo

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schema", "sqlite.sql")


class LoginGuard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="nimbo-guard-")
        db = sqlite3.connect(os.path.join(cls.folder, "lite.db"))
        with open(SCHEMA, encoding="utf-8") as f:
            db.executescript(f.read())
        db.executemany("INSERT INTO Users (UserID, UserName, Password, Unavailable) VALUES (?, ?, 'pw', 0)",
                       [(str(i), name) for i, name in enumerate(["ann", "ben", "cy", "dee", "eve"])])
        db.commit()
        db.close()
        definition = "DriverID=SQLite;Name=LITE;Database=%s;Pooled=True" % os.path.join(cls.folder, "lite.db")
        cls.server = Nimbo(settings={
            "general": {"check_session": "1", "global_connection_def_name": ""},
            "definition": {"LITE": definition},
            # two free tries, then waits of 1 s; the fourth failure locks for a minute
            "login": {"free_tries": "2", "delay_max": "1", "lock_tries": "4", "lock_minutes": "1"},
        }).__enter__()
        cls.server.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)
            shutil.rmtree(cls.folder, ignore_errors=True)

    def request(self, source, method, path, body=None, headers=None):
        """(status, body) of one request sent from the loopback address `source`."""
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=20, source_address=(source, 0))
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def call(self, source, method, params):
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1})
        _, answer = self.request(source, "POST", "/RemoteFunction", body, {"Content-Type": "application/json"})
        return json.loads(answer)["result"]

    def login(self, source, user, password):
        return self.call(source, "Login", {"ConnectionDefName": "LITE", "UserName": user, "Password": password,
                                           "DeviceID": "d"})["LoginState"]

    def test_remote_login_waits_then_locks_and_a_right_password_is_refused_meanwhile(self):
        src = "127.0.0.11"
        self.assertEqual([self.login(src, "ann", "no") for _ in range(3)], [3, 3, 3])
        self.assertEqual(self.login(src, "ann", "pw"), 3, "inside the wait the right password is refused")
        time.sleep(1.2)
        self.assertEqual(self.login(src, "ann", "pw"), 1)
        time.sleep(1.2)
        self.assertEqual(self.login(src, "ben", "no"), 3)  # the address's fourth failure: locked
        self.server.wait_for("登录失败次数过多，login address %s 已被锁定 60 秒" % src)
        time.sleep(1.2)
        self.assertEqual(self.login(src, "cy", "pw"), 3, "a locked address is refused whatever it sends")
        self.assertEqual(self.login("127.0.0.12", "cy", "pw"), 1, "other addresses are not touched")

    def test_rest_login_many_user_names_from_one_address_are_stopped(self):
        src = "127.0.0.21"
        statuses = []
        for i in range(8):
            _, body = self.request(src, "GET", "/rest/user/login?db_name=LITE&user_name=nobody%d&password=x" % i)
            statuses.append(json.loads(body)["status"])
            time.sleep(0.3 if i >= 2 else 0)
        self.assertEqual(set(statuses), {3})
        self.server.wait_for("login address %s 已被锁定" % src)
        _, body = self.request(src, "GET", "/rest/user/login?db_name=LITE&user_name=dee&password=pw")
        self.assertEqual(json.loads(body)["status"], 3)

    def test_upload_account_check_is_throttled_too(self):
        src = "127.0.0.31"
        target = os.path.join(self.server.folder, "www", "Downloads", "guard.bin")
        def upload(password):
            _, body = self.request(src, "POST", "/upload?file=guard.bin&db_name=LITE&user=eve&password=" + password,
                                   b"data")
            return json.loads(body)["status"]
        self.assertEqual([upload("no") for _ in range(3)], [3, 3, 3])
        self.assertEqual(upload("pw"), 3)
        self.assertFalse(os.path.exists(target))
        time.sleep(1.2)
        self.assertEqual(upload("pw"), 0)
        self.assertTrue(os.path.exists(target))

    def test_unknown_tokens_lock_token_use_of_the_address_until_a_login(self):
        src = "127.0.0.41"
        self.assertEqual(self.login(src, "dee", "pw"), 1)
        token = self.call(src, "Login", {"ConnectionDefName": "LITE", "UserName": "dee", "Password": "pw",
                                         "DeviceID": "d"})["token"]
        exists = lambda t: self.call(src, "SessionExists", {"Token": t})
        self.assertEqual(exists(token), 0)
        tries = []
        for _ in range(4):
            tries.append(exists(uuid.uuid4().hex.upper()))
            time.sleep(1.1)
        self.assertEqual(tries, [-1, -1, -1, -1])
        self.server.wait_for("token address %s 已被锁定" % src)
        self.assertEqual(exists(token), -1, "a known token is refused while the address is locked")
        self.assertEqual(self.login(src, "dee", "pw"), 1)
        self.assertEqual(exists(token), 0, "a good login clears the address's token failures")

    def test_unknown_rest_tokens_are_counted_too(self):
        src = "127.0.0.51"
        for _ in range(4):
            _, body = self.request(src, "GET", "/rest/db/list?token=" + uuid.uuid4().hex)
            self.assertEqual(json.loads(body)["status"], 2)
            time.sleep(1.1)
        self.server.wait_for("token address %s 已被锁定" % src)


if __name__ == "__main__":
    unittest.main(verbosity=2)
