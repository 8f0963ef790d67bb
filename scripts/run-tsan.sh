#!/usr/bin/env bash
# Runs the tests of a ThreadSanitizer build (make tsan): run-tsan.sh <build dir> [jobs] [ctest args...]
# Every process writes its reports to <build dir>/tsan-reports/ instead of its standard error, so
# that a report of a server that an end-to-end test started (and whose output the test drops)
# fails the run too. The JavaScript client's and the browser tests are left to make test.
set -euo pipefail
build=${1:?build folder}
jobs=${2:-$(nproc)}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
reports=$(cd "$build" && pwd)/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$here/tsan.supp:log_path=$reports/report:second_deadlock_stack=1:history_size=4${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
status=0
bash "$here/run-tests.sh" "$build" "$jobs" -LE "js|browser" "$@" || status=$?
shopt -s nullglob
found=("$reports"/report*)
if [ ${#found[@]} -gt 0 ]; then
  echo "run-tsan: ${#found[@]} process(es) reported; the reports:" >&2
  for f in "${found[@]}"; do echo "== $f" >&2; cat "$f" >&2; done
  exit 1
fi
echo "run-tsan: no ThreadSanitizer report"
exit "$status"
