#!/usr/bin/env bash
# Two instances of a terminal program on 127.0.0.1 (A) and 127.0.0.2 (B),
# each with its own data directory, database and encryption secret, and a
# user of B joining a server hosted on A by its invite link, with curl as a
# new user would:
#
#   scripts/chat_two_instances.sh build/tests/testedition/terminal_testedition
#
# Both databases are SQLite unless A_DSN or B_DSN name a PostgreSQL database
# for that instance. Exits non-zero on the first unexpected answer; the
# instances are stopped and their directories removed at the end.
set -euo pipefail

BIN=$(realpath "${1:-build/tests/testedition/terminal_testedition}")
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "chat_two_instances: $tool is required" >&2; exit 2; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1])' "$1"
}

# start NAME ADDRESS DSN: starts an instance, sets <NAME>_URL.
start() {
  local name=$1 addr=$2 dsn=$3 port
  port=$(free_port "$addr")
  mkdir -p "$WORK/$name/data" "$WORK/$name/cred"
  local db=(--db-path "$WORK/$name/terminal.db")
  [[ -n "$dsn" ]] && db=(--db-type postgres --db-dsn "$dsn")
  env -i HOME="$WORK/$name" PATH=/usr/bin:/bin KVT_CREDENTIAL_DIR="$WORK/$name/cred" \
    KVT_TERMINAL_MARKETS_BASE_URL=http://127.0.0.1:9 \
    "$BIN" serve --address "$addr:$port" --data-dir "$WORK/$name/data" "${db[@]}" \
    --session-db-path "$WORK/$name/session.db" --session-cookie-name "session_$name" \
    --encryption-secret "$("$BIN" generate-encryption-secret 2>/dev/null | grep -o 'AGE-SECRET-KEY-[0-9A-Z]*' | head -n 1)" \
    >"$WORK/$name/server.log" 2>&1 &
  PIDS+=($!)
  printf -v "${name}_URL" 'http://%s:%s' "$addr" "$port"
}

fail() {
  echo "FAIL: $*" >&2
  cat "$WORK/body" >&2 || true
  echo >&2
  exit 1
}

# call WHO METHOD PATH [JSON]: the answer in $WORK/body.
call() {
  local who=$1 method=$2 path=$3 body=${4:-} url crumb
  url=$([[ $who == a ]] && echo "$a_URL" || echo "$b_URL")
  crumb=$(cat "$WORK/$who/crumb" 2>/dev/null || true)
  local args=(-s -o "$WORK/body" -b "$WORK/$who/jar" -c "$WORK/$who/jar" -X "$method" -H "X-CSRF-Token: $crumb")
  [[ -n "$body" ]] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  curl "${args[@]}" "$url$path" || true
}
jget() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); v=eval(sys.argv[2]); print(v if isinstance(v,str) else json.dumps(v))' "$WORK/body" "$1"; }
crumb() { call "$1" GET /crumb; jget 'd["data"]["crumb"]' >"$WORK/$1/crumb"; }

wait_ready() {
  local url=$1
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$url/crumb" && return 0
    sleep 0.2
  done
  fail "no answer from $url"
}

user() {
  local who=$1 email=$2 name=$3
  crumb "$who"
  call "$who" POST /signup/email "{\"email\":\"$email\",\"username\":\"$name\",\"password\":\"Secret-pass-1\",\"dateFormat\":\"yyyy-MM-dd\",\"timeFormat\":\"HH:mm\"}"
  call "$who" POST /signin/email "{\"email\":\"$email\",\"password\":\"Secret-pass-1\"}"
  [[ $(jget 'd["result"]') == true ]] || fail "sign-in on $who"
  crumb "$who"
  call "$who" POST /api/apps/enable '{"appId":"brimel_chat"}'
}

start a 127.0.0.1 "${A_DSN:-}"
start b 127.0.0.2 "${B_DSN:-}"
wait_ready "$a_URL"
wait_ready "$b_URL"
user a ann@example.com annsmith
user b bob@example.com bobjones
call b POST /api/settings '[{"key":"outbound.allowedHosts","value":["127.0.0.0/8"],"type":"strings","appId":"app"}]'

call a POST /api/chat/servers '{"name":"Traders"}'
SERVER=$(jget 'd["data"]["id"]')
call a POST "/api/chat/servers/$SERVER/invites/create" '{"maxUses":5}'
LINK="$a_URL/public/chat/join#$(jget 'd["data"]["code"]')"
echo "A's invite link: $LINK"

call b POST /api/chat/servers/join "{\"inviteUrl\":\"$LINK\",\"handle\":\"bob\"}"
[[ $(jget 'd["result"]') == true ]] || fail "B joins A's server"
echo "B joined: $(cat "$WORK/body")"
call a GET /api/chat/servers
[[ $(jget 'd["data"][0]["memberCount"]') == 2 ]] || fail "A counts B's user"
call b GET "/api/chat/servers/$SERVER/channels"
[[ $(jget '[c["name"] for c in d["data"]]') == '["general"]' ]] || fail "B's mirror lists the channel"
echo "B's mirror channels: $(jget '[c["name"] for c in d["data"]]')"
call b POST "/api/chat/servers/$SERVER/profile" '{"displayName":"Bob of Traders"}'
[[ $(jget 'd["result"]') == true ]] || fail "B sets a display name on A's server"
call a GET "/api/chat/servers/$SERVER/members"
[[ $(jget '[m["displayName"] for m in d["data"]][1]') == "Bob of Traders" ]] || fail "A's roster shows B's name"
echo "A's roster: $(jget '[m["displayName"] or m["handle"] for m in d["data"]]')"

kill "${PIDS[0]}"; wait "${PIDS[0]}" 2>/dev/null || true
call b POST /api/chat/servers/join "{\"inviteUrl\":\"$LINK\"}"
[[ $(jget 'd["data"]') == "Failed to redeem invite at host" ]] || fail "B with A stopped"
echo "ok: with A stopped B answers \"$(jget 'd["data"]')\""
call b POST "/api/chat/servers/$SERVER/profile" '{"displayName":"Later"}'
[[ $(jget 'd["data"]') == "Failed to update profile on host" ]] || fail "B renames with A stopped"
echo "ok: a name set with A stopped gets \"$(jget 'd["data"]')\""
