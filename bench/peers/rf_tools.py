"""Helpers of the remote-function benchmarks (bench/rf_*.sh), run with Debian's Python.

  rf_tools.py make-db FILE ROWS           the SQLite table "items" (integer key, text, float, ISO date
                                          text, 16-byte blob) with ROWS rows
  rf_tools.py wrk-script FILE BODY        a wrk Lua script that POSTs BODY as JSON
  rf_tools.py call URL BODY               one call; checks the answer; prints the seconds it took
                                          (exit code 3: the server does not offer the function yet)
  rf_tools.py exec URL DEF SQL            ExecSQL of one statement through the Python client
  rf_tools.py exec-array URL DEF N        ExecSQL inserting N rows with ArraySize N in one transaction
                                          into rf_array (created fresh); prints the milliseconds
  rf_tools.py apply URL DEF N             ApplyUpdates of a change set of N inserted rows into rf_apply
                                          (created fresh; every 7th row leaves a field NULL, so the
                                          database's value is read back); prints the milliseconds
"""
import datetime
import json
import os
import random
import sqlite3
import sys
import time
import urllib.request

NOT_AVAILABLE = 3  # exit code: the server answers the function with "not available yet"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python"))


def make_db(path, rows):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, made TEXT, data BLOB)")
    rng = random.Random(7)
    start = datetime.datetime(2020, 1, 1)
    db.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?)", (
        (i, "item %06d" % i, round(rng.uniform(0, 1000), 2),
         (start + datetime.timedelta(minutes=i)).isoformat(), rng.randbytes(16)) for i in range(1, rows + 1)))
    db.commit()
    db.close()


def wrk_script(path, body):
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = %s\n'
                % json.dumps(body))


def call(url, body):
    request = urllib.request.Request(url, data=body.encode(), headers={"Content-Type": "application/json"})
    started = time.perf_counter()
    with urllib.request.urlopen(request, timeout=300) as response:
        data = response.read()
    took = time.perf_counter() - started
    if b'"error"' in data[:200]:
        text = data[:300].decode("utf-8", "replace")
        if "is not available yet" in text:
            print("this server does not offer the function yet: %s" % text, file=sys.stderr)
            raise SystemExit(NOT_AVAILABLE)
        raise SystemExit("call failed: %s" % text)
    return took


def exec_array(url, definition, n):
    from nimbo_client import Client, NimboError, tpf0
    client = Client(url, definition)
    try:
        client.exec_sql("DROP TABLE IF EXISTS rf_array")
    except NimboError as e:
        if "is not available yet" in e.message:
            print("this server does not offer ExecSQL yet", file=sys.stderr)
            raise SystemExit(NOT_AVAILABLE)
        raise
    client.exec_sql("CREATE TABLE rf_array (id INTEGER PRIMARY KEY, name VARCHAR(40), price FLOAT)")
    params = {"id": list(range(1, n + 1)), "name": ["row %d" % i for i in range(n)],
              "price": [i * 0.5 for i in range(n)]}
    # The parameter stream is written before the clock starts: the figure is the server's call.
    stream = tpf0.encode_params([tpf0.Param(k, v, array_size=n) for k, v in params.items()])
    call = {"SQL": "INSERT INTO rf_array (id, name, price) VALUES (:id, :name, :price)", "Params": stream,
            "ArraySize": n, "WithTransaction": True}
    started = time.perf_counter()
    result = client._db_call("ExecSQL", call)
    took = (time.perf_counter() - started) * 1000
    count = client.open_table("SELECT COUNT(*) AS n FROM rf_array").rows[0]
    if result.get("RowsAffected") != n or list(count.values())[0] != n:
        raise SystemExit("ExecSQL inserted %r rows (%r counted), not %d" % (result.get("RowsAffected"), count, n))
    client.exec_sql("DROP TABLE rf_array")
    return took


def apply(url, definition, n):
    from nimbo_client import Client, NimboError
    client = Client(url, definition)
    try:
        client.exec_sql("DROP TABLE IF EXISTS rf_apply")
    except NimboError as e:
        if "is not available yet" in e.message:
            print("this server does not offer ExecSQL yet", file=sys.stderr)
            raise SystemExit(NOT_AVAILABLE)
        raise
    client.exec_sql("CREATE TABLE rf_apply (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, price INTEGER,"
                    " note VARCHAR(40))")
    fields = client.open_table("SELECT * FROM rf_apply WHERE 1=0").fields
    rows = [{"id": i, "name": "name %d" % i, "price": i * 3, "note": "note" if i % 7 else None}
            for i in range(1, n + 1)]
    # The change set is encoded before the clock starts: the figure is the server's call.
    call = client._delta("rf_apply", rows, (), (), None, fields, None)
    started = time.perf_counter()
    client._db_call("ApplyUpdates", call)
    took = (time.perf_counter() - started) * 1000
    count = list(client.open_table("SELECT COUNT(*) AS n FROM rf_apply").rows[0].values())[0]
    if count != n:
        raise SystemExit("ApplyUpdates left %r rows, not %d" % (count, n))
    client.exec_sql("DROP TABLE rf_apply")
    return took


def exec_sql(url, definition, sql):
    from nimbo_client import Client
    Client(url, definition).exec_sql(sql)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "make-db":
        make_db(args[0], int(args[1]))
    elif command == "wrk-script":
        wrk_script(args[0], args[1])
    elif command == "call":
        print("%.6f" % call(args[0], args[1]))
    elif command == "exec":
        exec_sql(args[0], args[1], args[2])
    elif command == "exec-array":
        print("%.1f" % exec_array(args[0], args[1], int(args[2])))
    elif command == "apply":
        print("%.1f" % apply(args[0], args[1], int(args[2])))
    else:
        raise SystemExit(__doc__)
