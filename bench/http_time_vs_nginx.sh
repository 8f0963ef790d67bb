#!/usr/bin/env bash
# The smallest dynamic answer of the server against nginx (Debian's, 2 workers, access_log off)
# serving a 1 KiB file, both pinned to the same CPUs, Nimbo with 2 worker threads; wrk -t2 -c64
# -d5s, A B B A rounds:
#   time_vs_nginx              requests per second of GET /time over those of the 1 KiB file; target >= 0.8
#   time_vs_nginx_2core        the same figure under the name of the 1-to-8 series
#   ctx_switches_per_request   the server's voluntary + involuntary context switches (all threads,
#                              /proc/PID/task/*/status) per /time request over one more run; target <= 0.5
#   time_vs_nginx_8core        the same pair on 8 CPUs, nginx with 8 workers, wrk -t4 -c128 on the
#                              other CPUs; target >= 0.7
#   time_scaling_1_to_8        Nimbo's own /time req/s on 8 CPUs over 1 CPU (same wrk); target >= 5
# Nimbo sizes its network threads by the CPUs it is pinned to. The 8-CPU figures need 9 CPUs or more.
# Pinning: the server and its peer on BENCH_SERVER_CPUS, the load generator on BENCH_CLIENT_CPUS
# (bench/lib/peers.sh); each ratio is bench_ab's median of A B B A rounds after a warm-up.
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

nimbo_time() { bench_wrk_rps "http://127.0.0.1:$port/time" "${WRK_ARGS[@]}"; }
nginx_file() { bench_wrk_rps "http://127.0.0.1:$nginx_port/f1k.bin" "${WRK_ARGS[@]}"; }
WRK_ARGS=(-t2 -c64 "-d${BENCH_SECONDS}s")
# The 2-CPU ratio is also the figure time_vs_nginx_2core.
line=$(bench_ab time_vs_nginx ratio nimbo_time nginx_file)
echo "$line"
bench_figure time_vs_nginx_2core "$(echo "$line" | cut -d' ' -f2)" ratio

# Context switches of the server over one more run, per answered request.
before=$(bench_ctx_switches "$NIMBO_PID")
requests=$(taskset -c "$BENCH_CLIENT_CPUS" wrk "${WRK_ARGS[@]}" "http://127.0.0.1:$port/time" 2>&1 |
  awk '/requests in/ { print $1; found=1 } END { if (!found) print 0 }')
after=$(bench_ctx_switches "$NIMBO_PID")
bench_log "ctx_switches_per_request: $((after - before)) switches for $requests requests"
bench_figure ctx_switches_per_request "$(awk -v s=$((after - before)) -v r="$requests" \
  'BEGIN { if (r == 0) print 0; else printf "%.3f\n", s / r }')" switches
bench_stop "$NIMBO_PID"
bench_stop "$NGINX_PID"

# ---- 8 CPUs: the same pair with 8 nginx workers, and Nimbo's own scaling from 1 CPU ----
ncpu=${#BENCH_CPU_LIST[@]}
if [ "$ncpu" -lt 9 ]; then
  bench_log "time_vs_nginx_8core, time_scaling_1_to_8: skipped, $ncpu CPUs (8 for the servers, 1 or more for wrk)"
  exit 0
fi
BENCH_SERVER_CPUS=$(bench_cpus 8)
BENCH_CLIENT_CPUS=""
for ((i = 8; i < ncpu; i++)); do BENCH_CLIENT_CPUS+="${BENCH_CLIENT_CPUS:+,}${BENCH_CPU_LIST[$i]}"; done
WRK_ARGS=(-t4 -c128 "-d${BENCH_SECONDS}s")
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo8" "$port" general.thread_pool_max=2 log.save_types=0 || exit 1
nimbo8=$NIMBO_PID
nginx_port=$(bench_free_port)
bench_start_nginx "$BENCH_WORK/nginx8" "$nginx_port" 8 "$root" || exit 1
bench_ab time_vs_nginx_8core ratio nimbo_time nginx_file
bench_stop "$NGINX_PID"
port8=$port
BENCH_SERVER_CPUS=${BENCH_CPU_LIST[0]}
port1=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo1" "$port1" general.thread_pool_max=2 log.save_types=0 || exit 1
on8() { bench_wrk_rps "http://127.0.0.1:$port8/time" "${WRK_ARGS[@]}"; }
on1() { bench_wrk_rps "http://127.0.0.1:$port1/time" "${WRK_ARGS[@]}"; }
bench_ab time_scaling_1_to_8 ratio on8 on1
