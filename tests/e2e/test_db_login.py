"""Login against the Users table of every engine of this run (tables from docs/schema/), the
session it opens, and the session check of the database functions, over urllib JSON-RPC and
xmlrpc.client."""
import os
import shutil
import sqlite3
import tempfile
import unittest

import dbcalls
from dbcalls import CallError, JsonRpc, XmlRpc, rows
from nimbo import Nimbo

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schema")
SCRIPTS = {"SQLite": "sqlite.sql", "PG": "postgresql.sql", "MySQL": "mariadb.sql"}
# openssl passwd -6 -salt abcdefgh secret
SHA512_SECRET = ("$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/"
                 "O6IND4WQhG.")


def schema(file_name):
    with open(os.path.join(SCHEMA, file_name), encoding="utf-8") as f:
        return f.read()


def users(suffix):
    """(UserID, UserName, Password, Unavailable, DBAccessMode, EnableDeviceLocker, DeviceIDs) rows."""
    return [
        ("a" + suffix, "alice" + suffix, "pw", 0, 1, 0, None),
        ("b" + suffix, "bob" + suffix, "pw", 1, 0, 0, None),                  # unavailable
        ("c" + suffix, "carol" + suffix, "pw", 0, 0, 1, "phone,dev-1;tablet,dev-2"),
        ("d" + suffix, "dave" + suffix, "pw", 0, 0, 1, ""),                   # lock on, no devices
        ("h" + suffix, "hash" + suffix, SHA512_SECRET, 0, 2, 0, None),       # a crypt(3) hash
    ]


def insert_sql(suffix, driver):
    true, false = ("TRUE", "FALSE") if driver == "PG" else ("1", "0")
    values = []
    for uid, name, password, unavailable, mode, locker, devices in users(suffix):
        values.append("('%s', '%s', '%s', %s, %d, %s, %s)" % (
            uid, name, password, true if unavailable else false, mode, true if locker else false,
            "NULL" if devices is None else "'%s'" % devices))
    return ("INSERT INTO Users (UserID, UserName, Password, Unavailable, DBAccessMode, EnableDeviceLocker, "
            "DeviceIDs) VALUES " + ", ".join(values))


class Login(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="nimbo-login-e2e-")
        cls.engines = dbcalls.engines(cls.folder, odbc=True)
        cls.suffix = dbcalls.unique("")
        # The SQLite users exist before the server starts; the others are made through it.
        db = sqlite3.connect(os.path.join(cls.folder, "lite.db"))
        try:
            db.executescript(schema("sqlite.sql"))
            db.execute(insert_sql(cls.tag("LITE"), "SQLite"))
            db.commit()
        finally:
            db.close()
        cls.server = Nimbo(settings={
            # the login states are checked here, many wrong passwords from one address: no throttle
            "login": {"free_tries": "1000", "lock_tries": "0"},
            "general": {"check_session": "1", "global_connection_def_name": ""},
            "definition": {name: text for name, (_, text) in cls.engines.items()}}).__enter__()
        cls.server.wait_started()
        cls.json = JsonRpc(cls.server.url())
        cls.xml = XmlRpc(cls.server.url())
        token = cls.login(cls.json, "LITE", "alice", "pw")["token"]
        for name, (driver, _) in cls.engines.items():
            if name == "LITE":
                continue
            script = schema(SCRIPTS[driver])
            cls.json("ExecuteScript", {"Token": token, "ConnectionDefName": name, "Script": script})
            cls.json("ExecSQL", {"Token": token, "ConnectionDefName": name, "SQL": insert_sql(cls.tag(name), driver)})
        cls.admin = token

    @classmethod
    def tearDownClass(cls):
        try:
            for name, (driver, _) in cls.engines.items():
                if name != "LITE":
                    cls.json("ExecSQL", {"Token": cls.admin, "ConnectionDefName": name,
                                         "SQL": "DELETE FROM Users WHERE UserID LIKE '%%%s%%'" % cls.suffix})
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)
            shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def tag(cls, definition):
        """The suffix of the test users of one definition (two definitions may share a database)."""
        return cls.suffix + definition.lower()

    @classmethod
    def login(cls, call, definition, user, password, device="dev-1"):
        return call("Login", {"ConnectionDefName": definition, "UserName": user + cls.tag(definition),
                              "Password": password, "DeviceID": device})

    def test_login_states_on_every_engine(self):
        cases = [  # user, password, device, state
            ("nobody", "pw", "dev-1", 2),
            ("alice", "bad", "dev-1", 3),
            ("alice", "PW", "dev-1", 3),
            ("bob", "pw", "dev-1", 4),
            ("bob", "bad", "dev-1", 3),
            ("carol", "pw", "dev-2", 1),
            ("carol", "pw", "dev-9", 5),
            ("carol", "bad", "dev-9", 5),      # a locked device is reported before a wrong password
            ("dave", "pw", "any", 1),
            ("hash", "secret", "dev-1", 1),
            ("hash", SHA512_SECRET, "dev-1", 3),  # the stored hash is not the password
            ("alice", "' OR '1'='1", "dev-1", 3),
        ]
        for definition in self.engines:
            for call in (self.json, self.xml):
                for user, password, device, state in cases:
                    answer = self.login(call, definition, user, password, device)
                    self.assertEqual(answer["LoginState"], state, (definition, call.name, user, password, device))
                    if state == 1:
                        self.assertEqual(len(answer["token"]), 32)
                        self.assertEqual(answer["UpLoadFileMaxSize"], 32)
                    else:
                        self.assertNotIn("token", answer)
                ok = self.login(call, definition, "hash", "secret")
                self.assertEqual(ok["DBAccessMode"], 2)

    def test_session_opened_by_login_guards_the_functions(self):
        call = JsonRpc(self.server.url())
        answer = self.login(call, "LITE", "alice", "pw")
        token = answer["token"]
        self.assertEqual(call.session, token, "a login without a session opens one and names it in X-Session-Id")
        self.assertEqual(answer["DBAccessMode"], 1)
        sql = {"ConnectionDefName": "LITE", "SQL": "SELECT UserName FROM Users WHERE UserID = 'a%s'" % self.tag("LITE")}
        self.assertEqual(rows(call("OpenTable", {"Token": token, **sql})), [{"UserName": "alice" + self.tag("LITE")}])
        for function in ("OpenTable", "ExecSQL", "GetTableNames", "ExecuteScript", "ApplyUpdates"):
            self.assertIs(call(function, {"ConnectionDefName": "LITE", **sql}), False, function)
            self.assertIs(call(function, {"Token": "0" * 32, "ConnectionDefName": "LITE", **sql}), False, function)
        self.assertEqual(call("SessionExists", {"Token": token}), 0)
        call("Logout", {"Token": token})
        self.assertIs(call("OpenTable", {"Token": token, **sql}), False)
        with self.assertRaises(CallError) as unknown:
            call("Login", {"ConnectionDefName": "nope", "UserName": "alice", "Password": "pw"})
        self.assertEqual(str(unknown.exception), "连接名称“NOPE”不存在")

    def test_xmlrpc_login_and_query(self):
        answer = self.login(self.xml, "LITE", "alice", "pw")
        got = self.xml("OpenTable", {"Token": answer["token"], "ConnectionDefName": "LITE",
                                     "SQL": "SELECT COUNT(*) AS n FROM Users", "StorageFormat": "json"})
        self.assertGreaterEqual(rows(got)[0]["n"], 5)

    def test_log_names_the_state_and_never_the_password(self):
        self.login(self.json, "LITE", "alice", "pw")
        self.login(self.json, "LITE", "alice", "wrong-password-xyz")
        self.server.wait_for("Login 登录成功")
        self.server.wait_for("Login 密码错误")
        self.assertNotIn("wrong-password-xyz", self.server.output())


if __name__ == "__main__":
    unittest.main()
