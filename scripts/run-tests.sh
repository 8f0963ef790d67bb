#!/usr/bin/env bash
# Runs every CTest test of a build folder in parallel: run-tests.sh <build dir> [jobs] [ctest args...]
#   bash scripts/run-tests.sh build/test 4 -L pg      only the tests that need PostgreSQL
# Run it through scripts/test-services.sh to give the database tests their private servers; without
# them those tests skip.
set -euo pipefail
build=${1:?build folder}
jobs=${2:-$(nproc)}
shift $(( $# >= 2 ? 2 : 1 ))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
if [ -n "${NIMBO_PG_PORT:-}" ]; then
  echo "run-tests: PostgreSQL tests use ${NIMBO_PG_HOST:-127.0.0.1}:${NIMBO_PG_PORT}"
else
  echo "run-tests: no PostgreSQL server (NIMBO_PG_PORT unset): tests labelled pg will skip"
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
