#!/usr/bin/env bash
# Slow bodies: 1000 clients each declare a 1 MB remote-function call and then send a byte every two
# seconds, for 30 s. The growth of the server's resident set while they are held, its largest
# sample over the 30 s (the body minimum rate closes them at the end of its 30 s window):
#   slow_body_1000_rss_mib   MiB; target below 32
# Pinning: the server on BENCH_SERVER_CPUS, the clients on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
count=${BENCH_SLOW_CLIENTS:-1000}
seconds=${BENCH_SLOW_SECONDS:-30}
bench_need_files $((count + 200)) slow_body_1000_rss_mib || exit 0
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=4 log.save_types=0 || exit 1
sleep 1
before=$(bench_rss_kib "$NIMBO_PID")
cat >"$BENCH_WORK/slow.py" <<'PY'
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
head = (b"POST /RemoteFunction HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Content-Length: 1048576\r\n\r\n{\"jsonrpc\":\"2.0\",")
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    socks.append(s)
print("ready", len(socks), flush=True)
end = time.monotonic() + seconds
open_now = len(socks)
while time.monotonic() < end:
    time.sleep(2)
    open_now = 0
    for s in socks:
        try:
            s.send(b" ")
            open_now += 1
        except OSError:
            pass
print("done", open_now, flush=True)
PY
taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/slow.py" "$port" "$count" "$seconds" >"$BENCH_WORK/client.out" 2>&1 &
client=$!
bench_track "$client"
peak=$(bench_peak_rss_kib "$NIMBO_PID" "$client")
grep -q '^ready' "$BENCH_WORK/client.out" || { bench_log "slow_body_1000_rss_mib: the client failed:"; tail -3 "$BENCH_WORK/client.out" >&2; exit 1; }
bench_log "slow_body_1000_rss_mib: RSS $before KiB, at most $peak KiB with $count slow bodies; $(grep '^done' "$BENCH_WORK/client.out")"
bench_figure slow_body_1000_rss_mib "$(awk -v a="$before" -v b="$peak" 'BEGIN { printf "%.1f\n", (b - a) / 1024 }')" MiB
