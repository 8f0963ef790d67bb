#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Nimbo needs.
# Idempotent: packages already present are left alone; safe to run as often as you like.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format ccache
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libsqlite3-dev libpq-dev libmariadb-dev unixodbc-dev
  libcurl4-openssl-dev libpcre2-dev libpugixml-dev libfmt-dev libcrypt-dev
  qt6-base-dev
  # desktop screenshots (scripts/desktop-screenshots.sh): a virtual display and the Chinese fonts
  xvfb fonts-noto-cjk
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-venv python3-websockets wrk sqlite3 curl nginx-light openssl strace
  # the JavaScript client's tests (node --test) and the web example's browser test
  nodejs chromium
  # database servers and drivers for the tests
  postgresql postgresql-client mariadb-server mariadb-client
  # the cluster mode: shared state in Redis, instances behind haproxy
  redis-server libhiredis-dev haproxy
  odbc-postgresql libsqliteodbc tdsodbc
)

# The npm packages of the browser test (tests/browser), at the versions of its package-lock.json:
# installed again only when the lock file changed since the last install.
npm_packages() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json" 2>/dev/null; then
    echo "install-deps: npm ci in tests/browser"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  npm_packages
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
# Two builds started at once on one machine wait for each other instead of failing on apt's lock.
exec 9>/tmp/nimbo-install-deps.lock
flock 9
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The distribution starts the database servers after installing them; the tests run private
# instances on free ports instead, so the system-wide ones are not needed.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now postgresql mariadb nginx redis-server haproxy >/dev/null 2>&1 || true
fi
npm_packages
echo "install-deps: done"
