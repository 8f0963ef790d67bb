"""clients/python against a real NimboConsole: every database function on SQLite, PostgreSQL and
MariaDB (the private servers of scripts/test-services.sh; an engine whose server is not running is
skipped), over JSON-RPC and XML-RPC, with binary and JSON data sets, and the login with sessions on."""
import datetime
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "clients", "python"))

from nimbo import Nimbo  # noqa: E402
from nimbo_client import (Client, LoginError, NimboError, Param, PT_INPUT, PT_OUTPUT,  # noqa: E402
                          SessionRefused, fieldtypes as ft)

TAG = "pyc%d" % os.getpid()  # table names of this run: the database servers are shared by parallel tests


def definitions(folder):
    path = os.path.join(folder, "e2e.db")
    defs = {"E2E_SQLITE": "DriverID=SQLite;Name=E2E_SQLITE;Database=%s;JournalMode=WAL" % path,
            "E2E_NODELETE": "DriverID=SQLite;Name=E2E_NODELETE;Database=%s;JournalMode=WAL;EnableDelete=False" % path}
    env = os.environ
    if env.get("NIMBO_PG_PORT"):
        defs["E2E_PG"] = ("DriverID=PG;Name=E2E_PG;Server=%s;Port=%s;Database=%s;User_Name=%s;Password=%s;Pooled=True"
                          % (env["NIMBO_PG_HOST"], env["NIMBO_PG_PORT"], env["NIMBO_PG_DATABASE"],
                             env["NIMBO_PG_USER"], env["NIMBO_PG_PASSWORD"]))
    if env.get("NIMBO_MYSQL_PORT"):
        defs["E2E_MYSQL"] = ("DriverID=MySQL;Name=E2E_MYSQL;Server=%s;Port=%s;Database=%s;User_Name=%s;Password=%s"
                             % (env["NIMBO_MYSQL_HOST"], env["NIMBO_MYSQL_PORT"], env["NIMBO_MYSQL_DATABASE"],
                                env["NIMBO_MYSQL_USER"], env["NIMBO_MYSQL_PASSWORD"]))
    return defs


SERVER = None
FOLDER = None


def setUpModule():
    global SERVER, FOLDER
    FOLDER = tempfile.mkdtemp(prefix="nimbo-pyc-")
    SERVER = Nimbo(settings={"definition": definitions(FOLDER)}).__enter__()
    SERVER.wait_started()


def tearDownModule():
    try:
        assert SERVER.stop() == 0, SERVER.output()
    finally:
        SERVER.__exit__(None, None, None)
        shutil.rmtree(FOLDER, ignore_errors=True)


# Per engine: the DDL dialect of an auto-increment key and of a blob, and a stored routine.
ENGINES = {
    "sqlite": dict(definition="E2E_SQLITE", autoinc="INTEGER PRIMARY KEY AUTOINCREMENT", blob="BLOB",
                   text="VARCHAR(40)", when="TIMESTAMP"),
    "pg": dict(definition="E2E_PG", autoinc="SERIAL PRIMARY KEY", blob="BYTEA", text="VARCHAR(40)",
               when="TIMESTAMP"),
    "mysql": dict(definition="E2E_MYSQL", autoinc="INTEGER AUTO_INCREMENT PRIMARY KEY", blob="BLOB",
                  text="VARCHAR(40)", when="DATETIME"),
}


_AVAILABLE = {}


def available(server, function):
    """False while the server answers that function with "not available yet" (it lands in steps)."""
    key = (server.port, function)
    if key not in _AVAILABLE:
        _, error, _ = server.call(function, {"ConnectionDefName": ""})
        _AVAILABLE[key] = "is not available yet" not in (error or "")
    return _AVAILABLE[key]


def needs(*functions):
    def wrap(test):
        def run(self, *args):
            server = getattr(self, "server", None) or SERVER
            missing = [f for f in functions if not available(server, f)]
            if missing:
                self.skipTest("the server does not offer %s yet" % ", ".join(missing))
            return test(self, *args)
        run.__name__, run.__doc__ = test.__name__, test.__doc__
        return run
    return wrap


def lower(row):
    """A row with lower-case field names (engines differ in the case they give unquoted names)."""
    return {k.lower(): v for k, v in row.items()}


class EngineTests:
    """Every database function on one engine; subclasses choose the engine, protocol and format."""
    engine = None
    protocol = "json"
    storage_format = "binary"

    @classmethod
    def setUpClass(cls):
        cfg = ENGINES[cls.engine]
        if cfg["definition"] not in definitions(FOLDER):
            raise unittest.SkipTest("no %s server (run through scripts/test-services.sh)" % cls.engine)
        for function in ("OpenTable", "ExecSQL"):
            if not available(SERVER, function):
                raise unittest.SkipTest("the server does not offer %s yet" % function)
        cls.cfg = cfg
        cls.items = "%s_items_%s" % (TAG, cls.engine)
        cls.client = Client(SERVER.url(), cfg["definition"], cls.protocol, cls.storage_format)
        c = cls.client
        c.exec_sql("DROP TABLE IF EXISTS %s" % cls.items)
        c.exec_sql("CREATE TABLE %s (id %s, name %s NOT NULL, price FLOAT, made %s, data %s)"
                   % (cls.items, cfg["autoinc"], cfg["text"], cfg["when"], cfg["blob"]))
        ids = list(range(1, 51))
        c.exec_sql("INSERT INTO %s (id, name, price, made, data) VALUES (:id, :name, :price, :made, :data)" % cls.items,
                   {"id": ids, "name": ["item %02d" % i for i in ids], "price": [i * 1.5 for i in ids],
                    "made": [datetime.datetime(2020, 1, 2, 3, 4, 5) + datetime.timedelta(days=i) for i in ids],
                    "data": [bytes([i, 0, 255]) for i in ids]},
                   transaction=True)

    @classmethod
    def tearDownClass(cls):
        for table in (cls.items, cls.items + "_b"):
            try:
                cls.client.exec_sql("DROP TABLE IF EXISTS %s" % table)
            except NimboError:
                pass
        cls.client.transport.close()

    def table(self, suffix, columns):
        name = "%s_%s" % (self.items, suffix)
        self.client.exec_sql("DROP TABLE IF EXISTS %s" % name)
        self.client.exec_sql("CREATE TABLE %s (%s)" % (name, columns))
        self.addCleanup(self.client.exec_sql, "DROP TABLE IF EXISTS %s" % name)
        return name

    def count(self, table, where="1=1"):
        return list(self.client.open_table("SELECT COUNT(*) AS n FROM %s WHERE %s" % (table, where)).rows[0].values())[0]

    # ---- queries

    def test_open_table_rows_types_and_parameters(self):
        r = self.client.open_table("SELECT id, name, price, made, data FROM %s WHERE id = :id OR name = :name ORDER BY id"
                                   % self.items, {"id": 7, "name": "item 09"})
        self.assertEqual(r.row_count, 2)
        self.assertEqual([f.name.lower() for f in r.fields], ["id", "name", "price", "made", "data"])
        row = lower(r.rows[0])
        self.assertEqual((row["id"], row["name"], row["price"], row["data"]), (7, "item 07", 10.5, b"\x07\x00\xff"))
        made = row["made"]
        if isinstance(made, str):  # SQLite keeps what it was given
            made = datetime.datetime.fromisoformat(made.replace(" ", "T"))
        self.assertEqual(made, datetime.datetime(2020, 1, 9, 3, 4, 5))

    def test_paging_row_count_and_key_fields(self):
        sql = "SELECT id, name FROM %s ORDER BY id" % self.items
        page = self.client.open_table(sql, page_index=2, page_size=10, fetch_key_fields=True)
        self.assertEqual([r[page.fields[0].name] for r in page.rows], list(range(21, 31)))
        self.assertEqual(page.row_count, 50)
        self.assertEqual([k.lower() for k in page.key_fields], ["id"])
        past = self.client.open_table(sql, page_index=9, page_size=10)
        self.assertEqual((len(past), past.row_count), (0, 50))
        grouped = self.client.open_table("SELECT price > 30 AS dear, COUNT(*) AS n FROM %s GROUP BY price > 30 ORDER BY 1"
                                         % self.items, page_size=1)
        self.assertEqual((len(grouped), grouped.row_count), (1, 2))
        everything = self.client.open_table(sql, page_size=0)
        self.assertEqual(everything.row_count, 50)

    @needs("OpenDataSets", "PrepareSQL")
    def test_open_data_sets_and_prepare_sql(self):
        a, b = self.client.open_data_sets([
            "SELECT name FROM %s WHERE id = 1" % self.items,
            {"sql": "SELECT id FROM %s WHERE id > :lo ORDER BY id" % self.items, "params": {"lo": 47},
             "page_size": 2, "page_index": 0}])
        self.assertEqual(list(a.rows[0].values()), ["item 01"])
        self.assertEqual([list(r.values())[0] for r in b.rows], [48, 49])
        self.assertEqual(b.row_count, 3)
        self.assertEqual(self.client.open_data_sets([]), [])
        prepared = self.client.prepare_sql("SELECT * FROM %s WHERE id = :id AND name = :name" % self.items,
                                           {"id": 1, "name": "x"})
        self.assertEqual([p.lower() for p in prepared.params], ["id", "name"])

    # ---- executing

    def test_exec_sql_array_and_transaction_rollback(self):
        t = self.table("arr", "id INTEGER PRIMARY KEY, name VARCHAR(20)")
        insert = "INSERT INTO %s (id, name) VALUES (:id, :name)" % t
        once = self.client.exec_sql(insert, {"id": 1, "name": "one"})
        self.assertEqual(once.rows_affected, 1)
        three = self.client.exec_sql(insert, {"id": [2, 3, 4], "name": ["b", "c", None]}, transaction=True)
        self.assertEqual(three.rows_affected, 3)
        self.assertEqual(self.count(t), 4)
        with self.assertRaises(NimboError):  # the third row repeats a key: nothing of the call stays
            self.client.exec_sql(insert, {"id": [5, 6, 5], "name": ["x", "y", "z"]}, transaction=True)
        self.assertEqual(self.count(t), 4)
        changed = self.client.exec_sql("UPDATE %s SET name = :n WHERE id > :id" % t, {"n": "big", "id": 2})
        self.assertEqual(changed.rows_affected, 2)
        with self.assertRaisesRegex(NimboError, "no such table|does not exist|doesn't exist"):
            self.client.exec_sql("DELETE FROM %s_missing" % t)

    @needs("ApplyUpdates")
    def test_apply_updates_insert_change_delete(self):
        t = self.table("upd", "id %s, name VARCHAR(20), qty INTEGER" % self.cfg["autoinc"])
        generated = self.client.apply_updates(t, inserted=[{"name": "a", "qty": 1}, {"name": "b", "qty": 2}])
        ids = [list(g.values())[0] for g in generated]
        self.assertEqual(len(ids), 2)
        rows = self.client.open_table("SELECT id, name, qty FROM %s ORDER BY id" % t)
        self.assertEqual([list(r.values()) for r in rows], [[ids[0], "a", 1], [ids[1], "b", 2]])
        first, second = rows.rows
        self.assertEqual(self.client.apply_updates(t, changed=[(first, {"qty": 10})], deleted=[second]), [])
        rows = self.client.open_table("SELECT id, name, qty FROM %s ORDER BY id" % t)
        self.assertEqual([list(r.values()) for r in rows], [[ids[0], "a", 10]])
        # A change of a row that is gone fails, and the insert of the same change set is not kept.
        with self.assertRaises(NimboError):
            self.client.apply_updates(t, inserted=[{"name": "c", "qty": 3}], deleted=[second])
        self.assertEqual(self.count(t), 1)

    @needs("MultiTableUpdates")
    def test_multi_table_updates_all_or_nothing(self):
        a = self.table("ma", "id INTEGER PRIMARY KEY, name VARCHAR(20)")
        b = self.table("mb", "id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL")
        self.client.multi_table_updates([{"table": a, "inserted": [{"id": 1, "name": "x"}]},
                                         {"table": b, "inserted": [{"id": 1, "name": "y"}]}],
                                        sql="UPDATE %s SET name = 'z'" % a)
        self.assertEqual(lower(self.client.open_table("SELECT name FROM %s" % a).rows[0]), {"name": "z"})
        with self.assertRaises(NimboError):  # the second change set breaks NOT NULL: the first is undone
            self.client.multi_table_updates([{"table": a, "inserted": [{"id": 2, "name": "x"}]},
                                             {"table": b, "inserted": [{"id": 2, "name": None}]}])
        self.assertEqual((self.count(a), self.count(b)), (1, 1))

    @needs("ExecuteScript")
    def test_execute_script_runs_in_one_transaction(self):
        t = self.table("scr", "id INTEGER PRIMARY KEY, name VARCHAR(20)")
        self.client.execute_script("INSERT INTO %s VALUES (1, 'a');\nINSERT INTO %s VALUES (2, 'b; c');\n" % (t, t))
        self.assertEqual(self.count(t), 2)
        with self.assertRaises(NimboError):
            self.client.execute_script("INSERT INTO %s VALUES (3, 'x');\nINSERT INTO %s VALUES (1, 'dup');\n" % (t, t))
        self.assertEqual(self.count(t), 2)

    # ---- metadata

    @needs("GetTableNames", "GetFieldNames", "GetKeyFieldNames")
    def test_metadata(self):
        tables = [n.lower().split(".")[-1].strip('"`') for n in self.client.table_names()]
        self.assertIn(self.items.lower(), tables)
        fields = [n.lower() for n in self.client.field_names(self.items)]
        self.assertEqual(fields, ["id", "name", "price", "made", "data"])
        self.assertEqual([n.lower() for n in self.client.key_field_names(self.items)], ["id"])
        nokey = self.table("nokey", "a INTEGER")
        self.assertEqual(self.client.key_field_names(nokey), [])


class SqliteOverJson(EngineTests, unittest.TestCase):
    engine = "sqlite"

    def test_every_protocol_and_format_read_the_same_rows(self):
        sql = "SELECT id, name, price, made, data, 'tab\there' AS t FROM %s WHERE id <= 3 ORDER BY id" % self.items
        expected = self.client.open_table(sql).rows
        for protocol in ("json", "xml"):
            for storage in ("binary", "json", "xml"):
                with self.subTest(protocol=protocol, storage=storage):
                    with Client(SERVER.url(), "E2E_SQLITE", protocol, storage) as other:
                        self.assertEqual(other.open_table(sql).rows, expected)

    def test_several_result_sets(self):
        r = self.client.open_table("SELECT 1 AS a; SELECT 'two' AS b, 3 AS c", multiple=True)
        self.assertEqual([d.rows for d in r.data_sets], [[{"a": 1}], [{"b": "two", "c": 3}]])

    @needs("ApplyUpdates", "MultiTableUpdates")
    def test_a_definition_without_delete_right_refuses_every_delete_path(self):
        t = self.table("rights", "id INTEGER PRIMARY KEY, name VARCHAR(20)")
        self.client.exec_sql("INSERT INTO %s VALUES (1, 'a')" % t)
        with Client(SERVER.url(), "E2E_NODELETE", self.protocol, self.storage_format) as limited:
            attempts = {
                "ExecSQL": lambda: limited.exec_sql("DELETE FROM %s" % t),
                "OpenTable": lambda: limited.open_table("DELETE FROM %s RETURNING *" % t),
                "ApplyUpdates": lambda: limited.apply_updates(t, deleted=[{"id": 1}]),
                "MultiTableUpdates": lambda: limited.multi_table_updates(
                    [{"table": t, "inserted": [{"id": 2, "name": "b"}]}], sql="DELETE FROM %s" % t),
            }
            for name, attempt in attempts.items():
                with self.subTest(name):
                    with self.assertRaisesRegex(NimboError, "DELETE|delet"):
                        attempt()
            self.assertEqual(limited.exec_sql("UPDATE %s SET name = 'z'" % t).rows_affected, 1)
        self.assertEqual([lower(r) for r in self.client.open_table("SELECT id, name FROM %s" % t)],
                         [{"id": 1, "name": "z"}])

    def test_bad_input_answers_a_clear_error(self):
        cases = [
            ("unknown definition", dict(definition="NO_SUCH_DEF"), "NO_SUCH_DEF"),
            ("truncated parameter stream", dict(raw={"Params": b"TPF0\x01\x02"}), "TPF0"),
            ("unknown storage format", dict(raw={"StorageFormat": "yaml"}), "StorageFormat"),
        ]
        for name, how, text in cases:
            with self.subTest(name):
                call = {"ConnectionDefName": how.get("definition", "E2E_SQLITE"), "SQL": "SELECT 1 AS one"}
                call.update(how.get("raw", {}))
                with self.assertRaises(NimboError) as caught:
                    self.client.transport.call("OpenTable", call)
                self.assertIn(text, caught.exception.message)
        # The worker went back to the pool: the definition still answers.
        self.assertEqual(self.client.open_table("SELECT 1 AS one").rows, [{"one": 1}])


class PostgresOverXml(EngineTests, unittest.TestCase):
    engine = "pg"
    protocol = "xml"
    storage_format = "json"

    @needs("PrepareStoredProc", "ExecStoredProc", "OpenStoredProc")
    def test_stored_procedures(self):
        fn = "%s_add" % TAG
        self.client.exec_sql("CREATE OR REPLACE FUNCTION %s(a INTEGER, b INTEGER, OUT total INTEGER) AS "
                             "$$ SELECT a + b $$ LANGUAGE SQL" % fn)
        self.addCleanup(self.client.exec_sql, "DROP FUNCTION IF EXISTS %s(INTEGER, INTEGER)" % fn)
        prepared = self.client.prepare_stored_proc(fn)
        self.assertEqual(len(prepared.param_list), 3)
        done = self.client.exec_stored_proc(fn, [Param("a", 2), Param("b", 40),
                                                 Param("total", None, kind=PT_OUTPUT, data_type=ft.ftInteger)])
        self.assertEqual(done.params["total"], 42)
        rows_fn = "%s_rows" % TAG
        self.client.exec_sql("CREATE OR REPLACE FUNCTION %s(n INTEGER) RETURNS TABLE(i INTEGER) AS "
                             "$$ SELECT generate_series(1, n) $$ LANGUAGE SQL" % rows_fn)
        self.addCleanup(self.client.exec_sql, "DROP FUNCTION IF EXISTS %s(INTEGER)" % rows_fn)
        opened = self.client.open_stored_proc(rows_fn, [Param("n", 3, kind=PT_INPUT)])
        self.assertEqual([r["i"] for r in opened.rows], [1, 2, 3])


class MariaDbOverJson(EngineTests, unittest.TestCase):
    engine = "mysql"
    storage_format = "xml"

    @needs("PrepareStoredProc", "ExecStoredProc", "OpenStoredProc")
    def test_stored_procedures(self):
        proc = "%s_add" % TAG
        self.client.exec_sql("DROP PROCEDURE IF EXISTS %s" % proc)
        self.client.exec_sql("CREATE PROCEDURE %s(IN a INT, IN b INT, OUT total INT) BEGIN SET total = a + b; END" % proc)
        self.addCleanup(self.client.exec_sql, "DROP PROCEDURE IF EXISTS %s" % proc)
        self.assertEqual(len(self.client.prepare_stored_proc(proc).param_list), 3)
        done = self.client.exec_stored_proc(proc, [Param("a", 2), Param("b", 40),
                                                   Param("total", None, kind=PT_OUTPUT, data_type=ft.ftInteger)])
        self.assertEqual(done.params["total"], 42)
        rows = "%s_rows" % TAG
        self.client.exec_sql("DROP PROCEDURE IF EXISTS %s" % rows)
        self.client.exec_sql("CREATE PROCEDURE %s(IN n INT) BEGIN SELECT id FROM %s WHERE id <= n ORDER BY id; END"
                             % (rows, self.items))
        self.addCleanup(self.client.exec_sql, "DROP PROCEDURE IF EXISTS %s" % rows)
        opened = self.client.open_stored_proc(rows, [Param("n", 3)])
        self.assertEqual([list(r.values())[0] for r in opened.rows], [1, 2, 3])


SCHEMA = os.path.join(HERE, "..", "..", "docs", "schema")
SCHEMA_FILES = {"sqlite": "sqlite.sql", "pg": "postgresql.sql", "mysql": "mariadb.sql"}


class LoginWithSessions(unittest.TestCase):
    """A server that demands sessions; users in the Users table (docs/schema/) of every engine, each
    login checked against the definition the client names."""

    @classmethod
    def setUpClass(cls):
        if not available(SERVER, "Login"):
            raise unittest.SkipTest("the server does not offer Login yet")
        engines = {e: c["definition"] for e, c in ENGINES.items() if c["definition"] in definitions(FOLDER)}
        cls.defs = engines
        cls.user = TAG + "_admin"
        names = [cls.user, TAG + "_gone", TAG + "_locked"]
        for engine, definition in engines.items():
            with Client(SERVER.url(), definition) as c, open(os.path.join(SCHEMA, SCHEMA_FILES[engine])) as f:
                c.execute_script(f.read())
                c.exec_sql("INSERT INTO Users (UserID, UserName, Password, Unavailable, EnableDeviceLocker, DeviceIDs) "
                           "VALUES (:id, :name, :pw, :gone, :locker, :devices)",
                           {"id": names, "name": names, "pw": ["secret", "x", "x"], "gone": [False, True, False],
                            "locker": [False, False, True], "devices": ["", "", "pc,DEV-1"]})
        settings = {"general": {"check_session": "1", "global_connection_def_name": ""},
                    "login": {"free_tries": "1000", "lock_tries": "0"},  # wrong passwords on purpose, from one address
                    "definition": {d: text for d, text in definitions(FOLDER).items() if d in engines.values()}}
        cls.server = Nimbo(settings=settings).__enter__()
        cls.server.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)
            for definition in cls.defs.values():
                with Client(SERVER.url(), definition) as c:
                    c.exec_sql("DELETE FROM Users WHERE UserName LIKE :tag", {"tag": TAG + "%"})

    def test_login_states(self):
        for engine, definition in self.defs.items():
            for user, password, device, state in (("nobody", "x", "", 2), (self.user, "wrong", "", 3),
                                                  (TAG + "_gone", "x", "", 4), (TAG + "_locked", "wrong", "DEV-2", 5)):
                with self.subTest(engine=engine, user=user):
                    with Client(self.server.url(), definition) as client, self.assertRaises(LoginError) as caught:
                        client.login(user, password, device_id=device)
                    self.assertEqual(caught.exception.state, state)

    def test_session_guards_the_database_functions(self):
        for (engine, definition), protocol in zip(self.defs.items(), ("xml", "json", "xml")):
            with self.subTest(engine=engine, protocol=protocol):
                with Client(self.server.url(), definition, protocol) as client:
                    with self.assertRaises(SessionRefused):
                        client.open_table("SELECT 1 AS one")
                    client.login(self.user, "secret")
                    self.assertTrue(client.session_exists())
                    rows = client.open_table("SELECT UserID FROM Users WHERE UserName = :u", {"u": self.user}).rows
                    self.assertEqual([lower(r) for r in rows], [{"userid": self.user}])
                    self.assertIn("users", [n.lower().split(".")[-1].strip('"`') for n in client.table_names()])
                    token = client.token
                    client.logout()
                    self.assertEqual(client.transport.call("SessionExists", {"Token": token}), -1)
                    with self.assertRaises(SessionRefused):
                        client.open_table("SELECT 1 AS one")
                with Client(self.server.url(), definition) as locked:
                    locked.login(TAG + "_locked", "x", device_id="DEV-1")
                    self.assertEqual(len(locked.open_table("SELECT 1 AS one")), 1)


if __name__ == "__main__":
    unittest.main()
