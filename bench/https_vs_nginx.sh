#!/usr/bin/env bash
# HTTPS against nginx (Debian's, 2 workers, access_log off) with the same certificate (ECDSA P-256,
# made here with openssl), both pinned to the same CPUs, Nimbo with 2 worker threads; wrk -t2 -c64
# -d5s, A B B A rounds:
#   https_time_vs_nginx      requests per second of GET /time over TLS with keep-alive, over those of
#                            nginx's 1 KiB file over TLS; target >= 0.7
#   https_handshakes_per_s   new TLS connections per second, one request each (Connection: close)
#   https_handshakes_vs_nginx  the same over nginx's figure
# Pinning: the server and its peer on BENCH_SERVER_CPUS, the load generator on BENCH_CLIENT_CPUS
# (bench/lib/peers.sh); each ratio is bench_ab's median of A B B A rounds after a warm-up.
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need wrk curl openssl || exit 0

certs=$BENCH_WORK/certs
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$certs/key.pem" -out "$certs/cert.pem" 2>/dev/null ||
  { bench_log "https: openssl could not make a certificate"; exit 1; }
root=$BENCH_WORK/www
mkdir -p "$root"
head -c 1024 /dev/urandom >"$root/f1k.bin"

port=$(bench_free_port)
tls_port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 \
  general.https_port="$tls_port" cert.use_pfx_cert=0 cert.x509_cert_file="$certs/cert.pem" \
  cert.X509_cert_key_file="$certs/key.pem" || exit 1
bench_wait_port "$tls_port" "$NIMBO_PID" || { bench_log "https: nothing listens on $tls_port"; exit 1; }
nginx_port=$(bench_free_port)
nginx_tls=$(bench_free_port)
bench_start_nginx "$BENCH_WORK/nginx" "$nginx_port" 2 "$root" \
  "listen 127.0.0.1:$nginx_tls ssl; ssl_certificate $certs/cert.pem; ssl_certificate_key $certs/key.pem; ssl_protocols TLSv1.2 TLSv1.3;" ||
  exit 1
bench_wait_port "$nginx_tls" "$NGINX_PID" || exit 1
curl -sf --cacert "$certs/cert.pem" "https://127.0.0.1:$tls_port/time" | grep -q '^Date & Time: ' ||
  { bench_log "https_time_vs_nginx: /time does not answer over TLS"; exit 1; }

nimbo_time() { bench_wrk_rps "https://127.0.0.1:$tls_port/time"; }
nginx_file() { bench_wrk_rps "https://127.0.0.1:$nginx_tls/f1k.bin"; }
bench_ab https_time_vs_nginx ratio nimbo_time nginx_file

close=(-t2 -c64 "-d${BENCH_SECONDS}s" -H "Connection: close")
nimbo_new() { bench_wrk_rps "https://127.0.0.1:$tls_port/time" "${close[@]}"; }
nginx_new() { bench_wrk_rps "https://127.0.0.1:$nginx_tls/f1k.bin" "${close[@]}"; }
rate=$(nimbo_new)
bench_figure https_handshakes_per_s "$rate" conn/s
bench_ab https_handshakes_vs_nginx ratio nimbo_new nginx_new
