#!/usr/bin/env bash
# The smallest REST answer against a static file:
#   rest_systime_vs_nginx  req/s of /system/systime against nginx serving a 1 KiB file (2 server
#                          threads vs 2 nginx workers, wrk -t2 -c64, A B B A rounds); ratio,
#                          target >= 0.7
# Pinning: the server and its peer on BENCH_SERVER_CPUS, the load generator on BENCH_CLIENT_CPUS
# (bench/lib/peers.sh); each ratio is bench_ab's median of A B B A rounds after a warm-up.
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need wrk nginx || exit 0

port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo-systime" "$port" general.thread_pool_max=2 log.save_types=0 || exit 1
root=$BENCH_WORK/nginx-root
mkdir -p "$root"
head -c 1024 /dev/zero | tr '\0' 'x' >"$root/file.txt"
nginx_port=$(bench_free_port)
bench_start_nginx "$BENCH_WORK/nginx" "$nginx_port" 2 "$root" || exit 1
curl -s "http://127.0.0.1:$port/system/systime" | grep -q '"systime"' ||
  { bench_log "rest_systime: /system/systime does not answer"; exit 1; }
nimbo_rps() { bench_wrk_rps "http://127.0.0.1:$port/system/systime"; }
nginx_rps() { bench_wrk_rps "http://127.0.0.1:$nginx_port/file.txt"; }
bench_ab rest_systime_vs_nginx ratio nimbo_rps nginx_rps
