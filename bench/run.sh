#!/usr/bin/env bash
# Runs every benchmark of a release build and prints one `<name> <value> <unit>` line per figure.
# bench/run.sh <release build dir>
set -uo pipefail
build=${1:?release build folder}
here=$(cd "$(dirname "$0")" && pwd)
# The database benchmarks measure against the private servers of scripts/test-services.sh: start
# them once for every program here (NIMBO_SERVICES=none runs without them, those figures skip).
if [ -z "${NIMBO_PG_PORT:-}${NIMBO_MYSQL_PORT:-}" ] && [ -z "${NIMBO_BENCH_SERVICES:-}" ]; then
  NIMBO_BENCH_SERVICES=1 exec bash "$here/../scripts/test-services.sh" bash "$here/run.sh" "$@"
fi
work=$(mktemp -d /tmp/nimbo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export NIMBO_BENCH_WORK=$work NIMBO_BUILD=$(cd "$build" && pwd)
status=0
for bin in "$build"/bench/*_bench; do
  [ -x "$bin" ] || continue
  "$bin" || { echo "# $(basename "$bin") failed" >&2; status=1; }
done
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  bash "$script" || { echo "# $(basename "$script") failed" >&2; status=1; }
done
exit $status
