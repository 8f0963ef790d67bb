#!/usr/bin/env bash
# Starts private database servers for the tests, runs a command, stops the servers again.
#
#   scripts/test-services.sh <command> [args...]
#   scripts/test-services.sh bash scripts/run-tests.sh build/test 4
#
# Each service gets a temp folder, a free loopback port and a fresh random password; its connection
# values are exported to the command as NIMBO_<SERVICE>_HOST/PORT/USER/PASSWORD/DATABASE. Servers are
# stopped and their folders removed on every path (success, failure, Ctrl-C).
#
# NIMBO_SERVICES selects the services (blank separated, default: every known one that is installed);
# NIMBO_SERVICES=none runs the command without servers. A service whose server programs are missing
# is skipped with a note, so its tests skip; a service that is installed but fails to start is an error.
#
# Adding a service: write start_<name> (fill the NIMBO_<NAME>_* variables, add a stop command
# with add_cleanup) and list <name> in KNOWN_SERVICES.
set -euo pipefail

KNOWN_SERVICES="pg mysql redis"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
START_TIMEOUT=${NIMBO_SERVICE_START_TIMEOUT:-30}

[ $# -gt 0 ] || { echo "usage: $0 <command> [args...]" >&2; exit 2; }

work=$(mktemp -d /tmp/nimbo-services.XXXXXX)
cleanups=()
add_cleanup() { cleanups+=("$1"); }
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do
    eval "${cleanups[$i]}" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

note() { echo "test-services: $*" >&2; }

# A free TCP port on 127.0.0.1, chosen by the kernel.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

random_secret() {
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# Servers refuse to run as root: run them as the service account and hand it the folder.
as_service_user() {
  local user=$1; shift
  if [ "$(id -u)" -eq 0 ]; then
    # From a folder the service account may enter (the caller's may be private to root).
    (cd "$work" && runuser -u "$user" -- "$@")
  else
    "$@"
  fi
}

# ---------------------------------------------------------------------------------------------
# PostgreSQL
pg_bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && { echo "$d"; return 0; }
  done
  command -v initdb >/dev/null 2>&1 && { dirname "$(command -v initdb)"; return 0; }
  return 1
}

start_pg() {
  local bin
  bin=$(pg_bindir) || { note "PostgreSQL server programs not found, pg tests will skip"; return 0; }
  local dir=$work/pg user=nimbo db=nimbo_test password port
  password=$(random_secret)
  port=$(free_port)
  mkdir -p "$dir"
  printf '%s\n' "$password" >"$work/pg.pw"
  chmod 600 "$work/pg.pw"
  local run_as=""
  if [ "$(id -u)" -eq 0 ]; then
    run_as=postgres
    chown -R postgres: "$work"
    chmod 700 "$work"
  fi
  local run=(as_service_user "${run_as:-$(id -un)}")
  "${run[@]}" "$bin/initdb" -D "$dir/data" -U "$user" --pwfile="$work/pg.pw" --auth=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$work/pg-initdb.log" 2>&1 \
    || { cat "$work/pg-initdb.log" >&2; note "initdb failed"; return 1; }
  rm -f "$work/pg.pw"
  add_cleanup "${run[*]} '$bin/pg_ctl' -D '$dir/data' -m immediate -w -t 10 stop"
  "${run[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$START_TIMEOUT" \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=600" \
    start >/dev/null \
    || { cat "$dir/server.log" >&2; note "PostgreSQL did not start on port $port"; return 1; }
  # pg_ctl -w waits for the socket; make sure TCP logins work too before going on.
  local i
  for ((i = 0; i < START_TIMEOUT * 10; i++)); do
    PGPASSWORD=$password "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" -U "$user" -d postgres && break
    sleep 0.1
  done
  PGPASSWORD=$password "$bin/psql" -q -h 127.0.0.1 -p "$port" -U "$user" -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE DATABASE $db" >/dev/null \
    || { cat "$dir/server.log" >&2; note "could not create the test database $db"; return 1; }
  # The user tables that several tests share, made once here: PostgreSQL's CREATE TABLE IF NOT
  # EXISTS is not safe against itself run at the same moment by tests running side by side.
  PGPASSWORD=$password "$bin/psql" -q -h 127.0.0.1 -p "$port" -U "$user" -d "$db" -v ON_ERROR_STOP=1 \
    -f "$ROOT/docs/schema/postgresql.sql" >/dev/null \
    || { note "could not create the user tables in $db"; return 1; }
  export NIMBO_PG_HOST=127.0.0.1 NIMBO_PG_PORT=$port NIMBO_PG_USER=$user NIMBO_PG_PASSWORD=$password \
    NIMBO_PG_DATABASE=$db NIMBO_PG_BINDIR=$bin
  note "PostgreSQL on 127.0.0.1:$port, database $db"
}

# ---------------------------------------------------------------------------------------------
# MariaDB / MySQL
mysql_program() {
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null 2>&1 && { command -v "$p"; return 0; }
    [ -x "/usr/sbin/$p" ] && { echo "/usr/sbin/$p"; return 0; }
  done
  return 1
}

start_mysql() {
  local server install client
  server=$(mysql_program mariadbd mysqld) \
    && install=$(mysql_program mariadb-install-db mysql_install_db) \
    && client=$(mysql_program mariadb mysql) \
    || { note "MariaDB/MySQL server programs not found, mysql tests will skip"; return 0; }
  # A folder of its own: the PostgreSQL folder may be private to another account.
  local dir user=nimbo db=nimbo_test password port
  dir=$(mktemp -d /tmp/nimbo-mysql.XXXXXX)
  add_cleanup "rm -rf '$dir'"
  password=$(random_secret)
  port=$(free_port)
  local account admin
  account=$(id -un)
  admin=$account  # the install tool gives root and the installing account socket logins
  if [ "$(id -u)" -eq 0 ]; then
    account=mysql
    admin=root
    chown mysql: "$dir"
  fi
  chmod 700 "$dir"
  (cd "$dir" && "$install" --no-defaults --user="$account" --datadir="$dir/data" --auth-root-authentication-method=socket \
    --skip-test-db >"$dir/install.log" 2>&1) \
    || { cat "$dir/install.log" >&2; note "$install failed"; return 1; }
  (cd "$dir" && exec "$server" --no-defaults --user="$account" --datadir="$dir/data" --port="$port" \
    --bind-address=127.0.0.1 --socket="$dir/server.sock" --pid-file="$dir/server.pid" \
    --log-error="$dir/server.log" --skip-name-resolve --skip-log-bin --character-set-server=utf8mb4 \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=0 \
    --max-connections=600 </dev/null >/dev/null 2>&1) &
  local started=$!
  add_cleanup "stop_mysql '$dir' $started"
  local i up=""
  for ((i = 0; i < START_TIMEOUT * 10; i++)); do
    kill -0 "$started" 2>/dev/null || break
    if [ -S "$dir/server.sock" ] && "$client" --no-defaults --protocol=socket --socket="$dir/server.sock" \
      -u "$admin" -e "SELECT 1" >/dev/null 2>&1; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ -n "$up" ] || { cat "$dir/server.log" >&2; note "MariaDB did not start on port $port"; return 1; }
  # The password is hex digits, safe inside the quotes; it goes through standard input, not argv.
  "$client" --no-defaults --protocol=socket --socket="$dir/server.sock" -u "$admin" >/dev/null 2>"$dir/setup.log" <<SQL \
    || { cat "$dir/setup.log" >&2; note "could not create the test user and database $db"; return 1; }
CREATE DATABASE $db CHARACTER SET utf8mb4;
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $db.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON $db.* TO '$user'@'localhost';
SQL
  # TCP logins with the new account must work before the command runs.
  MYSQL_PWD=$password "$client" --no-defaults --protocol=tcp -h 127.0.0.1 -P "$port" -u "$user" "$db" \
    -e "SELECT 1" >/dev/null 2>"$dir/setup.log" \
    || { cat "$dir/setup.log" >&2; note "the test account cannot log in on 127.0.0.1:$port"; return 1; }
  MYSQL_PWD=$password "$client" --no-defaults --protocol=tcp -h 127.0.0.1 -P "$port" -u "$user" "$db" \
    <"$ROOT/docs/schema/mariadb.sql" 2>"$dir/setup.log" \
    || { cat "$dir/setup.log" >&2; note "could not create the user tables in $db"; return 1; }
  export NIMBO_MYSQL_HOST=127.0.0.1 NIMBO_MYSQL_PORT=$port NIMBO_MYSQL_USER=$user NIMBO_MYSQL_PASSWORD=$password \
    NIMBO_MYSQL_DATABASE=$db NIMBO_MYSQL_SOCKET=$dir/server.sock
  note "MariaDB on 127.0.0.1:$port, database $db"
}

# Stops the server (SIGTERM, then SIGKILL after 10 s) and waits for it.
stop_mysql() {
  local dir=$1 started=$2 pid="" i
  [ -f "$dir/server.pid" ] && pid=$(cat "$dir/server.pid")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  kill "$started" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    { [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; } && ! kill -0 "$started" 2>/dev/null && return 0
    sleep 0.1
  done
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  kill -9 "$started" 2>/dev/null
  wait "$started" 2>/dev/null || true
}

# ---------------------------------------------------------------------------------------------
# Redis (the cluster mode's shared state). NIMBO_REDIS_SERVER names the server program, so that
# tests that stop and start Redis can run one of their own.
start_redis() {
  local server cli
  server=$(command -v redis-server || true)
  [ -x /usr/bin/redis-server ] && server=/usr/bin/redis-server
  cli=$(command -v redis-cli || true)
  [ -n "$server" ] && [ -n "$cli" ] || { note "redis-server not found, redis tests will skip"; return 0; }
  local dir=$work/redis password port
  password=$(random_secret)
  port=$(free_port)
  mkdir -p "$dir"
  chmod 700 "$dir"
  # The password in a private file rather than on the command line.
  cat >"$dir/redis.conf" <<CONF
bind 127.0.0.1
port $port
requirepass $password
dir $dir
save ""
appendonly no
daemonize no
logfile $dir/server.log
CONF
  chmod 600 "$dir/redis.conf"
  "$server" "$dir/redis.conf" </dev/null >/dev/null 2>&1 &
  local started=$!
  add_cleanup "kill $started; wait $started"
  local i up=""
  for ((i = 0; i < START_TIMEOUT * 10; i++)); do
    kill -0 "$started" 2>/dev/null || break
    if REDISCLI_AUTH=$password "$cli" -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ -n "$up" ] || { cat "$dir/server.log" >&2; note "Redis did not start on port $port"; return 1; }
  export NIMBO_REDIS_HOST=127.0.0.1 NIMBO_REDIS_PORT=$port NIMBO_REDIS_PASSWORD=$password \
    NIMBO_REDIS_SERVER=$server
  note "Redis on 127.0.0.1:$port"
}

# ---------------------------------------------------------------------------------------------
services=${NIMBO_SERVICES:-$KNOWN_SERVICES}
[ "$services" = none ] && services=""
for s in $services; do
  case " $KNOWN_SERVICES " in
    *" $s "*) "start_$s" ;;
    *) note "unknown service '$s' (known: $KNOWN_SERVICES)"; exit 2 ;;
  esac
done

set +e
"$@"
rc=$?
set -e
exit $rc
