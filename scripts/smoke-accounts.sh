#!/usr/bin/env bash
# Walks through an account's life against a freshly started server, the way
# a new user's browser would: crumb, sign-up, sign-in, account, second
# factor, sign-out, sign-in with password and code, password reset, and the
# sign-in rate limit. Exits non-zero on the first unexpected answer.
#
#   scripts/smoke-accounts.sh build/src/terminal
set -euo pipefail

BIN=${1:-build/src/terminal}
BIN=$(realpath "$BIN")
for tool in curl oathtool python3; do
  command -v "$tool" >/dev/null || { echo "smoke-accounts: $tool is required" >&2; exit 2; }
done

WORK=$(mktemp -d)
PID=
cleanup() {
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- last answer (HTTP $STATUS) ---" >&2
  cat "$WORK/body" >&2 || true
  echo >&2
  echo "--- server log (tail) ---" >&2
  tail -n 40 "$WORK/server.log" >&2 || true
  exit 1
}

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
mkdir -p "$WORK/data" "$WORK/db" "$WORK/cred"
KVT_CREDENTIAL_DIR="$WORK/cred" "$BIN" serve --address "127.0.0.1:$PORT" --data-dir "$WORK/data" \
  --db-path "$WORK/db/terminal.db" --session-db-path "$WORK/session.db" >"$WORK/server.log" 2>&1 &
PID=$!

JAR="$WORK/cookies"
STATUS=0
CRUMB=
# call METHOD PATH [JSON] [extra curl args...]: sets STATUS, body in $WORK/body.
call() {
  local method=$1 path=$2 body=${3:-}
  shift 3 || shift $#
  local args=(-s -o "$WORK/body" -w '%{http_code}' -b "$JAR" -c "$JAR" -X "$method" -H "X-CSRF-Token: $CRUMB")
  if [[ -n "$body" ]]; then args+=(-H 'Content-Type: application/json' --data-binary "$body"); fi
  STATUS=$(curl "${args[@]}" "$@" "$BASE$path") || STATUS=000
}
# jget EXPR: a value of the last JSON answer (Python expression on `d`).
jget() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); v=eval(sys.argv[2]); print(json.dumps(v) if not isinstance(v,str) else v)' \
    "$WORK/body" "$1"
}
expect_status() { [[ "$STATUS" == "$1" ]] || fail "$2: HTTP $STATUS, want $1"; }
expect_json() { # expect_json STEP EXPR WANT
  local got
  got=$(jget "$2") || fail "$1: answer is not the JSON expected"
  [[ "$got" == "$3" ]] || fail "$1: $2 = $got, want $3"
}
refresh_crumb() {
  call GET /crumb ""
  expect_status 200 "GET /crumb"
  expect_json "GET /crumb" 'd["result"]' true
  CRUMB=$(jget 'd["data"]["crumb"]')
  [[ -n "$CRUMB" ]] || fail "GET /crumb: empty crumb"
}

for _ in $(seq 1 150); do
  if curl -s -o /dev/null "$BASE/crumb"; then break; fi
  kill -0 "$PID" 2>/dev/null || { STATUS=none; fail "server exited during start-up"; }
  sleep 0.2
done
refresh_crumb
echo "ok   server up on port $PORT"

EMAIL=ann@example.org
PASS='Secret-123'
NEWPASS='Changed-456'

call POST /signup/email "{\"email\":\"$EMAIL\",\"username\":\"annsmith\",\"password\":\"$PASS\",\"dateFormat\":\"yyyy-MM-dd\",\"timeFormat\":\"HH:mm\"}"
expect_status 200 "sign-up"
expect_json "sign-up" 'd["result"]' true
expect_json "sign-up" 'len(d["data"]["recoveryCodes"])' 10
RECOVERY=$(jget 'd["data"]["recoveryCodes"][0]')
echo "ok   signed up"

call POST /signup/email '{"email":"not-an-email","username":"x","password":"short","dateFormat":"a","timeFormat":"b"}'
expect_json "invalid sign-up" 'd["code"]' 1009
echo "ok   invalid sign-up answers 1009"

call POST /signin/email "{\"email\":\"$EMAIL\",\"password\":\"$PASS\"}"
expect_json "sign-in" 'd' '{"result": true, "data": null, "code": 0}'
refresh_crumb
call GET /api/user ""
expect_status 200 "read account"
expect_json "read account" 'd["data"]["user"]["email"]' "$EMAIL"
expect_json "read account" 'd["data"]["user"]["totpEnabled"]' false
echo "ok   signed in and read the account"

call GET /api/2fa/setup ""
expect_json "2fa setup" 'd["result"]' true
SECRET=$(jget 'd["data"]["secret"]')
[[ ${#SECRET} -eq 32 ]] || fail "2fa setup: secret of ${#SECRET} characters"
call POST /api/2fa/enable "{\"code\":\"$(oathtool --totp -b "$SECRET")\"}"
expect_json "2fa enable" 'd["result"]' true
expect_json "2fa enable" 'len(d["data"])' 10
echo "ok   second factor enabled"

call GET /api/logout ""
expect_json "sign-out" 'd["result"]' true
call GET /api/user ""
expect_status 401 "account after sign-out"
echo "ok   signed out"

refresh_crumb
call POST /signin/email "{\"email\":\"$EMAIL\",\"password\":\"$PASS\"}"
expect_json "sign-in with 2fa" 'd["data"]' '{"2faPending": true}'
call GET /api/user ""
expect_status 401 "account while the code is pending"
call POST /2fa/signin "{\"code\":\"$(oathtool --totp -b "$SECRET")\"}"
expect_json "2fa sign-in" 'd["result"]' true
call GET /api/user ""
expect_status 200 "account after 2fa sign-in"
expect_json "account after 2fa sign-in" 'd["data"]["user"]["totpEnabled"]' true
echo "ok   signed in with password and code"

call POST /password/reset "{\"email\":\"$EMAIL\",\"recoveryCode\":\"$RECOVERY\",\"newPassword\":\"$NEWPASS\"}"
expect_json "password reset" 'd' '{"result": true, "data": "Password reset successfully.", "code": 0}'
call POST /password/reset "{\"email\":\"$EMAIL\",\"recoveryCode\":\"$RECOVERY\",\"newPassword\":\"$NEWPASS\"}"
expect_json "reused recovery code" 'd' '{"result": false, "data": "Invalid email or recovery code.", "code": 1010}'
call POST /signin/email "{\"email\":\"$EMAIL\",\"password\":\"$NEWPASS\"}"
expect_json "sign-in with the new password" 'd["data"]' '{"2faPending": true}'
echo "ok   password reset with a recovery code"

# A client of its own, named by the loopback proxy: a fresh bucket.
WRONG="{\"email\":\"$EMAIL\",\"password\":\"$PASS\"}"
for i in 1 2 3 4 5; do
  call POST /signin/email "$WRONG" -H 'X-Forwarded-For: 198.51.100.7'
  expect_status 200 "failed sign-in $i"
  expect_json "failed sign-in $i" 'd' \
    '{"result": false, "data": "Failed to log you in. Make sure you used the correct email address and password.", "code": 1010}'
done
call POST /signin/email "$WRONG" -H 'X-Forwarded-For: 198.51.100.7'
expect_status 429 "sixth failed sign-in"
[[ ! -s "$WORK/body" ]] || fail "sixth failed sign-in: 429 with a body"
echo "ok   sixth rapid failed sign-in answers 429"

echo "PASS smoke-accounts"
