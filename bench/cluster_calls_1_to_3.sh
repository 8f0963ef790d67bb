#!/usr/bin/env bash
# Session-checked remote-function calls per second through haproxy (packaging/haproxy.cfg) to three
# instances sharing their sessions in Redis, over one instance alone with its sessions in the
# process: wrk -t4 -c128 posting the call with the tokens of 64 sessions in turn, A B B A:
#   cluster_calls_1_to_3          an OpenTable of 100 rows (JSON) from the instance's SQLite file:
#                                 three instances' calls/s over one instance's; target at least 2.5
#   cluster_trivial_calls_1_to_3  the same with "GetProduct", a call that does next to nothing: it
#                                 shows what the balancer itself forwards (haproxy on four CPUs
#                                 passes about as many such calls as one instance answers); no target
# Pinning (this script's own, 15 CPUs of the affinity mask): each instance on two CPUs of its own
# (the first six CPUs; the single one on the first two), haproxy on the next four (its threads follow
# its CPUs), wrk on the four after (the same wrk for both sides), Redis on the last one; nothing
# shares a CPU with anything else.
. "$(dirname "$0")/lib/peers.sh"
. "$(dirname "$0")/lib/sessions.sh"
bench_init
bench_need wrk curl redis-server haproxy || exit 0
[ ${#BENCH_CPU_LIST[@]} -ge 15 ] || { bench_log "cluster_calls_1_to_3: needs 15 CPUs, has ${#BENCH_CPU_LIST[@]}; skipped"; exit 0; }
cpu() { echo "${BENCH_CPU_LIST[$1]},${BENCH_CPU_LIST[$(($1 + 1))]}"; }
cpus4() { echo "$(cpu "$1"),$(cpu $(($1 + 2)))"; }

db=$BENCH_WORK/users.db
bench_users_db "$db"
/usr/bin/python3 - "$db" <<'PY'
import random, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, made TEXT)")
rng = random.Random(7)
db.executemany("INSERT INTO items VALUES (?, ?, ?, ?)", ((i, "item %06d" % i, round(rng.uniform(0, 1000), 2),
                "2020-01-01T00:%02d:00" % (i % 60)) for i in range(1, 1001)))
db.commit()
PY
bench_start_redis "$BENCH_WORK/redis" "${BENCH_CPU_LIST[14]}" || exit 1
redis_port=$REDIS_PORT

common=(general.thread_pool_max=2 general.check_session=1 general.global_connection_def_name= log.save_types=0
  "definition.LITE=DriverID=SQLite;Name=LITE;Database=$db;Pooled=True")
ports=()
for i in 0 1 2; do
  port=$(bench_free_port)
  BENCH_SERVER_CPUS=$(cpu $((2 * i))) bench_start_nimbo "$BENCH_WORK/nimbo$i" "$port" "${common[@]}" \
    "cluster.redis_url=redis://127.0.0.1:$redis_port/0" "cluster.instance_name=app$((i + 1))" || exit 1
  ports+=("$port")
done
single=$(bench_free_port)
BENCH_SERVER_CPUS=$(cpu 0) bench_start_nimbo "$BENCH_WORK/single" "$single" "${common[@]}" || exit 1

balancer=$(bench_free_port)
/usr/bin/python3 - "$BENCH_ROOT/packaging/haproxy.cfg" "$BENCH_WORK/haproxy.cfg" "$balancer" "${ports[@]}" <<'PY'
import re, sys
source, out, port, *servers = sys.argv[1:]
text = open(source).read()
text = re.sub(r"(?m)^\s*log /dev/log.*\n", "", text)
text = re.sub(r"(?m)^(\s*)maxconn \d+$", r"\1maxconn 2000", text)
text = re.sub(r"(?m)^\s*bind :8809$", "    bind 127.0.0.1:%s" % port, text)
text = re.sub(r"(?m)^\s*server app\d .*\n", "", text).rstrip("\n") + "\n"
text += "".join("    server app%d 127.0.0.1:%s check\n" % (i + 1, p) for i, p in enumerate(servers))
open(out, "w").write(text)
PY
taskset -c "$(cpus4 6)" haproxy -db -f "$BENCH_WORK/haproxy.cfg" </dev/null >/dev/null 2>"$BENCH_WORK/haproxy.log" &
bench_track $!
bench_wait_port "$balancer" $! || { bench_log "cluster_calls_1_to_3: haproxy did not start"; exit 1; }
sleep 1  # the first health checks

query='{"method": "OpenTable", "ConnectionDefName": "LITE", "SQL": "SELECT * FROM items ORDER BY id LIMIT 100", "StorageFormat": "json"}'
BENCH_CLIENT_CPUS=$(cpus4 10)
three() { bench_wrk_rps "http://127.0.0.1:$balancer/RemoteFunction" -t4 -c128 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/cluster.lua"; }
one() { bench_wrk_rps "http://127.0.0.1:$single/RemoteFunction" -t4 -c128 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/single.lua"; }
for figure in cluster_calls_1_to_3 cluster_trivial_calls_1_to_3; do
  call=$query
  [ "$figure" = cluster_trivial_calls_1_to_3 ] && call='{"method": "GetProduct"}'
  bench_session_script "$balancer" "$BENCH_WORK/cluster.lua" "$call" ||
    { bench_log "$figure: no login or call through haproxy"; exit 1; }
  bench_session_script "$single" "$BENCH_WORK/single.lua" "$call" ||
    { bench_log "$figure: no login or call on the single instance"; exit 1; }
  bench_ab "$figure" ratio three one
done
