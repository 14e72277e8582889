#!/bin/bash
# A member instance on the relay as a new user meets it, with curl on the
# host (the running test edition) and a member written apart from ours on
# Debian's python3-websockets and python3-cryptography: the host makes its
# identity, a server and an invite; the member redeems the invite for an
# identity of its own and signs the relay's upgrade itself; a register
# naming a foreign pubkey is answered "identity_mismatch", its own
# "registered" and then the roster ("members"), which holds the host's
# owner and the member; the host's member list shows the member online
# while it is connected; one member key holds twelve relay connections
# and the thirteenth is refused. With "postgres" the server keeps its main
# database on a private PostgreSQL server.
#
#   relay_walk_test.sh <terminal_testedition> <source dir> [postgres]
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
/usr/bin/python3 -c 'import websockets, cryptography' 2>/dev/null ||
  { echo "SKIP: python3-websockets or python3-cryptography is missing"; exit 77; }
[[ "${3-}" != postgres ]] || pg_start

echo '{}' >"$WORK/scripts.json"
start "$WORK/scripts.json"
A="$WORK/ann.jar"
signup "$A" ann@example.org annsmith Secret-123
check "$(call "$A" POST /api/apps/enable '{"appId":"brimel_chat"}')" 'd["result"] is True' "enable the chat app"
check "$(call "$A" POST /api/chat/identity '{"handle":"ann"}')" 'd["result"] is True' "the host's identity"
OWNER=$(pick "$(call "$A" GET /api/chat/identity)" 'd["data"]["publicKey"]')
server=$(call "$A" POST /api/chat/servers '{"name":"Walk server"}')
check "$server" 'd["result"] is True' "a server"
S=$(pick "$server" 'd["data"]["id"]')
invite=$(call "$A" POST "/api/chat/servers/$S/invites/create" '{}')
check "$invite" 'd["result"] is True' "an invite"
CODE=$(pick "$invite" 'd["data"]["code"]')

/usr/bin/python3 "$SRC/tests/apps/chat/walks/relay_member.py" "$BASE" "$CODE" bob "$S" "$WORK/done" \
  >"$WORK/member.out" 2>&1 &
MEMBER=$!
PIDS+=($MEMBER)
step() { grep -q "\"step\": \"$1\"" "$WORK/member.out"; }
wait_for "the member never registered: $(cat "$WORK/member.out")" step members
line() { grep "\"step\": \"$1\"" "$WORK/member.out"; }
check "$(line mismatch)" 'd["frame"] == {"type": "error", "error": "identity_mismatch"}' "a foreign pubkey"
check "$(line registered)" 'd["frame"]["type"] == "registered" and d["frame"]["serverId"] == "'"$S"'"' "registered"
check "$(line members)" \
  'd["frame"]["serverId"] == "'"$S"'" and "'"$OWNER"'" in json.dumps(d["frame"]) and "bob" in json.dumps(d["frame"])' \
  "the roster after the registration"
wait_for "the member never tried the limit: $(cat "$WORK/member.out")" step limit
members=$(call "$A" GET "/api/chat/servers/$S/members")
check "$members" '[m.get("online") for m in d["data"] if m.get("handle") == "bob"] == [True]' \
  "the member online in the host's list"
touch "$WORK/done"
wait "$MEMBER" || fail "member: $(cat "$WORK/member.out")"
check "$(line limit)" 'd == {"step": "limit", "opened": 12, "refused": True}' "twelve connections of one key, not thirteen"
echo "relay walk: ok"
