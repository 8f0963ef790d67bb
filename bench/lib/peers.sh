# Shared pieces of the server benchmarks: free ports, starting NimboConsole and its peers (nginx,
# Node programs) pinned to the same CPUs, wrk runs, alternated A/B measurements and clean-up by PID.
# Source it from a bench/*.sh script:
#
#   . "$(dirname "$0")/lib/peers.sh"
#   bench_init
#   port=$(bench_free_port)
#   bench_start_nimbo "$BENCH_WORK/nimbo" "$port" general.thread_pool_max=2
#   rps=$(bench_wrk_rps "http://127.0.0.1:$port/time")
#   bench_figure time_rps "$rps" req/s
#
# Environment it reads (all optional):
#   NIMBO_BUILD         release build folder (bench/run.sh sets it; default build/release)
#   NIMBO_BENCH_WORK    scratch folder (bench/run.sh sets it; default a new temporary folder)
#   BENCH_SERVER_CPUS   CPUs the server and its peer run on (default: the first two of the affinity mask)
#   BENCH_CLIENT_CPUS   CPUs the load generator runs on (default: the next two, or the same ones)
#   BENCH_SECONDS       length of one wrk run (default 5)
#   BENCH_ROUNDS        how many A B B A rounds bench_ab measures after its warm-up (default 3, at least 3)
# Pinning: bench_start_nimbo, bench_start_nginx and bench_start_node run the server and its peer with
# taskset on BENCH_SERVER_CPUS, bench_wrk_rps runs wrk on BENCH_CLIENT_CPUS; a script that pins
# otherwise says so in its header.
# Every process started here is recorded and stopped by PID when the script exits.

BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_ROOT=$(cd "$BENCH_LIB_DIR/../.." && pwd)
BENCH_PIDS=()

bench_log() { echo "# $*" >&2; }

# Sets up the scratch folder, the CPU sets and the clean-up trap. Call once, first.
bench_init() {
  set -uo pipefail
  NIMBO_BUILD=${NIMBO_BUILD:-$BENCH_ROOT/build/release}
  if [ -z "${NIMBO_BENCH_WORK:-}" ]; then
    NIMBO_BENCH_WORK=$(mktemp -d /tmp/nimbo-bench.XXXXXX)
    BENCH_OWN_WORK=1
  fi
  BENCH_WORK=$(mktemp -d "$NIMBO_BENCH_WORK/$(basename "$0" .sh).XXXXXX")
  local cpus
  mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
  if [ -z "${BENCH_SERVER_CPUS:-}" ]; then
    if [ ${#cpus[@]} -ge 2 ]; then BENCH_SERVER_CPUS="${cpus[0]},${cpus[1]}"; else BENCH_SERVER_CPUS="${cpus[0]}"; fi
  fi
  if [ -z "${BENCH_CLIENT_CPUS:-}" ]; then
    if [ ${#cpus[@]} -ge 4 ]; then BENCH_CLIENT_CPUS="${cpus[2]},${cpus[3]}"; else BENCH_CLIENT_CPUS=$BENCH_SERVER_CPUS; fi
  fi
  BENCH_CPU_LIST=("${cpus[@]}")
  BENCH_SECONDS=${BENCH_SECONDS:-5}
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# The first N CPUs of the affinity mask as a taskset list ("0-3" style lists are not used).
bench_cpus() {
  local n=$1 out="" i
  for ((i = 0; i < n && i < ${#BENCH_CPU_LIST[@]}; i++)); do out+="${out:+,}${BENCH_CPU_LIST[$i]}"; done
  echo "$out"
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do bench_stop "$pid"; done
  BENCH_PIDS=()
  if [ -n "${BENCH_OWN_WORK:-}" ]; then rm -rf "$NIMBO_BENCH_WORK"; fi
}

# Stops one process by PID: TERM, up to 10 s for it to go, then KILL.
bench_stop() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

bench_track() { BENCH_PIDS+=("$1"); }

# True when every named command is on PATH; otherwise says which is missing (the figure is skipped).
bench_need() {
  local c
  for c in "$@"; do
    if ! command -v "$c" >/dev/null 2>&1; then
      bench_log "$(basename "$0"): skipped, $c is not installed (scripts/install-deps.sh installs it)"
      return 1
    fi
  done
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something accepts on 127.0.0.1:PORT (default 20 s); fails when PID (if given) dies first.
bench_wait_port() {
  local port=$1 pid=${2:-} i
  for ((i = 0; i < 200; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# bench_start_nimbo DIR PORT [section.key=value ...]
# Starts NimboConsole -s in DIR (its settings file, logs and default database live there) on PORT,
# pinned to BENCH_SERVER_CPUS, with the given settings (for example general.thread_pool_max=2).
# Sets NIMBO_PID. Logging to standard output is left as the settings say.
bench_start_nimbo() {
  local dir=$1 port=$2
  shift 2
  local bin=$NIMBO_BUILD/programs/NimboConsole/NimboConsole
  [ -x "$bin" ] || { bench_log "no NimboConsole in $NIMBO_BUILD"; return 1; }
  mkdir -p "$dir"
  ln -f "$bin" "$dir/NimboConsole" 2>/dev/null || cp "$bin" "$dir/NimboConsole"
  /usr/bin/python3 - "$dir/NimboConsole.ini" "$port" "$@" <<'PY'
import configparser, sys
path, port, *pairs = sys.argv[1:]
ini = configparser.ConfigParser(interpolation=None)
ini.optionxform = str
ini.read(path)
if not ini.has_section("general"):
    ini.add_section("general")
ini.set("general", "http_port", port)
for pair in pairs:
    key, _, value = pair.partition("=")
    section, _, name = key.partition(".")
    if not ini.has_section(section):
        ini.add_section(section)
    ini.set(section, name, value)
with open(path, "w") as f:
    ini.write(f, space_around_delimiters=False)
PY
  (cd "$dir" && exec taskset -c "$BENCH_SERVER_CPUS" ./NimboConsole -s </dev/null >"$dir/console.out" 2>&1) &
  NIMBO_PID=$!
  bench_track "$NIMBO_PID"
  bench_wait_port "$port" "$NIMBO_PID" || { bench_log "NimboConsole did not listen on $port:"; tail -5 "$dir/console.out" >&2; return 1; }
}

# bench_start_redis DIR [CPU]  Starts a private redis-server on a free loopback port (nothing on disk,
# its log in DIR), pinned to CPU when one is given. Sets REDIS_PORT.
bench_start_redis() {
  local dir=$1 pin=()
  [ -n "${2:-}" ] && pin=(taskset -c "$2")
  REDIS_PORT=$(bench_free_port)
  mkdir -p "$dir"
  "${pin[@]}" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
    --logfile "$dir/server.log" </dev/null >/dev/null 2>&1 &
  bench_track $!
  bench_wait_port "$REDIS_PORT" $! || { bench_log "redis-server did not start:"; tail -5 "$dir/server.log" >&2; return 1; }
}

# The sendfile, tcp_nopush and tcp_nodelay lines of the installed /etc/nginx/nginx.conf, so that the
# peer writes files as it does in production; Debian's defaults (sendfile on, tcp_nopush on) when that
# file is missing or says nothing of them.
bench_nginx_defaults() {
  local conf=/etc/nginx/nginx.conf lines=""
  [ -r "$conf" ] && lines=$(sed -n -E 's/^[[:space:]]*((sendfile|tcp_nopush|tcp_nodelay)[[:space:]]+[a-z]+;).*/\1/p' "$conf")
  grep -q '^sendfile' <<<"$lines" || lines+=$'\nsendfile on;'
  grep -q '^tcp_nopush' <<<"$lines" || lines+=$'\ntcp_nopush on;'
  printf '%s\n' "$lines" | sed '/^$/d'
}

# bench_start_nginx DIR PORT WORKERS ROOT [extra server-block lines]
# Starts nginx from Debian with a configuration of its own in DIR: WORKERS worker processes pinned to
# BENCH_SERVER_CPUS, access_log off, the file-writing settings of bench_nginx_defaults, serving ROOT on
# 127.0.0.1:PORT. The extra lines go into the server block (for example "listen 127.0.0.1:8443 ssl;
# ssl_certificate ...;"). Sets NGINX_PID.
bench_start_nginx() {
  local dir=$1 port=$2 workers=$3 root=$4 extra=${5:-}
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || { bench_log "nginx is not installed (scripts/install-deps.sh installs it)"; return 1; }
  mkdir -p "$dir/tmp"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
$(bench_nginx_defaults | sed 's/^/  /')
  keepalive_requests 1000000;
  keepalive_timeout 300;
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
    $extra
  }
}
CONF
  bench_log "nginx: $(bench_nginx_defaults | tr '\n' ' ')$workers workers on CPUs $BENCH_SERVER_CPUS"
  taskset -c "$BENCH_SERVER_CPUS" "$nginx" -p "$dir" -c "$dir/nginx.conf" >"$dir/nginx.out" 2>&1 &
  NGINX_PID=$!
  bench_track "$NGINX_PID"
  bench_wait_port "$port" "$NGINX_PID" || { bench_log "nginx did not start:"; cat "$dir/nginx.out" "$dir/error.log" >&2 2>/dev/null; return 1; }
}

# bench_npm_install PACKAGE...  Installs Node packages from the npm registry once per build folder
# (into $NIMBO_BUILD/bench-node) and exports NODE_PATH so that require() finds them.
bench_npm_install() {
  bench_need node npm || return 1
  local prefix=$NIMBO_BUILD/bench-node
  mkdir -p "$prefix"
  local missing=() p name
  for p in "$@"; do
    name=${p%@*}
    [ -z "$name" ] && name=$p
    [ -d "$prefix/node_modules/$name" ] || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    bench_log "npm install ${missing[*]}"
    (cd "$prefix" && [ -f package.json ] || echo '{"private":true}' >"$prefix/package.json")
    npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error "${missing[@]}" >&2 || return 1
  fi
  export NODE_PATH=$prefix/node_modules
}

# bench_start_node PORT SCRIPT [args...]  Starts a Node program pinned to BENCH_SERVER_CPUS and waits
# for it to accept on PORT. Sets NODE_PID. Call bench_npm_install first for what it requires.
bench_start_node() {
  local port=$1 script=$2
  shift 2
  taskset -c "$BENCH_SERVER_CPUS" node "$script" "$@" >"$BENCH_WORK/node-$port.out" 2>&1 &
  NODE_PID=$!
  bench_track "$NODE_PID"
  bench_wait_port "$port" "$NODE_PID" || { bench_log "node $script did not start:"; cat "$BENCH_WORK/node-$port.out" >&2; return 1; }
}

# bench_wrk_rps URL [wrk options...]  One wrk run (default -t2 -c64 -dBENCH_SECONDS) pinned to
# BENCH_CLIENT_CPUS; prints the requests per second. Options given replace the defaults.
bench_wrk_rps() {
  local url=$1
  shift
  local args=("$@")
  [ ${#args[@]} -eq 0 ] && args=(-t2 -c64 "-d${BENCH_SECONDS}s")
  taskset -c "$BENCH_CLIENT_CPUS" wrk "${args[@]}" "$url" 2>&1 |
    awk '/^Requests\/sec:/ { print $2; found=1 } END { if (!found) print 0 }'
}

# bench_ab NAME UNIT FN_A FN_B  Runs the shell functions FN_A and FN_B (each prints one number) once
# each as a warm-up, then in BENCH_ROUNDS rounds of A B B A. Each round gives the ratio of its two As
# to its two Bs, and two A/A ratios (first A over second A, first B over second B) that show the
# noise of the machine. Prints one line, "NAME <median ratio> UNIT range LO-HI aa ±N% rounds R": the
# median over the rounds, its range, and the largest A/A deviation from 1 in percent. The raw
# values go to standard error.
bench_ab() {
  local name=$1 unit=$2 fa=$3 fb=$4 i rounds=${BENCH_ROUNDS:-3} a1 a2 b1 b2 ra="" rb="" ratios="" aa=""
  [ "$rounds" -lt 3 ] && rounds=3
  $fa >/dev/null
  $fb >/dev/null
  for ((i = 0; i < rounds; i++)); do
    a1=$($fa)
    b1=$($fb)
    b2=$($fb)
    a2=$($fa)
    ra+=" $a1 $a2"
    rb+=" $b1 $b2"
    ratios+="$(awk -v a="$a1" -v b="$a2" -v c="$b1" -v d="$b2" 'BEGIN { if (c + d == 0) print 0; else print (a + b) / (c + d) }') "
    aa+="$(awk -v a="$a1" -v b="$a2" 'BEGIN { if (b == 0) print 0; else print a / b }') "
    aa+="$(awk -v a="$b1" -v b="$b2" 'BEGIN { if (b == 0) print 0; else print a / b }') "
  done
  bench_log "$name: A$ra | B$rb (each round A B B A, after one warm-up of each)"
  printf '%s\n' $ratios | sort -g | awk -v name="$name" -v unit="$unit" -v aa="$aa" '
    { r[NR] = $1 }
    END {
      med = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      n = split(aa, x, " "); worst = 0
      for (i = 1; i <= n; i++) { d = x[i] > 1 ? x[i] - 1 : 1 - x[i]; if (d > worst) worst = d }
      printf "%s %.3f %s range %.3f-%.3f aa ±%.1f%% rounds %d\n", name, med, unit, r[1], r[NR], 100 * worst, NR
    }'
}

# bench_ratio A B  A/B with three decimals (0 when B is 0).
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print 0; else printf "%.3f\n", a / b }'; }

# bench_figure NAME VALUE UNIT  The one output line of a figure.
bench_figure() { printf '%s %s %s\n' "$1" "$2" "$3"; }

# bench_rss_kib PID  Resident set size of a process in KiB (VmRSS); 0 when it is gone.
bench_rss_kib() { awk '/^VmRSS:/ { print $2; found=1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# bench_peak_rss_kib PID WHILE_PID  The largest resident set size of PID, in KiB, sampled every
# second for as long as WHILE_PID runs (and once before).
bench_peak_rss_kib() {
  local pid=$1 while_pid=$2 peak rss
  peak=$(bench_rss_kib "$pid")
  while kill -0 "$while_pid" 2>/dev/null; do
    rss=$(bench_rss_kib "$pid")
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 1
  done
  echo "$peak"
}

# bench_need_files N FIGURE  Raises the open-file limit to the hard limit; false (saying that FIGURE
# is skipped) when that still allows fewer than N descriptors.
bench_need_files() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null
  if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$1" ]; then
    bench_log "$2: skipped, at most $(ulimit -n) open files (needs $1)"
    return 1
  fi
}

# bench_hwm_kib PID  Peak resident set size (VmHWM) in KiB.
bench_hwm_kib() { awk '/^VmHWM:/ { print $2; found=1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# bench_ctx_switches PID  Voluntary plus involuntary context switches of every thread of a process.
bench_ctx_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
