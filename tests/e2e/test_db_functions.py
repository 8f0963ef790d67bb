"""The database remote functions end to end, on every engine of this run (SQLite always, PostgreSQL
and MariaDB when scripts/test-services.sh provides them), each test over plain urllib JSON-RPC and
over Python's xmlrpc.client."""
import tempfile
import shutil
import threading
import unittest

import dbcalls
from dbcalls import CallError, JsonRpc, P, XmlRpc, params, rows, stream, tpf0, dataset
from nimbo import Nimbo

SERVER = None
FOLDER = None
ENGINES = {}


def setUpModule():
    global SERVER, FOLDER, ENGINES
    FOLDER = tempfile.mkdtemp(prefix="nimbo-db-e2e-")
    ENGINES = dbcalls.engines(FOLDER, odbc=True)
    definitions = {}
    for name, (_, text) in ENGINES.items():
        definitions[name] = text
        definitions[name + "_RO"] = dbcalls.restricted(text, name + "_RO")
    SERVER = Nimbo(settings={"definition": definitions}).__enter__()
    SERVER.wait_started()


def tearDownModule():
    try:
        SERVER.stop()
    finally:
        SERVER.__exit__(None, None, None)
        shutil.rmtree(FOLDER, ignore_errors=True)


class EngineCase:
    """The tests of one engine; subclasses name DEF."""
    DEF = None

    @classmethod
    def setUpClass(cls):
        if cls.DEF not in ENGINES:
            raise unittest.SkipTest("%s is not part of this run" % cls.DEF)
        cls.driver = ENGINES[cls.DEF][0]
        cls.json = JsonRpc(SERVER.url())
        cls.xml = XmlRpc(SERVER.url())
        cls.table = dbcalls.unique("items")
        cls.exec(cls.json, "CREATE TABLE %s (id %s, name %s, price %s)" % (
            cls.table, dbcalls.KEY_COLUMN[cls.driver], dbcalls.TEXT_COLUMN[cls.driver],
            dbcalls.FLOAT_COLUMN[cls.driver]))
        names = ["n%02d" % i for i in range(1, 26)]
        answer = cls.exec(cls.json, "INSERT INTO %s (name, price) VALUES (:name, :price)" % cls.table,
                          [P("name", names), P("price", [i * 1.5 for i in range(1, 26)])],
                          ArraySize=25, WithTransaction=True)
        assert answer["RowsAffected"] == 25, answer
        # Generated keys need not be 1..25 (MariaDB may reserve auto-increment values in blocks).
        cls.ids = [r["id"] for r in rows(cls.json("OpenTable", {
            "ConnectionDefName": cls.DEF, "SQL": "SELECT id FROM %s ORDER BY id" % cls.table}))]

    @classmethod
    def tearDownClass(cls):
        if cls.DEF in ENGINES:
            cls.exec(cls.json, "DROP TABLE %s" % cls.table)

    @classmethod
    def exec(cls, call, sql, parameters=None, definition=None, **members):
        p = {"ConnectionDefName": definition or cls.DEF, "SQL": sql, **members}
        if parameters is not None:
            p["Params"] = tpf0.encode_params(parameters)
        return call("ExecSQL", p)

    def open(self, call, sql, parameters=None, definition=None, **members):
        p = {"ConnectionDefName": definition or self.DEF, "SQL": sql, **members}
        if parameters is not None:
            p["Params"] = tpf0.encode_params(parameters)
        return call("OpenTable", p)

    def calls(self):
        return (self.json, self.xml)

    def count(self, where="1=1"):
        return rows(self.open(self.json, "SELECT COUNT(*) AS n FROM %s WHERE %s" % (self.table, where)))[0]["n"]

    # ---- queries -------------------------------------------------------------------------------

    def test_open_table_pages_and_counts(self):
        sql = "SELECT id, name, price FROM %s ORDER BY id" % self.table
        for call in self.calls():
            for storage in ("binary", "json"):
                page = self.open(call, sql, PageSize=10, PageIndex=2, StorageFormat=storage, FetchKeyFields=True)
                self.assertEqual([r["name"] for r in rows(page)], ["n21", "n22", "n23", "n24", "n25"])
                self.assertEqual(page["RowCount"], 25)
                self.assertEqual(page["KeyFields"].lower(), "id")
            whole = self.open(call, sql)
            self.assertEqual(len(rows(whole)), 25)
            self.assertNotIn("RowCount", whole)
            self.assertEqual(len(rows(self.open(call, sql, PageSize=-1))), 25)
            past = self.open(call, sql, PageSize=10, PageIndex=9)
            self.assertEqual((rows(past), past["RowCount"]), ([], 25))
            huge = self.open(call, sql, PageSize=10 ** 9, PageIndex=0)
            self.assertEqual(len(rows(huge)), 25)
            grouped = self.open(call, "SELECT price > 10 AS big, COUNT(*) AS n FROM %s GROUP BY price > 10 "
                                "ORDER BY 1" % self.table, PageSize=1, PageIndex=0)
            self.assertEqual(grouped["RowCount"], 2)
            bound = self.open(call, "SELECT name FROM %s WHERE id = :id" % self.table, [P("id", self.ids[2])])
            self.assertEqual(rows(bound), [{"name": "n03"}])
            # The count statement gets the call's parameters too.
            paged = self.open(call, "SELECT name FROM %s WHERE id > :low ORDER BY id" % self.table,
                              [P("low", self.ids[19])], PageSize=2, PageIndex=1)
            self.assertEqual((rows(paged), paged["RowCount"]), ([{"name": "n23"}, {"name": "n24"}], 5))

    def test_several_result_sets(self):
        if self.driver == "MySQL":
            proc = dbcalls.unique("p_two")
            self.exec(self.json, "CREATE PROCEDURE %s() BEGIN SELECT 1 AS a; SELECT 'x' AS b, 2 AS c; END" % proc)
            self.addCleanup(self.exec, self.json, "DROP PROCEDURE %s" % proc)
            sql = "CALL %s()" % proc
        else:
            sql = "SELECT 1 AS a; SELECT 'x' AS b, 2 AS c"
        keep = tpf0.encode_options({"AutoClose": False})
        for call in self.calls():
            both = self.open(call, sql, FetchOptions=keep)
            self.assertEqual((rows(both, 0), rows(both, 1)), ([{"a": 1}], [{"b": "x", "c": 2}]))
            self.assertNotIn("1", self.open(call, sql)["DataSet"])  # closing after the first set
            old = self.open(call, sql, RTLVersion=25, IsMultiRecordSet=True)
            self.assertEqual(sorted(old["DataSet"]), ["0", "1"])

    def test_open_data_sets_and_prepare(self):
        for call in self.calls():
            answer = call("OpenDataSets", {
                "ConnectionDefName": self.DEF, "Count": 2,
                "0": {"SQL": "SELECT name FROM %s WHERE id = %d" % (self.table, self.ids[0])},
                "1": {"SQL": "SELECT name FROM %s ORDER BY id" % self.table, "PageSize": 2, "PageIndex": 1}})
            self.assertEqual(len(answer), 2)
            self.assertEqual(rows(answer[0]), [{"name": "n01"}])
            self.assertEqual((rows(answer[1]), answer[1]["RowCount"]), ([{"name": "n03"}, {"name": "n04"}], 25))
            self.assertEqual(call("OpenDataSets", {"ConnectionDefName": self.DEF, "Count": 0}), [])
            with self.assertRaises(CallError) as missing:
                call("OpenDataSets", {"ConnectionDefName": self.DEF, "Count": 2, "0": {"SQL": "SELECT 1 AS a"}})
            self.assertIn("“1”", str(missing.exception))
            prepared = call("PrepareSQL", {"ConnectionDefName": self.DEF,
                                           "SQL": "SELECT name FROM %s WHERE id = :id" % self.table})
            self.assertEqual(list(params(prepared)), ["id"])

    def test_exec_sql_arrays_and_transactions(self):
        for call in self.calls():
            before = self.count()
            # The third row fails (NOT NULL is not declared, so use the key): all three are undone.
            with self.assertRaises(CallError):
                self.exec(call, "INSERT INTO %s (id, name) VALUES (:id, :name)" % self.table,
                          [P("id", [1001, 1002, 1]), P("name", ["a", "b", "c"])],
                          ArraySize=3, WithTransaction=True)
            self.assertEqual(self.count(), before)
            # More rows asked for than the parameters hold: refused before anything runs, even
            # without a transaction.
            with self.assertRaises(CallError) as short:
                self.exec(call, "INSERT INTO %s (name) VALUES (:name)" % self.table,
                          [P("name", ["x", "y"])], ArraySize=5)
            self.assertEqual(str(short.exception), "ArraySize 5 大于参数“name”的值个数 2")
            self.assertEqual(self.count(), before)
            one = self.exec(call, "UPDATE %s SET price = price WHERE id <= :n" % self.table,
                            [P("n", self.ids[1])], ArraySize=1)
            self.assertEqual(one["RowsAffected"], 2)

    def test_exec_sql_returns_output_values(self):
        if self.DEF == "ODBCLITE":
            self.skipTest("the SQLite ODBC driver sends no RETURNING rows")
        if self.driver == "MySQL":
            proc = dbcalls.unique("p_out")
            self.exec(self.json, "CREATE PROCEDURE %s(IN a INT, INOUT b INT, OUT s VARCHAR(20)) "
                      "BEGIN SET b = a + b; SET s = CONCAT('got ', a); END" % proc)
            self.addCleanup(self.exec, self.json, "DROP PROCEDURE %s" % proc)
            sql, inputs = "CALL %s(:a, :b, :s)" % proc, [P("a", 2), P("b", 40, kind=tpf0.PT_INPUT_OUTPUT)]
            expected = {"b": 42, "s": "got 2"}
        else:
            sql = "UPDATE %s SET price = price WHERE id = :a RETURNING name AS s, id + :b AS b" % self.table
            inputs = [P("a", self.ids[1]), P("b", 40, kind=tpf0.PT_INPUT_OUTPUT)]
            expected = {"b": self.ids[1] + 40, "s": "n02"}
        outputs = [P("s", None, kind=tpf0.PT_OUTPUT, data_type=24)]
        for call in self.calls():
            done = self.exec(call, sql, inputs + outputs)
            got = {k.lower(): v for k, v in params(done).items() if k.lower() in expected}
            self.assertEqual(got, expected, params(done))
            # The compatibility encoding answers only the output, input-output and result parameters.
            records = [{"name": "a", "param_type": "ptInput", "data_type": "ftInteger", "value": inputs[0].value},
                       {"name": "b", "param_type": "ptInputOutput", "data_type": "ftInteger", "value": 40},
                       {"name": "s", "param_type": "ptOutput", "data_type": "ftWideString", "value": None}]
            old = self.exec(call, sql, RTLVersion=25, Params=records)
            self.assertEqual({r["name"].lower(): r["value"] for r in old["Params"]}, expected)

    def test_rights_of_the_definition(self):
        ro = self.DEF + "_RO"
        statements = ["DELETE FROM %s WHERE name = 'n01'" % self.table]
        if self.driver != "MySQL":
            statements.append("DELETE FROM %s WHERE name = 'n01' RETURNING *" % self.table)
        for call in self.calls():
            for sql in statements:
                for function in ("ExecSQL", "OpenTable", "PrepareSQL"):
                    with self.assertRaises(CallError) as refused:
                        call(function, {"ConnectionDefName": ro, "SQL": sql})
                    self.assertEqual(str(refused.exception), "没有 DELETE 权限", function)
            with self.assertRaises(CallError) as ddl:
                call("ExecuteScript", {"ConnectionDefName": ro,
                                       "Script": "UPDATE %s SET price = 0;\nDROP TABLE %s;" % (self.table, self.table)})
            self.assertEqual(str(ddl.exception), "没有 DDL 权限")
            self.assertEqual(self.count("name = 'n01'"), 1)
            self.assertEqual(self.count("price = 0"), 0)
            # Reading stays allowed.
            self.assertEqual(len(rows(self.open(call, "SELECT * FROM %s" % self.table, definition=ro))), self.count())

    # ---- change sets ---------------------------------------------------------------------------

    def options(self, table=None):
        return tpf0.encode_options({"UpdateTableName": table or self.table, "KeyFields": "id"})

    def test_apply_updates(self):
        try:
            self.check_apply_updates()
        finally:
            self.exec(self.json, "DELETE FROM %s WHERE id > %d" % (self.table, self.ids[-1]))

    def check_apply_updates(self):
        fields = [dataset.Field("id", 3), dataset.Field("name", 24), dataset.Field("price", 6)]
        for call in self.calls():
            delta = dataset.change_set_json(self.table, inserted=[{"name": "new1", "price": 1.0},
                                                                  {"name": "new2", "price": 2.0}], fields=fields)
            answer = call("ApplyUpdates", {"ConnectionDefName": self.DEF, "UpdateOptions": self.options(),
                                           "Delta": delta})
            ids = [r["id"] for r in rows(self.open(
                self.json, "SELECT id FROM %s WHERE name IN ('new1', 'new2') ORDER BY name" % self.table))]
            self.assertEqual(len(ids), 2)
            self.assertTrue(all(i > self.ids[-1] for i in ids), ids)
            self.assertEqual([g["id"] for g in rows(answer)], ids)
            changed = dataset.change_set_json(
                self.table, changed=[({"id": ids[0], "name": "new1", "price": 1.0},
                                      {"id": ids[0], "name": "renamed", "price": 1.0})],
                deleted=[{"id": ids[1], "name": "new2", "price": 2.0}], fields=fields)
            self.assertIsNone(call("ApplyUpdates", {"ConnectionDefName": self.DEF, "UpdateOptions": self.options(),
                                                    "Delta": changed}) or None)
            self.assertEqual(self.count("name = 'renamed'"), 1)
            self.assertEqual(self.count("id = %d" % ids[1]), 0)
            # A row that is not there is a conflict; the error is one line; nothing is applied.
            conflict = dataset.change_set_json(
                self.table, inserted=[{"name": "never", "price": 0.5}],
                deleted=[{"id": 99999, "name": "x", "price": 1.0}], fields=fields)
            with self.assertRaises(CallError) as failed:
                call("ApplyUpdates", {"ConnectionDefName": self.DEF, "UpdateOptions": self.options(),
                                      "Delta": conflict})
            self.assertNotIn("\n", str(failed.exception))
            self.assertEqual(self.count("name = 'never'"), 0)
            # A database message over several lines (PostgreSQL adds a DETAIL line) arrives as one line.
            duplicate = dataset.change_set_json(self.table, inserted=[{"id": self.ids[0], "name": "dup", "price": 1.0}],
                                                fields=fields)
            with self.assertRaises(CallError) as dup:
                call("ApplyUpdates", {"ConnectionDefName": self.DEF, "UpdateOptions": self.options(),
                                      "Delta": duplicate})
            self.assertNotIn("\n", str(dup.exception))
            self.assertNotIn("\r", str(dup.exception))
            if self.DEF == "PGDB":
                self.assertIn("DETAIL", str(dup.exception))
            # Six failing rows: the first five messages, joined with ";".
            six = dataset.change_set_json(self.table, deleted=[{"id": 99990 + i} for i in range(6)], fields=fields)
            with self.assertRaises(CallError) as many:
                call("ApplyUpdates", {"ConnectionDefName": self.DEF, "UpdateOptions": self.options(), "Delta": six})
            parts = str(many.exception).split(";")
            self.assertEqual(len(parts), 5, str(many.exception))
            self.assertEqual(["id=%d" % (99990 + i) in p for i, p in enumerate(parts)], [True] * 5, parts)
            # The definition's rights hold whatever the change set's options say.
            gone = dataset.change_set_json(self.table, deleted=[{"id": ids[0]}], fields=fields)
            with self.assertRaises(CallError):
                call("ApplyUpdates", {"ConnectionDefName": self.DEF + "_RO", "UpdateOptions": self.options(),
                                      "Delta": gone})
            self.assertEqual(self.count("id = %d" % ids[0]), 1)
            self.exec(self.json, "DELETE FROM %s WHERE id > %d" % (self.table, self.ids[-1]))

    def test_multi_table_updates_all_or_nothing(self):
        fields = [dataset.Field("id", 3), dataset.Field("name", 24), dataset.Field("price", 6)]
        good = dataset.change_set_json(self.table, inserted=[{"name": "multi", "price": 3.0}], fields=fields)
        bad = dataset.change_set_json(self.table, deleted=[{"id": 99999}], fields=fields)
        for call in self.calls():
            with self.assertRaises(CallError):
                call("MultiTableUpdates", {"ConnectionDefName": self.DEF, "Deltas": {
                    "0": {"UpdateOptions": self.options(), "Delta": good},
                    "1": {"UpdateOptions": self.options(), "Delta": bad}}})
            self.assertEqual(self.count("name = 'multi'"), 0)
            with self.assertRaises(CallError) as gap:
                call("MultiTableUpdates", {"ConnectionDefName": self.DEF, "Deltas": {
                    "0": {"UpdateOptions": self.options(), "Delta": good},
                    "2": {"UpdateOptions": self.options(), "Delta": good}}})
            self.assertIn("“1”", str(gap.exception))
            with self.assertRaises(CallError) as refused:
                call("MultiTableUpdates", {"ConnectionDefName": self.DEF + "_RO", "SQL": "DELETE FROM %s" % self.table,
                                           "Deltas": {"0": {"UpdateOptions": self.options(), "Delta": good}}})
            self.assertEqual(str(refused.exception), "没有 DELETE 权限")
            self.assertEqual(self.count("name = 'multi'"), 0)
            self.assertIsNone(call("MultiTableUpdates", {
                "ConnectionDefName": self.DEF, "SQL": "DELETE FROM %s WHERE name = 'multi'" % self.table,
                "Deltas": {"0": {"UpdateOptions": self.options(), "Delta": good}}}))
            self.assertEqual(self.count("name = 'multi'"), 0)
            self.assertIsNone(call("ApplyUpdatesLite", {"ConnectionDefName": "anything"}))

    # ---- stored procedures -----------------------------------------------------------------------

    PROCEDURES = {
        "PG": ["CREATE FUNCTION {add}(a integer, b integer, OUT s integer) AS $$ SELECT a + b $$ LANGUAGE sql",
               "CREATE FUNCTION {fail}(a integer) RETURNS integer AS $$ BEGIN RAISE EXCEPTION 'no way %', a; "
               "END $$ LANGUAGE plpgsql",
               "CREATE FUNCTION {rows}(lim integer) RETURNS TABLE(id integer, name varchar) AS $$ "
               "SELECT id, name FROM {table} ORDER BY id LIMIT lim $$ LANGUAGE sql"],
        "MySQL": ["CREATE PROCEDURE {add}(IN a INT, IN b INT, OUT s INT) BEGIN SET s = a + b; END",
                  "CREATE PROCEDURE {fail}(IN a INT) BEGIN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no way'; END",
                  "CREATE PROCEDURE {rows}(IN lim INT) BEGIN SELECT id, name FROM {table} ORDER BY id LIMIT lim; END"],
    }

    def test_stored_procedures(self):
        if self.driver not in self.PROCEDURES:
            with self.assertRaises(CallError):
                self.json("PrepareStoredProc", {"ConnectionDefName": self.DEF, "StoredProcName": "nothing"})
            return
        names = {"add": dbcalls.unique("p_add"), "fail": dbcalls.unique("p_fail"), "rows": dbcalls.unique("p_rows"),
                 "table": self.table}
        drop = "DROP FUNCTION" if self.driver == "PG" else "DROP PROCEDURE"
        for sql in self.PROCEDURES[self.driver]:
            self.exec(self.json, sql.format(**names))
        try:
            for call in self.calls():
                described = call("PrepareStoredProc", {"ConnectionDefName": self.DEF, "StoredProcName": names["add"]})
                kinds = {p.name.lower(): p.kind for p in tpf0.decode_params(stream(described["Params"]))}
                self.assertEqual((kinds.get("a"), kinds.get("b")), (tpf0.PT_INPUT, tpf0.PT_INPUT), kinds)
                self.assertIn(kinds.get("s"), (tpf0.PT_OUTPUT, tpf0.PT_INPUT_OUTPUT), kinds)
                done = call("ExecStoredProc", {"ConnectionDefName": self.DEF, "StoredProcName": names["add"],
                                               "Params": tpf0.encode_params([P("a", 2), P("b", 40)])})
                self.assertEqual({k.lower(): v for k, v in params(done).items()}.get("s"), 42, params(done))
                with self.assertRaises(CallError) as failed:
                    call("ExecStoredProc", {"ConnectionDefName": self.DEF, "StoredProcName": names["fail"],
                                            "Params": tpf0.encode_params([P("a", 1)])})
                self.assertIn("no way", str(failed.exception))
                records = [{"name": "a", "param_type": "ptInput", "data_type": "ftInteger", "value": 2},
                           {"name": "b", "param_type": "ptInput", "data_type": "ftInteger", "value": 40},
                           {"name": "s", "param_type": "ptOutput", "data_type": "ftInteger", "value": None}]
                old = call("ExecStoredProc", {"ConnectionDefName": self.DEF, "StoredProcName": names["add"],
                                              "RTLVersion": 25, "UnifyParams": True, "Params": records})
                self.assertEqual([(r["name"].lower(), r["value"]) for r in old["Params"]], [("s", 42)])
                opened = call("OpenStoredProc", {"ConnectionDefName": self.DEF, "StoredProcName": names["rows"],
                                                 "Params": tpf0.encode_params([P("lim", 2)]), "StorageFormat": "json"})
                self.assertEqual([r["name"] for r in rows(opened)], ["n01", "n02"])
        finally:
            for key in ("add", "fail", "rows"):
                self.exec(self.json, "%s %s" % (drop, names[key]))

    # ---- scripts, metadata, encodings, bad input -------------------------------------------------

    def test_execute_script(self):
        for call in self.calls():
            answer = call("ExecuteScript", {"ConnectionDefName": self.DEF, "Script":
                                            "UPDATE %s SET price = 7 WHERE name = 'n01';\n"
                                            "UPDATE %s SET price = 8 WHERE name = 'n02';" % (self.table, self.table)})
            self.assertIn("Params", answer)
            self.assertEqual(self.count("price IN (7, 8)"), 2)
            with self.assertRaises(CallError):
                call("ExecuteScript", {"ConnectionDefName": self.DEF, "Script":
                                       "UPDATE %s SET price = 99 WHERE name = 'n01';\nUPDATE %s SET price = 99 WHERE name = 'n02';\n"
                                       "INSERT INTO no_such_table VALUES (1);" % (self.table, self.table)})
            self.assertEqual(self.count("price = 99"), 0)
            with self.assertRaises(CallError) as quote:
                call("ExecuteScript", {"ConnectionDefName": self.DEF, "Script":
                                       "UPDATE %s SET name = 'open WHERE price = 1;" % self.table})
            self.assertIn("unterminated", str(quote.exception))

    def test_metadata(self):
        bare = dbcalls.unique("nokey")
        view = dbcalls.unique("view")
        self.exec(self.json, "CREATE TABLE %s (a INT)" % bare)
        self.exec(self.json, "CREATE VIEW %s AS SELECT a FROM %s" % (view, bare))
        try:
            for call in self.calls():
                tables = [t.lower() for t in call("GetTableNames", {"ConnectionDefName": self.DEF}).values()]
                self.assertTrue(any(t.endswith(self.table.lower()) for t in tables), tables)
                self.assertFalse(any(t.endswith(view) for t in tables), tables)  # tables only, no views
                only = call("GetTableNames", {"ConnectionDefName": self.DEF, "Pattern": bare})
                self.assertEqual([t.lower().split(".")[-1].strip('"`') for t in only.values()], [bare])
                fields = call("GetFieldNames", {"ConnectionDefName": self.DEF, "TableName": self.table})
                self.assertEqual([f.lower() for f in fields.values()], ["id", "name", "price"])
                self.assertEqual(list(fields), ["0", "1", "2"])
                keys = call("GetKeyFieldNames", {"ConnectionDefName": self.DEF, "TableName": self.table})
                self.assertEqual([k.lower() for k in keys.values()], ["id"])
                self.assertEqual(call("GetKeyFieldNames", {"ConnectionDefName": self.DEF, "TableName": bare}), {})
        finally:
            self.exec(self.json, "DROP VIEW %s" % view)
            self.exec(self.json, "DROP TABLE %s" % bare)

    def test_compatibility_encoding(self):
        for call in self.calls():
            answer = self.open(call, "SELECT name FROM %s WHERE id = :id" % self.table, RTLVersion=25,
                               Params=[{"name": "id", "param_type": "ptInput", "data_type": "ftInteger", "value": self.ids[1]}])
            packet = stream(answer["DataSet"]["0"]).decode("utf-8")
            self.assertIn("DATAPACKET", packet)
            self.assertTrue('<ROW name="n02"/>' in packet or '<ROW name="bjAy"/>' in packet, packet)  # bjAy: n02 as bin.hex
            self.assertEqual(answer["Params"], [])  # input parameters are left out
            done = self.exec(call, "UPDATE %s SET price = price WHERE id = :id" % self.table, RTLVersion=25,
                             Params=[{"name": "id", "param_type": "ptInput", "data_type": "ftInteger", "value": self.ids[1]}])
            self.assertEqual((done["RowsAffected"], done["Params"]), (1, []))
            prepared = call("PrepareSQL", {"ConnectionDefName": self.DEF, "RTLVersion": 25,
                                           "SQL": "SELECT name FROM %s WHERE id = :id" % self.table})
            self.assertEqual(prepared["Params"], [])  # parameter records leave the input parameters out
            sets = call("OpenDataSets", {"ConnectionDefName": self.DEF, "Count": 1, "0": {
                "RTLVersion": 25, "SQL": "SELECT name FROM %s ORDER BY id" % self.table, "PageSize": 1}})
            self.assertIn("DATAPACKET", stream(sets[0]["DataSet"]["0"]).decode("utf-8"))
            self.assertEqual(sets[0]["RowCount"], len(self.ids))
            # Older clients send their change sets as data packets.
            packet = ('<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>'
                      '<FIELD attrname="id" fieldtype="i4"/><FIELD attrname="name" fieldtype="string.uni" WIDTH="200"/>'
                      '<FIELD attrname="price" fieldtype="r8"/></FIELDS><PARAMS/></METADATA><ROWDATA>'
                      '<ROW RowState="4" name="packet" price="1.25"/></ROWDATA></DATAPACKET>')
            try:
                call("ApplyUpdates", {"ConnectionDefName": self.DEF, "RTLVersion": 25, "UpdateOptions": self.options(),
                                      "Delta": packet.encode()})
                self.assertEqual(self.count("name = 'packet' AND price = 1.25"), 1)
            finally:
                self.exec(self.json, "DELETE FROM %s WHERE name = 'packet'" % self.table)

    def test_bad_input_gets_clear_errors(self):
        sql = "SELECT name FROM %s WHERE id = :id" % self.table
        for call in self.calls():
            cases = [
                ("OpenTable", {"SQL": sql, "Params": b"TPF0\x01\x02\x01"}),
                ("ExecSQL", {"SQL": sql, "Params": b"TPF0\x01\x04\xff\xff"}),
                ("OpenTable", {"SQL": sql, "FetchOptions": b"TPF0\x12TPersist"}),
                ("OpenTable", {"SQL": "SELECT 1 AS a", "StorageFormat": "csv"}),
                ("ApplyUpdates", {"UpdateOptions": self.options(), "Delta": b"DSET\x01\x00\x00"}),
                ("ApplyUpdates", {"UpdateOptions": self.options(), "Delta": b'{"format":"dataset","rows":[{'}),
                ("OpenTable", {"SQL": sql, "PageSize": 5, "PageIndex": -1}),
            ]
            for function, members in cases:
                with self.assertRaises(CallError, msg="%s %r" % (function, members)) as error:
                    call(function, {"ConnectionDefName": self.DEF, **members})
                self.assertTrue(str(error.exception).strip(), function)
            with self.assertRaises(CallError) as unknown:
                call("OpenTable", {"ConnectionDefName": "no_such_def", "SQL": "SELECT 1"})
            self.assertEqual(str(unknown.exception), "连接名称“NO_SUCH_DEF”不存在")
            # Every worker went back: the definition still answers.
            self.assertEqual(rows(self.open(call, sql, [P("id", self.ids[0])])), [{"name": "n01"}])

    def test_params_of_the_wrong_shape_are_refused_and_write_nothing(self):
        sql = "UPDATE %s SET name = :x WHERE id = %d" % (self.table, self.ids[2])
        shapes = [{"x": "new"}, "new", [42], [{"value": "new"}]]
        for call in self.calls():
            for encoding in ({}, {"RTLVersion": 25}):
                for shape in shapes:
                    with self.subTest(call=call.name, encoding=encoding, shape=shape):
                        with self.assertRaises(CallError) as error:
                            call("ExecSQL", {"ConnectionDefName": self.DEF, "SQL": sql, "Params": shape, **encoding})
                        self.assertIn("Params", str(error.exception))
        self.assertEqual(self.count("id = %d AND name = 'n03'" % self.ids[2]), 1)

    def test_many_clients_at_once(self):
        errors = []
        sql = "SELECT name FROM %s WHERE id = :id" % self.table

        def client(i):
            call = JsonRpc(SERVER.url())
            try:
                for _ in range(3):
                    got = rows(self.open(call, sql, [P("id", self.ids[i % 25])]))
                    if got != [{"name": "n%02d" % (i % 25 + 1)}]:
                        errors.append((i, got))
                    done = self.exec(call, "UPDATE %s SET price = price WHERE id = :id" % self.table,
                                     [P("id", self.ids[i % 25])])
                    if done["RowsAffected"] != 1:
                        errors.append((i, done))
            except Exception as e:  # noqa: BLE001 - every failure is reported below
                errors.append((i, repr(e)))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still waiting")
        self.assertEqual(errors, [])


class SQLite(EngineCase, unittest.TestCase):
    DEF = "LITE"


class PostgreSQL(EngineCase, unittest.TestCase):
    DEF = "PGDB"


class MariaDB(EngineCase, unittest.TestCase):
    DEF = "MYDB"


class OdbcSQLite(EngineCase, unittest.TestCase):
    DEF = "ODBCLITE"


class OdbcPostgreSQL(EngineCase, unittest.TestCase):
    DEF = "ODBCPG"


if __name__ == "__main__":
    unittest.main()
