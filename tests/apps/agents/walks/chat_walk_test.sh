#!/bin/bash
# A new user's walk of the AI-chat routes over agent sessions on the running
# test edition, with curl and model turns from the scripted AI service:
# a conversation created as "New Conversation", a first message of 100
# bytes whose 60th byte falls inside "é" (the title cut before it), its
# messages with the answer's usage, clearing (the list empty, the events
# still stored), favourite toggled twice, another user's connection
# refused, deletion while a turn runs refused; a scripted turn's tool that
# asks first (the question pushed to the owner's socket, a pending card,
# allowed and confirmed; one left open when the server dies closed by the
# next start's recovery; unknown questions); the list's limits. On SQLite,
# or on the PostgreSQL database WALK_PG_DSN names (chat_walk_pg_test starts
# the test server and sets it).
#
#   chat_walk_test.sh <terminal_testedition> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
if [[ -n "${WALK_PG_DSN:-}" ]]; then
  command -v psql >/dev/null || { echo "SKIP: psql is missing"; exit 77; }
else
  command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing"; exit 77; }
fi

cat >"$WORK/scripts.json" <<'JSON'
{
  "answer": [{"chunks": ["Hello ", "there."], "usage": {"input": 12, "output": 3}}],
  "hold": [{"chunks": ["thinking"], "hold": true}],
  "confirm": [
    {"calls": [{"id": "k1", "name": "scripted_confirm", "arguments": {"order": "ten shares"}}], "finish": "tool_calls"},
    {"chunks": ["Done."]}
  ],
  "expire": [
    {"calls": [{"id": "k2", "name": "scripted_confirm", "arguments": {"order": "five shares"}}], "finish": "tool_calls"},
    {"chunks": ["Never reached."]}
  ]
}
JSON
start "$WORK/scripts.json"
A="$WORK/root.jar"
B="$WORK/ann.jar"
signup "$A" root@example.org rootuser Secret-123
signup "$B" ann@example.org annsmith Secret-456
check "$(call "$A" POST /api/apps/enable '{"appId":"brimel_agents"}')" 'd["result"] is True' "enable the agents app"
ANSWER=$(connection "$A" "Answer" answer)
HOLD=$(connection "$A" "Hold" hold)
THEIRS=$(connection "$B" "Theirs" answer)

conv=$(call "$A" POST /api/aichat/conversations "{\"scope\":\"ai\",\"connectionID\":$ANSWER,\"model\":\"m1\"}")
check "$conv" 'd["result"] is True and d["data"]["title"] == "New Conversation" and d["data"]["connectionID"] == '"$ANSWER" \
  "create"
check "$conv" '"." not in d["data"]["createdAt"] or len(d["data"]["createdAt"].split(".")[1]) <= 4' "RFC 3339 time"
CV=$(pick "$conv" 'd["data"]["id"]')

# 59 bytes, then "é" across bytes 60 and 61, then 39 more: 100 bytes.
TEXT=$(python3 -c 'print("a" * 59 + "é" + "b" * 39, end="")')
[[ $(printf %s "$TEXT" | wc -c) == 100 ]] || fail "the message's size"
body=$(python3 -c 'import json,sys; print(json.dumps({"text": sys.argv[1], "connectionID": int(sys.argv[2]), "model": "m1"}))' \
  "$TEXT" "$ANSWER")
check "$(call "$A" POST "/api/aichat/conversations/$CV/send" "$body")" 'd["data"]["sessionID"] == "'"$CV"'"' "send"
check "$(call "$A" GET "/api/aichat/conversations?scope=ai")" \
  '[c["title"] for c in d["data"] if c["id"] == "'"$CV"'"] == ["a" * 59 + "…"]' "title cut before the character"
answered() {
  call "$A" GET "/api/aichat/conversations/$CV/messages" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if [m for m in d if m["role"] == "assistant"] else 1)'
}
wait_for "no answer came" answered
msgs=$(call "$A" GET "/api/aichat/conversations/$CV/messages")
check "$msgs" '[m["role"] for m in d["data"]] == ["user", "assistant"]' "roles"
check "$msgs" 'd["data"][0]["content"] == "a" * 59 + "é" + "b" * 39 and d["data"][1]["content"] == "Hello there."' "contents"
check "$msgs" 'd["data"][1]["usage"] == {"inputTokens": 12, "outputTokens": 3}' "usage"

# Clearing hides the messages; the events stay stored.
before=$(agents_sql "SELECT COUNT(*) FROM agent_session_events WHERE session_id = '$CV'")
[[ "$before" -ge 2 ]] || fail "events before clearing: $before"
check "$(call "$A" POST "/api/aichat/conversations/$CV/messages/clear")" 'd["result"] is True' "clear"
check "$(call "$A" GET "/api/aichat/conversations/$CV/messages")" 'd["data"] == []' "cleared"
after=$(agents_sql "SELECT COUNT(*) FROM agent_session_events WHERE session_id = '$CV'")
[[ "$after" -gt "$before" ]] || fail "events after clearing: $after (before $before)"

check "$(call "$A" POST "/api/aichat/conversations/$CV/favorite")" 'd["data"]["favorited"] is True' "favourite"
check "$(call "$A" POST "/api/aichat/conversations/$CV/favorite")" 'd["data"]["favorited"] is False' "favourite again"
check "$(call "$A" POST "/api/aichat/conversations/$CV/provider" "{\"connectionID\":$THEIRS,\"model\":\"m1\"}")" \
  'd["code"] == 1009 and d["data"] == "You don'"'"'t have permission to use this connection"' "another user's connection"
check "$(call "$B" GET "/api/aichat/conversations/$CV/messages")" 'd["code"] == 1018' "another user's conversation"

# Deletion while a turn runs.
held=$(call "$A" POST /api/aichat/conversations "{\"scope\":\"ai\",\"title\":\"Held\",\"connectionID\":$HOLD,\"model\":\"m1\"}")
HV=$(pick "$held" 'd["data"]["id"]')
check "$(call "$A" POST "/api/aichat/conversations/$HV/send" "{\"text\":\"wait\",\"connectionID\":$HOLD,\"model\":\"m1\"}")" \
  'd["result"] is True' "held send"
check "$(call "$A" GET "/api/aichat/conversations?scope=ai")" '[c["title"] for c in d["data"] if c["id"] == "'"$HV"'"] == ["Held"]' \
  "a chosen title stays"
running() { [[ "$(pick "$(call "$A" GET "/api/agents/sessions/$HV/events")" 'd["data"]["running"]')" == "$1" ]]; }
wait_for "the held turn never ran" running true
check "$(call "$A" POST "/api/aichat/conversations/$HV/delete")" 'd["code"] == 1009 and d["data"] == "invalid: task is running"' \
  "delete while running"
check "$(call "$A" POST "/api/agents/sessions/$HV/interrupt")" 'd["result"] is True' "interrupt"
wait_for "the held turn never ended" running false
check "$(call "$A" POST "/api/aichat/conversations/$HV/delete")" 'd["result"] is True' "delete"

# A scripted turn calls a tool that asks first: the owner's socket hears
# the question, the messages show it pending, allowing it confirms it.
CONFIRM=$(connection "$A" "Confirm" confirm)
EXPIRE=$(connection "$A" "Expire" expire)
KV=$(pick "$(call "$A" POST /api/aichat/conversations "{\"scope\":\"scripted\",\"connectionID\":$CONFIRM,\"model\":\"m1\"}")" \
  'd["data"]["id"]')
cfg=$(python3 -c 'import json,sys; print(json.dumps({"url": sys.argv[1], "cookie": sys.argv[2], "session": sys.argv[3], "until": "agents-confirm-requested"}))' \
  "ws://127.0.0.1:$PORT/echo" "$(cookie_header "$A")" "$KV")
NODE_PATH="$NODE_MODULES" node "$PEER" "$cfg" >"$WORK/peer.out" 2>&1 &
PEER_PID=$!
PIDS+=($PEER_PID)
wait_for "the peer never joined" grep -q '^ready$' "$WORK/peer.out"
check "$(call "$A" POST "/api/aichat/conversations/$KV/send" "{\"text\":\"buy\",\"connectionID\":$CONFIRM,\"model\":\"m1\"}")" \
  'd["result"] is True' "send to the confirming tool"
wait "$PEER_PID" || fail "peer: $(cat "$WORK/peer.out")"
asked=$(tail -n 1 "$WORK/peer.out")
check "$asked" 'd[-1][0] == "agents-confirm-requested" and d[-1][1]["title"] == "Go ahead?" and d[-1][1]["fields"][0]["value"] == "{\"order\":\"ten shares\"}"' \
  "the question pushed"
CID=$(pick "$asked" 'd[-1][1]["confirmID"]')
cards() { call "$A" GET "/api/aichat/conversations/$1/messages"; }
check "$(cards "$KV")" '[(m["state"], m["meta"]["confirmID"]) for m in d["data"] if m["type"] == "tool-confirm"] == [("pending", "'"$CID"'")]' \
  "a pending card"
check "$(call "$A" POST /api/aichat/tools/confirm "{\"confirmID\":\"$CID\",\"allow\":true}")" 'd["result"] is True' "allow"
confirmed() {
  cards "$KV" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if [m for m in d if m["role"] == "assistant" and m["content"] == "Done."] else 1)'
}
wait_for "the turn never ended after the answer" confirmed
check "$(cards "$KV")" '[m["state"] for m in d["data"] if m["type"] == "tool-confirm"] == ["confirmed"]' "the card confirmed"
check "$(call "$A" POST /api/aichat/tools/confirm "{\"confirmID\":\"$CID\",\"allow\":true}")" 'd["code"] == 1018' \
  "answered once"

# A question left open when the server dies.
EV=$(pick "$(call "$A" POST /api/aichat/conversations "{\"scope\":\"scripted\",\"connectionID\":$EXPIRE,\"model\":\"m1\"}")" \
  'd["data"]["id"]')
check "$(call "$A" POST "/api/aichat/conversations/$EV/send" "{\"text\":\"sell\",\"connectionID\":$EXPIRE,\"model\":\"m1\"}")" \
  'd["result"] is True' "send the open question"
pending() {
  cards "$EV" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if [m for m in d if m["type"] == "tool-confirm" and m["state"] == "pending"] else 1)'
}
wait_for "the open question never showed" pending
kill -KILL "$SERVER"
wait "$SERVER" || true
SERVER=
start "$WORK/scripts.json"
signin "$A" root@example.org Secret-123
# The start's recovery closes the dead run: the open question is decided
# "cancelled" in the log, which the card shows as expired (nobody answered).
check "$(cards "$EV")" '[m["state"] for m in d["data"] if m["type"] == "tool-confirm"] == ["expired"]' "closed after the restart"
decided=$(agents_sql "SELECT data FROM agent_session_events WHERE session_id = '$EV' AND type = 'approval/decided'")
check "$decided" 'd["decision"] == "cancelled" and len(d["confirmID"]) > 0' "the recovery's decision"
check "$(call "$A" GET "/api/agents/sessions/$EV/events")" 'd["data"]["running"] is False' "no run after the restart"
check "$(call "$A" POST /api/aichat/tools/confirm '{"confirmID":"no-such-question","allow":false}')" \
  'd["result"] is True and d["data"] == {"orphaned": True}' "rejecting an unknown question"
check "$(call "$A" POST /api/aichat/tools/confirm '{"confirmID":"no-such-question","allow":true}')" \
  'd["code"] == 1018' "allowing an unknown question"

# Limits: 1 to 200, anything else the whole 200.
call "$A" POST /api/aichat/conversations '{"scope":"ai","title":"Third"}' >/dev/null
check "$(call "$A" GET "/api/aichat/conversations?scope=ai&limit=1")" 'len(d["data"]) == 1' "limit 1"
for limit in 0 -5 500; do
  check "$(call "$A" GET "/api/aichat/conversations?scope=ai&limit=$limit")" 'len(d["data"]) == 2' "limit $limit"
done
echo "walk ok"
