"""The REST gateway against a real NimboConsole: every built-in plugin over urllib and curl, on
SQLite and (when scripts/test-services.sh runs one) PostgreSQL and MariaDB, a plugin library from
the Plugins folder, the help page and the OpenAPI document."""
import gzip
import json
import os
import shutil
import pathlib
import re
import sqlite3
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request

import dbcalls
from dbcalls import JsonRpc
from nimbo import Nimbo

SCHEMA = pathlib.Path(__file__).resolve().parent.parent.parent / "docs" / "schema"
SCRIPTS = {"SQLite": "sqlite.sql", "PG": "postgresql.sql", "MySQL": "mariadb.sql"}
MD5_SECRET = "5ebe2294ecd0e0f08eab7690d2a6ee69"  # md5("secret"), what clients send as the password
SAMPLE_PLUGIN = os.environ.get("NIMBO_SAMPLE_PLUGIN", "")


def users_sql(suffix):
    # name, DBAccessMode, EnableDelete, MaxRowLimit
    rows = [("alice", 0, "TRUE", 0), ("bob", 1, "TRUE", 0), ("carl", 0, "FALSE", 5)]
    values = ", ".join("('%s%s', '%s%s', '%s', %d, %s, TRUE, TRUE, TRUE, %d)" % (
        name, suffix, name, suffix, MD5_SECRET, mode, delete, limit) for name, mode, delete, limit in rows)
    return ("INSERT INTO Users (UserID, UserName, Password, DBAccessMode, EnableDelete, EnableInsert, "
            "EnableUpdate, EnableDDL, MaxRowLimit) VALUES " + values)


class RestGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="nimbo-rest-e2e-")
        # The native drivers (the ODBC definitions reach the same databases a second way).
        cls.engines = {k: v for k, v in dbcalls.engines(cls.folder).items() if not k.startswith("ODBC")}
        cls.suffix = dbcalls.unique("")
        cls.items = "rest_items" + cls.suffix
        db = sqlite3.connect(os.path.join(cls.folder, "lite.db"))
        try:
            db.executescript((SCHEMA / "sqlite.sql").read_text(encoding="utf-8"))
            db.commit()
        finally:
            db.close()
        files = {"Plugins/broken.dll": "this is not a shared object"}
        if SAMPLE_PLUGIN:
            files["Plugins/more/SamplePlugin.dll"] = pathlib.Path(SAMPLE_PLUGIN)
        cls.server = Nimbo(settings={
            "general": {"global_connection_def_name": "LITE"},
            "rest": {"db_access_mode": "2"},  # each user's own mode
            "definition": {name: text for name, (_, text) in cls.engines.items()}}, files=files).__enter__()
        cls.server.wait_started()
        rpc = JsonRpc(cls.server.url())
        for name, (driver, _) in cls.engines.items():
            if name != "LITE":  # its file was made above
                rpc("ExecuteScript", {"ConnectionDefName": name, "Script": (SCHEMA / SCRIPTS[driver]).read_text()})
            rpc("ExecSQL", {"ConnectionDefName": name, "SQL": users_sql(cls.suffix)})
            rpc("ExecSQL", {"ConnectionDefName": name, "SQL": "CREATE TABLE %s (id INTEGER PRIMARY KEY, name %s)"
                            % (cls.items, dbcalls.TEXT_COLUMN[driver])})
            rpc("ExecSQL", {"ConnectionDefName": name, "SQL": "INSERT INTO %s VALUES %s" % (
                cls.items, ", ".join("(%d, 'n%d')" % (i, i) for i in range(1, 26)))})
            rpc("ExecSQL", {"ConnectionDefName": name, "SQL": "INSERT INTO SQLCommands (SQLCommandID, SQLCommand, "
                            "ConnectionDefName) VALUES ('count%s', 'SELECT COUNT(*) AS n FROM %s', '%s')"
                            % (cls.suffix, cls.items, name)})

    @classmethod
    def tearDownClass(cls):
        try:
            rpc = JsonRpc(cls.server.url())
            for name in cls.engines:
                for sql in ("DROP TABLE IF EXISTS %s" % cls.items,
                            "DELETE FROM SQLCommands WHERE SQLCommandID = 'count%s'" % cls.suffix,
                            "DELETE FROM Users WHERE UserID LIKE '%%%s'" % cls.suffix):
                    rpc("ExecSQL", {"ConnectionDefName": name, "SQL": sql})
        finally:
            cls.server.__exit__(None, None, None)
            shutil.rmtree(cls.folder, ignore_errors=True)

    # ---- clients -----------------------------------------------------------------------------------

    def get(self, path, headers=None, **query):
        """urllib GET: (HTTP status, headers, body bytes)."""
        url = self.server.url(path) + ("?" + urllib.parse.urlencode(query) if query else "")
        request = urllib.request.Request(url, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def rest(self, path, **query):
        status, _, body = self.get(path, **query)
        self.assertEqual(status, 200, body[:200])
        return json.loads(body.decode("utf-8"))

    def curl(self, *args):
        """curl -s -i: (HTTP status, header text, body text)."""
        out = subprocess.run(["curl", "-s", "-i", "--max-time", "30", *args], check=True, capture_output=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        return int(head.split()[1]), head.decode("utf-8", "replace"), body.decode("utf-8", "replace")

    def login(self, engine, name="alice"):
        answer = self.rest("/rest/user/login", db_name=engine, user_name=name + self.suffix, password=MD5_SECRET)
        self.assertEqual(answer["status"], 0, answer)
        return answer["token"]

    def data(self, engine, token, path, data, **extra):
        return self.rest(path, token=token, data=json.dumps(data), **extra)

    # ---- system plugins, help, OpenAPI, libraries -------------------------------------------------

    def test_system_plugins_over_curl(self):
        status, head, body = self.curl(self.server.url("/system/systime"))
        self.assertEqual(status, 200)
        self.assertIn("Server: ORVA Web Server", head)
        self.assertRegex(head, r"Date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
        self.assertIn("Access-Control-Allow-Origin: *", head)
        self.assertRegex(json.loads(body)["systime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.rest("/system/myip")["myip"], "127.0.0.1")
        self.assertTrue(self.rest("/system/sysinfo")["sysinfo"])
        first, second = self.rest("/system/newid")["id"], self.rest("/system/newid")["id"]
        self.assertGreater(second, first)
        self.assertEqual((first >> 12) & 1023, 9 + 9 * 32, "worker and data centre 9 of the settings")
        status, head, body = self.curl("-X", "OPTIONS", self.server.url("/system/myip"))
        self.assertEqual(json.loads(body)["status"], 0, "any method runs the plugin")
        status, head, body = self.curl("-H", "X-Probe: yes", self.server.url("/api/test?hello=abc"))
        self.assertIn("Content-Type: text/plain;charset=UTF-8", head)
        self.assertTrue(body.startswith("Hello world，你好，世界！\nabc"), body)
        self.assertIn("X-Probe: yes\r\n", body)

    def test_help_page_and_openapi_document_cover_the_registry(self):
        status, headers, body = self.get("/system/help")
        self.assertEqual(headers["Content-Type"], "text/html")
        page = body.decode("utf-8")
        paths = re.findall(r"<tr><td>[^<]*</td><td>([^<]*)</td>", page)
        builtins = ["/rest/db/opensql", "/rest/db/execsql", "/rest/db/storedproc", "/rest/db/sqlcommands",
                    "/rest/db/list", "/rest/db/batch_insert", "/system/sysinfo", "/system/systime", "/system/myip",
                    "/system/help", "/system/newid", "/api/test", "/rest/user/login", "/rest/user/logout",
                    "/rest/user/token/reset"]
        self.assertEqual([p for p in paths if p in builtins], builtins, "registration order")
        if SAMPLE_PLUGIN:
            self.assertEqual(paths[0], "/sample/echo", "library plugins are filed before the built-ins")
        self.assertEqual(page.count("<th>"), 6)
        status, headers, body = self.get("/system/openapi.json", headers={"Accept-Encoding": "gzip"})
        raw = gzip.decompress(body) if headers.get("Content-Encoding") == "gzip" else body
        document = json.loads(raw)
        self.assertEqual(document["openapi"], "3.1.0")
        self.assertEqual(list(document["paths"]), paths)
        self.assertIn("post", document["paths"]["/rest/db/opensql"])
        self.assertNotIn("post", document["paths"]["/rest/user/login"])
        self.assertNotIn("/system/openapi.json", paths, "the document is not a registered plugin")

    def test_plugin_libraries_load_and_broken_ones_are_logged(self):
        self.server.wait_for("Error starting Plugin Library: ")
        self.assertIn("broken.dll", self.server.output())
        if not SAMPLE_PLUGIN:
            self.skipTest("NIMBO_SAMPLE_PLUGIN not set")
        answer = self.rest("/sample/echo", name="a b&c")
        self.assertEqual(answer["echo"], "a b&c")
        self.assertIn("LITE", answer["definitions"])

    def test_other_paths_fall_through_to_the_web_provider(self):
        status, _, body = self.get("/no-such-page.html")
        self.assertEqual(status, 404)
        self.assertNotIn(b'"status"', body)
        status, _, _ = self.get("/SYSTEM/SYSTIME")
        self.assertEqual(status, 404, "plugin paths are case-sensitive")

    # ---- users --------------------------------------------------------------------------------------

    def test_login_reset_logout_on_every_engine(self):
        for engine in self.engines:
            with self.subTest(engine=engine):
                answer = self.rest("/rest/user/login", db_name=engine, user_name="alice" + self.suffix,
                                   password=MD5_SECRET)
                self.assertEqual(answer["status"], 0, answer)
                token = answer["token"]
                self.assertEqual(token, token.lower())
                self.assertRegex(answer["expire_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?$")
                status, _, body = self.curl("-d", "user_name=alice%s&password=%s&db_name=%s" % (
                    self.suffix, MD5_SECRET, engine), self.server.url("/rest/user/login"))
                self.assertEqual(json.loads(body)["status"], 0, body)
                wrong = self.rest("/rest/user/login", db_name=engine, user_name="alice" + self.suffix, password="x")
                self.assertEqual((wrong["status"], wrong["message"]), (3, "用户名或密码错误."))
                reset = self.rest("/rest/user/token/reset", token=token.upper())
                self.assertEqual(reset["status"], 0, reset)
                self.assertEqual(sorted(reset["session"]), ["created", "expire_time", "final_expire", "keep_alive",
                                                            "last_used"])
                self.assertEqual(self.rest("/rest/user/logout", token=token)["status"], 0)
                self.assertEqual(self.rest("/rest/user/logout", token=token)["status"], 2)

    def test_token_errors(self):
        self.assertEqual(self.rest("/rest/db/list")["status"], 2)
        answer = self.rest("/rest/db/list", token="a" * 10240)
        self.assertEqual(answer["status"], 2)
        self.assertTrue(answer["message"].startswith("授权码错误或已过期:AAAA"))
        self.assertNotIn("A" * 40, self.server.output(), "the error line cuts the token")

    # ---- database plugins ---------------------------------------------------------------------------

    def test_database_plugins_on_every_engine(self):
        for engine, (driver, _) in self.engines.items():
            with self.subTest(engine=engine):
                token = self.login(engine)
                sql = "SELECT id, name FROM %s ORDER BY id" % self.items
                page = self.data(engine, token, "/rest/db/opensql",
                                 {"db_name": engine, "sql": sql, "page_size": 10, "page_index": 2})
                self.assertEqual((page["status"], page["count"], page["total"]), (0, 5, 25), page)
                self.assertEqual(page["data"][0][0], 21)
                self.assertEqual([m["field_name"].lower() for m in page["meta"]], ["id", "name"])
                plain = self.data(engine, token, "/rest/db/opensql", {"db_name": engine, "sql": sql}, format="json")
                self.assertNotIn("total", plain)
                self.assertEqual(len(plain["data"]), 25)
                status, headers, body = self.get("/rest/db/opensql", token=token, format="xml",
                                                 data=json.dumps({"db_name": engine, "sql": sql}))
                self.assertEqual(headers["Content-Type"], "application/xml; charset=utf-8")
                self.assertTrue(body.startswith(b"<?xml"), body[:60])
                # curl with a POST form body: the token travels in the body.
                _, _, body = self.curl("--data-urlencode", "token=" + token, "--data-urlencode",
                                       "data=" + json.dumps({"db_name": engine, "sql": "SELECT COUNT(*) AS n FROM "
                                                             + self.items}),
                                       self.server.url("/rest/db/execsql"))
                self.assertEqual(json.loads(body)["status"], 0, body)

                ins = "INSERT INTO %s (id, name) VALUES (:id, :name)" % self.items
                batch = self.data(engine, token, "/rest/db/batch_insert",
                                  {"db_name": engine, "sql": ins, "params": [[100, "a"], [101, "b"], [102, "c"]]})
                self.assertEqual((batch["status"], batch["rows_affected"]), (0, 3), batch)
                failed = self.data(engine, token, "/rest/db/execsql",
                                   {"db_name": engine, "sql": "INSERT INTO %s (id, name) VALUES (100, 'dup')"
                                    % self.items})
                self.assertEqual(failed["status"], 4, failed)
                done = self.data(engine, token, "/rest/db/execsql",
                                 {"db_name": engine, "sql": "DELETE FROM %s WHERE id >= 100" % self.items})
                self.assertEqual(done["rows_affected"], 3, done)

                # bob runs stored commands only; carl may not delete and sees at most 5 rows.
                bob = self.login(engine, "bob")
                self.assertEqual(self.data(engine, bob, "/rest/db/opensql", {"db_name": engine, "sql": sql})["status"], 13)
                counted = self.data(engine, bob, "/rest/db/opensql",
                                    {"db_name": engine, "sql_command_id": "count" + self.suffix})
                self.assertEqual(counted["data"][0][0], 25, counted)
                carl = self.login(engine, "carl")
                denied = self.data(engine, carl, "/rest/db/execsql",
                                   {"db_name": engine, "sql": "SELECT 1; DELETE FROM %s" % self.items})
                self.assertEqual((denied["status"], denied["message"]), (14, "没有 DELETE 权限"))
                limited = self.data(engine, carl, "/rest/db/opensql", {"db_name": engine, "sql": sql})
                self.assertEqual((limited["status"], limited["message"]), (15, "单次查询数据不能超过 5 行"))

                commands = self.rest("/rest/db/sqlcommands", token=token, db_name=engine)
                self.assertIn("count" + self.suffix, [row[0] for row in commands["data"]])
                listing = self.rest("/rest/db/list", token=token)
                self.assertNotIn("status", listing)
                self.assertIn(engine, [d["name"] for d in listing["list"]])
                proc = self.data(engine, token, "/rest/db/storedproc",
                                 {"db_name": engine, "proc_name": "no_such_proc", "method": "exec_proc"})
                self.assertEqual(proc["status"], 4, proc)

    def test_bad_input_gets_status_answers(self):
        token = self.login("LITE")
        for data in (None, "", "not json", "[1]", "[" * 100 + "]" * 100):
            query = {"token": token} if data is None else {"token": token, "data": data}
            self.assertEqual(self.rest("/rest/db/opensql", **query)["status"], 11, data)
        sql = {"db_name": "LITE", "sql": "SELECT id FROM %s ORDER BY id" % self.items}
        for size, index, count in ((-1, 0, 25), (0, 0, 25), (10 ** 9, 0, 25), (10, 99, 0)):
            answer = self.data("LITE", token, "/rest/db/opensql", dict(sql, page_size=size, page_index=index))
            self.assertEqual((answer["status"], answer["count"]), (0, count), (size, index, answer))
        uneven = self.data("LITE", token, "/rest/db/batch_insert",
                           {"db_name": "LITE", "sql": "INSERT INTO %s (id, name) VALUES (:a, :b)" % self.items,
                            "params": [[200, "x"], [201]]})
        self.assertEqual(uneven["status"], 4, uneven)
        unknown = self.data("LITE", token, "/rest/db/storedproc", {"db_name": "LITE", "proc_name": "p", "method": "x"})
        self.assertIn(unknown["status"], (0, 4))
        self.assertEqual(self.rest("/system/myip")["status"], 0, "the server keeps answering")


if __name__ == "__main__":
    unittest.main()
