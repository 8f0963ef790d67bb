#!/usr/bin/env bash
# Request smuggling: every raw request of the framing table (tests/e2e/framing_cases.py) goes to the
# server with a remote-function call behind it whose parameters carry a marker; the Utils line of a
# call that ran shows the marker in the log. The count of markers in the log:
#   framing_smuggled   requests run behind a refused framing; target 0
# Pinning: the server on BENCH_SERVER_CPUS, the raw requests unpinned (the figure is a count).
. "$(dirname "$0")/lib/peers.sh"
bench_init
port=$(bench_free_port)
bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=4 log.save_types=127 || exit 1
count=$(cd "$BENCH_ROOT/tests/e2e" && /usr/bin/python3 - "$port" <<'PY'
import sys
from framing_cases import CASES, run_case
port = int(sys.argv[1])
for name, raw, status in CASES:
    run_case(port, raw, "SMUGGLED-7f3a-" + name.replace(" ", "_"))
print(len(CASES))
PY
) || { bench_log "framing_smuggled: the client failed"; exit 1; }
sleep 1
smuggled=$(grep -c 'SMUGGLED-7f3a' "$BENCH_WORK/nimbo/console.out")
bench_log "framing_smuggled: $count framings sent, $smuggled calls behind them ran"
bench_figure framing_smuggled "$smuggled" requests
