"""One broadcast to many WebSocket clients, timed from the SendMessage call to the last receipt.

  ws_broadcast.py CALL_PORT PORT:COUNT:CPUS [PORT:COUNT:CPUS ...]
  ws_broadcast.py CALL_PORT PORT:COUNT:CPUS ... -- CALL_PORT PORT:COUNT:CPUS ...

For each PORT:COUNT:CPUS a client process (pinned with taskset to CPUS) opens COUNT WebSocket
clients to the instance on PORT and reads everything; once every process is connected and the
notices of the connects have drained, SendMessage without ClientID goes to CALL_PORT, five times.
Each round's time runs from the call to the moment the last client of every process has the text
(CLOCK_MONOTONIC, one clock for every process). Prints the median in milliseconds; the rounds go to
standard error. The processes stop when this one ends.

With two set-ups (A -- B) every client process of both stays connected and the broadcasts go
one warm-up each, then three rounds of A B B A; prints the median of A, the median of B and the
median over the rounds of (A + A) / (B + B).
"""
import asyncio
import json
import statistics
import subprocess
import sys
import time
import urllib.request

ROUNDS = 5


def call(port, message):
    body = json.dumps({"jsonrpc": "2.0", "method": "SendMessage", "params": {"Message": message}, "id": 1}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/RemoteFunction" % port, data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.loads(response.read())["result"]


async def clients(port, count):
    """The client process: "ready" once connected and quiet; then per "expect TEXT" line it answers
    "armed", and the time when all its clients have TEXT."""
    import websockets
    loop = asyncio.get_running_loop()
    waiting = {}
    last = [time.monotonic()]

    async def client():
        ws = await websockets.connect("ws://127.0.0.1:%d/WebSocket" % port, max_queue=None, ping_interval=None,
                                      open_timeout=60)

        async def read():
            try:
                async for text in ws:
                    last[0] = time.monotonic()
                    future = waiting.get(text)
                    if future is not None:
                        future[0] += 1
                        if future[0] == count:
                            future[1].set_result(last[0])
            except websockets.ConnectionClosed:
                pass  # a round that waits for this client fails by its timeout
        asyncio.ensure_future(read())
        return ws

    sockets = []
    for i in range(0, count, 50):
        sockets += await asyncio.gather(*(client() for _ in range(min(50, count - i))))
    # The notices of every process's connects ("New Client ... Connected!") drain first.
    deadline = time.monotonic() + 300
    while time.monotonic() - last[0] < 1.5 and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    print("ready", flush=True)
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line.startswith("expect "):
            break
        text = line[7:]
        waiting[text] = [0, loop.create_future()]
        print("armed", flush=True)
        done = await asyncio.wait_for(waiting[text][1], 60)
        print("%.6f" % done, flush=True)
    await asyncio.gather(*(ws.close() for ws in sockets), return_exceptions=True)


def main():
    if sys.argv[1] == "--clients":
        asyncio.run(clients(int(sys.argv[2]), int(sys.argv[3])))
        return
    args = sys.argv[1:]
    setups = []  # (call port, its client processes, how many clients they hold)
    while args:
        part = args.index("--") if "--" in args else len(args)
        setups.append([int(args[0]), args[1:part], 0])
        args = args[part + 1:]
    children = []
    for setup in setups:
        groups = [g.split(":") for g in setup[1]]
        setup[1] = [subprocess.Popen(["taskset", "-c", cpus, sys.executable, __file__, "--clients", port, count],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                    for port, count, cpus in groups]
        setup[2] = sum(int(count) for _, count, _ in groups)
        children += setup[1]
    rounds = [0]

    def broadcast(setup):
        call_port, mine, total = setup
        text = "broadcast %d" % rounds[0]
        rounds[0] += 1
        for child in mine:
            child.stdin.write("expect %s\n" % text)
            child.stdin.flush()
        for child in mine:
            assert child.stdout.readline().strip() == "armed"
        t0 = time.monotonic()
        reached = call(call_port, text)
        if reached != total:
            print("reached %s of %d" % (reached, total), file=sys.stderr)
        t1 = max(float(child.stdout.readline()) for child in mine)
        return (t1 - t0) * 1000

    try:
        for child in children:
            if child.stdout.readline().strip() != "ready":
                raise SystemExit("a client process failed to connect its clients")
        if len(setups) == 1:
            times = [broadcast(setups[0]) for _ in range(ROUNDS)]
            print("%.1f" % statistics.median(times))
            print(" ".join("%.1f" % t for t in times), file=sys.stderr)
        else:
            a, b = setups
            broadcast(a)
            broadcast(b)
            ta, tb, ratios = [], [], []
            for _ in range(3):
                a1, b1, b2, a2 = broadcast(a), broadcast(b), broadcast(b), broadcast(a)
                ta += [a1, a2]
                tb += [b1, b2]
                ratios.append((a1 + a2) / (b1 + b2))
            print("%.1f %.1f %.3f" % (statistics.median(ta), statistics.median(tb), statistics.median(ratios)))
            print("A %s | B %s | ratios %s" % (" ".join("%.1f" % t for t in ta), " ".join("%.1f" % t for t in tb),
                                               " ".join("%.3f" % r for r in ratios)), file=sys.stderr)
    finally:
        for child in children:
            try:
                child.stdin.write("quit\n")
                child.stdin.close()
            except OSError:
                pass
        for child in children:
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


if __name__ == "__main__":
    main()
