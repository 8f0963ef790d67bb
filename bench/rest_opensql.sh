#!/usr/bin/env bash
# The REST query plugin on an SQLite file of 100000 rows (the items table of the remote-function
# benchmarks), in SQL-text mode for a logged-in user:
#   rest_opensql_100_vs_express  req/s of /rest/db/opensql?format=json of 100 rows against express +
#                                better-sqlite3 answering the same rows as JSON (2 server threads vs 2
#                                node workers, wrk -t2 -c64, A B B A rounds); ratio, target >= 3.0
# Pinning: the server and its peer on BENCH_SERVER_CPUS, the load generator on BENCH_CLIENT_CPUS
# (bench/lib/peers.sh); each ratio is bench_ab's median of A B B A rounds after a warm-up.
. "$(dirname "$0")/lib/peers.sh"
bench_init
here=$(cd "$(dirname "$0")" && pwd)
tools="/usr/bin/python3 $here/peers/rf_tools.py"
bench_need wrk curl sqlite3 || exit 0

db=$BENCH_WORK/rest-items.db
$tools make-db "$db" 100000 || exit 1
sqlite3 "$db" <"$here/../docs/schema/sqlite.sql" || exit 1
# md5("secret") as the client sends it; DBAccessMode 0: the user sends SQL text.
sqlite3 "$db" "INSERT INTO Users (UserID, UserName, Password, DBAccessMode) VALUES ('1', 'bench', '5ebe2294ecd0e0f08eab7690d2a6ee69', 0)" || exit 1
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo-rest" "$port" general.thread_pool_max=2 log.save_types=0 \
  general.global_connection_def_name=BENCH rest.db_access_mode=2 \
  "definition.BENCH=DriverID=SQLite;Name=BENCH;Database=$db;Pooled=True;JournalMode=WAL" || exit 1
base=http://127.0.0.1:$port
token=$(curl -s "$base/rest/user/login?user_name=bench&password=5ebe2294ecd0e0f08eab7690d2a6ee69" |
  /usr/bin/python3 -c 'import json, sys; a = json.load(sys.stdin); print(a.get("token", "")); sys.exit(a["status"])') ||
  { bench_log "rest_opensql: the login failed"; exit 1; }
data=$(/usr/bin/python3 -c 'import urllib.parse; print(urllib.parse.quote("{\"db_name\":\"BENCH\",\"sql\":\"SELECT * FROM items ORDER BY id LIMIT 100\"}"))')
url="$base/rest/db/opensql?format=json&token=$token&data=$data"
count=$(curl -s "$url" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin).get("count", 0))')
[ "$count" = 100 ] || { bench_log "rest_opensql: the query answered $count rows, not 100"; exit 1; }

if bench_npm_install express better-sqlite3@12; then
  node_port=$(bench_free_port)
  bench_start_node "$node_port" "$here/peers/sqlite_express.js" "$node_port" "$db" 2 || exit 1
  nimbo_rps() { bench_wrk_rps "$url"; }
  express_rps() { bench_wrk_rps "http://127.0.0.1:$node_port/rows?limit=100"; }
  bench_ab rest_opensql_100_vs_express ratio nimbo_rps express_rps
  bench_stop "$NODE_PID"
else
  bench_log "rest_opensql_100_vs_express: skipped, the npm packages could not be installed"
fi
