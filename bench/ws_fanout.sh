#!/usr/bin/env bash
# WebSocket connections and fan-out against node `ws` (bench/peers/ws_server.js, which greets and
# announces every new client as the WebSocket service does), both pinned to the same 2 CPUs; the
# clients (node `ws`, bench/peers/ws_clients.js, several processes) run on the other CPUs:
#   ws_open_1000_ms           1000 clients connect (50 at a time per client process) until every
#                             one has its greeting, the median of three such storms on one server
#                             (the clients of the first two leave again); target <= 1000. Every
#                             client must then also get every "New Client" notice it is owed, or the
#                             figures are not printed
#   ws_open_1000_vs_ws        the open time of the same storm (clients, notices) against node `ws`,
#                             in A B B A rounds after a warm-up (bench_ab); target <= 1.0
#   ws_conn_rss_kib           growth of the fresh server's RSS per open client in the first storm,
#                             at 1000 clients; target <= 13
#   ws_broadcast_1000_vs_ws   time from sending the request that pushes one text to 1000 clients
#                             (JSON-RPC SendMessage; node: POST /broadcast) until the last client
#                             has it, over node `ws` doing the same, in A B B A rounds; target <= 0.7
# The script's own helpers (the polling loops, the requests) run on the clients' CPUs too, so that
# only the servers run on theirs.
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need curl node || exit 0
bench_npm_install ws || { bench_log "ws_fanout: skipped, the npm package ws could not be installed"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
count=${BENCH_WS_CLIENTS:-1000}
ulimit -n "$(ulimit -Hn)" 2>/dev/null
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((2 * count + 200)) ]; then
  bench_log "ws_fanout: skipped, at most $(ulimit -n) open files (needs $((2 * count + 200)))"
  exit 0
fi
BENCH_SERVER_CPUS=$(bench_cpus 2)
clients_cpus=""
for ((i = 2; i < ${#BENCH_CPU_LIST[@]}; i++)); do clients_cpus+="${clients_cpus:+,}${BENCH_CPU_LIST[$i]}"; done
clients_cpus=${clients_cpus:-$BENCH_SERVER_CPUS}
taskset -pc "$clients_cpus" $$ >/dev/null
procs=$(( ${#BENCH_CPU_LIST[@]} - 2 ))
[ "$procs" -gt 8 ] && procs=8
[ "$procs" -lt 1 ] && procs=1
notices_due=$((count * (count - 1) / 2))

port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 || exit 1
nimbo_pid=$NIMBO_PID
node_port=$(bench_free_port)
bench_start_node "$node_port" "$here/peers/ws_server.js" "$node_port" || exit 1
sleep 1

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# open_clients NAME URL: PROCS client processes sharing COUNT clients, started together; waits
# until all are open and have every notice; sets OPEN_MS to the milliseconds until the last was
# open. (Not in a subshell: the processes and the pipes that feed them must outlive it.)
open_clients() {
  local name=$1 url=$2 start p per i
  start=$(( $(now_ms) + 500 ))
  for ((p = 0; p < procs; p++)); do
    per=$(( count / procs + (p < count % procs ? 1 : 0) ))
    mkfifo "$BENCH_WORK/$name.$p.in"
    taskset -c "$clients_cpus" node "$here/peers/ws_clients.js" "$url" "$per" "$start" \
      <"$BENCH_WORK/$name.$p.in" >"$BENCH_WORK/$name.$p.out" 2>&1 &
    bench_track $!
    CLIENT_PIDS+=("$!")
    exec {fd}>"$BENCH_WORK/$name.$p.in"  # held open: the clients end when it closes
    CLIENT_FDS+=("$fd")
  done
  local opened last total
  for ((i = 0; i < 1200; i++)); do
    opened=$(cat "$BENCH_WORK/$name".*.out | grep -c '^open ')
    total=0
    for ((p = 0; p < procs; p++)); do
      last=$(grep '^notices ' "$BENCH_WORK/$name.$p.out" | tail -1 | cut -d' ' -f2)
      total=$((total + ${last:-0}))
    done
    [ "$opened" -eq "$procs" ] && [ "$total" -ge "$notices_due" ] && break
    grep -q '^error' "$BENCH_WORK/$name".*.out && break
    sleep 0.1
  done
  if [ "$opened" -ne "$procs" ] || [ "$total" -lt "$notices_due" ]; then
    bench_log "ws_fanout: $name: $opened of $procs client processes open, $total of $notices_due notices:"
    tail -n 2 "$BENCH_WORK/$name".*.out >&2
    return 1
  fi
  OPEN_MS=$(cat "$BENCH_WORK/$name".*.out | awk -v s="$start" '/^open / { if ($2 > m) m = $2 } END { printf "%.1f\n", m - s }')
}
# close_clients: ends the client processes of the open_clients calls so far and waits for them.
CLIENT_FDS=()
CLIENT_PIDS=()
close_clients() {
  local fd pid
  for fd in "${CLIENT_FDS[@]}"; do exec {fd}>&-; done
  for pid in "${CLIENT_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  CLIENT_FDS=()
  CLIENT_PIDS=()
}
# post.py PORT PATH BODY: connects, takes the time (Unix milliseconds), sends one POST and prints
# that time once the answer has come (so starting the process is not counted).
cat >"$BENCH_WORK/post.py" <<'PY'
import socket, sys, time
port, path, body = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
s = socket.create_connection(("127.0.0.1", port))
request = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (path.encode(), len(body))) + body
t0 = time.time()
s.sendall(request)
while s.recv(65536):
    pass
print("%.3f" % (t0 * 1000))
PY
# broadcast NAME: one text to every client through the server; prints the milliseconds from the
# request until the last client had it.
broadcast() {
  local name=$1 t0 i
  local text="broadcast $(date +%s%N)"
  if [ "$name" = nimbo ]; then
    t0=$(/usr/bin/python3 "$BENCH_WORK/post.py" "$port" /RemoteFunction \
      "{\"jsonrpc\":\"2.0\",\"method\":\"SendMessage\",\"params\":{\"Message\":\"$text\"},\"id\":1}")
  else
    t0=$(/usr/bin/python3 "$BENCH_WORK/post.py" "$node_port" /broadcast "$text")
  fi
  for ((i = 0; i < 600; i++)); do
    [ "$(cat "$BENCH_WORK/$name".*.out | grep -c "^got ${text// /_} ")" -eq "$procs" ] && break
    sleep 0.02
  done
  cat "$BENCH_WORK/$name".*.out | awk -v t="${text// /_}" -v s="$t0" \
    '$1 == "got" && $2 == t { if ($3 > m) m = $3 } END { printf "%.2f\n", m - s }'
}

storms=()
for round in 1 2 3; do
  name=nimbo
  [ "$round" -lt 3 ] && name=nimbo-$round  # the last storm's clients stay for the broadcasts
  [ "$round" -eq 1 ] && before=$(bench_rss_kib "$nimbo_pid")
  open_clients "$name" "ws://127.0.0.1:$port/WebSocket" || exit 1
  storms+=("$OPEN_MS")
  if [ "$round" -eq 1 ]; then
    sleep 1
    after=$(bench_rss_kib "$nimbo_pid")
  fi
  if [ "$round" -lt 3 ]; then
    close_clients
    sleep 2  # the server tells the others about each client that left
  fi
  if [ "$round" -eq 2 ]; then
    # storm NAME URL: one connect storm whose clients leave again; prints its open time. It runs in
    # bench_ab's command substitution, so the clients it starts are ended there too.
    storm() {
      open_clients "$1-$BASHPID-$(date +%s%N)" "$2" || { echo 0; return; }
      close_clients
      sleep 2
      echo "$OPEN_MS"
    }
    nimbo_storm() { storm nimbo-ab "ws://127.0.0.1:$port/WebSocket"; }
    node_storm() { storm node-ab "ws://127.0.0.1:$node_port/WebSocket"; }
    bench_ab ws_open_1000_vs_ws ratio nimbo_storm node_storm
  fi
done
open_ms=$(printf '%s\n' "${storms[@]}" | sort -n | sed -n 2p)
bench_log "ws_fanout: $count clients open in ${storms[*]} ms (median $open_ms), all $notices_due notices delivered each time; RSS $before KiB -> $after KiB in the first"
bench_figure ws_open_1000_ms "$open_ms" ms
bench_figure ws_conn_rss_kib "$(awk -v a="$before" -v b="$after" -v n="$count" 'BEGIN { printf "%.2f\n", (b - a) / n }')" KiB

open_clients node "ws://127.0.0.1:$node_port/WebSocket" || exit 1
node_open_ms=$OPEN_MS
bench_log "ws_fanout: node ws: $count clients open in $node_open_ms ms"
nimbo_broadcast() { broadcast nimbo; }
node_broadcast() { broadcast node; }
BENCH_ROUNDS=${BENCH_ROUNDS:-5} bench_ab ws_broadcast_1000_vs_ws ratio nimbo_broadcast node_broadcast
