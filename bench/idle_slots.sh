#!/usr/bin/env bash
# Slots held by silence: 100 sockets that connect and send nothing hold max_connection=100; a new
# client then asks GET /time. The time to its answer, median of 5 rounds (each round the attacker
# refills the slot that made room):
#   idle_slots_first_answer_ms   ms; target below 1000
# Pinning: the server on BENCH_SERVER_CPUS, the clients on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.max_connection=100 general.thread_pool_max=4 \
  log.save_types=7 || exit 1
cat >"$BENCH_WORK/slots.py" <<'PY'
import socket, statistics, sys, time
port = int(sys.argv[1])
def probe():
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=35) as s:
            s.sendall(b"GET /time HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            s.settimeout(35)
            if not s.recv(64).startswith(b"HTTP/1.1 200"):
                return 35000.0
    except OSError:
        return 35000.0
    return (time.monotonic() - start) * 1000
silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
time.sleep(0.5)
times = []
for _ in range(5):
    times.append(probe())
    time.sleep(0.2)
    silent.append(socket.create_connection(("127.0.0.1", port)))  # the attacker takes the slot back
    time.sleep(0.3)
print("done median=%.1f all=%s" % (statistics.median(times), ",".join("%.1f" % t for t in times)), flush=True)
PY
taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/slots.py" "$port" >"$BENCH_WORK/client.out" 2>&1
line=$(grep '^done' "$BENCH_WORK/client.out") ||
  { bench_log "idle_slots_first_answer_ms: the client failed:"; tail -5 "$BENCH_WORK/client.out" >&2; exit 1; }
bench_log "idle_slots_first_answer_ms: $line"
bench_figure idle_slots_first_answer_ms "$(echo "$line" | sed 's/.*median=\([0-9.]*\).*/\1/')" ms
