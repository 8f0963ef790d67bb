#!/usr/bin/env bash
# A WebSocket client that never reads is sent 200 SendMessage calls of 1 MiB, one after the other;
# the send-queue bound (16 MiB) closes it on the way. The growth of the server's peak resident set
# (VmHWM after the calls against VmRSS before them):
#   ws_nonreader_peak_rss_mib   MiB; target below 32
# Pinning: the server on BENCH_SERVER_CPUS, the client on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=4 log.save_types=7 || exit 1
sleep 1
before=$(bench_rss_kib "$NIMBO_PID")
cat >"$BENCH_WORK/peak.py" <<'PY'
import base64, http.client, json, os, socket, sys
port = int(sys.argv[1])
stuck = socket.socket()
stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stuck.connect(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
stuck.sendall(("GET /WebSocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
target = "127.0.0.1:%d" % stuck.getsockname()[1]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
big = "m" * (1 << 20)
queued = 0
for i in range(200):
    body = json.dumps({"jsonrpc": "2.0", "method": "SendMessage", "id": i,
                       "params": {"ClientID": target, "Message": big}})
    c.request("POST", "/RemoteFunction", body, {"Content-Type": "application/json"})
    if json.loads(c.getresponse().read()).get("result") == 1:
        queued += 1
print("done queued=%d" % queued, flush=True)
PY
taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/peak.py" "$port" >"$BENCH_WORK/client.out" 2>&1
line=$(grep '^done' "$BENCH_WORK/client.out") ||
  { bench_log "ws_nonreader_peak_rss_mib: the client failed:"; tail -5 "$BENCH_WORK/client.out" >&2; exit 1; }
peak=$(bench_hwm_kib "$NIMBO_PID")
bench_log "ws_nonreader_peak_rss_mib: RSS $before KiB before, peak $peak KiB; $line"
bench_figure ws_nonreader_peak_rss_mib "$(awk -v a="$before" -v b="$peak" 'BEGIN { printf "%.1f\n", (b - a) / 1024 }')" MiB
