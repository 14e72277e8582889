#!/bin/bash
# A plugin-backed exchange connection through the running test edition,
# driven with curl as an administrator would: the exchange test plugin put
# into the file picker's root is prepared and confirmed through the data
# sources' plugin routes; the "cex" supported list shows its key field; a
# saved connection keeps its key sealed in the database while the plugin's
# `init` was given the opened one (its hash of the init data matches);
# getOHLCV through the command route answers the loopback venue's candles
# in ascending order, and a request without a timeframe is refused; a trap
# of a used instance is answered by a rebuilt one, a trap of the rebuilt
# one is reported, and the connection serves on.
#
#   served_plugin_walk_test.sh <terminal_testedition> <built test plugins dir> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
PLUGINS=$(realpath "$2")
SRC=$(realpath "$3")
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing (scripts/install-deps.sh)"; exit 77; }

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

free_port() {  # a free loopback port of five digits (the plugin's placeholders have five)
  python3 -c 'import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if p >= 10000: print(p); break'
}
PORT=$(free_port)
VENUE_PORT=$(free_port)
WS_PORT=$(free_port)
BASE="http://127.0.0.1:$PORT"
JAR="$WORK/cookies"
CRUMB=

# The venue: its candle list, oldest first, for any query.
# The data directory as the server makes it, with the picker's own folder.
mkdir -m 700 "$WORK/data"
mkdir -p "$WORK/venue" "$WORK/data/filepicker/incoming"
echo '[[1000,"1","2","0.5","1.5","10"],[2000,"1.5","2","1","1.8","11"],[3000,"1.8","2.2","1.7","2","12"]]' \
  >"$WORK/venue/ohlcv"
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/venue" "$VENUE_PORT" >"$WORK/venue.log" 2>&1 &
PIDS+=($!)

# The plugin declares its HTTP and stream targets with placeholder ports.
python3 - "$PLUGINS/exchange.wasm" "$WORK/data/filepicker/incoming/exchange.wasm" "$VENUE_PORT" "$WS_PORT" <<'EOF'
import sys
src, dst, http_port, ws_port = sys.argv[1:]
data = open(src, "rb").read()
assert b"65535" in data and b"65534" in data
open(dst, "wb").write(data.replace(b"65535", http_port.encode()).replace(b"65534", ws_port.encode()))
EOF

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
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$VENUE_PORT/ohlcv" && break; sleep 0.1; done

crumb() { CRUMB=$(curl -s -b "$JAR" -c "$JAR" "$BASE/crumb" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])'); }
post() { curl -s -b "$JAR" -c "$JAR" -H "X-CSRF-Token: $CRUMB" -H 'Content-Type: application/json' --data-binary "$2" "$BASE$1"; }
get() { curl -s -b "$JAR" -c "$JAR" "$BASE$1"; }
# check TEXT EXPR WHAT: EXPR, a Python expression over the parsed TEXT as d, holds.
check() {
  python3 -c 'import json, os, sys
d = json.loads(sys.argv[1])
sys.exit(0 if eval(sys.argv[2]) else 1)' "$1" "$2" || fail "$3: $1"
}
pick() { python3 -c 'import json,sys; print(json.dumps(eval(sys.argv[2], {"d": json.loads(sys.argv[1])})))' "$1" "$2"; }

# The first account is the administrator.
crumb
check "$(post /signup/email '{"email":"root@example.org","username":"rootuser","password":"Secret-123","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"}')" \
  'd["result"] is True' "sign-up"
crumb
check "$(post /signin/email '{"email":"root@example.org","password":"Secret-123"}')" 'd["result"] is True' "sign-in"
crumb

# Install through the data sources' plugin routes.
prepared=$(post /api/datasrc/plugins/install '{"path":"/incoming/exchange.wasm"}')
check "$prepared" 'd["result"] is True and d["data"]["newPlugin"]["pluginId"] == "exchange"' "prepare"
confirmed=$(post /api/datasrc/plugins/install/confirm "$(pick "$prepared" 'd["data"]["newPlugin"]')")
check "$confirmed" 'd["result"] is True' "confirm"
check "$(get /api/datasrc/supported/cex)" \
  '[(s["type"], s["configFields"][0]["name"], s["configFields"][0]["encrypt"]) for s in d["data"] if s["service"] == "exchange"] == [("plugin", "apiKey", True)]' \
  "the cex list"

# Saved as the web client saves it: the row keeps the key sealed.
CONFIG="{\"apiKey\":\"k-walk-secret\",\"restBase\":\"http://127.0.0.1:$VENUE_PORT\",\"wsBase\":\"ws://127.0.0.1:$WS_PORT\"}"
check "$(post /api/datasrc/connection/save "{\"label\":\"venue\",\"category\":\"cex\",\"service\":\"exchange\",\"pluginId\":\"exchange\",\"configuration\":$CONFIG}")" \
  'd["result"] is True' "save"
ID=$(sqlite3 "$WORK/terminal.db" "SELECT id FROM datasrc_connections WHERE service = 'exchange'")
[[ -n "$ID" ]] || fail "no stored connection"
STORED=$(sqlite3 "$WORK/terminal.db" "SELECT configuration FROM datasrc_connections WHERE id = $ID")
[[ "$STORED" != *k-walk-secret* ]] || fail "the key is stored in clear: $STORED"
check "$STORED" 'd["apiKey"] != "k-walk-secret" and len(d["apiKey"]) > 20' "the sealed key"
! grep -q k-walk-secret "$WORK/server.log" || fail "the key reached the log"

run_cmd() { post "/api/datasrc/connections/$ID/command" "$1"; }
# The plugin's FNV-1a of its init data is that of the opened configuration.
WANT=$(python3 -c 'import json, sys
h = 1469598103934665603
for b in json.dumps(json.loads(sys.argv[1]), separators=(",", ":"), sort_keys=True).encode():
    h = ((h ^ b) * 1099511628211) % (1 << 64)
print("%016x" % h)' "$CONFIG")
hash=$(run_cmd '{"name":"configHash","forceRefresh":true}')
check "$hash" 'd["result"] is True and d["data"]["hash"] == "'"$WANT"'"' "init saw the opened key"

MARKET='{"symbol":"BTC/USDT","assetType":"spot"}'
candles=$(run_cmd "{\"name\":\"getOHLCV\",\"params\":{\"market\":$MARKET,\"timeframe\":\"1m\",\"limit\":3},\"forceRefresh\":true}")
check "$candles" 'd["result"] is True and [c[0] for c in d["data"]] == [1000, 2000, 3000]' "ascending candles"
grep -q 'GET /ohlcv?timeframe=1m&limit=3' "$WORK/venue.log" || fail "the venue was not asked: $(cat "$WORK/venue.log")"
refused=$(run_cmd "{\"name\":\"getOHLCV\",\"params\":{\"market\":$MARKET}}")
check "$refused" 'd["result"] is False and "Timeframe" in d["error"]' "getOHLCV without a timeframe"

# A trap on the used instance is answered by a rebuilt one; a trap of the
# rebuilt one is reported; the connection serves on with the same key.
check "$(run_cmd '{"name":"__trapUsed","forceRefresh":true}')" 'd["result"] is True' "recovered trap"
check "$(run_cmd '{"name":"__trap","forceRefresh":true}')" \
  'd["result"] is False and "wasm error: unreachable" in d["error"]' "reported trap"
check "$(run_cmd '{"name":"configHash","forceRefresh":true}')" 'd["data"]["hash"] == "'"$WANT"'"' "served after the traps"
[[ $(grep -c 'WASM runtime error on connection' "$WORK/server.log") == 2 ]] || fail "rebuilds: $(grep 'WASM runtime' "$WORK/server.log")"
kill -0 "$SERVER" 2>/dev/null || fail "the server ended"
# Only the data directory in use was made: none in the working directory.
[[ ! -e "$WORK/appdata" ]] || fail "an appdata directory was made in the working directory: $(ls -ld "$WORK/appdata")"
echo "served walk ok"
