#!/usr/bin/env bash
# Memory of idle keep-alive connections: 10000 clients each make one request (GET /time) and then
# keep their connection open without sending anything; the server's resident set is read before
# and after:
#   idle_conn_rss_kib   growth of the server's RSS per idle connection, KiB; target <= 4
# Pinning: the server on BENCH_SERVER_CPUS, the clients on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need curl || exit 0
count=${BENCH_IDLE_CONNECTIONS:-10000}
# Both sides hold one descriptor per connection.
bench_need_files $((count + 200)) idle_conn_rss_kib || exit 0
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 || exit 1
curl -sf "http://127.0.0.1:$port/time" >/dev/null || { bench_log "idle_conn_rss_kib: /time does not answer"; exit 1; }
sleep 1
before=$(bench_rss_kib "$NIMBO_PID")
# The client opens the connections, lets every one make its request, then reports and holds them
# until its standard input closes.
cat >"$BENCH_WORK/idle.py" <<'PY'
import selectors, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
socks, pending = [], {}
sel = selectors.DefaultSelector()
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    s.setblocking(False)
    socks.append(s)
    sel.register(s, selectors.EVENT_READ)
    pending[s] = b""
answered = 0
while answered < count:
    for key, _ in sel.select(timeout=30):
        s = key.fileobj
        data = s.recv(65536)
        if not data:
            print("closed early", flush=True); sys.exit(1)
        pending[s] += data
        if b"\r\n\r\n" in pending[s] and pending[s].split(b"\r\n\r\n", 1)[1].startswith(b"Date & Time"):
            sel.unregister(s); answered += 1
print("ready", answered, flush=True)
sys.stdin.read()
PY
exec 5> >(taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/idle.py" "$port" "$count" >"$BENCH_WORK/client.out" 2>&1)
for ((i = 0; i < 600; i++)); do
  grep -q '^ready' "$BENCH_WORK/client.out" 2>/dev/null && break
  grep -q 'closed early\|Error' "$BENCH_WORK/client.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q '^ready' "$BENCH_WORK/client.out"; then
  bench_log "idle_conn_rss_kib: the client did not get its $count answers:"; tail -3 "$BENCH_WORK/client.out" >&2
  exec 5>&-; exit 1
fi
sleep 2
after=$(bench_rss_kib "$NIMBO_PID")
exec 5>&-
bench_log "idle_conn_rss_kib: RSS $before KiB -> $after KiB with $count connections"
bench_figure idle_conn_rss_kib "$(awk -v a="$before" -v b="$after" -v n="$count" 'BEGIN { printf "%.2f\n", (b - a) / n }')" KiB
