#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while each: run-fuzz.sh <build dir> [seconds]
# Seeds come from fuzz/corpus/<target>/ (or <target> without _fuzz) when present; findings land in
# <build dir>/findings/.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/findings"
status=0
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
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
