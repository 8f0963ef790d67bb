#!/usr/bin/env bash
# Starts NimboDesktop under a virtual X display (Xvfb) with the Noto CJK fonts and writes one PNG of
# every main tab (the WeChat page with a demo account), every settings tab, the connection editor
# (both tabs) and the about box:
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
# The WeChat page shows a demo account from a SQLite database of its own.
sqlite3 "$work/wechat.db" < "$root/docs/schema/wechat-sqlite.sql"
sqlite3 "$work/wechat.db" <<'SQL'
INSERT INTO wechat_industry (industry_id, primary_industry, secondary_industry) VALUES (1, 'IT科技', '互联网|电子商务');
INSERT INTO wechat_account (account_id, name, appid, appsecret, wechat_id, available, primary_industry_id, remark)
  VALUES (1, '示例公众号', 'wx0123456789abcdef', 'demo', 'nimbo_demo', 0, 1, '演示数据');
INSERT INTO wechat_group (account_id, id, name, count) VALUES (1, 2, '星标组', 1), (1, 100, '客户', 2);
INSERT INTO wechat_template (template_id, account_id, title, primary_industry, deputy_industry, content)
  VALUES ('tpl-order', 1, '订单发货通知', 'IT科技', '互联网|电子商务', '{{first.DATA}} 订单：{{keyword1.DATA}}');
INSERT INTO wechat_user (account_id, openid, nickname, sex, city, province, country, groupid, subscribe_time, blocked, remark) VALUES
  (1, 'oDemo0001', '张三', 1, '深圳', '广东', '中国', 2, 1700000000, 0, '老客户'),
  (1, 'oDemo0002', '李四', 2, '杭州', '浙江', '中国', 100, 1700100000, 0, ''),
  (1, 'oDemo0003', '王五', 1, '成都', '四川', '中国', 100, 1700200000, 0, ''),
  (1, 'oDemo0004', '赵六', 0, '北京', '北京', '中国', 0, 1700300000, 1, '');
SQL
printf '[general]\nhttp_port=%s\nconnection_def_name=WECHAT\n[definition]\nWECHAT=DriverID=SQLite;Database=%s/wechat.db\n' \
  "$port" "$work" > "$work/NimboDesktop.ini"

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
