# Sessions for the session-checked benchmarks. Source after bench/lib/peers.sh:
#   bench_users_db FILE          a SQLite users database with the user ann / pw
#   bench_session_script PORT OUT [PARAMS]
#                                logs in 64 times on the server at PORT (definition LITE) and writes
#                                a wrk script that posts "GetProduct" with those tokens in turn
#                                (calls with one token take turns on an instance, calls with others do not);
#                                with PARAMS (a JSON object: the call's "method" and its params beside
#                                the token), that call instead

bench_users_db() {
  /usr/bin/python3 - "$1" "$BENCH_ROOT/docs/schema/sqlite.sql" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript(open(sys.argv[2], encoding="utf-8").read())
db.execute("INSERT INTO Users (UserID, UserName, Password, Unavailable) VALUES ('1', 'ann', 'pw', 0)")
db.commit()
PY
}

bench_session_script() {
  local port=$1 out=$2 call=${3:-'{"method": "GetProduct"}'}
  /usr/bin/python3 - "$port" "$out" "$call" <<'PY' || return 1
import http.client, json, sys
port, out = int(sys.argv[1]), sys.argv[2]
call = json.loads(sys.argv[3])
method = call.pop("method")
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
tokens = []
for i in range(64):
    c.request("POST", "/RemoteFunction", json.dumps({"jsonrpc": "2.0", "method": "Login", "id": i, "params": {
        "ConnectionDefName": "LITE", "UserName": "ann", "Password": "pw", "DeviceID": "d"}}),
        {"Content-Type": "application/json"})
    tokens.append(json.loads(c.getresponse().read())["result"]["token"])
def body(token):
    return json.dumps({"jsonrpc": "2.0", "method": method, "params": {"Token": token, **call}, "id": 1},
                      separators=(",", ":"))
# The session is really found (the answer names it) and the call succeeds.
c.request("POST", "/RemoteFunction", body(tokens[0]), {"Content-Type": "application/json"})
r = c.getresponse()
answer = json.loads(r.read())
assert r.getheader("X-Session-Id") == tokens[0], r.getheaders()
assert "result" in answer, answer
bodies = ",\n".join(json.dumps(body(t)) for t in tokens)  # a JSON text of ASCII is a Lua string
with open(out, "w") as f:
    f.write("""bodies = {%s}
i = 0
request = function()
  i = i + 1
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, bodies[i %% #bodies + 1])
end
""" % bodies)
PY
}
