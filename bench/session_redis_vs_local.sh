#!/usr/bin/env bash
# Session-checked remote-function calls on one instance with its sessions in Redis ([cluster]
# redis_url) over the same with its sessions in the process: wrk -t2 -c64 posting "GetProduct" with
# the Tokens of 64 sessions opened by Login in turn, so that every call finds its session and writes
# it back;
# two servers with 2 worker threads each, both pinned to BENCH_SERVER_CPUS, measured A B B A:
#   session_redis_vs_local   calls/s with Redis sessions over calls/s in-process; target at least 0.8
# Pinning: both servers on BENCH_SERVER_CPUS, wrk on BENCH_CLIENT_CPUS (bench/lib/peers.sh), Redis on
# the fifth CPU of the affinity mask (in production it is another machine), unpinned below 5 CPUs.
. "$(dirname "$0")/lib/peers.sh"
. "$(dirname "$0")/lib/sessions.sh"
bench_init
bench_need wrk curl redis-server || exit 0

db=$BENCH_WORK/users.db
bench_users_db "$db"

redis_cpu=""
[ ${#BENCH_CPU_LIST[@]} -ge 5 ] && redis_cpu=${BENCH_CPU_LIST[4]}
bench_start_redis "$BENCH_WORK/redis" "$redis_cpu" || exit 1
redis_port=$REDIS_PORT

common=(general.thread_pool_max=2 general.check_session=1 general.global_connection_def_name= log.save_types=0
  "definition.LITE=DriverID=SQLite;Name=LITE;Database=$db;Pooled=True")
redis_nimbo=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/redis-nimbo" "$redis_nimbo" "${common[@]}" \
  "cluster.redis_url=redis://127.0.0.1:$redis_port/0" || exit 1
local_nimbo=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/local-nimbo" "$local_nimbo" "${common[@]}" || exit 1

bench_session_script "$redis_nimbo" "$BENCH_WORK/redis.lua" || { bench_log "session_redis_vs_local: no login on the Redis instance"; exit 1; }
bench_session_script "$local_nimbo" "$BENCH_WORK/local.lua" || { bench_log "session_redis_vs_local: no login on the local instance"; exit 1; }

with_redis() { bench_wrk_rps "http://127.0.0.1:$redis_nimbo/RemoteFunction" -t2 -c64 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/redis.lua"; }
in_process() { bench_wrk_rps "http://127.0.0.1:$local_nimbo/RemoteFunction" -t2 -c64 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/local.lua"; }
bench_ab session_redis_vs_local ratio with_redis in_process
