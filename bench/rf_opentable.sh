#!/usr/bin/env bash
# OpenTable over JSON-RPC with StorageFormat json, on an SQLite file of 100000 rows (integer key, text,
# float, ISO date text, 16-byte blob):
#   rf_opentable_100_vs_express  req/s of OpenTable of 100 rows against express + better-sqlite3
#                                answering the same rows as JSON (2 server threads vs 2 node workers,
#                                wrk -t2 -c64, A B B A rounds); ratio, target >= 3.0
#   rf_opentable_100k_vs_shell   time of OpenTable of all 100000 rows on one connection against the
#                                sqlite3 shell writing them with .mode json to /dev/null; ratio, target <= 0.7
# Pinning: the server and its peer on BENCH_SERVER_CPUS, the load generator on BENCH_CLIENT_CPUS
# (bench/lib/peers.sh); each ratio is bench_ab's median of A B B A rounds after a warm-up.
. "$(dirname "$0")/lib/peers.sh"
bench_init
here=$(cd "$(dirname "$0")" && pwd)
tools="/usr/bin/python3 $here/peers/rf_tools.py"
bench_need wrk sqlite3 || exit 0

db=$BENCH_WORK/items.db
$tools make-db "$db" 100000 || exit 1
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 \
  "definition.BENCH=DriverID=SQLite;Name=BENCH;Database=$db;Pooled=True;JournalMode=WAL" || exit 1
url=http://127.0.0.1:$port/RemoteFunction
body() { printf '{"jsonrpc":"2.0","method":"OpenTable","params":{"ConnectionDefName":"BENCH","SQL":"%s","StorageFormat":"json"},"id":1}' "$1"; }

# ---- 100 rows against express
$tools wrk-script "$BENCH_WORK/open100.lua" "$(body 'SELECT * FROM items ORDER BY id LIMIT 100')"
$tools call "$url" "$(body 'SELECT * FROM items ORDER BY id LIMIT 100')" >/dev/null
case $? in 0) ;; 3) bench_log "rf_opentable: skipped, this build has no OpenTable"; exit 0 ;; *) exit 1 ;; esac
if bench_npm_install express better-sqlite3@12; then
  node_port=$(bench_free_port)
  bench_start_node "$node_port" "$here/peers/sqlite_express.js" "$node_port" "$db" 2 || exit 1
  nimbo_rps() { bench_wrk_rps "$url" -t2 -c64 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/open100.lua"; }
  express_rps() { bench_wrk_rps "http://127.0.0.1:$node_port/rows?limit=100"; }
  bench_ab rf_opentable_100_vs_express ratio nimbo_rps express_rps
  bench_stop "$NODE_PID"
else
  bench_log "rf_opentable_100_vs_express: skipped, the npm packages could not be installed"
fi

# ---- all 100000 rows against the sqlite3 shell
all=$(body 'SELECT * FROM items ORDER BY id')
nimbo_all() { $tools call "$url" "$all"; }
shell_all() {
  local t0 t1
  t0=$(date +%s.%N)
  sqlite3 "$db" '.mode json' 'SELECT * FROM items ORDER BY id' >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}
nimbo_all >/dev/null || exit 1
BENCH_ROUNDS=${BENCH_ROUNDS:-3} bench_ab rf_opentable_100k_vs_shell ratio nimbo_all shell_all
