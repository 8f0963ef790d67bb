"""The Python client's encoders and decoders against bytes written by the server's own encoders
(clients/python/tests/fixtures/wire_fixtures.json, made by make_fixtures.sh from the C++ code)."""
import datetime
import decimal
import http.server
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "clients", "python"))

from nimbo_client import Client, NimboError, Param, PT_OUTPUT, Ident, Tpf0Error, FormatError  # noqa: E402
from nimbo_client import dataset, fieldtypes as ft, tpf0  # noqa: E402

with open(os.path.join(HERE, "..", "..", "clients", "python", "tests", "fixtures", "wire_fixtures.json")) as f:
    FIXTURES = {k: bytes.fromhex(v) for k, v in json.load(f).items()}

NOON = datetime.datetime(2020, 1, 1, 12, 0)


def sample_params():
    """The parameters make_fixtures.cpp writes, as a Python caller gives them."""
    return [
        Param("NAME", "Grüße", data_type=ft.ftWideString),
        Param("SHORT", "ab", data_type=ft.ftWideString),
        Param("SMALL", -5, data_type=ft.ftLargeint),
        Param("WIDE", 1 << 40, data_type=ft.ftLargeint),
        Param("MID", 70000, data_type=ft.ftLargeint),
        Param("RATE", 2.5, data_type=ft.ftFloat),
        Param("FLAG", True, data_type=ft.ftBoolean),
        Param("NOTHING", None, data_type=ft.ftUnknown),
        Param("PHOTO", b"\x00\x01\xff", data_type=ft.ftBlob),
        Param("NOPHOTO", None, data_type=ft.ftBlob),
        Param("WHEN", NOON, data_type=ft.ftDateTime),
        Param("PRICE", decimal.Decimal("12.345"), data_type=ft.ftCurrency),
        Param("BYTES", b"xyz", data_type=ft.ftVarBytes),
        Param("TOTAL", None, kind=PT_OUTPUT, data_type=ft.ftInteger),
        Param("IDS", [1, None, 2 * 1], data_type=ft.ftLargeint, array_size=3),
    ]


class ParameterStream(unittest.TestCase):
    def test_empty_list_is_six_bytes(self):
        self.assertEqual(tpf0.encode_params({}), FIXTURES["empty_params"])
        self.assertEqual(tpf0.encode_params({}), b"TPF0\x01\x00")
        self.assertEqual(tpf0.decode_params(b""), [])

    def test_decodes_every_value_kind_the_server_writes(self):
        params = {p.name: p for p in tpf0.decode_params(FIXTURES["params"])}
        values = {name: p.value for name, p in params.items()}
        self.assertEqual(values, {
            "NAME": "Grüße", "SHORT": "ab", "SMALL": -5, "WIDE": 1 << 40, "MID": 70000, "RATE": 2.5, "FLAG": True,
            "NOTHING": None, "PHOTO": b"\x00\x01\xff", "NOPHOTO": None, "WHEN": NOON,
            "PRICE": decimal.Decimal("12.3450"), "BYTES": b"xyz", "TOTAL": None, "IDS": [1, None, 2]})
        self.assertEqual(params["TOTAL"].kind, PT_OUTPUT)
        self.assertEqual(params["IDS"].array_size, 3)
        self.assertEqual([p.position for p in params.values()], list(range(1, 16)))

    def test_encodes_the_same_bytes_as_the_server(self):
        self.assertEqual(tpf0.encode_params(sample_params()), FIXTURES["params"])

    def test_round_trip_of_python_values_with_chosen_types(self):
        values = {"s": "x" * 300, "u": "ü" * 3, "i": 2 ** 31, "neg": -129, "f": 0.1, "b": False, "n": None,
                  "blob": b"\x00" * 5, "d": decimal.Decimal("1.23456789"), "t": datetime.datetime(1899, 12, 29, 6)}
        back = {p.name: (p.value, p.data_type) for p in tpf0.decode_params(tpf0.encode_params(values))}
        self.assertEqual(back["s"], ("x" * 300, ft.ftWideString))
        self.assertEqual(back["i"], (2 ** 31, ft.ftLargeint))
        self.assertEqual(back["neg"], (-129, ft.ftInteger))
        self.assertEqual(back["blob"], (b"\x00" * 5, ft.ftBlob))
        self.assertEqual(back["d"], ("1.23456789", ft.ftFMTBcd))
        self.assertEqual(back["t"], (datetime.datetime(1899, 12, 29, 6), ft.ftDateTime))
        self.assertEqual({k: v[0] for k, v in back.items() if k in ("u", "f", "b", "n")},
                         {"u": "ü" * 3, "f": 0.1, "b": False, "n": None})

    def test_truncated_and_forged_streams_fail_with_the_offset(self):
        whole = FIXTURES["params"]
        for cut in (3, 5, 20, len(whole) // 2, len(whole) - 1):
            with self.assertRaises(Tpf0Error, msg="cut at %d" % cut):
                tpf0.decode_params(whole[:cut])
        forged = b"TPF0\x01" + b"\x02\x00" * 6 + b"\x04\xff\xff\xff\x7f" + b"\x02\x00" * 3 + b"\x06\x01P\x06\x00"
        with self.assertRaisesRegex(Tpf0Error, "values of parameter 'P' at offset"):
            tpf0.decode_params(forged)
        # One ftDateTime parameter "T" whose day count no calendar date has.
        head = b"TPF0\x01" + b"".join(b"\x02" + bytes([n]) for n in (11, 1, 0, 0, 0, 1, 1, 0, 0, 0)) + b"\x06\x01T\x06\x00"
        for days in (float("nan"), 1e12):
            with self.assertRaisesRegex(ValueError, "not a date of the years 1 to 9999"):
                tpf0.decode_params(head + b"\x11" + struct.pack("<d", days) + b"\x00")
        for values, size in (([1, 2, 3], 2), ([1, 2], 3)):
            with self.assertRaisesRegex(ValueError, "%d values for an array size of %d" % (len(values), size)):
                tpf0.encode_params([Param("A", values, array_size=size)])


class FieldTypes(unittest.TestCase):
    def test_constants_are_the_ordinals_of_the_names(self):
        self.assertEqual([getattr(ft, n) for n in ft.NAMES], list(range(len(ft.NAMES))))
        self.assertEqual((ft.ftWideString, ft.ftLargeint, ft.ftSingle), (24, 25, 51))


class OptionStream(unittest.TestCase):
    def test_same_bytes_as_the_server(self):
        update = {"UpdateTableName": "ITEMS", "KeyFields": "ID", "EnableDelete": False}
        self.assertEqual(tpf0.encode_options(update), FIXTURES["update_options"])
        self.assertEqual(tpf0.decode_options(FIXTURES["update_options"]), update)
        fetch = tpf0.decode_options(FIXTURES["fetch_options"])
        self.assertEqual(fetch, {"Mode": "fmAll", "AutoClose": False})
        self.assertIsInstance(fetch["Mode"], Ident)
        self.assertEqual(tpf0.encode_options(fetch), FIXTURES["fetch_options"])


class DataSets(unittest.TestCase):
    EXPECTED_ROWS = [
        {"ID": 1, "NAME": "Grüße", "PRICE": 2.5, "PAID": True, "AMOUNT": decimal.Decimal("12.345"), "MADE": NOON,
         "PHOTO": b"\x00\x01\xff", "BIG": decimal.Decimal("12345678901234567.89")},
        {"ID": 2, "NAME": "new", "PRICE": None, "PAID": False, "AMOUNT": None, "MADE": None, "PHOTO": None,
         "BIG": None},
        {"ID": 9, "NAME": "added", "PRICE": 1.0, "PAID": True, "AMOUNT": None, "MADE": None, "PHOTO": None,
         "BIG": None},
    ]

    def check(self, ds):
        self.assertEqual(ds.name, "ITEMS")
        self.assertEqual(ds.field_names, ["ID", "NAME", "PRICE", "PAID", "AMOUNT", "MADE", "PHOTO", "BIG"])
        key = ds.fields[0]
        self.assertEqual((key.data_type, key.key, key.read_only, key.auto_increment, key.origin),
                         (ft.ftAutoInc, True, True, True, "ITEMS.ID"))
        self.assertEqual((ds.fields[1].size, ds.fields[7].precision, ds.fields[7].scale), (20, 20, 2))
        self.assertEqual(ds.rows, self.EXPECTED_ROWS)
        self.assertEqual(ds.states, ["unchanged", "modified", "inserted"])
        self.assertEqual(ds.originals[1]["NAME"], None)
        self.assertEqual(ds.deleted, [{"ID": 3, "NAME": "gone", "PRICE": -0.125, "PAID": None, "AMOUNT": None,
                                       "MADE": datetime.datetime(2020, 1, 1, 8), "PHOTO": None, "BIG": None}])

    def test_binary_json_and_xml_read_the_same(self):
        for name in ("dataset_binary", "dataset_json", "dataset_xml"):
            with self.subTest(name):
                self.check(dataset.load(FIXTURES[name]))

    def test_truncated_binary_fails_and_forged_counts_fail_at_once(self):
        whole = FIXTURES["dataset_binary"]
        for cut in (6, 10, 60, len(whole) - 3):
            with self.assertRaisesRegex(FormatError, "ends inside|after its end"):
                dataset.load(whole[:cut])
        at = whole.index(b"\x03\x00\x00\x00\x00", 200)  # the visible row count 3 ...
        forged = whole[:at] + b"\xff\xff\xff\x0f" + whole[at + 4:]
        with self.assertRaisesRegex(FormatError, "ends inside the rows"):
            dataset.load(forged)
        with self.assertRaisesRegex(FormatError, "no known storage format"):
            dataset.load(b"garbage")
        for bad in (b'{"format":"dataset","version":1,"fields":[{"name":"A","type":"ftInteger"}],"rows":[{}]}',
                    b'{"format":"dataset","version":1,"fields":[{"name":"A","type":"ftNoSuch"}]}',
                    b'{"format":"dataset", "version":1', b'<dataset version="1"><fields><field name="A" '
                    b'type="ftInteger"/></fields><rows><row><v>x</v></row></rows></dataset>'):
            with self.assertRaisesRegex(FormatError, "malformed|not well-formed"):
                dataset.load(bad)
        with self.assertRaisesRegex(FormatError, "entities are not read"):
            dataset.load(b'<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x "y">]><dataset version="1"/>')

    def test_change_set_reads_back_as_the_server_reads_it(self):
        original = {"ID": 2, "NAME": "old", "MADE": NOON}
        data = dataset.change_set_json("ITEMS", inserted=[{"NAME": "n", "PHOTO": b"\x01", "AMOUNT": 1.5}],
                                       changed=[(original, {"NAME": "new"})], deleted=[{"ID": 3}])
        ds = dataset.load(data)
        self.assertEqual(ds.states, ["inserted", "modified"])
        self.assertEqual(ds.rows[1], {"NAME": "new", "PHOTO": None, "AMOUNT": None, "ID": 2, "MADE": NOON})
        self.assertEqual(ds.originals[1]["NAME"], "old")
        self.assertEqual(ds.rows[0]["PHOTO"], b"\x01")
        self.assertEqual(ds.deleted[0]["ID"], 3)
        self.assertEqual([f.data_type for f in ds.fields],
                         [ft.ftWideString, ft.ftBlob, ft.ftFloat, ft.ftLargeint, ft.ftDateTime])


class ClientChecksBeforeSending(unittest.TestCase):
    def test_array_parameters_of_unequal_length_are_refused(self):
        client = Client("http://127.0.0.1:9/RemoteFunction", "ANY")  # nothing listens: nothing may be sent
        for params, text in (({"a": [1, 2, 3], "b": ["x", "y"]}, "'b' has 2 values for an array size of 3"),
                             ({"a": [1, 2], "b": "x"}, "'b' needs a list of values"),
                             ({"a": [1, 2]}, None)):
            with self.subTest(params=params):
                if text is None:
                    with self.assertRaisesRegex(NimboError, "cannot reach"):
                        client.exec_sql("INSERT INTO t VALUES (:a)", params)
                else:
                    with self.assertRaisesRegex(ValueError, text):
                        client.exec_sql("INSERT INTO t VALUES (:a, :b)", params)


class Timeout(unittest.TestCase):
    def test_a_server_that_never_answers_fails_the_call_after_the_timeout(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)
            for protocol in ("json", "xml"):
                with self.subTest(protocol=protocol):
                    with Client("http://127.0.0.1:%d/RemoteFunction" % silent.getsockname()[1], "X", protocol,
                                timeout=0.3) as client, self.assertRaisesRegex(NimboError, "timed out"):
                        client.call("Connect")


class KeptAliveConnection(unittest.TestCase):
    def test_a_connection_the_server_closed_while_idle_is_replaced_without_sending_twice(self):
        seen = []

        class OneAnswerPerConnection(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                call = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                seen.append((call["method"], self.client_address[1]))
                body = json.dumps({"jsonrpc": "2.0", "result": len(seen), "id": call["id"]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()  # no "Connection: close": the client keeps the connection
                self.wfile.write(body)
                self.close_connection = True

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OneAnswerPerConnection)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            with Client("http://127.0.0.1:%d/RemoteFunction" % server.server_address[1]) as client:
                self.assertEqual([client.call("A"), client.call("B"), client.call("C")], [1, 2, 3])
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual([m for m, _ in seen], ["A", "B", "C"])
        self.assertEqual(len({port for _, port in seen}), 3, "a new connection for each call")


class Packaging(unittest.TestCase):
    def test_pip_installs_the_package_into_a_venv_without_the_network(self):
        with tempfile.TemporaryDirectory(prefix="nimbo-venv-") as venv:
            made = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True, text=True)
            if made.returncode != 0:
                self.skipTest("no venv module (Debian's python3-venv): " + made.stderr[-200:])
            python = os.path.join(venv, "bin", "python")
            package = os.path.join(HERE, "..", "..", "clients", "python")
            installed = subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", package],
                                       capture_output=True, text=True, cwd=venv, timeout=120)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            used = subprocess.run([python, "-c", "import nimbo_client, sys; print(nimbo_client.__file__); "
                                   "print(nimbo_client.tpf0.encode_params({}) == b'TPF0\\x01\\x00')"],
                                  capture_output=True, text=True, cwd=venv)
            self.assertEqual(used.returncode, 0, used.stderr)
            where, works = used.stdout.split()
            self.assertTrue(where.startswith(venv), where)
            self.assertEqual(works, "True")


if __name__ == "__main__":
    unittest.main()
