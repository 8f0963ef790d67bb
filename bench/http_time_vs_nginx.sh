#!/usr/bin/env bash
# The smallest dynamic answer of the server against nginx (Debian's, 2 workers, access_log off)
# serving a 1 KiB file, both pinned to the same CPUs, Nimbo with 2 worker threads; wrk -t2 -c64
# -d10s, alternating A B A B:
#   time_vs_nginx   requests per second of GET /time over those of the 1 KiB file; target >= 0.8
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need wrk curl || exit 0

root=$BENCH_WORK/www
mkdir -p "$root"
head -c 1024 /dev/urandom >"$root/f1k.bin"
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 || exit 1
nginx_port=$(bench_free_port)
bench_start_nginx "$BENCH_WORK/nginx" "$nginx_port" 2 "$root" || exit 1
curl -sf "http://127.0.0.1:$port/time" | grep -q '^Date & Time: ' || { bench_log "time_vs_nginx: /time does not answer"; exit 1; }

nimbo_time() { bench_wrk_rps "http://127.0.0.1:$port/time"; }
nginx_file() { bench_wrk_rps "http://127.0.0.1:$nginx_port/f1k.bin"; }
bench_ab time_vs_nginx ratio nimbo_time nginx_file
