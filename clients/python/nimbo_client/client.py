"""The client: remote-function calls over JSON-RPC (http.client) or XML-RPC (xmlrpc.client)."""
import base64
import datetime
import http.client
import itertools
import json
import ssl
import threading
import urllib.parse
import xmlrpc.client

from . import dataset as ds_mod
from . import tpf0
from .tpf0 import Ident, Param

LOGIN_STATES = ("未登录", "登录成功", "用户不存在", "密码错误", "帐号已停用", "当前设备禁止登录", "重复登录")
LS_SUCCEED = 1


class NimboError(Exception):
    """A call the server answered with an error (code as in docs/remote-functions.md), or a transport
    failure (code None)."""

    def __init__(self, message, code=None, method=None):
        super().__init__(message)
        self.message = message
        self.code = code
        self.method = method


class LoginError(NimboError):
    def __init__(self, state):
        text = LOGIN_STATES[state] if 0 <= state < len(LOGIN_STATES) else "LoginState %d" % state
        super().__init__("login failed: %s (LoginState %d)" % (text, state), method="Login")
        self.state = state


class SessionRefused(NimboError):
    """The server demands a session and the call's Token names none (the function answered false)."""


# ---------------------------------------------------------------- transports

class _Bytes(bytes):
    """Marks a byte stream for the JSON transport (sent as Base64 text)."""


def _to_json(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    if isinstance(value, datetime.datetime):
        return value.isoformat(timespec="milliseconds")
    if isinstance(value, dict):
        return {k: _to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_to_json(v) for v in value]
    return value


class JsonRpcTransport:
    """JSON-RPC 2.0 over one kept-alive HTTP connection (http.client). Byte streams travel as Base64
    texts. A call on a reused connection that the server had closed while idle (no answer byte came)
    is sent once more on a new connection, as xmlrpc.client does; any other failure is reported."""

    name = "json"

    def __init__(self, url, timeout=60, context=None):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError("the server URL must be http:// or https://, not %r" % url)
        self.url = url
        self.timeout = timeout
        self.context = context
        self._target = (parts.scheme, parts.hostname, parts.port, parts.path or "/")
        self._conn = None
        self._lock = threading.Lock()
        self._ids = itertools.count(1)

    def _connection(self):
        if self._conn is None:
            scheme, host, port, _ = self._target
            if scheme == "https":
                self._conn = http.client.HTTPSConnection(host, port, timeout=self.timeout, context=self.context)
            else:
                self._conn = http.client.HTTPConnection(host, port, timeout=self.timeout)
            return self._conn, False
        return self._conn, True

    def _post(self, body):
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        for attempt in (1, 2):
            conn, reused = self._connection()
            try:
                conn.request("POST", self._target[3], body, headers)
                response = conn.getresponse()
                data = response.read()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.close()
                if reused and attempt == 1:
                    continue
                raise
            except BaseException:
                self.close()
                raise
            if response.will_close:
                self.close()
            return response.status, response.reason, data

    def call(self, method, params):
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": _to_json(params),
                           "id": next(self._ids)}, ensure_ascii=False).encode("utf-8")
        try:
            with self._lock:
                status, reason, data = self._post(body)
        except (OSError, http.client.HTTPException) as e:
            raise NimboError("%s: cannot reach %s: %s" % (method, self.url, e), method=method) from None
        if status != 200:
            raise NimboError("%s: HTTP %d %s" % (method, status, reason), method=method)
        try:
            answer = json.loads(data.decode("utf-8"))
        except ValueError as e:
            raise NimboError("%s: the answer is not JSON: %s" % (method, e), method=method) from None
        if "error" in answer:
            error = answer["error"] or {}
            raise NimboError(error.get("message", "unknown error"), error.get("code"), method)
        return answer.get("result")

    @staticmethod
    def stream(value):
        """A byte stream member of a result (Base64 text in JSON) as bytes."""
        if value is None:
            return b""
        if isinstance(value, (bytes, bytearray)):
            return bytes(value)
        if value.startswith(("{", "<")):
            return value.encode("utf-8")  # a JSON or XML data set sent as text
        return base64.b64decode(value)

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None


def _timed(transport_class, timeout, context=None):
    class Timed(transport_class):
        def make_connection(self, host):
            conn = super().make_connection(host)
            conn.timeout = timeout
            return conn
    if context is not None:
        return Timed(use_builtin_types=True, context=context)
    return Timed(use_builtin_types=True)


class XmlRpcTransport:
    """XML-RPC through Python's xmlrpc.client. Byte streams travel as <base64>."""

    name = "xml"

    def __init__(self, url, timeout=60, context=None):
        self.url = url
        self.timeout = timeout
        secure = url.lower().startswith("https:")
        kind = xmlrpc.client.SafeTransport if secure else xmlrpc.client.Transport
        self.proxy = xmlrpc.client.ServerProxy(url, transport=_timed(kind, timeout, context if secure else None),
                                               allow_none=True, use_builtin_types=True)

    def call(self, method, params):
        try:
            return getattr(self.proxy, method)(_to_xml(params))
        except xmlrpc.client.Fault as fault:
            raise NimboError(fault.faultString, fault.faultCode, method) from None
        except (OSError, xmlrpc.client.ProtocolError) as e:
            raise NimboError("%s: cannot reach %s: %s" % (method, self.url, e), method=method) from None

    @staticmethod
    def stream(value):
        if value is None:
            return b""
        if isinstance(value, str):
            return value.encode("utf-8")
        return bytes(value)

    def close(self):
        self.proxy("close")()


def _to_xml(value):
    if isinstance(value, dict):
        return {k: _to_xml(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_to_xml(v) for v in value]
    if isinstance(value, int) and not isinstance(value, bool) and not -2 ** 31 <= value < 2 ** 31:
        return str(value)  # XML-RPC has no 64-bit integer in Python's client
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    return value


# ---------------------------------------------------------------- results

class QueryResult(ds_mod.Rows):
    """What OpenTable, OpenStoredProc and each query of OpenDataSets return.

    data_sets: every result set (a DataSet each); rows / fields: those of the first; row_count: the
    total row count when the query was paged, otherwise the number of rows returned; key_fields: the
    key field names when asked for; params: the parameters after the call, {name: value}.
    """

    def __init__(self, data_sets, row_count=None, key_fields=None, params=None):
        self.data_sets = data_sets
        first = data_sets[0] if data_sets else ds_mod.DataSet()
        self.rows = first.rows
        self.fields = first.fields
        self.row_count = row_count if row_count is not None else len(self.rows)
        self.key_fields = key_fields or []
        self.params = params or {}

    def __repr__(self):
        return "QueryResult(%d rows of %d, fields %s)" % (len(self.rows), self.row_count,
                                                          [f.name for f in self.fields])


class ExecResult:
    """ExecSQL, ExecStoredProc, PrepareSQL, PrepareStoredProc: rows affected and the parameters
    (`params`: {name: value}; `param_list`: the Param objects with kinds and types)."""

    def __init__(self, rows_affected, param_list):
        self.rows_affected = rows_affected
        self.param_list = param_list
        self.params = {p.name: p.value for p in param_list}

    def __repr__(self):
        return "ExecResult(rows_affected=%d, params=%r)" % (self.rows_affected, self.params)


def _numbered(record):
    """The values of a record with members "0", "1", ... in number order."""
    if not record:
        return []
    if isinstance(record, list):
        return record
    return [record[k] for k in sorted(record, key=lambda k: int(k))]


def _member(record, name):
    """A member looked up without regard to case (the server's names compare that way)."""
    if name in record:
        return record[name]
    lowered = name.lower()
    for key, value in record.items():
        if key.lower() == lowered:
            return value
    return None


# ---------------------------------------------------------------- the client

class Client:
    """One connection to a Nimbo server.

    url: the module path, e.g. "http://127.0.0.1:8809/RemoteFunction"; protocol: "json" or "xml";
    definition: the connection definition the database calls use unless a call names another;
    storage_format: "binary", "json" or "xml", the format the server writes result data sets in;
    ca_file: a PEM file of the certificates that an https:// server's certificate is checked against
    instead of the system's (for a server with a self-signed or private certificate).
    """

    def __init__(self, url, definition=None, protocol="json", storage_format="binary", timeout=60, ca_file=None):
        context = None
        if ca_file is not None:
            if not url.lower().startswith("https:"):
                raise ValueError("ca_file is for https:// URLs; %r is not one" % url)
            context = ssl.create_default_context(cafile=ca_file)  # host name and chain are checked
        if protocol == "json":
            self.transport = JsonRpcTransport(url, timeout, context)
        elif protocol == "xml":
            self.transport = XmlRpcTransport(url, timeout, context)
        else:
            raise ValueError("protocol is 'json' or 'xml', not %r" % protocol)
        if storage_format not in ("binary", "json", "xml"):
            raise ValueError("storage_format is 'binary', 'json' or 'xml', not %r" % storage_format)
        self.definition = definition
        self.storage_format = storage_format
        self.token = None
        self.db_access_mode = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.token:
                self.logout()
        except NimboError:
            if exc_type is None:  # never hide the error that ends the block behind a failed logout
                raise
        finally:
            self.transport.close()
        return False

    # ---- plain calls

    def call(self, method, params=None):
        """Any remote function: the named parameters plus the session Token; the raw result."""
        params = dict(params or {})
        if self.token and "Token" not in params:
            params["Token"] = self.token
        return self.transport.call(method, params)

    def _db_call(self, method, params, definition=None):
        params = dict(params)
        params.setdefault("ConnectionDefName", definition or self.definition)
        if params["ConnectionDefName"] is None:
            raise ValueError("%s needs a connection definition: give definition= here or to Client()" % method)
        params.setdefault("StorageFormat", self.storage_format)
        result = self.call(method, params)
        if result is False:
            raise SessionRefused("%s: the server demands a session; log in first" % method, method=method)
        return result

    # ---- sessions

    def login(self, user, password, definition=None, device_id=""):
        """Logs in against the Users table of the definition; keeps the token for later calls.
        Raises LoginError with the LoginState when the server refuses."""
        result = self.transport.call("Login", {"ConnectionDefName": definition or self.definition,
                                               "UserName": user, "Password": password, "DeviceID": device_id})
        state = _member(result, "LoginState")
        if state != LS_SUCCEED:
            raise LoginError(state if isinstance(state, int) else -1)
        self.token = _member(result, "token")
        self.db_access_mode = _member(result, "DBAccessMode")
        if definition:
            self.definition = self.definition or definition
        return result

    def logout(self):
        if self.token:
            token, self.token = self.token, None
            self.transport.call("Logout", {"Token": token})

    def session_exists(self):
        return bool(self.token) and self.transport.call("SessionExists", {"Token": self.token}) == 0

    def connect(self):
        """The server's "Connect": available definitions, whether a login is required, the upload limit."""
        return self.call("Connect")

    # ---- decoding

    def _stream(self, value):
        return self.transport.stream(value)

    def _params(self, result):
        raw = _member(result, "Params") if isinstance(result, dict) else None
        if raw is None:
            return []
        if isinstance(raw, list):  # compatibility records: not asked for by this client
            return [Param(r.get("name"), r.get("value")) for r in raw]
        return tpf0.decode_params(self._stream(raw))

    def _query_result(self, result):
        sets = [ds_mod.load(self._stream(s)) for s in _numbered(_member(result, "DataSet"))]
        keys = _member(result, "KeyFields")
        keys = [k for k in keys.split(";") if k] if isinstance(keys, str) else _numbered(keys)
        return QueryResult(sets, _member(result, "RowCount"), keys,
                           {p.name: p.value for p in self._params(result)})

    # ---- query functions

    @staticmethod
    def _query_params(sql, params, page_index, page_size, fetch_key_fields, multiple, options):
        call = {"SQL": sql, "Params": tpf0.encode_params(params), "PageIndex": page_index, "PageSize": page_size}
        if fetch_key_fields:
            call["FetchKeyFields"] = True
        fetch = dict((options or {}).get("FetchOptions", {}))
        if multiple:
            call["IsMultiRecordSet"] = True
            fetch.setdefault("AutoClose", False)
        for kind, props in (options or {}).items():
            if kind != "FetchOptions" and props:
                call[kind] = tpf0.encode_options(props)
        if fetch:
            call["FetchOptions"] = tpf0.encode_options(fetch)
        return call

    def open_table(self, sql, params=None, page_index=0, page_size=0, fetch_key_fields=False, multiple=False,
                   definition=None, options=None):
        """Runs a query and returns a QueryResult (rows as dicts, row_count).

        params: {name: value} or a list of Param; page_size > 0 returns page `page_index` (from 0) and
        the total in row_count; multiple: the statement returns several result sets; options:
        {"FetchOptions": {...}, "FormatOptions": {...}, ...} as for encode_options.
        """
        call = self._query_params(sql, params, page_index, page_size, fetch_key_fields, multiple, options)
        return self._query_result(self._db_call("OpenTable", call, definition))

    def open_data_sets(self, queries, definition=None):
        """Several queries in one call. queries: a list of SQL texts or of dicts with the keys of
        open_table (sql, params, page_index, page_size, fetch_key_fields, multiple, options)."""
        call = {"Count": len(queries)}
        for i, q in enumerate(queries):
            q = {"sql": q} if isinstance(q, str) else dict(q)
            call[str(i)] = self._query_params(q.pop("sql"), q.pop("params", None), q.pop("page_index", 0),
                                              q.pop("page_size", 0), q.pop("fetch_key_fields", False),
                                              q.pop("multiple", False), q.pop("options", None))
            call[str(i)]["StorageFormat"] = self.storage_format
            if q:
                raise TypeError("open_data_sets: unknown query keys %s" % sorted(q))
        result = self._db_call("OpenDataSets", call, definition)
        return [self._query_result(r) for r in _numbered(result)]

    def prepare_sql(self, sql, params=None, definition=None):
        """The statement's parameters as the server prepares them (ExecResult)."""
        result = self._db_call("PrepareSQL", {"SQL": sql, "Params": tpf0.encode_params(params)}, definition)
        return ExecResult(_member(result, "RowsAffected") or 0, self._params(result))

    def exec_sql(self, sql, params=None, array_size=None, transaction=False, definition=None, options=None):
        """Executes a statement; returns ExecResult (rows_affected, params with OUT values).

        For array execution give each parameter a list of values, one per row, all of one length
        (the array size; array_size may say it too). transaction: run it inside a transaction that is
        rolled back when it fails.
        """
        plist = tpf0.as_param_list(params)
        lists = [p for p in plist if isinstance(p.value, (list, tuple))]
        if array_size is None:
            array_size = max((len(p.value) for p in lists), default=1)
        for p in plist:
            if array_size >= 2 and p not in lists:
                raise ValueError("exec_sql with array_size %d: parameter '%s' needs a list of values"
                                 % (array_size, p.name))
            if array_size >= 2:
                p.array_size = array_size
            elif p in lists:
                if len(p.value) != 1:
                    raise ValueError("exec_sql with array_size 1: parameter '%s' has %d values" % (p.name, len(p.value)))
                p.value = p.value[0]
        call = {"SQL": sql, "Params": tpf0.encode_params(plist), "ArraySize": array_size,
                "WithTransaction": bool(transaction)}
        for kind, props in (options or {}).items():
            call[kind] = tpf0.encode_options(props)
        result = self._db_call("ExecSQL", call, definition)
        return ExecResult(_member(result, "RowsAffected") or 0, self._params(result))

    # ---- update functions

    def _delta(self, table, inserted, changed, deleted, key_fields, fields, definition):
        if fields is None:
            # The table's own fields (types, generated keys), as a client holding an opened data set has them.
            fields = self.open_table("SELECT * FROM %s WHERE 1=0" % table, definition=definition).fields
        update = {"UpdateTableName": table}
        if key_fields:
            update["KeyFields"] = ";".join(key_fields) if not isinstance(key_fields, str) else key_fields
        return {"UpdateOptions": tpf0.encode_options(update),
                "Delta": ds_mod.change_set_json(table, inserted, changed, deleted, fields)}

    def apply_updates(self, table, inserted=(), changed=(), deleted=(), key_fields=None, fields=None,
                      definition=None):
        """Applies a change set to one table in one transaction.

        inserted: dicts of new rows; changed: (original, new) pairs of dicts; deleted: dicts holding at
        least the key values. key_fields: defaults to the table's primary key. fields: the table's
        fields (e.g. QueryResult.fields of an earlier open_table); without it the client asks the server
        for them first. Columns a row leaves out (or gives as None) are not written, so database defaults
        apply. Returns the values the database generated for the inserted rows (a list of dicts, e.g.
        [{"ID": 7}]) or [].
        """
        inserted = list(inserted)
        call = self._delta(table, inserted, changed, deleted, key_fields, fields, definition)
        result = self._db_call("ApplyUpdates", call, definition)
        generated = _member(result, "DataSet") if isinstance(result, dict) else None
        # One row per visible row of the change set; the client writes the inserted rows first.
        return ds_mod.load(self._stream(generated)).rows[:len(inserted)] if generated else []

    def multi_table_updates(self, changes, sql=None, definition=None):
        """Change sets of several tables (and optionally one more statement) in one transaction.
        changes: a list of dicts with the keys table, inserted, changed, deleted, key_fields, fields."""
        deltas = {}
        for i, c in enumerate(changes):
            deltas[str(i)] = self._delta(c["table"], c.get("inserted", ()), c.get("changed", ()),
                                         c.get("deleted", ()), c.get("key_fields"), c.get("fields"), definition)
        call = {"Deltas": deltas}
        if sql:
            call["SQL"] = sql
        self._db_call("MultiTableUpdates", call, definition)

    # ---- stored procedures and scripts

    @staticmethod
    def _proc(name, params, package, overload, options):
        call = {"StoredProcName": name, "Params": tpf0.encode_params(params)}
        if package:
            call["PackageName"] = package
        if overload:
            call["Overload"] = overload
        for kind, props in (options or {}).items():
            call[kind] = tpf0.encode_options(props)
        return call

    def prepare_stored_proc(self, name, package=None, overload=0, definition=None):
        """The procedure's parameters as the database describes them (ExecResult.param_list)."""
        result = self._db_call("PrepareStoredProc", self._proc(name, None, package, overload, None), definition)
        return ExecResult(_member(result, "RowsAffected") or 0, self._params(result))

    def exec_stored_proc(self, name, params=None, package=None, overload=0, definition=None, options=None):
        """Runs a procedure; ExecResult.params holds its OUT and INOUT values. Give OUT parameters as
        Param(name, kind=PT_OUTPUT, data_type=...)."""
        call = self._proc(name, params, package, overload, options)
        result = self._db_call("ExecStoredProc", call, definition)
        return ExecResult(_member(result, "RowsAffected") or 0, self._params(result))

    def open_stored_proc(self, name, params=None, package=None, overload=0, multiple=False, definition=None,
                         options=None):
        """Runs a procedure that returns rows; a QueryResult as open_table gives."""
        options = dict(options or {})
        call = self._proc(name, params, package, overload, None)
        if multiple:
            call["IsMultiRecordSet"] = True
            options.setdefault("FetchOptions", {}).setdefault("AutoClose", False)
        for kind, props in options.items():
            call[kind] = tpf0.encode_options(props)
        return self._query_result(self._db_call("OpenStoredProc", call, definition))

    def execute_script(self, script, params=None, definition=None):
        """Runs a multi-statement script in one transaction; the script parameters after it ({name: value})."""
        result = self._db_call("ExecuteScript", {"Script": script, "Params": tpf0.encode_params(params)}, definition)
        return {p.name: p.value for p in self._params(result)}

    # ---- metadata

    def _names(self, method, params, definition):
        return [str(v) for v in _numbered(self._db_call(method, params, definition))]

    def table_names(self, pattern="", catalog="", schema="", definition=None):
        return self._names("GetTableNames", {"CatalogName": catalog, "SchemaName": schema, "Pattern": pattern},
                           definition)

    def field_names(self, table, pattern="", catalog="", schema="", definition=None):
        return self._names("GetFieldNames", {"CatalogName": catalog, "SchemaName": schema, "TableName": table,
                                             "Pattern": pattern}, definition)

    def key_field_names(self, table, catalog="", schema="", definition=None):
        return self._names("GetKeyFieldNames", {"CatalogName": catalog, "SchemaName": schema, "TableName": table},
                           definition)


__all__ = ["Client", "NimboError", "LoginError", "SessionRefused", "QueryResult", "ExecResult", "Param", "Ident"]
