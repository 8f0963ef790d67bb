#!/usr/bin/env bash
# rf_execsql_array_10000_ms_<engine>: ExecSQL inserting 10000 rows (integer, text, float) with ArraySize
# 10000 in one transaction, through JSON-RPC and the Python client, on SQLite and on the private
# PostgreSQL and MariaDB of scripts/test-services.sh (an engine whose server is not running is skipped).
# Pinning: the server on BENCH_SERVER_CPUS, the Python client unpinned (one call at a time).
. "$(dirname "$0")/lib/peers.sh"
bench_init
here=$(cd "$(dirname "$0")" && pwd)
defs=("definition.RF_SQLITE=DriverID=SQLite;Name=RF_SQLITE;Database=$BENCH_WORK/array.db;JournalMode=WAL")
engines=(sqlite:RF_SQLITE)
if [ -n "${NIMBO_PG_PORT:-}" ]; then
  defs+=("definition.RF_PG=DriverID=PG;Name=RF_PG;Server=$NIMBO_PG_HOST;Port=$NIMBO_PG_PORT;Database=$NIMBO_PG_DATABASE;User_Name=$NIMBO_PG_USER;Password=$NIMBO_PG_PASSWORD")
  engines+=(pg:RF_PG)
fi
if [ -n "${NIMBO_MYSQL_PORT:-}" ]; then
  defs+=("definition.RF_MYSQL=DriverID=MySQL;Name=RF_MYSQL;Server=$NIMBO_MYSQL_HOST;Port=$NIMBO_MYSQL_PORT;Database=$NIMBO_MYSQL_DATABASE;User_Name=$NIMBO_MYSQL_USER;Password=$NIMBO_MYSQL_PASSWORD")
  engines+=(mysql:RF_MYSQL)
fi
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" log.save_types=0 "${defs[@]}" || exit 1
status=0
for engine in "${engines[@]}"; do
  name=${engine%%:*} def=${engine#*:}
  best=""
  for round in 1 2 3; do
    ms=$(/usr/bin/python3 "$here/peers/rf_tools.py" exec-array "http://127.0.0.1:$port/RemoteFunction" "$def" 10000)
    case $? in
      0) ;;
      3) bench_log "rf_execsql_array: skipped, this build has no ExecSQL"; exit 0 ;;
      *) status=1; best=""; break ;;
    esac
    bench_log "rf_execsql_array_10000_ms_$name round $round: $ms ms"
    best=$(awk -v a="$best" -v b="$ms" 'BEGIN { if (a == "" || b < a) print b; else print a }')
  done
  [ -n "$best" ] && bench_figure "rf_execsql_array_10000_ms_$name" "$best" ms
done
exit $status
