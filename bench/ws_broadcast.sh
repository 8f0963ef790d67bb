#!/usr/bin/env bash
# One message to 1000 WebSocket clients: the clients (Python websockets, on their own CPUs) connect
# and read everything; then the remote function SendMessage without ClientID pushes one text to
# all of them, five times (bench/lib/ws_broadcast.py). The time from sending the call to the last
# client's receipt, median:
#   ws_broadcast_1000_ms   milliseconds
# Pinning: the server on BENCH_SERVER_CPUS, the clients on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
/usr/bin/python3 -c 'import websockets' 2>/dev/null ||
  { bench_log "ws_broadcast_1000_ms: skipped, python3-websockets is not installed"; exit 0; }
count=${BENCH_WS_CLIENTS:-1000}
ulimit -n "$(ulimit -Hn)" 2>/dev/null
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 || exit 1
ms=$(taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_LIB_DIR/ws_broadcast.py" "$port" \
  "$port:$count:$BENCH_CLIENT_CPUS" 2>"$BENCH_WORK/broadcast.err")
status=$?
bench_log "ws_broadcast_1000_ms: rounds $(tail -1 "$BENCH_WORK/broadcast.err")"
[ $status -eq 0 ] && [ -n "$ms" ] || { bench_log "ws_broadcast_1000_ms: the clients failed:"; tail -5 "$BENCH_WORK/broadcast.err" >&2; exit 1; }
bench_figure ws_broadcast_1000_ms "$ms" ms
