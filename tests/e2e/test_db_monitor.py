"""The SQL trace end to end: with the ltSQLMonitor bit of LogSaveTypes set, a remote call through a
MonitorBy=Custom definition writes its trace into the dated "Monitor" file log; without the bit no
such file appears."""
import glob
import os
import shutil
import tempfile
import time
import unittest

from dbcalls import JsonRpc, rows
from nimbo import Nimbo


def monitor_files(server):
    return glob.glob(os.path.join(server.folder, "log", "**", "Monitor*"), recursive=True)


class SQLMonitor(unittest.TestCase):
    def run_server(self, save_types, event_kinds=None):
        folder = tempfile.mkdtemp(prefix="nimbo-monitor-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        log = {"save_types": str(save_types)}
        if event_kinds is not None:
            log["event_kinds"] = str(event_kinds)
        server = Nimbo(settings={"log": log, "definition": {
            "TRACED": "DriverID=SQLite;Name=TRACED;Database=%s;MonitorBy=Custom" % os.path.join(folder, "t.db")}})
        self.addCleanup(server.__exit__, None, None, None)
        server.wait_started()
        call = JsonRpc(server.url())
        self.assertEqual(rows(call("OpenTable", {"ConnectionDefName": "TRACED", "SQL": "SELECT 42 AS \"answer_%\""})),
                         [{"answer_%": 42}])
        try:
            call("ExecSQL", {"ConnectionDefName": "TRACED", "SQL": "INSERT INTO missing_table VALUES (1)"})
        except Exception:  # noqa: BLE001 - the failing statement is what the trace should show
            pass
        self.assertEqual(server.stop(), 0, server.output())
        return server

    def test_trace_fills_the_monitor_log(self):
        server = self.run_server(127 | 128)
        files = monitor_files(server)
        self.assertEqual(len(files), 1, files)
        self.assertRegex(os.path.basename(files[0]), r"^Monitor%s" % time.strftime("%Y%m%d")[:6])
        with open(files[0], encoding="utf-8", errors="replace") as f:
            trace = f.read()
        self.assertIn("SELECT 42 AS \"answer_%\"", trace)  # the statement, "%" unchanged
        self.assertIn("missing_table", trace)

    def test_only_errors_with_event_kinds_2(self):
        server = self.run_server(127 | 128, event_kinds=2)
        files = monitor_files(server)
        self.assertEqual(len(files), 1, files)
        with open(files[0], encoding="utf-8", errors="replace") as f:
            trace = f.read()
        self.assertIn("missing_table", trace)
        self.assertNotIn("SELECT 42", trace)

    def test_no_trace_without_the_bit(self):
        server = self.run_server(127)
        self.assertEqual(monitor_files(server), [])


if __name__ == "__main__":
    unittest.main()
