#!/bin/bash
# The app plugin manager through the running test edition, driven with curl
# as an administrator would: a plugin file put into the file picker's root
# is prepared, confirmed and listed; one command runs through the app's
# recipe; a test run of a newer, uninstalled file calls a loopback upstream
# and answers with its HTTP log; installing that file updates the plugin
# (the old version reported, the old modules evicted, "plugin-updated" seen
# by a browser socket on the npm ws client); removal deletes the plugin's
# directory and pushes "plugin-uninstalled". The plugin gauges reach
# metrics.db.
#
#   served_manager_test.sh <terminal_testedition> <built test plugins dir> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
PLUGINS=$(realpath "$2")
SRC=$(realpath "$3")
NODE_MODULES="$SRC/deps/node-ws/node_modules"
LISTENER="$SRC/tests/pluginmgr/peer/user_push_listener.js"
if ! command -v node >/dev/null || [[ ! -f "$NODE_MODULES/ws/package.json" ]]; then
  echo "SKIP: node or the npm package ws is missing (scripts/install-deps.sh)"
  exit 77
fi

source "$SRC/tests/support/own_jobs.sh"
WORK=$(mktemp -d)
PIDS=()
SERVER=
stop() {
  if signal_own -INT "$SERVER"; then wait "$SERVER" || true; fi
  SERVER=
  signal_own -TERM "${PIDS[@]}" || true
}
trap 'stop; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; tail -n 30 "$WORK/server.log" >&2 || true; exit 1; }

free_port() {  # a free loopback port of five digits (the plugins' placeholder has five)
  python3 -c 'import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if p >= 10000: print(p); break'
}
PORT=$(free_port)
UPSTREAM_PORT=$(free_port)
BASE="http://127.0.0.1:$PORT"
JAR="$WORK/cookies"
CRUMB=
PLUGIN_DIR="$WORK/data/plugins_app/plugins"

# The upstream the plugin's fetch command calls.
# The data directory as the server makes it, with the picker's own folder.
mkdir -m 700 "$WORK/data"
mkdir -p "$WORK/upstream" "$WORK/data/filepicker/incoming"
echo "quote from the upstream" > "$WORK/upstream/quote"
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/upstream" "$UPSTREAM_PORT" >"$WORK/upstream.log" 2>&1 &
PIDS+=($!)

# Each plugin file declares its network target with the placeholder port.
offer() {
  python3 - "$PLUGINS/$1.wasm" "$WORK/data/filepicker/incoming/$2" "$UPSTREAM_PORT" <<'EOF'
import sys
src, dst, port = sys.argv[1:]
data = open(src, "rb").read()
assert b"65535" in data
open(dst, "wb").write(data.replace(b"65535", port.encode()))
EOF
}
offer installable_v1 testplug.wasm
offer installable_v2 testplug-2.wasm

# From a work directory of its own, as a service starts: the picker's root
# defaults to its own folder in the data directory, and nothing is made in
# the working directory.
cd "$WORK"
KVT_CREDENTIAL_DIR="$WORK/cred" "$BIN" serve --address "127.0.0.1:$PORT" --data-dir "$WORK/data" \
  --db-path "$WORK/terminal.db" --session-db-path "$WORK/session.db" >>"$WORK/server.log" 2>&1 &
SERVER=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$BASE/crumb" && break
  kill -0 "$SERVER" 2>/dev/null || fail "server ended during start-up"
  sleep 0.2
done
curl -s -o /dev/null "$BASE/crumb" || fail "server never answered"
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$UPSTREAM_PORT/quote" && break; sleep 0.1; done

crumb() { CRUMB=$(curl -s -b "$JAR" -c "$JAR" "$BASE/crumb" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])'); }
post() { curl -s -b "$JAR" -c "$JAR" -H "X-CSRF-Token: $CRUMB" -H 'Content-Type: application/json' --data-binary "$2" "$BASE$1"; }
# check TEXT EXPR WHAT: EXPR, a Python expression over the parsed TEXT as d, holds.
check() {
  python3 -c 'import json, os, sys
d = json.loads(sys.argv[1])
sys.exit(0 if eval(sys.argv[2]) else 1)' "$1" "$2" || fail "$3: $1"
}
pick() { python3 -c 'import json,sys; print(json.dumps(eval(sys.argv[2], {"d": json.loads(sys.argv[1])})))' "$1" "$2"; }
source "$SRC/tests/support/cookie_header.sh"
# listen EVENT NEEDLE OUT: a browser socket that prints the data of the
# first push EVENT holding NEEDLE into OUT; returns once it has joined.
listen() {
  NODE_PATH="$NODE_MODULES" node "$LISTENER" "ws://127.0.0.1:$PORT/echo" "$(cookie_header)" "$1" "$2" >"$3" 2>&1 &
  LISTENER_PID=$!
  PIDS+=($LISTENER_PID)
  for _ in $(seq 1 100); do grep -q '^JOINED$' "$3" && return 0; sleep 0.1; done
  fail "the socket never joined: $(cat "$3")"
}
heard() {  # heard OUT WANT: the listener ended with WANT as its push
  wait "$LISTENER_PID" || fail "no push came: $(cat "$1")"
  [[ "$(tail -n 1 "$1")" == "$2" ]] || fail "push: $(cat "$1")"
}
OK='{"result":true,"data":null,"code":0}'

# The first account is the administrator.
crumb
check "$(post /signup/email '{"email":"root@example.org","username":"rootuser","password":"Secret-123","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"}')" \
  'd["result"] is True' "sign-up"
crumb
check "$(post /signin/email '{"email":"root@example.org","password":"Secret-123"}')" 'd["result"] is True' "sign-in"
crumb
[[ "$(post /api/apps/enable '{"appId":"plugins_app"}')" == "$OK" ]] || fail "enable the plugins app"

# Install from the picker's root, confirm, list.
prepared=$(post /api/plugintest/plugins/install '{"path":"/incoming/testplug.wasm"}')
check "$prepared" 'd["result"] is True and d["data"]["newPlugin"]["pluginId"] == "testplug" and "oldPlugin" not in d["data"]' \
  "prepare"
confirmed=$(post /api/plugintest/plugins/install/confirm "$(pick "$prepared" 'd["data"]["newPlugin"]')")
[[ "$confirmed" == "$OK" ]] || fail "confirm: $confirmed"
listed=$(post /api/plugintest/plugins/list '{}')
check "$listed" 'len(d["data"]) == 1 and d["data"][0]["version"] == "1.0.0" and d["data"][0]["enabled"] is True' "list"
[[ -f "$PLUGIN_DIR/testplug/testplug.wasm" ]] || fail "the installed file is missing"

# One command as the app runs it: the module is now in the app's cache.
ran=$(post /api/plugintest/plugins/run '{"pluginId":"testplug","command":{"name":"version"}}')
check "$ran" 'd["data"]["result"] is True and d["data"]["data"]["version"] == "1.0.0"' "run version 1"
# A second instance of the cached module (isolates made on V8's worker
# threads crashed the program here).
ran=$(post /api/plugintest/plugins/run '{"pluginId":"testplug","command":{"name":"version"}}')
check "$ran" 'd["data"]["result"] is True and d["data"]["data"]["version"] == "1.0.0"' "run version 1 again"
check "$(post /api/plugintest/plugins/stats '{}')" 'd["data"]["cache"]["compiledEntries"] == 1' "one cached module"

# A test run of the newer file, not installed, against the upstream.
run=$(post /api/plugintest/plugins/testrun \
  "{\"plugin\":{\"path\":\"/incoming/testplug-2.wasm\"},\"command\":{\"name\":\"fetch\",\"params\":{\"url\":\"http://127.0.0.1:$UPSTREAM_PORT/quote?x=1\"}}}")
check "$run" 'd["result"] is True and d["data"]["resp"]["result"] is True and d["data"]["resp"]["data"]["status"] == 200' \
  "test run"
check "$run" '"GET http://127.0.0.1:'"$UPSTREAM_PORT"'/quote?x=1\n" in d["data"]["httpLog"] and "Status: 200 OK" in d["data"]["httpLog"]' \
  "test run's HTTP log"
check "$(post /api/plugintest/plugins/list '{}')" 'd["data"][0]["version"] == "1.0.0"' "a test run installs nothing"

# The newer release: the old one is reported, its modules are evicted, the
# socket hears of it.
listen plugin-updated null "$WORK/updated.out"
update=$(post /api/plugintest/plugins/install '{"path":"/incoming/testplug-2.wasm"}')
check "$update" 'd["data"]["oldPlugin"]["version"] == "1.0.0" and d["data"]["newPlugin"]["version"] == "2.0.0"' "prepare the update"
confirmed=$(post /api/plugintest/plugins/install/confirm "$(pick "$update" 'd["data"]["newPlugin"]')")
[[ "$confirmed" == "$OK" ]] || fail "confirm the update: $confirmed"
heard "$WORK/updated.out" null
check "$(post /api/plugintest/plugins/stats '{}')" 'd["data"]["cache"]["compiledEntries"] == 0' "old modules evicted"
[[ ! -e "$PLUGIN_DIR/testplug/testplug.wasm" && -f "$PLUGIN_DIR/testplug/testplug-2.wasm" ]] || fail "files after the update"
ran=$(post /api/plugintest/plugins/run '{"pluginId":"testplug","command":{"name":"version"}}')
check "$ran" 'd["data"]["data"]["version"] == "2.0.0"' "run version 2"

# Removal.
listen plugin-uninstalled testplug "$WORK/removed.out"
check "$(post /api/plugintest/plugins/delete '{"pluginId":"testplug"}')" 'd["result"] is True' "delete"
heard "$WORK/removed.out" '{"pluginId":"testplug"}'
[[ ! -e "$PLUGIN_DIR/testplug" ]] || fail "the plugin's directory stays"
check "$(post /api/plugintest/plugins/list '{}')" 'd["data"] == []' "list after removal"

# The plugin gauges are sampled into metrics.db with the process's figures.
METRICS="$WORK/data/app/metrics.db"
gauge() { sqlite3 "$METRICS" "SELECT COALESCE(MAX(value), -1) FROM gauge_samples WHERE name = '$1'" 2>/dev/null || echo -1; }
for _ in $(seq 1 100); do
  [[ "$(gauge plugins.instantiations)" -ge 3 && "$(gauge plugins.cache_misses_total)" -ge 2 ]] && break
  sleep 0.1
done
names=$(sqlite3 "$METRICS" "SELECT COUNT(DISTINCT name) FROM gauge_samples WHERE name LIKE 'plugins.%'")
[[ "$names" == 7 ]] || fail "plugin gauges in metrics.db: $names"
# Two runs through the recipe, each version compiled once (the update evicted the first).
[[ "$(gauge plugins.instantiations)" == 3 && "$(gauge plugins.cache_misses_total)" == 2 ]] ||
  fail "gauges: instantiations $(gauge plugins.instantiations), misses $(gauge plugins.cache_misses_total)"
[[ "$(gauge plugins.calls_total)" -ge 2 ]] || fail "gauge calls_total $(gauge plugins.calls_total)"
# Only the data directory in use was made: none in the working directory.
[[ ! -e "$WORK/appdata" ]] || fail "an appdata directory was made in the working directory: $(ls -ld "$WORK/appdata")"
echo "served ok"
