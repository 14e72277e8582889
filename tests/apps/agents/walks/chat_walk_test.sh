#!/bin/bash
# A new user's walk of the AI-chat routes over agent sessions on the running
# test edition, with curl and model turns from the scripted AI service:
# a conversation created as "New Conversation", a first message of 100
# bytes whose 60th byte falls inside "é" (the title cut before it), its
# messages with the answer's usage, clearing (the list empty, the events
# still stored), favourite toggled twice, another user's connection
# refused, deletion while a turn runs refused, and the list's limits.
#
#   chat_walk_test.sh <terminal_testedition> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing"; exit 77; }

cat >"$WORK/scripts.json" <<'JSON'
{
  "answer": [{"chunks": ["Hello ", "there."], "usage": {"input": 12, "output": 3}}],
  "hold": [{"chunks": ["thinking"], "hold": true}]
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
check "$msgs" 'd["data"][1]["usage"]["promptTokens"] == 12 and d["data"][1]["usage"]["responseTokens"] == 3' "usage"

# Clearing hides the messages; the events stay stored.
DB=$(find "$WORK/data" -name agents.db | head -n 1)
[[ -n "$DB" ]] || fail "no agents store"
before=$(sqlite3 "$DB" "SELECT COUNT(*) FROM agent_session_events WHERE session_id = '$CV'")
[[ "$before" -ge 2 ]] || fail "events before clearing: $before"
check "$(call "$A" POST "/api/aichat/conversations/$CV/messages/clear")" 'd["result"] is True' "clear"
check "$(call "$A" GET "/api/aichat/conversations/$CV/messages")" 'd["data"] == []' "cleared"
after=$(sqlite3 "$DB" "SELECT COUNT(*) FROM agent_session_events WHERE session_id = '$CV'")
[[ "$after" -gt "$before" ]] || fail "events after clearing: $after (before $before)"

check "$(call "$A" POST "/api/aichat/conversations/$CV/favorite")" 'd["data"]["favorited"] is True' "favourite"
check "$(call "$A" POST "/api/aichat/conversations/$CV/favorite")" 'd["data"]["favorited"] is False' "favourite again"
check "$(call "$A" POST "/api/aichat/conversations/$CV/provider" "{\"connectionID\":$THEIRS,\"model\":\"m1\"}")" \
  'd["code"] == 1009 and d["msg"] == "You don'"'"'t have permission to use this connection"' "another user's connection"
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
check "$(call "$A" POST "/api/aichat/conversations/$HV/delete")" 'd["code"] == 1009 and d["msg"] == "invalid: task is running"' \
  "delete while running"
check "$(call "$A" POST "/api/agents/sessions/$HV/interrupt")" 'd["result"] is True' "interrupt"
wait_for "the held turn never ended" running false
check "$(call "$A" POST "/api/aichat/conversations/$HV/delete")" 'd["result"] is True' "delete"

# Limits: 1 to 200, anything else the whole 200.
call "$A" POST /api/aichat/conversations '{"scope":"ai","title":"Third"}' >/dev/null
check "$(call "$A" GET "/api/aichat/conversations?scope=ai&limit=1")" 'len(d["data"]) == 1' "limit 1"
for limit in 0 -5 500; do
  check "$(call "$A" GET "/api/aichat/conversations?scope=ai&limit=$limit")" 'len(d["data"]) == 2' "limit $limit"
done
echo "walk ok"
