#!/usr/bin/env bash
# System calls of the web server per file answer on a keep-alive connection, counted by strace -c
# over the server's threads (free of the machine's noise, unlike the throughput ratios):
#   web_64k_syscalls_per_answer        GET of a 64 KiB file; target <= 8
#   web_range_64k_syscalls_per_answer  a 64 KiB Range of a 10 MiB file; target <= 8
#   web_1k_syscalls_per_answer         GET of a 1 KiB file
# One client sends the requests one after another on one connection, each after the last answer
# has arrived whole, as a browser or wrk does; the calls of the warm-up requests are not counted.
# Pinning: the server on BENCH_SERVER_CPUS, the client on BENCH_CLIENT_CPUS (bench/lib/peers.sh).
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need strace curl || exit 0

root=$BENCH_WORK/www
mkdir -p "$root"
head -c 1024 /dev/urandom >"$root/f1k.bin"
head -c 65536 /dev/urandom >"$root/f64k.bin"
head -c 10485760 /dev/urandom >"$root/f10m.bin"
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 \
  "webserver.document_root=$root" || exit 1
curl -sf "http://127.0.0.1:$port/f1k.bin" -o /dev/null || { bench_log "web_syscalls: Nimbo does not serve $root"; exit 1; }

# client.py PORT PATH COUNT [RANGE]: 100 warm-up requests, then waits for a line on standard input
# and sends COUNT more; each answer is read whole before the next request goes.
cat >"$BENCH_WORK/client.py" <<'PY'
import socket, sys
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
extra = "Range: %s\r\n" % sys.argv[4] if len(sys.argv) > 4 else ""
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, extra)).encode()
s = socket.create_connection(("127.0.0.1", port))
buf = b""
def one():
    global buf
    s.sendall(request)
    while b"\r\n\r\n" not in buf:
        buf += s.recv(1 << 20)
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(buf) < length:
        buf += s.recv(1 << 20)
    buf = buf[length:]
for _ in range(100):
    one()
print("ready", flush=True)
sys.stdin.readline()
for _ in range(count):
    one()
print("done", flush=True)
PY
count=2000
# per_answer NAME PATH [RANGE]: the figure NAME for COUNT answers of PATH.
per_answer() {
  local name=$1 path=$2 range=${3:-} tasks
  mkfifo "$BENCH_WORK/$name.in"
  taskset -c "$BENCH_CLIENT_CPUS" /usr/bin/python3 "$BENCH_WORK/client.py" "$port" "$path" "$count" ${range:+"$range"} \
    <"$BENCH_WORK/$name.in" >"$BENCH_WORK/$name.out" 2>&1 &
  local client=$!
  bench_track "$client"
  exec {fd}>"$BENCH_WORK/$name.in"
  for ((i = 0; i < 200; i++)); do grep -q ready "$BENCH_WORK/$name.out" && break; sleep 0.05; done
  strace -f -c -q -o "$BENCH_WORK/$name.strace" -p "$NIMBO_PID" &
  local tracer=$!
  bench_track "$tracer"
  sleep 1  # strace attaches to every thread
  echo go >&"$fd"
  for ((i = 0; i < 1200; i++)); do grep -q done "$BENCH_WORK/$name.out" && break; sleep 0.05; done
  kill -INT "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  exec {fd}>&-
  wait "$client" 2>/dev/null
  grep -q done "$BENCH_WORK/$name.out" || { bench_log "$name: the client did not finish:"; cat "$BENCH_WORK/$name.out" >&2; return 1; }
  bench_log "$name: system calls of $count answers:"
  awk '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ { printf "#   %s %s\n", $NF, $4 }' "$BENCH_WORK/$name.strace" >&2
  bench_figure "$name" "$(awk -v n="$count" '$NF == "total" { printf "%.2f\n", $4 / n }' "$BENCH_WORK/$name.strace")" calls
}
per_answer web_64k_syscalls_per_answer /f64k.bin
per_answer web_range_64k_syscalls_per_answer /f10m.bin "bytes=1048576-1114111"
per_answer web_1k_syscalls_per_answer /f1k.bin
