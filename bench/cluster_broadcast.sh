#!/usr/bin/env bash
# One broadcast to 1000 WebSocket clients on each of three instances sharing one Redis: SendMessage
# without ClientID on the first instance reaches its own clients directly and the others' through
# Redis publish/subscribe (bench/lib/ws_broadcast.py). Beside it, with every client connected all
# along, the same broadcast to 1000 clients of one instance without Redis, in A B B A rounds:
#   cluster_broadcast_3000_ms   median milliseconds, then the one instance's and the median ratio;
#                               target: at most twice the one-instance figure (ws_broadcast_1000_ms)
# Pinning (this script's own): each instance on two CPUs of its own (the one-instance run on the
# first two, its client process beside the first one's), each instance's client process on two more
# (six CPUs from the seventh), Redis unpinned.
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need redis-server || exit 0
/usr/bin/python3 -c 'import websockets' 2>/dev/null ||
  { bench_log "cluster_broadcast_3000_ms: skipped, python3-websockets is not installed"; exit 0; }
[ ${#BENCH_CPU_LIST[@]} -ge 12 ] || { bench_log "cluster_broadcast_3000_ms: needs 12 CPUs, has ${#BENCH_CPU_LIST[@]}; skipped"; exit 0; }
count=${BENCH_WS_CLIENTS:-1000}
bench_need_files $((8 * count + 1000)) cluster_broadcast_3000_ms || exit 0
cpu() { echo "${BENCH_CPU_LIST[$1]},${BENCH_CPU_LIST[$(($1 + 1))]}"; }

bench_start_redis "$BENCH_WORK/redis" || exit 1
# Every connect tells every other client of the cluster: room for those notices in the queues.
common=(general.thread_pool_max=2 log.save_types=0 limits.websocket_queue_max_messages=$((4 * count)))
ports=()
groups=()
for i in 0 1 2; do
  port=$(bench_free_port)
  BENCH_SERVER_CPUS=$(cpu $((2 * i))) bench_start_nimbo "$BENCH_WORK/nimbo$i" "$port" "${common[@]}" \
    "cluster.redis_url=redis://127.0.0.1:$REDIS_PORT/0" "cluster.instance_name=app$((i + 1))" || exit 1
  ports+=("$port")
  groups+=("$port:$count:$(cpu $((6 + 2 * i)))")
done
single=$(bench_free_port)
BENCH_SERVER_CPUS=$(cpu 0) bench_start_nimbo "$BENCH_WORK/single" "$single" "${common[@]}" || exit 1
read -r ms one ratio < <(taskset -c "$(cpu 6)" /usr/bin/python3 "$BENCH_LIB_DIR/ws_broadcast.py" \
  "${ports[0]}" "${groups[@]}" -- "$single" "$single:$count:$(cpu 6)" 2>"$BENCH_WORK/broadcast.err")
bench_log "cluster_broadcast_3000_ms: $(tail -1 "$BENCH_WORK/broadcast.err") (each round A B B A, after one warm-up of each)"
[ -n "${ratio:-}" ] || { bench_log "cluster_broadcast_3000_ms: the clients failed:"; tail -5 "$BENCH_WORK/broadcast.err" >&2; exit 1; }
printf 'cluster_broadcast_3000_ms %s ms (one instance, %d clients: %s ms; ratio %s, target at most 2)\n' \
  "$ms" "$count" "$one" "$ratio"
