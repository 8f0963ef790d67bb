#!/usr/bin/env bash
# Session-checked remote-function calls on one instance with its sessions in Redis ([cluster]
# redis_url) over the same with its sessions in the process: wrk -t2 -c64 posting "GetProduct" with
# the Tokens of 64 sessions opened by Login in turn, so that every call finds its session and writes
# it back;
# two servers with 2 worker threads each, both pinned to BENCH_SERVER_CPUS, measured A B B A:
#   session_redis_vs_local   calls/s with Redis sessions over calls/s in-process; target at least 0.8
# Pinning: Redis runs unpinned (in production it is another machine); wrk on BENCH_CLIENT_CPUS.
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need wrk curl redis-server || exit 0

db=$BENCH_WORK/users.db
/usr/bin/python3 - "$db" "$(dirname "$0")/../docs/schema/sqlite.sql" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript(open(sys.argv[2], encoding="utf-8").read())
db.execute("INSERT INTO Users (UserID, UserName, Password, Unavailable) VALUES ('1', 'ann', 'pw', 0)")
db.commit()
PY

redis_port=$(bench_free_port)
mkdir -p "$BENCH_WORK/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$BENCH_WORK/redis" \
  --logfile "$BENCH_WORK/redis/server.log" </dev/null >/dev/null 2>&1 &
bench_track $!
bench_wait_port "$redis_port" $! || { bench_log "session_redis_vs_local: redis-server did not start"; exit 1; }

common=(general.thread_pool_max=2 general.check_session=1 general.global_connection_def_name= log.save_types=0
  "definition.LITE=DriverID=SQLite;Name=LITE;Database=$db;Pooled=True")
redis_nimbo=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/redis-nimbo" "$redis_nimbo" "${common[@]}" \
  "cluster.redis_url=redis://127.0.0.1:$redis_port/0" || exit 1
local_nimbo=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/local-nimbo" "$local_nimbo" "${common[@]}" || exit 1

# 64 sessions on each server (one user's many clients) and a wrk script that calls with their
# tokens in turn: calls with one token take turns on an instance, calls with others do not.
make_script() {
  local port=$1 out=$2
  /usr/bin/python3 - "$port" "$out" <<'PY' || return 1
import http.client, json, sys
port, out = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
tokens = []
for i in range(64):
    c.request("POST", "/RemoteFunction", json.dumps({"jsonrpc": "2.0", "method": "Login", "id": i, "params": {
        "ConnectionDefName": "LITE", "UserName": "ann", "Password": "pw", "DeviceID": "d"}}),
        {"Content-Type": "application/json"})
    tokens.append(json.loads(c.getresponse().read())["result"]["token"])
# The session is really found: the answer names it.
c.request("POST", "/RemoteFunction", json.dumps({"jsonrpc": "2.0", "method": "GetProduct", "id": 1,
                                                 "params": {"Token": tokens[0]}}), {"Content-Type": "application/json"})
r = c.getresponse()
r.read()
assert r.getheader("X-Session-Id") == tokens[0], r.getheaders()
bodies = ",\n".join("'{\"jsonrpc\":\"2.0\",\"method\":\"GetProduct\",\"params\":{\"Token\":\"%s\"},\"id\":1}'" % t
                    for t in tokens)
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
make_script "$redis_nimbo" "$BENCH_WORK/redis.lua" || { bench_log "session_redis_vs_local: no login on the Redis instance"; exit 1; }
make_script "$local_nimbo" "$BENCH_WORK/local.lua" || { bench_log "session_redis_vs_local: no login on the local instance"; exit 1; }

with_redis() { bench_wrk_rps "http://127.0.0.1:$redis_nimbo/RemoteFunction" -t2 -c64 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/redis.lua"; }
in_process() { bench_wrk_rps "http://127.0.0.1:$local_nimbo/RemoteFunction" -t2 -c64 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/local.lua"; }
bench_ab session_redis_vs_local ratio with_redis in_process
