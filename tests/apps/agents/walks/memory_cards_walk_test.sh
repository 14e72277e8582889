#!/bin/bash
# Memory cards on the running test edition, as a new user meets them with
# curl and model turns from the scripted AI service: an article with a
# card and a coverage glob is imported from a Markdown file; a task whose
# model edits a file the glob covers gets the card in front of the edit's
# result and in its "tool/result" event; the same file edited again in
# that task gets none (each edit allowed by the owner, as edits ask
# first); the card route and the external card endpoint (requests signed
# with `openssl dgst -sha256 -hmac`) answer for the caller whatever userId
# the body names; with the user's "memory.cards" off a new task's edit
# carries no card and both card routes answer {} even to a body that is
# not JSON. With "postgres" the server keeps its main database on a
# private PostgreSQL server.
#
#   memory_cards_walk_test.sh <terminal_testedition> <source dir> [postgres]
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
command -v openssl >/dev/null || { echo "SKIP: openssl is missing"; exit 77; }
if [[ "${3-}" == postgres ]]; then
  pg_start
  main_sql() { psql_run "$1"; }
else
  command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing"; exit 77; }
  main_sql() { sqlite3 "$WORK/terminal.db" "$1"; }
fi

cat >"$WORK/scripts.json" <<'JSON'
{
  "cards": [
    {"calls": [{"id": "r1", "name": "read", "arguments": {"path": "src/old.cpp"}}], "finish": "tool_calls"},
    {"calls": [{"id": "e1", "name": "edit", "arguments": {"path": "src/old.cpp", "old": "alpha", "new": "beta"}}],
     "finish": "tool_calls"},
    {"chunks": ["Edited."]},
    {"calls": [{"id": "r2", "name": "read", "arguments": {"path": "src/old.cpp"}}], "finish": "tool_calls"},
    {"calls": [{"id": "e2", "name": "edit", "arguments": {"path": "src/old.cpp", "old": "beta", "new": "gamma"}}],
     "finish": "tool_calls"},
    {"chunks": ["Edited again."]}
  ],
  "off": [
    {"calls": [{"id": "r3", "name": "read", "arguments": {"path": "src/old.cpp"}}], "finish": "tool_calls"},
    {"calls": [{"id": "o1", "name": "edit", "arguments": {"path": "src/old.cpp", "old": "gamma", "new": "delta"}}],
     "finish": "tool_calls"},
    {"chunks": ["Edited without cards."]}
  ]
}
JSON
start "$WORK/scripts.json"
A="$WORK/root.jar"
B="$WORK/ann.jar"
signup "$A" root@example.org rootuser Secret-123
signup "$B" ann@example.org annsmith Secret-456
ANN_ROLE=$(main_sql "SELECT role_id FROM users WHERE email = 'ann@example.org'")
ROOT_ID=$(main_sql "SELECT id FROM users WHERE email = 'root@example.org'")
ANN_ID=$(main_sql "SELECT id FROM users WHERE email = 'ann@example.org'")
check "$(call "$A" POST /api/roles/apps/set "{\"roleId\":$ANN_ROLE,\"appIds\":[\"brimel_agents\"]}")" \
  'd["result"] is True' "grant ann's role the agents app"
for jar in "$A" "$B"; do
  check "$(call "$jar" POST /api/apps/enable '{"appId":"brimel_agents"}')" 'd["result"] is True' "enable the agents app"
done
M=/api/agents/memory

# The article with a card, written as a Markdown file and imported.
CARD="Keep four spaces in src."
mkdir -p "$WORK/data/brimel_agents/import/cards"
cat >"$WORK/data/brimel_agents/import/cards/src-style.md" <<MD
---
type: convention
title: Source style
coverage:
  - src/**
slug: src-style
card: "$CARD"
---

Four spaces, no tabs, in every file under src.
MD
check "$(call "$A" POST $M/import/okf '{"inDir":"cards"}')" \
  'd["result"] is True and d["data"]["articlesCreated"] == 1 and not d["data"].get("errors")' "import the carded article"

# new_key JAR NAME: "key secret" of a fresh key with the scope agents.read.
new_key() {
  local made
  made=$(call "$1" POST /api/extapi_keys/save "{\"name\":\"$2\",\"scopes\":[\"agents.read\"],\"enabled\":true}")
  check "$made" 'd["result"] is True and len(d["data"]["secret"]) == 64' "key $2"
  pick "$made" 'd["data"]["key"] + " " + d["data"]["secret"]'
}
read -r RKEY RSECRET <<<"$(new_key "$A" root-harness)"
read -r AKEY ASECRET <<<"$(new_key "$B" ann-harness)"
CARDS_EXT=/extapi/agents/v1/agents/memory/cards/for
# ext KEY SECRET BODY: the status and body of the signed card request, as
# "status body".
ext() {
  local ts sig
  ts=$(date +%s)
  sig=$(printf '%s%s%s%s' "$ts" POST "$CARDS_EXT" "$3" | openssl dgst -sha256 -hmac "$2" -r | cut -d' ' -f1)
  curl -s -o "$WORK/ext.out" -w '%{http_code}' -X POST -H "X-API-Key: $1" -H "X-Timestamp: $ts" \
    -H "X-Signature: $sig" -H 'Content-Type: application/json' --data-binary "$3" "$BASE$CARDS_EXT"
  printf ' %s' "$(cat "$WORK/ext.out")"
}
# web JAR BODY: the status and body of the card route, as "status body".
web() {
  local token
  token=$(crumb_of "$1")
  curl -s -o "$WORK/web.out" -w '%{http_code}' -b "$1" -c "$1" -X POST -H "X-CSRF-Token: $token" \
    -H 'Content-Type: application/json' --data-binary "$2" "$BASE$M/cards/for"
  printf ' %s' "$(cat "$WORK/web.out")"
}
# answered "STATUS BODY" EXPR WHAT: the status is 200 and EXPR holds over the body.
answered() {
  local status=${1%% *} body=${1#* }
  [[ "$status" == 200 ]] || fail "$3: HTTP $status $body"
  check "$body" "$2" "$3"
}

CARDED=$(connection "$A" "Cards" cards)
OFF=$(connection "$A" "Off" off)
ROOT="$WORK/proj"
mkdir -p "$ROOT/code/src"
printf 'int alpha = 1;\n' >"$ROOT/code/src/old.cpp"
PID=$(pick "$(call "$A" POST /api/agents/projects "{\"name\":\"cards\",\"roots\":[\"$ROOT\"]}")" 'd["data"]["ID"]')
WID=$(pick "$(call "$A" POST "/api/agents/projects/$PID/workspaces" "{\"name\":\"main\",\"path\":\"$ROOT/code\"}")" \
  'd["data"]["ID"]')
new_task() {
  pick "$(call "$A" POST /api/agents/sessions "{\"projectID\":\"$PID\",\"workspaceID\":\"$WID\",\"model\":\"m1\"}")" \
    'd["data"]["ID"]'
}
# answers TASK N: the task's page shows N non-empty answers and no run.
answers() {
  call "$A" GET "/api/agents/sessions/$1/events" | python3 -c 'import json, sys
d = json.load(sys.stdin)["data"]
done = [e for e in d["events"] if e["type"] == "assistant/message" and e["data"]["text"]]
sys.exit(0 if not d["running"] and len(done) == int(sys.argv[1]) else 1)' "$2"
}
# asked TASK N: the task's page holds N approval questions.
asked() {
  call "$A" GET "/api/agents/sessions/$1/events" | python3 -c 'import json, sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if len([e for e in d["events"] if e["type"] == "approval/asked"]) == int(sys.argv[1]) else 1)' "$2"
}
# approve TASK N: the owner allows the task's Nth edit when it is asked
# for (edits ask first by default).
approve() {
  wait_for "the edit's question never came" asked "$1" "$2"
  local id
  id=$(pick "$(call "$A" GET "/api/agents/sessions/$1/events")" \
    '[e["data"]["confirmID"] for e in d["data"]["events"] if e["type"] == "approval/asked"]['"$2"' - 1]')
  check "$(call "$A" POST /api/agents/confirm "{\"confirmID\":\"$id\",\"allow\":true}")" 'd["result"] is True' \
    "allow the edit"
}
# results TASK: the data of the task's "tool/result" events of edits, as a JSON list.
results() {
  call "$A" GET "/api/agents/sessions/$1/events" | python3 -c 'import json, sys
d = json.load(sys.stdin)["data"]
print(json.dumps([e["data"] for e in d["events"] if e["type"] == "tool/result" and e["data"]["name"] == "edit"]))'
}
OPEN="<context-card slug=\"src-style\">
$CARD
</context-card>
"

# The edit of a covered file carries the card in front of its result.
T=$(new_task)
check "$(call "$A" POST "/api/agents/sessions/$T/messages" "{\"text\":\"edit it\",\"connectionID\":$CARDED,\"model\":\"m1\"}")" \
  'd["result"] is True' "the first message"
approve "$T" 1
wait_for "the first run never ended" answers "$T" 1
[[ "$(cat "$ROOT/code/src/old.cpp")" == "int beta = 1;" ]] || fail "the edit: $(cat "$ROOT/code/src/old.cpp") $(results "$T")"
got=$(results "$T")
python3 - "$got" "$OPEN" "$CARD" <<'PY' || fail "the first edit's result: $got"
import json, sys
d, opening, card = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
assert len(d) == 1 and d[0]["name"] == "edit" and not d[0]["isError"], d
text = d[0]["text"]
assert text.startswith(opening) and len(text) > len(opening), text
cards = d[0]["cards"]
assert [c["slug"] for c in cards] == ["src-style"], cards
assert cards[0]["card"] == card and cards[0]["title"] == "Source style", cards
assert cards[0]["fetchHint"] == 'depth: agentmem_get_article(slug="src-style")', cards
PY

# The same file edited again in the task: the card was shown already.
check "$(call "$A" POST "/api/agents/sessions/$T/messages" "{\"text\":\"again\",\"connectionID\":$CARDED,\"model\":\"m1\"}")" \
  'd["result"] is True' "the second message"
approve "$T" 2
wait_for "the second run never ended" answers "$T" 2
[[ "$(cat "$ROOT/code/src/old.cpp")" == "int gamma = 1;" ]] || fail "the second edit: $(cat "$ROOT/code/src/old.cpp")"
check "$(results "$T")" 'len(d) == 2 and not d[1]["isError"] and d[1]["cards"] is None and "context-card" not in d[1]["text"]' \
  "the second edit's result"

# The card routes answer for the caller: root's ledger holds the card of
# task T, ann's does not, whatever user the body names.
FACTS="\"sessionId\":\"$T\",\"epoch\":0,\"editedPaths\":[\"src/old.cpp\"]"
answered "$(web "$A" "{$FACTS,\"userId\":$ANN_ID}")" 'd["result"] is True and "cards" not in d["data"]' \
  "root's card route naming ann"
answered "$(ext "$RKEY" "$RSECRET" "{$FACTS,\"userId\":$ANN_ID}")" 'd["result"] is True and "cards" not in d["data"]' \
  "root's card endpoint naming ann"
answered "$(ext "$AKEY" "$ASECRET" "{$FACTS,\"userId\":$ROOT_ID}")" \
  'd["result"] is True and [c["slug"] for c in d["data"]["cards"]] == ["src-style"]' "ann's card endpoint naming root"
answered "$(web "$B" "{$FACTS,\"userId\":$ROOT_ID}")" 'd["result"] is True and "cards" not in d["data"]' \
  "ann's card route after her endpoint's delivery"
# A body that is not JSON is refused while the cards are on.
status=$(web "$A" '{not json')
[[ "${status%% *}" == 400 ]] || fail "a body that is not JSON with the cards on: $status"
status=$(ext "$RKEY" "$RSECRET" '{not json')
[[ "${status%% *}" == 400 ]] || fail "a body that is not JSON on the endpoint with the cards on: $status"

# Root switches the memory cards off.
call "$A" POST /api/settings '[{"key":"memory.cards","value":false,"type":"bool","appId":"brimel_agents","scope":"user"}]' |
  accepted "cards off"
T2=$(new_task)
check "$(call "$A" POST "/api/agents/sessions/$T2/messages" "{\"text\":\"edit it\",\"connectionID\":$OFF,\"model\":\"m1\"}")" \
  'd["result"] is True' "the message with the cards off"
approve "$T2" 1
wait_for "the run with the cards off never ended" answers "$T2" 1
[[ "$(cat "$ROOT/code/src/old.cpp")" == "int delta = 1;" ]] || fail "the third edit: $(cat "$ROOT/code/src/old.cpp")"
check "$(results "$T2")" 'len(d) == 1 and not d[0]["isError"] and d[0]["cards"] is None and "context-card" not in d[0]["text"]' \
  "the edit's result with the cards off"
# (The endpoint takes a body signed twice within a second as replayed, so
# each body differs.)
for body in '{not  json' "{\"sessionId\":\"fresh\",\"editedPaths\":[\"src/old.cpp\"]}"; do
  answered "$(web "$A" "$body")" 'd == {"result": True, "data": {}, "code": 0}' "the card route with the cards off: $body"
  answered "$(ext "$RKEY" "$RSECRET" "$body")" 'd == {"result": True, "data": {}, "code": 0}' \
    "the card endpoint with the cards off: $body"
done
# Ann's cards stay on.
answered "$(web "$B" "{\"sessionId\":\"fresh\",\"editedPaths\":[\"src/old.cpp\"]}")" \
  'd["result"] is True and [c["slug"] for c in d["data"]["cards"]] == ["src-style"]' "ann's card route"
echo "memory cards walk: ok"
