#!/usr/bin/env bash
# Remote functions that need no database against express answering the time (bench/peers/
# systime_express.js, 2 cluster workers), both pinned to the same 2 CPUs, Nimbo with
# thread_pool_max=2; wrk -t2 -c64 on two other CPUs, A B B A rounds:
#   rpc_utils_vs_express       JSON-RPC Utils GetDateTime req/s over express GET /systime; target >= 2
#   rpc_serverinfo_vs_express  JSON-RPC GetServerInfo req/s over express GET /systime; target >= 1.5
# Pinning: the server and its peer on BENCH_SERVER_CPUS, the load generator on BENCH_CLIENT_CPUS
# (bench/lib/peers.sh); each ratio is bench_ab's median of A B B A rounds after a warm-up.
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need wrk curl || exit 0
here=$(cd "$(dirname "$0")" && pwd)
if ! bench_npm_install express; then
  bench_log "rpc_utils_vs_express, rpc_serverinfo_vs_express: skipped, express could not be installed"
  exit 0
fi
WRK_ARGS=(-t2 -c64 "-d${BENCH_SECONDS}s")
PORT=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo-rpc" "$PORT" general.thread_pool_max=2 log.save_types=0 || exit 1
node_port=$(bench_free_port)
bench_start_node "$node_port" "$here/peers/systime_express.js" "$node_port" 2 || exit 1

rpc_script() {  # rpc_script NAME BODY: a wrk script posting the JSON-RPC body
  local body=$2
  local answer
  answer=$(curl -sf -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$PORT/RemoteFunction")
  case $answer in *'"result"'*) ;; *) bench_log "$1: the call failed: $answer"; return 1 ;; esac
  cat >"$BENCH_WORK/$1.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
}
rpc_script utils '{"jsonrpc":"2.0","method":"Utils","params":{"FunctionName":"GetDateTime"},"id":1}' || exit 1
rpc_script serverinfo '{"jsonrpc":"2.0","method":"GetServerInfo","params":{},"id":1}' || exit 1
nimbo_utils() { bench_wrk_rps "http://127.0.0.1:$PORT/RemoteFunction" "${WRK_ARGS[@]}" -s "$BENCH_WORK/utils.lua"; }
nimbo_info() { bench_wrk_rps "http://127.0.0.1:$PORT/RemoteFunction" "${WRK_ARGS[@]}" -s "$BENCH_WORK/serverinfo.lua"; }
express_systime() { bench_wrk_rps "http://127.0.0.1:$node_port/systime" "${WRK_ARGS[@]}"; }
bench_ab rpc_utils_vs_express ratio nimbo_utils express_systime
bench_ab rpc_serverinfo_vs_express ratio nimbo_info express_systime
