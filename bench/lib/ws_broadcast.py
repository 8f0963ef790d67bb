"""One broadcast to many WebSocket clients, timed from the SendMessage call to the last receipt.

  ws_broadcast.py CALL_PORT PORT:COUNT:CPUS [PORT:COUNT:CPUS ...]

For each PORT:COUNT:CPUS a client process (pinned with taskset to CPUS) opens COUNT WebSocket
clients to the instance on PORT and reads everything; once every process is connected and the
notices of the connects have drained, SendMessage without ClientID goes to CALL_PORT, five times.
Each round's time runs from the call to the moment the last client of every process has the text
(CLOCK_MONOTONIC, one clock for every process). Prints the median in milliseconds; the rounds go to
standard error. The processes stop when this one ends.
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
            async for text in ws:
                last[0] = time.monotonic()
                future = waiting.get(text)
                if future is not None:
                    future[0] += 1
                    if future[0] == count:
                        future[1].set_result(last[0])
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
    for ws in sockets:
        await ws.close()


def main():
    if sys.argv[1] == "--clients":
        asyncio.run(clients(int(sys.argv[2]), int(sys.argv[3])))
        return
    call_port = int(sys.argv[1])
    groups = [g.split(":") for g in sys.argv[2:]]
    total = sum(int(count) for _, count, _ in groups)
    children = [subprocess.Popen(["taskset", "-c", cpus, sys.executable, __file__, "--clients", port, count],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for port, count, cpus in groups]
    try:
        for child in children:
            if child.stdout.readline().strip() != "ready":
                raise SystemExit("a client process failed to connect its clients")
        times = []
        for round in range(ROUNDS):
            text = "broadcast %d" % round
            for child in children:
                child.stdin.write("expect %s\n" % text)
                child.stdin.flush()
            for child in children:
                assert child.stdout.readline().strip() == "armed"
            t0 = time.monotonic()
            reached = call(call_port, text)
            if reached != total:
                print("reached %s of %d" % (reached, total), file=sys.stderr)
            t1 = max(float(child.stdout.readline()) for child in children)
            times.append((t1 - t0) * 1000)
        print("%.1f" % statistics.median(times))
        print(" ".join("%.1f" % t for t in times), file=sys.stderr)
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
