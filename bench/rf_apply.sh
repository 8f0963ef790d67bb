#!/usr/bin/env bash
# apply_10000_<engine>_vs_sqlite: ApplyUpdates of the same change set of 10000 inserted rows (integer
# key, text, integer, a text that every 7th row leaves NULL) through JSON-RPC and the Python client,
# on the private PostgreSQL or MariaDB of scripts/test-services.sh against SQLite (WAL), each into a
# fresh table of the same shape. One server process serves all engines; the rounds alternate
# SQLite, engine, engine, SQLite, and each round's ratio is (engine + engine) / (SQLite + SQLite). The
# figure is the median ratio; the range and the raw times go to stderr. Targets: <= 3.0 for both.
. "$(dirname "$0")/lib/peers.sh"
bench_init
here=$(cd "$(dirname "$0")" && pwd)
rows=10000
rounds=${BENCH_APPLY_ROUNDS:-3}
defs=("definition.RA_SQLITE=DriverID=SQLite;Name=RA_SQLITE;Database=$BENCH_WORK/apply.db;JournalMode=WAL")
engines=()
if [ -n "${NIMBO_PG_PORT:-}" ]; then
  defs+=("definition.RA_PG=DriverID=PG;Name=RA_PG;Server=$NIMBO_PG_HOST;Port=$NIMBO_PG_PORT;Database=$NIMBO_PG_DATABASE;User_Name=$NIMBO_PG_USER;Password=$NIMBO_PG_PASSWORD")
  engines+=(pg:RA_PG)
else
  bench_log "apply_10000_pg_vs_sqlite skipped: no PostgreSQL server (NIMBO_PG_PORT unset)"
fi
if [ -n "${NIMBO_MYSQL_PORT:-}" ]; then
  defs+=("definition.RA_MYSQL=DriverID=MySQL;Name=RA_MYSQL;Server=$NIMBO_MYSQL_HOST;Port=$NIMBO_MYSQL_PORT;Database=$NIMBO_MYSQL_DATABASE;User_Name=$NIMBO_MYSQL_USER;Password=$NIMBO_MYSQL_PASSWORD")
  engines+=(mysql:RA_MYSQL)
else
  bench_log "apply_10000_mysql_vs_sqlite skipped: no MariaDB/MySQL server (NIMBO_MYSQL_PORT unset)"
fi
[ ${#engines[@]} -gt 0 ] || exit 0
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" log.save_types=0 "${defs[@]}" || exit 1
url="http://127.0.0.1:$port/RemoteFunction"

# One apply on a definition; prints its milliseconds (the client runs on BENCH_CLIENT_CPUS).
one() {
  taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$here/peers/rf_tools.py" apply "$url" "$1" "$rows"
}

status=0
for engine in "${engines[@]}"; do
  name=${engine%%:*} def=${engine#*:}
  ratios=() raw=""
  for ((round = 1; round <= rounds; round++)); do
    s1=$(one RA_SQLITE) && e1=$(one "$def") && e2=$(one "$def") && s2=$(one RA_SQLITE)
    rc=$?
    [ $rc -eq 3 ] && { bench_log "rf_apply: skipped, this build has no ApplyUpdates"; exit 0; }
    [ $rc -eq 0 ] || { status=1; ratios=(); break; }
    raw+=" [sqlite $s1 $name $e1 $name $e2 sqlite $s2]"
    ratios+=("$(awk -v a="$e1" -v b="$e2" -v c="$s1" -v d="$s2" 'BEGIN { printf "%.3f\n", (a + b) / (c + d) }')")
  done
  [ ${#ratios[@]} -gt 0 ] || continue
  mapfile -t sorted < <(printf '%s\n' "${ratios[@]}" | sort -g)
  median=${sorted[$(( ${#sorted[@]} / 2 ))]}
  bench_log "apply_10000_${name}_vs_sqlite: ms per round (A B B A)$raw; ratios ${sorted[*]} (range ${sorted[0]}-${sorted[-1]})"
  bench_figure "apply_10000_${name}_vs_sqlite" "$median" x
done
exit $status
