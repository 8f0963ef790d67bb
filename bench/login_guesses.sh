#!/usr/bin/env bash
# Password guessing through remote Login: one address sends wrong passwords for one user as fast as
# the answers come, for 60 s. How many of them the server really checked (its "Login 密码错误"
# lines; tries inside a wait or lock are answered without being checked or logged):
#   login_guesses_per_min   checked wrong passwords per minute; target at most 30
# Pinning: the server on BENCH_SERVER_CPUS, the client on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
seconds=${BENCH_LOGIN_SECONDS:-60}
port=$(bench_free_port)
db=$BENCH_WORK/users.db
/usr/bin/python3 - "$db" "$(dirname "$0")/../docs/schema/sqlite.sql" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript(open(sys.argv[2], encoding="utf-8").read())
db.execute("INSERT INTO Users (UserID, UserName, Password, Unavailable) VALUES ('1', 'ann', 'right', 0)")
db.commit()
PY
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.check_session=1 general.global_connection_def_name= \
  "definition.LITE=DriverID=SQLite;Name=LITE;Database=$db;Pooled=True" log.save_types=7 || exit 1
cat >"$BENCH_WORK/guess.py" <<'PY'
import http.client, json, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
tries, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    body = json.dumps({"jsonrpc": "2.0", "method": "Login", "id": tries,
                       "params": {"ConnectionDefName": "LITE", "UserName": "ann", "Password": "guess%d" % tries}})
    c.request("POST", "/RemoteFunction", body, {"Content-Type": "application/json"})
    state = json.loads(c.getresponse().read())["result"]["LoginState"]
    assert state == 3, state
    tries += 1
print("done tries=%d" % tries, flush=True)
PY
taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/guess.py" "$port" "$seconds" >"$BENCH_WORK/client.out" 2>&1
line=$(grep '^done' "$BENCH_WORK/client.out") ||
  { bench_log "login_guesses_per_min: the client failed:"; tail -5 "$BENCH_WORK/client.out" >&2; exit 1; }
sleep 1
checked=$(grep -c 'Login 密码错误' "$BENCH_WORK/nimbo/console.out")
bench_log "login_guesses_per_min: $line sent in ${seconds}s, $checked checked"
bench_figure login_guesses_per_min "$(awk -v n="$checked" -v s="$seconds" 'BEGIN { printf "%.1f\n", n * 60 / s }')" tries
