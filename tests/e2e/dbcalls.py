"""Shared pieces of the database-function end-to-end tests: the engines of this run, calls over
plain urllib JSON-RPC and over xmlrpc.client, and the byte forms of parameters, options and data
sets (through the codecs of clients/python, which follow docs/formats.md)."""
import base64
import json
import os
import sys
import urllib.request
import uuid
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python"))

from nimbo_client import dataset, tpf0  # noqa: E402  (after the path above)


class CallError(Exception):
    """The call's error message."""


class JsonRpc:
    name = "json"

    def __init__(self, url):
        self.url = url
        self.session = None  # X-Session-Id of the last answer that carried one

    def __call__(self, method, params=None, headers=None):
        def plain(v):
            if isinstance(v, (bytes, bytearray)):
                return base64.b64encode(bytes(v)).decode()
            if isinstance(v, dict):
                return {k: plain(x) for k, x in v.items()}
            if isinstance(v, list):
                return [plain(x) for x in v]
            return v
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": plain(params or {}), "id": 1}).encode()
        request = urllib.request.Request(self.url, data=body, method="POST",
                                         headers={"Content-Type": "application/json", **(headers or {})})
        with urllib.request.urlopen(request, timeout=60) as response:
            answer = json.loads(response.read().decode("utf-8"))
            self.session = response.headers.get("X-Session-Id") or self.session
        if "error" in answer:
            raise CallError(answer["error"]["message"])
        return answer["result"]


class XmlRpc:
    name = "xml"

    def __init__(self, url):
        self.proxy = xmlrpc.client.ServerProxy(url, allow_none=True, use_builtin_types=True)

    def __call__(self, method, params=None, headers=None):
        try:
            return getattr(self.proxy, method)(params or {})
        except xmlrpc.client.Fault as fault:
            raise CallError(fault.faultString)


def stream(value):
    """A stream member of an answer: bytes over XML-RPC, Base64 text over JSON-RPC."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return base64.b64decode(value)


def rows(answer, index=0):
    """The rows (dicts) of data set `index` of an answer, whatever storage format it came in."""
    data = answer["DataSet"]
    if isinstance(data, dict):
        data = data[str(index)]  # one data set per result set; ApplyUpdates answers one stream
    if isinstance(data, str) and data.lstrip().startswith("{"):
        return dataset.load(data.encode()).rows  # StorageFormat json: a text
    return dataset.load(stream(data)).rows


def params(answer):
    return {p.name: p.value for p in tpf0.decode_params(stream(answer["Params"]))}


def engines(folder, odbc=False):
    """{definition name: (SQL dialect, definition text)} for SQLite ("LITE", the file lite.db in folder)
    and every server of this run (scripts/test-services.sh exports NIMBO_PG_* and NIMBO_MYSQL_*); with
    odbc also the ODBC drivers that are installed: SQLite3 ("ODBCLITE", odbc.db), and PostgreSQL Unicode
    ("ODBCPG", the PostgreSQL server's database) when a PostgreSQL server runs."""
    out = {"LITE": ("SQLite", "DriverID=SQLite;Name=LITE;Database=%s;Pooled=True;JournalMode=WAL"
                    % os.path.join(folder, "lite.db"))}
    env = os.environ
    installed = ""  # the ODBC drivers' section names
    if odbc and os.path.exists("/etc/odbcinst.ini"):
        with open("/etc/odbcinst.ini", encoding="utf-8", errors="replace") as f:
            installed = f.read()
    if "[SQLite3]" in installed:
        out["ODBCLITE"] = ("SQLite", "DriverID=ODBC;Name=ODBCLITE;ODBCDriver=SQLite3;Database=%s;Pooled=True"
                           % os.path.join(folder, "odbc.db"))
    if env.get("NIMBO_PG_HOST") and "[PostgreSQL Unicode]" in installed:
        out["ODBCPG"] = ("PG", "DriverID=ODBC;Name=ODBCPG;ODBCDriver=PostgreSQL Unicode;Server=%s;Port=%s;"
                         "Database=%s;User_Name=%s;Password=%s;Pooled=True"
                         % (env["NIMBO_PG_HOST"], env["NIMBO_PG_PORT"], env["NIMBO_PG_DATABASE"],
                            env["NIMBO_PG_USER"], env.get("NIMBO_PG_PASSWORD", "")))
    if env.get("NIMBO_PG_HOST"):
        out["PGDB"] = ("PG", "DriverID=PG;Name=PGDB;Server=%s;Port=%s;Database=%s;User_Name=%s;Password=%s;"
                       "Pooled=True" % (env["NIMBO_PG_HOST"], env["NIMBO_PG_PORT"], env["NIMBO_PG_DATABASE"],
                                        env["NIMBO_PG_USER"], env.get("NIMBO_PG_PASSWORD", "")))
    if env.get("NIMBO_MYSQL_HOST"):
        out["MYDB"] = ("MySQL", "DriverID=MySQL;Name=MYDB;Server=%s;Port=%s;Database=%s;User_Name=%s;Password=%s;"
                       "Pooled=True" % (env["NIMBO_MYSQL_HOST"], env["NIMBO_MYSQL_PORT"],
                                        env["NIMBO_MYSQL_DATABASE"], env["NIMBO_MYSQL_USER"],
                                        env.get("NIMBO_MYSQL_PASSWORD", "")))
    return out


def restricted(text, name):
    """The same database under another name, without delete and DDL rights."""
    parts = [p for p in text.split(";") if not p.startswith("Name=")]
    return ";".join(parts + ["Name=%s" % name, "EnableDelete=False", "EnableDDL=False"])


def unique(prefix):
    return "%s_%s" % (prefix, uuid.uuid4().hex[:8])


# Dialects of the engines for the statements the tests create.
KEY_COLUMN = {"SQLite": "INTEGER PRIMARY KEY AUTOINCREMENT", "PG": "SERIAL PRIMARY KEY",
              "MySQL": "INT AUTO_INCREMENT PRIMARY KEY"}
TEXT_COLUMN = {"SQLite": "TEXT", "PG": "VARCHAR(100)", "MySQL": "VARCHAR(100)"}
FLOAT_COLUMN = {"SQLite": "REAL", "PG": "DOUBLE PRECISION", "MySQL": "DOUBLE"}


def P(name, value, **kw):
    """An input parameter; a list value is one value per row (array DML)."""
    if isinstance(value, list):
        kw.setdefault("array_size", len(value))
    return tpf0.Param(name, value, **kw)
