#!/usr/bin/env bash
# rf_pooled_pg_calls_per_s: 64 concurrent OpenTable calls (wrk -t2 -c64) of one row (by key, from a table
# of 1000) on a pooled PostgreSQL definition (the private server of scripts/test-services.sh; skipped
# without it).
# Pinning: the server on BENCH_SERVER_CPUS, wrk on BENCH_CLIENT_CPUS, PostgreSQL unpinned.
. "$(dirname "$0")/lib/peers.sh"
bench_init
here=$(cd "$(dirname "$0")" && pwd)
bench_need wrk || exit 0
if [ -z "${NIMBO_PG_PORT:-}" ]; then
  bench_log "rf_pooled_pg_calls_per_s: skipped, no PostgreSQL (run through scripts/test-services.sh)"
  exit 0
fi
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" log.save_types=0 \
  "definition.RF_PG=DriverID=PG;Name=RF_PG;Server=$NIMBO_PG_HOST;Port=$NIMBO_PG_PORT;Database=$NIMBO_PG_DATABASE;User_Name=$NIMBO_PG_USER;Password=$NIMBO_PG_PASSWORD;Pooled=True;POOL_MaximumItems=64" || exit 1
url=http://127.0.0.1:$port/RemoteFunction
tools="/usr/bin/python3 $here/peers/rf_tools.py"
body='{"jsonrpc":"2.0","method":"OpenTable","params":{"ConnectionDefName":"RF_PG","SQL":"SELECT id, name, price FROM rf_pooled WHERE id = 7","StorageFormat":"json"},"id":1}'
$tools exec "$url" RF_PG "DROP TABLE IF EXISTS rf_pooled" 2>/dev/null
case $? in 0) ;; 3) bench_log "rf_pooled_pg: skipped, this build has no ExecSQL"; exit 0 ;; *) exit 1 ;; esac
$tools exec "$url" RF_PG "CREATE TABLE rf_pooled AS SELECT i AS id, 'row ' || i AS name, i * 0.5 AS price FROM generate_series(1, 1000) i" || exit 1
$tools exec "$url" RF_PG "ALTER TABLE rf_pooled ADD PRIMARY KEY (id)" || exit 1
$tools wrk-script "$BENCH_WORK/one.lua" "$body"
$tools call "$url" "$body" >/dev/null
case $? in 0) ;; 3) bench_log "rf_pooled_pg: skipped, this build has no OpenTable"; exit 0 ;; *) exit 1 ;; esac
bench_figure rf_pooled_pg_calls_per_s "$(bench_wrk_rps "$url" -t2 -c64 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/one.lua")" calls/s
$tools exec "$url" RF_PG "DROP TABLE rf_pooled"
