#!/usr/bin/env bash
# A WebSocket client that never reads: the remote function SendMessage pushes it 1 MB texts at 10 a
# second for 60 s while 100 other clients read everything and get a short broadcast every second.
# The growth of the server's resident set, its largest sample (the send-queue bound closes the
# non-reader), and how many broadcasts the readers missed:
#   ws_nonreader_rss_mib        MiB; target below 64
#   ws_nonreader_readers_missed broadcasts not received by a reader; target 0
# Pinning: the server on BENCH_SERVER_CPUS, the clients on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
/usr/bin/python3 -c 'import websockets' 2>/dev/null ||
  { bench_log "ws_nonreader_rss_mib: skipped, python3-websockets is not installed"; exit 0; }
seconds=${BENCH_WS_SECONDS:-60}
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=4 log.save_types=7 || exit 1
sleep 1
before=$(bench_rss_kib "$NIMBO_PID")
cat >"$BENCH_WORK/nonreader.py" <<'PY'
import asyncio, base64, json, os, socket, sys, time, urllib.request
import websockets

port, seconds = int(sys.argv[1]), float(sys.argv[2])

def call(params):
    body = json.dumps({"jsonrpc": "2.0", "method": "SendMessage", "params": params, "id": 1}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/RemoteFunction" % port, data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.loads(response.read())

async def main():
    # The non-reader: a handshake sent, nothing ever read, a small receive buffer.
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    stuck.sendall(("GET /WebSocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    target = "127.0.0.1:%d" % stuck.getsockname()[1]
    got = {}
    async def reader(i):
        ws = await websockets.connect("ws://127.0.0.1:%d/WebSocket" % port, max_queue=None, ping_interval=None)
        got[i] = set()
        async for text in ws:
            if text.startswith("tick "):
                got[i].add(text)
    tasks = [asyncio.ensure_future(reader(i)) for i in range(100)]
    await asyncio.sleep(2)
    loop = asyncio.get_running_loop()
    big = "m" * 1000000
    ticks, sent, end, n = 0, 0, time.monotonic() + seconds, 0
    while time.monotonic() < end:
        answer = await loop.run_in_executor(None, call, {"ClientID": target, "Message": big})
        if answer.get("result") == 1:
            sent += 1
        n += 1
        if n % 10 == 0:
            await loop.run_in_executor(None, call, {"Message": "tick %d" % ticks})
            ticks += 1
        await asyncio.sleep(0.1)
    await asyncio.sleep(2)
    missed = sum(ticks - len(g) for g in got.values()) + ticks * (100 - len(got))
    print("done ticks=%d big_queued=%d missed=%d" % (ticks, sent, missed), flush=True)
    for t in tasks:
        t.cancel()

asyncio.run(main())
PY
taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/nonreader.py" "$port" "$seconds" >"$BENCH_WORK/client.out" 2>&1 &
client=$!
bench_track "$client"
peak=$(bench_peak_rss_kib "$NIMBO_PID" "$client")
line=$(grep '^done' "$BENCH_WORK/client.out") || { bench_log "ws_nonreader_rss_mib: the client failed:"; tail -5 "$BENCH_WORK/client.out" >&2; exit 1; }
bench_log "ws_nonreader_rss_mib: RSS $before KiB, at most $peak KiB; $line; $(grep -c 'closed with 1008' "$BENCH_WORK/nimbo/console.out") queue-bound closes"
bench_figure ws_nonreader_rss_mib "$(awk -v a="$before" -v b="$peak" 'BEGIN { printf "%.1f\n", (b - a) / 1024 }')" MiB
bench_figure ws_nonreader_readers_missed "$(echo "$line" | sed 's/.*missed=\([0-9]*\).*/\1/')" messages
