#!/usr/bin/env bash
# Remote-function calls over keep-alive connections: wrk -t2 -c64 -d5s posting the JSON-RPC call
# "GetProduct" (the cheapest function: no database, no session) to a server with 2 worker threads
# pinned to two CPUs, the load generator on two others:
#   rpc_calls_per_s   answered calls per second
. "$(dirname "$0")/lib/peers.sh"
bench_init
bench_need wrk curl || exit 0

port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2 log.save_types=0 || exit 1
body='{"jsonrpc":"2.0","method":"GetProduct","params":{},"id":1}'
answer=$(curl -sf -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$port/RemoteFunction")
case $answer in *'"error"'*|"") bench_log "rpc_calls_per_s: the call failed: $answer"; exit 1 ;; esac
cat >"$BENCH_WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
rps=$(bench_wrk_rps "http://127.0.0.1:$port/RemoteFunction" -t2 -c64 "-d${BENCH_SECONDS}s" -s "$BENCH_WORK/post.lua")
bench_figure rpc_calls_per_s "$rps" calls/s
