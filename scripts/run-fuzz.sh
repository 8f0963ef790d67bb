#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build for a while each: run-fuzz.sh <build dir> [seconds] [target...]
# Without target names it runs every one (targets are named like ini_fuzz).
# Seeds come from fuzz/corpus/<target>/ (or <target> without _fuzz) when present; findings land in
# <build dir>/findings/.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/findings"
status=0
if [ $# -gt 0 ]; then
  bins=()
  for t in "$@"; do bins+=("$build/fuzz/$t"); done
else
  bins=("$build"/fuzz/*_fuzz)
fi
for bin in "${bins[@]}"; do
  if [ ! -x "$bin" ]; then
    [ $# -gt 0 ] && { echo "no fuzz target $bin" >&2; status=1; }
    continue
  fi
  name=$(basename "$bin")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # Seed folders are named after the target, with or without its _fuzz suffix.
  for seeds in "$root/fuzz/corpus/$name" "$root/fuzz/corpus/${name%_fuzz}"; do
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  done
  echo "== $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -artifact_prefix="$build/findings/$name-" "$corpus" >"$build/findings/$name.log" 2>&1; then
    echo "$name: FAILED, see $build/findings/$name.log"; tail -30 "$build/findings/$name.log"; status=1
  else
    tail -1 "$build/findings/$name.log"
  fi
done
exit $status
