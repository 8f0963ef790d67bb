#!/usr/bin/env bash
# The static web server against nginx (Debian's, 2 workers, access_log off, sendfile on) serving the
# same folder of incompressible files, both pinned to the same CPUs, Nimbo with 2 worker threads;
# wrk -t2 -c64, A B B A rounds. Requests per second on one file size equal its MiB/s, so each
# ratio is also the throughput ratio:
#   web_1k_vs_nginx, web_64k_vs_nginx, web_10m_vs_nginx   GET of a 1 KiB, 64 KiB, 10 MiB file; target >= 1.0
#                             (10 MiB: >= 1.2)
#   web_range_64k_vs_nginx    a 64 KiB Range of the 10 MiB file; target >= 1.0
#   web_download_2gib_rss_mib peak RSS of a fresh server while one client downloads a 2 GiB file; target < 64
#   web_upload_1gib_vs_dd     time of a 1 GiB single-file upload over loopback against dd writing the
#                             same bytes to the same disk; ratio (lower is better)
# Pinning: the server and its peer on BENCH_SERVER_CPUS, the load generator on BENCH_CLIENT_CPUS
# (bench/lib/peers.sh); each ratio is bench_ab's median of A B B A rounds after a warm-up.
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need wrk curl dd || exit 0

root=$BENCH_WORK/www
mkdir -p "$root"
head -c 1024 /dev/urandom >"$root/f1k.bin"
head -c 65536 /dev/urandom >"$root/f64k.bin"
head -c 10485760 /dev/urandom >"$root/f10m.bin"

port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 \
  "webserver.document_root=$root" || exit 1
nimbo_pid=$NIMBO_PID
nginx_port=$(bench_free_port)
bench_start_nginx "$BENCH_WORK/nginx" "$nginx_port" 2 "$root" || exit 1
curl -sf "http://127.0.0.1:$port/f1k.bin" -o /dev/null || { bench_log "web_files: Nimbo does not serve $root"; exit 1; }

for size in 1k 64k 10m; do
  eval "nimbo_$size() { bench_wrk_rps http://127.0.0.1:$port/f$size.bin; }"
  eval "nginx_$size() { bench_wrk_rps http://127.0.0.1:$nginx_port/f$size.bin; }"
  bench_ab "web_${size}_vs_nginx" ratio "nimbo_$size" "nginx_$size"
done
range=(-t2 -c64 "-d${BENCH_SECONDS}s" -H "Range: bytes=1048576-1114111")
nimbo_range() { bench_wrk_rps "http://127.0.0.1:$port/f10m.bin" "${range[@]}"; }
nginx_range() { bench_wrk_rps "http://127.0.0.1:$nginx_port/f10m.bin" "${range[@]}"; }
bench_ab web_range_64k_vs_nginx ratio nimbo_range nginx_range
bench_stop "$NGINX_PID"
bench_stop "$nimbo_pid"

# ---- peak memory of one 2 GiB download (a sparse file: its pages cost the server nothing)
truncate -s 2G "$root/f2g.bin"
port=$(bench_free_port)
# The upload below is larger than the default upload_file_size_max (32 MB): that limit is lifted.
bench_start_nimbo "$BENCH_WORK/nimbo-rss" "$port" general.thread_pool_max=2 log.save_types=0 \
  "webserver.document_root=$root" file_transfer.upload_file_size_max=0 || exit 1
got=$(taskset -c "$BENCH_CLIENT_CPUS" curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/f2g.bin")
[ "$got" = 2147483648 ] || bench_log "web_download_2gib_rss_mib: only $got bytes arrived"
bench_figure web_download_2gib_rss_mib "$(awk -v k="$(bench_hwm_kib "$NIMBO_PID")" 'BEGIN { printf "%.1f\n", k / 1024 }')" MiB
rm -f "$root/f2g.bin"

# ---- a 1 GiB upload against dd
head -c 1073741824 /dev/urandom >"$BENCH_WORK/up.bin"
uploads=$BENCH_WORK/nimbo-rss/www/Downloads
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
nimbo_upload() {
  rm -f "$uploads/up.bin"
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c "$BENCH_CLIENT_CPUS" curl -s -X POST -T "$BENCH_WORK/up.bin" -H 'Expect:' \
    "http://127.0.0.1:$port/upload?file=up.bin" -o /dev/null
  t1=$(date +%s.%N)
  seconds "$t0" "$t1"
}
dd_write() {
  rm -f "$BENCH_WORK/dd.bin"
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c "$BENCH_SERVER_CPUS" dd if="$BENCH_WORK/up.bin" of="$BENCH_WORK/dd.bin" bs=64k status=none
  t1=$(date +%s.%N)
  seconds "$t0" "$t1"
}
nimbo_upload >/dev/null
cmp -s "$BENCH_WORK/up.bin" "$uploads/up.bin" || {
  bench_log "web_upload_1gib_vs_dd: the stored file differs or is missing (a full disk is refused: upload_min_free_space)"
  exit 1
}
bench_ab web_upload_1gib_vs_dd ratio nimbo_upload dd_write
rm -f "$BENCH_WORK/up.bin" "$BENCH_WORK/dd.bin" "$uploads/up.bin"
