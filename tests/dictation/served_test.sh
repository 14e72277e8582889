#!/bin/bash
# The dictation model files and the file picker through the running
# program, as a signed-in browser reaches them: a byte range of a model file
# comes back as stored (206, no compression); with dictation switched off,
# 404. The picker lists its root and refuses a link that leads out of it.
set -euo pipefail
BIN=$(realpath "$1")
WORK=$(mktemp -d)
PID=
stop() {
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then kill -INT "$PID"; wait "$PID" || true; fi
  PID=
}
trap 'stop; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; tail -n 30 "$WORK/server.log" >&2 || true; exit 1; }
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
JAR="$WORK/cookies"
CRUMB=
start() {
  # From a work directory of its own: the picker's root defaults to its own
  # folder in the data directory.
  cd "$WORK"
  KVT_CREDENTIAL_DIR="$WORK/cred" "$BIN" serve --address "127.0.0.1:$PORT" --data-dir "$WORK/data" \
    --db-path "$WORK/terminal.db" --session-db-path "$WORK/session.db" >>"$WORK/server.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$BASE/crumb" && return 0
    kill -0 "$PID" 2>/dev/null || fail "server ended during start-up"
    sleep 0.2
  done
  fail "server never answered"
}
crumb() { CRUMB=$(curl -s -b "$JAR" -c "$JAR" "$BASE/crumb" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])'); }
post() { curl -s -b "$JAR" -c "$JAR" -H "X-CSRF-Token: $CRUMB" -H 'Content-Type: application/json' --data-binary "$2" "$BASE$1"; }
signin() {
  crumb
  post /signin/email '{"email":"ann@example.org","password":"Secret-123"}' | grep -q '"result":true' || fail "sign-in"
  crumb
}

start
crumb
post /signup/email '{"email":"ann@example.org","username":"annsmith","password":"Secret-123","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"}' \
  | grep -q '"result":true' || fail "sign-up"
signin

# A model file is compressible text here, so compression would show.
python3 -c 'print("\n".join("token%d" % i for i in range(20000)))' > "$WORK/data/dictation/vocab.txt"
code=$(curl -s -b "$JAR" -r 0-99 -H 'Accept-Encoding: gzip, br' -D "$WORK/h1" -o "$WORK/part" -w '%{http_code}' \
  "$BASE/api/dictation/models/vocab.txt")
[[ "$code" == 206 ]] || fail "range: HTTP $code"
cmp -s "$WORK/part" <(head -c 100 "$WORK/data/dictation/vocab.txt") || fail "range: other bytes"
if grep -qi '^content-encoding' "$WORK/h1"; then fail "range answer was encoded"; fi
code=$(curl -s -b "$JAR" -H 'Accept-Encoding: gzip, br' -D "$WORK/h2" -o "$WORK/whole" -w '%{http_code}' \
  "$BASE/api/dictation/models/vocab.txt")
[[ "$code" == 200 ]] || fail "whole: HTTP $code"
cmp -s "$WORK/whole" "$WORK/data/dictation/vocab.txt" || fail "whole: other bytes"
if grep -qi '^content-encoding' "$WORK/h2"; then fail "model file was compressed"; fi
curl -s -b "$JAR" "$BASE/api/dictation/status" | grep -q '"enabled":true' || fail "status"

# The picker, rooted at its own folder $WORK/data/filepicker.
mkdir -p "$WORK/outside" "$WORK/data/filepicker/docs" && ln -s "$WORK/outside" "$WORK/data/filepicker/out"
echo x > "$WORK/data/filepicker/docs/a.md"
post /api/fsbrowse/list '{"path":"~/docs"}' | grep -q '"name":"a.md"' || fail "picker list"
post /api/fsbrowse/files '{"path":"out"}' | grep -q '"data":"failed to open path: ' || fail "picker link"

# Switched off: every model request answers 404.
stop
sqlite3 "$WORK/terminal.db" "UPDATE settings SET value='false' WHERE key='app.dictation.enabled' AND user_id=0"
start
signin
code=$(curl -s -b "$JAR" -r 0-99 -o /dev/null -w '%{http_code}' "$BASE/api/dictation/models/vocab.txt")
[[ "$code" == 404 ]] || fail "switched off: HTTP $code"
curl -s -b "$JAR" "$BASE/api/dictation/status" | grep -q '"enabled":false,"fp16Ready":false,"int8Ready":false' || fail "status off"
[[ ! -e "$WORK/appdata" ]] || fail "an appdata directory was made in the working directory"
echo "served ok"
