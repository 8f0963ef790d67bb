#!/usr/bin/env bash
# Starts NimboDesktop under a virtual X display (Xvfb) with the Noto CJK fonts and writes one PNG of
# every main tab, every settings tab, the connection editor (both tabs) and the about box:
#   bash scripts/desktop-screenshots.sh [folder]      default: build/desktop-screenshots
# (untracked; pass docs/desktop to renew the pictures the documentation shows).
# The program runs from a temporary folder with its own NimboDesktop.ini (a free loopback port and
# the default SQLite definition there), so a running server and run/ are left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/desktop-screenshots}")
build=${REL_BUILD:-$root/build/release}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBO_TESTS=OFF -DNIMBO_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target NimboDesktop

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$build/programs/NimboDesktop/NimboDesktop" "$work/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[general]\nhttp_port=%s\n' "$port" > "$work/NimboDesktop.ini"

# Xvfb picks a free display number itself and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "desktop-screenshots: Xvfb did not start" >&2; exit 1; }

mkdir -p "$out"
(cd "$work" && DISPLAY=":$(head -n1 display)" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
  ./NimboDesktop --screenshots "$out" >"$work/desktop.log" 2>&1) || { cat "$work/desktop.log" >&2; exit 1; }
grep '\.png$' "$work/desktop.log" || true
echo "desktop-screenshots: pictures in $out"
