#!/usr/bin/env bash
# One message to 1000 WebSocket clients: the clients (Python websockets, on their own CPUs) connect
# and read everything; then the remote function SendMessage without ClientID pushes one text to
# all of them, five times. The time from sending the call to the last client's receipt, median:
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
cat >"$BENCH_WORK/broadcast.py" <<'PY'
import asyncio, json, statistics, sys, time, urllib.request
import websockets

port, count = int(sys.argv[1]), int(sys.argv[2])

def call(message):
    body = json.dumps({"jsonrpc": "2.0", "method": "SendMessage", "params": {"Message": message}, "id": 1}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/RemoteFunction" % port, data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.loads(response.read())["result"]

async def main():
    waiting = {}
    async def client():
        ws = await websockets.connect("ws://127.0.0.1:%d/WebSocket" % port, max_queue=None, ping_interval=None)
        async def read():
            async for text in ws:
                future = waiting.get(text)
                if future is not None:
                    future[0] += 1
                    if future[0] == count:
                        future[1].set_result(time.perf_counter())
        asyncio.ensure_future(read())
        return ws
    clients = []
    for i in range(0, count, 50):
        clients += await asyncio.gather(*(client() for _ in range(min(50, count - i))))
    await asyncio.sleep(2)  # the "New Client" notices of the last connects drain
    loop = asyncio.get_running_loop()
    times = []
    for round in range(5):
        text = "broadcast %d" % round
        waiting[text] = [0, loop.create_future()]
        t0 = time.perf_counter()
        reached = await loop.run_in_executor(None, call, text)
        if reached != count:
            print("reached %s of %d" % (reached, count), file=sys.stderr)
        t1 = await asyncio.wait_for(waiting[text][1], 60)
        times.append((t1 - t0) * 1000)
    print("%.1f" % statistics.median(times))
    print(" ".join("%.1f" % t for t in times), file=sys.stderr)
    for ws in clients:
        await ws.close()

asyncio.run(main())
PY
ms=$(taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/broadcast.py" "$port" "$count" 2>"$BENCH_WORK/broadcast.err")
status=$?
bench_log "ws_broadcast_1000_ms: rounds $(tail -1 "$BENCH_WORK/broadcast.err")"
[ $status -eq 0 ] && [ -n "$ms" ] || { bench_log "ws_broadcast_1000_ms: the clients failed:"; tail -5 "$BENCH_WORK/broadcast.err" >&2; exit 1; }
bench_figure ws_broadcast_1000_ms "$ms" ms
