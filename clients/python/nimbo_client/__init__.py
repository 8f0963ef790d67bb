"""Python client of the Nimbo application server (standard library only).

    from nimbo_client import Client
    with Client("http://127.0.0.1:8809/RemoteFunction", definition="ORVA") as c:
        c.login("admin", "secret")
        result = c.open_table("SELECT * FROM Users WHERE UserName = :name", {"name": "admin"})

See docs/clients.md.
"""
from .client import (Client, ExecResult, JsonRpcTransport, LoginError, NimboError, QueryResult, SessionRefused,
                     XmlRpcTransport)
from .dataset import DataSet, Field, FormatError
from .tpf0 import PT_INPUT, PT_INPUT_OUTPUT, PT_OUTPUT, PT_RESULT, PT_UNKNOWN, Ident, Param, Tpf0Error
from . import fieldtypes

__version__ = "0.1.0"
__all__ = ["Client", "ExecResult", "QueryResult", "NimboError", "LoginError", "SessionRefused", "DataSet", "Field",
           "FormatError", "Param", "Ident", "Tpf0Error", "PT_UNKNOWN", "PT_INPUT", "PT_OUTPUT", "PT_INPUT_OUTPUT",
           "PT_RESULT", "fieldtypes", "JsonRpcTransport", "XmlRpcTransport"]
