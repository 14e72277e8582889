# What the walk tests share, sourced by a script under `set -euo pipefail`
# once BIN (the test edition) and SRC (the source directory) are set: the
# test edition served on SQLite from a work directory of its own, users
# with a cookie jar and a CSRF token each, checks of JSON answers in
# Python, and the session cookies as one header for a browser socket on
# the npm ws client.
#
#   source "$SRC/tests/support/walk_lib.sh"
#   walk_serve                       # PORT, BASE; the server's log in $WORK/server.log
#   account "$WORK/a.jar" a@example.org alice
#   check "$(post /api/apps/enable '{"appId":"x"}')" 'd["result"] is True' "enable"
#
# Without node or the ws package the script ends with 77 (skipped).
NODE_MODULES="$SRC/deps/node-ws/node_modules"
if ! command -v node >/dev/null || [[ ! -f "$NODE_MODULES/ws/package.json" ]]; then
  echo "SKIP: node or the npm package ws is missing (scripts/install-deps.sh)"
  exit 77
fi

source "$SRC/tests/support/own_jobs.sh"
WORK=$(mktemp -d)
SERVER=
PEER=
stop() {
  signal_own -TERM "$PEER" || true
  if signal_own -INT "$SERVER"; then wait "$SERVER" || true; fi
  SERVER=
}
trap 'stop; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; tail -n 30 "$WORK/server.log" >&2 || true; exit 1; }

# Starts the server from $WORK with its data directory in $WORK/data and
# returns once it answers. A port taken by another process between the
# pick and the server's bind is picked again.
walk_serve() {
  mkdir -p "$WORK/data" "$WORK/cred"
  cd "$WORK"
  local attempt seen
  for attempt in 1 2 3 4 5; do
    PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    BASE="http://127.0.0.1:$PORT"
    seen=$(wc -l <"$WORK/server.log" 2>/dev/null || echo 0)
    KVT_CREDENTIAL_DIR="$WORK/cred" "$BIN" serve --address "127.0.0.1:$PORT" --data-dir "$WORK/data" \
      --db-path "$WORK/terminal.db" --session-db-path "$WORK/session.db" >>"$WORK/server.log" 2>&1 &
    SERVER=$!
    for _ in $(seq 1 300); do
      curl -s -o /dev/null "$BASE/crumb" && return 0
      if ! kill -0 "$SERVER" 2>/dev/null; then
        tail -n +"$((seen + 1))" "$WORK/server.log" | grep -q 'Address already in use' && continue 2
        fail "server ended during start-up"
      fi
      sleep 0.2
    done
    fail "server never answered"
  done
  fail "no free port in five attempts"
}

# Each user has a cookie jar and a CSRF token: JAR and CRUMB name the current one.
JAR=
CRUMB=
crumb() { CRUMB=$(curl -s -b "$JAR" -c "$JAR" "$BASE/crumb" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])'); }
post() { curl -s -b "$JAR" -c "$JAR" -H "X-CSRF-Token: $CRUMB" -H 'Content-Type: application/json' --data-binary "$2" "$BASE$1"; }
get() { curl -s -b "$JAR" -c "$JAR" "$BASE$1"; }
# check TEXT EXPR WHAT: EXPR, a Python expression over the parsed TEXT as d, holds.
# The reply goes in on standard input: a settings list passes the kernel's
# limit on one argument (128 KiB).
check() {
  python3 -c 'import json, sys
d = json.loads(sys.stdin.read())
sys.exit(0 if eval(sys.argv[1]) else 1)' "$2" <<<"$1" || fail "$3: ${1:0:2000}"
}
pick() { python3 -c 'import json,sys; print(eval(sys.argv[1], {"d": json.loads(sys.stdin.read()), "json": json}))' "$2" <<<"$1"; }
source "$SRC/tests/support/cookie_header.sh"
account() {  # account JAR EMAIL NAME: signs the user up and in
  JAR=$1
  crumb
  check "$(post /signup/email "{\"email\":\"$2\",\"username\":\"$3\",\"password\":\"Secret-123\",\"dateFormat\":\"yyyy-MM-dd\",\"timeFormat\":\"HH:mm\"}")" \
    'd["result"] is True' "sign-up of $3"
  crumb
  check "$(post /signin/email "{\"email\":\"$2\",\"password\":\"Secret-123\"}")" 'd["result"] is True' "sign-in of $3"
  crumb
}
# listen_as LISTENER OUT: the current user's browser socket, run by the
# node script LISTENER (given the socket's URL and the cookie header),
# printing into OUT; returns once it printed "JOINED".
listen_as() {
  NODE_PATH="$NODE_MODULES" node "$1" "ws://127.0.0.1:$PORT/echo" "$(cookie_header)" >"$2" 2>&1 &
  PEER=$!
  for _ in $(seq 1 100); do grep -qs '^JOINED$' "$2" && break; sleep 0.1; done
  grep -qs '^JOINED$' "$2" || fail "the socket never joined: $(cat "$2")"
}

# install_plugin APP BUILT PLUGIN_ID: installs the built module BUILT from the
# file picker's root (its own folder in the data directory) through APP's
# plugin routes, as the user picks it; the prepared install must name
# PLUGIN_ID.
install_plugin() {
  mkdir -p -m 700 "$WORK/data/filepicker"
  local name
  name=$(basename "$2")
  cp "$2" "$WORK/data/filepicker/$name"
  local prepared
  prepared=$(post "/api/$1/plugins/install" "{\"path\":\"/$name\"}")
  check "$prepared" "d[\"result\"] is True and d[\"data\"][\"newPlugin\"][\"pluginId\"] == \"$3\"" \
    "prepare the install of $3"
  check "$(post "/api/$1/plugins/install/confirm" "$(pick "$prepared" 'json.dumps(d["data"]["newPlugin"])')")" \
    'd["result"] is True' "confirm the install of $3"
}
