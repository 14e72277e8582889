#!/bin/bash
# A key holder's walk of the agents' external API on the running test
# edition, with curl and requests signed by `openssl dgst -sha256 -hmac`,
# model turns from the scripted AI service: a project, a workspace and a
# task; a message whose run a python3-websockets reader of the live feed
# follows (the hello first, then the run's start, its streamed chunks and
# its end); the events page read by fromSeq (a first read folds the
# chunks, a later one keeps them); a queued message edited once the run
# took it ("already delivered"); an idle task's interrupt (code 0, "no
# active run"); a confirmation answered twice, its download link told to
# the feed as a desktop notification; a parked trigger run now; the model
# list over connections of which one fails and one never answers; a
# read-only key refused on messages; another user's key meets none of the
# owner's tasks; a third feed connection of one key refused; a feed
# reader stopped with SIGSTOP during a 12 MiB stream is dropped once a
# write to it has waited 10 s, while the run and another reader go on. With
# "postgres" the server keeps its main database on a private PostgreSQL
# server.
#
#   extapi_walk_test.sh <terminal_testedition> <source dir> [postgres]
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
FEED_PY=/usr/bin/python3
FEED="$SRC/tests/apps/agents/walks/feed_client.py"
command -v openssl >/dev/null || { echo "SKIP: openssl is missing"; exit 77; }
"$FEED_PY" -c 'import websockets' 2>/dev/null || { echo "SKIP: python3-websockets is missing"; exit 77; }
if [[ "${3-}" == postgres ]]; then
  pg_start
  main_sql() { psql_run "$1"; }
else
  command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing"; exit 77; }
  main_sql() { sqlite3 "$WORK/terminal.db" "$1"; }
fi

cat >"$WORK/scripts.json" <<'JSON'
{
  "answer": [{"chunks": ["Hello ", "from ", "the run."], "usage": {"input": 10, "output": 3}}],
  "hold": [
    {"chunks": ["working"], "hold": true},
    {"chunks": ["after the steer"], "hold": true},
    {"chunks": ["spare"], "hold": true}
  ],
  "share": [
    {"calls": [{"id": "s1", "name": "create_download_link", "arguments": {"path": "notes.txt"}}], "finish": "tool_calls"},
    {"chunks": ["Shared."]}
  ],
  "later": [{"chunks": ["Ran on request."]}],
  "broken-no-models": [{"chunks": ["unused"]}],
  "slow-stuck-models": [{"chunks": ["unused"]}]
}
JSON
# A long stream: 512 chunks of 4,096 "<", each written \u003c on the wire,
# so 12 MiB of frames from 2 MiB of script (the file's cap is 4 MiB): far
# more than the sockets hold for a reader that takes nothing, and less than
# the socket layer queues for it.
python3 - "$WORK/scripts.json" <<'PY'
import json, sys
scripts = json.load(open(sys.argv[1]))
scripts["long"] = [{"chunks": ["<" * 4096] * 512}]
json.dump(scripts, open(sys.argv[1], "w"))
PY
start "$WORK/scripts.json"
A="$WORK/root.jar"
B="$WORK/ann.jar"
signup "$A" root@example.org rootuser Secret-123
signup "$B" ann@example.org annsmith Secret-456
# Ann's role is granted the agents app, so her own key may carry its scopes.
ANN_ROLE=$(main_sql "SELECT role_id FROM users WHERE email = 'ann@example.org'")
check "$(call "$A" POST /api/roles/apps/set "{\"roleId\":$ANN_ROLE,\"appIds\":[\"brimel_agents\"]}")" \
  'd["result"] is True' "grant ann's role the agents app"
for jar in "$A" "$B"; do
  check "$(call "$jar" POST /api/apps/enable '{"appId":"brimel_agents"}')" 'd["result"] is True' "enable the agents app"
done

# new_key JAR NAME SCOPES: "key secret" of a fresh key.
new_key() {
  local made
  made=$(call "$1" POST /api/extapi_keys/save "{\"name\":\"$2\",\"scopes\":$3,\"enabled\":true}")
  check "$made" 'd["result"] is True and len(d["data"]["secret"]) == 64' "key $2"
  pick "$made" 'd["data"]["key"] + " " + d["data"]["secret"]'
}
read -r KEY SECRET <<<"$(new_key "$A" phone '["agents.read","agents.write"]')"
read -r RKEY RSECRET <<<"$(new_key "$A" viewer '["agents.read"]')"
read -r AKEY ASECRET <<<"$(new_key "$B" other '["agents.read","agents.write"]')"

EXT=/extapi/agents/v1/agents
# ext KEY SECRET METHOD PATH [BODY]: the reply's body, signed over the
# timestamp, the method, the path without its query and the body. Two
# writes with the same body in the same second are one request replayed,
# so a walk that repeats one varies its body's spacing.
ext() {
  local key=$1 secret=$2 method=$3 path=$EXT$4 body=${5-}
  local ts sig
  ts=$(date +%s)
  sig=$(printf '%s%s%s%s' "$ts" "$method" "${path%%\?*}" "$body" | openssl dgst -sha256 -hmac "$secret" -r | cut -d' ' -f1)
  local args=(-s -X "$method" -H "X-API-Key: $key" -H "X-Timestamp: $ts" -H "X-Signature: $sig")
  [[ -z "$body" ]] || args+=(-H 'Content-Type: application/json' --data-binary "$body")
  curl "${args[@]}" "$BASE$path"
}
mine() { ext "$KEY" "$SECRET" "$@"; }

# Unsigned, or signed with another secret: refused before any handler.
check "$(curl -s "$BASE$EXT/sessions")" 'd["result"] is False' "an unsigned request"
check "$(ext "$KEY" "$RSECRET" GET /sessions)" 'd["result"] is False' "a request signed with another secret"

# The connections (made through the web routes, as a new user does).
ANSWER=$(connection "$A" "Answer" answer)
HOLD=$(connection "$A" "Hold" hold)
SHARE=$(connection "$A" "Share" share)
LATER=$(connection "$A" "Later" later)
# Two connections whose model lists fail: one at once, one never answers.
connection "$A" "Broken" broken-no-models >/dev/null
connection "$A" "Stuck" slow-stuck-models >/dev/null

ROOT="$WORK/proj"
mkdir -p "$ROOT/code"
echo "shared notes" >"$ROOT/code/notes.txt"
project=$(mine POST /projects "{\"name\":\"walk\",\"roots\":[\"$ROOT\"]}")
check "$project" 'd["result"] is True' "project"
PID=$(pick "$project" 'd["data"]["id"]')
ws=$(mine POST "/projects/$PID/workspaces" "{\"name\":\"main\",\"path\":\"$ROOT/code\"}")
check "$ws" 'd["result"] is True' "workspace"
WID=$(pick "$ws" 'd["data"]["id"]')
new_task() {
  local made
  made=$(mine POST /sessions "{\"projectID\":\"$PID\",\"workspaceID\":\"$WID\",\"model\":\"m1\"$1}")
  check "$made" 'd["result"] is True' "task"
  pick "$made" 'd["data"]["ID"]'
}
T=$(new_task "")

# The feed reader is in before the run starts.
"$FEED_PY" "$FEED" follow "ws://127.0.0.1:$PORT" "$KEY" "$SECRET" "$WORK/feed.jsonl" >"$WORK/feed.out" 2>&1 &
FEED_PID=$!
PIDS+=($FEED_PID)
wait_for "the feed reader never got its hello" grep -q '^ready$' "$WORK/feed.out"
[[ "$(head -n 1 "$WORK/feed.jsonl")" == '{"type":"hello"}' ]] || fail "first frame: $(head -n 1 "$WORK/feed.jsonl")"
# A second reader of the same key is let in, a third is not.
[[ "$("$FEED_PY" "$FEED" limit "ws://127.0.0.1:$PORT" "$KEY" "$SECRET")" == 1 ]] ||
  fail "beside the running reader one more connection of the key is let in"

# The read-only key may read but not send.
check "$(ext "$RKEY" "$RSECRET" POST "/sessions/$T/messages" '{"text":"from the viewer"}')" 'd["result"] is False' \
  "a read-only key on messages"
check "$(ext "$RKEY" "$RSECRET" GET "/sessions/$T/events")" 'd["result"] is True and d["data"]["events"] == []' \
  "a read-only key reads"
# Another user's key meets none of the owner's tasks.
check "$(ext "$AKEY" "$ASECRET" GET "/sessions/$T/events")" 'd["code"] == 1018' "another user's task"
check "$(ext "$AKEY" "$ASECRET" POST "/sessions/$T/rename" '{"title":"mine"}')" 'd["code"] == 1018' \
  "another user's rename"

# An idle task has nothing to interrupt: code 0, as the mobile app expects.
check "$(mine POST "/sessions/$T/interrupt" '{}')" 'd["code"] == 0 and d["data"] == "no active run"' "an idle interrupt"

sent=$(mine POST "/sessions/$T/messages" "{\"text\":\"say hello\",\"connectionID\":$ANSWER,\"model\":\"m1\"}")
check "$sent" 'd["result"] is True and d["data"]["ok"] is True and d["data"]["deferred"] is False' "message"
answered() {
  mine GET "/sessions/$T/events" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if not d["running"] and [e for e in d["events"] if e["type"] == "assistant/message"] else 1)'
}
wait_for "the run never answered" answered
first=$(mine GET "/sessions/$T/events")
check "$first" '[e["data"]["text"] for e in d["data"]["events"] if e["type"] == "assistant/message"] == ["Hello from the run."]' \
  "the answer"
check "$first" 'not [e for e in d["data"]["events"] if e["type"] == "assistant/chunk"]' "a first read folds the chunks"
check "$first" 'd["data"]["lastSeq"] == d["data"]["events"][-1]["seq"]' "lastSeq"
USER_SEQ=$(pick "$first" '[e["seq"] for e in d["data"]["events"] if e["type"] == "user/message"][0]')
LAST=$(pick "$first" 'd["data"]["lastSeq"]')
check "$(mine GET "/sessions/$T/events?fromSeq=$USER_SEQ")" \
  '"".join(e["data"]["delta"] for e in d["data"]["events"] if e["type"] == "assistant/chunk") == "Hello from the run."' \
  "a later read keeps the chunks"
check "$(mine GET "/sessions/$T/events?fromSeq=$LAST")" 'd["data"]["events"] == [] and d["data"]["lastSeq"] == 0' \
  "nothing after the last"

# A held run: a queued message sent now, then edited ("already delivered").
H=$(new_task "")
check "$(mine POST "/sessions/$H/messages" "{\"text\":\"start\",\"connectionID\":$HOLD,\"model\":\"m1\"}")" \
  'd["data"]["ok"] is True' "held message"
running() { [[ "$(pick "$(mine GET "/sessions/$1/events")" 'd["data"]["running"]')" == true ]]; }
wait_for "the held run never ran" running "$H"
check "$(mine POST "/sessions/$H/messages" '{"text":"queued one","queue":true}')" 'd["data"]["queued"] is True' "queued"
QID=$(pick "$(mine GET "/sessions/$H/events")" 'd["data"]["queued"][0]["id"]')
check "$(mine PUT "/sessions/$H/queue/$QID" '{"text":"queued, edited"}')" 'd["result"] is True' "edit while queued"
check "$(mine POST "/sessions/$H/queue/$QID/send" '{}')" 'd["result"] is True' "send now"
check "$(mine PUT "/sessions/$H/queue/$QID" '{"text":"too late"}')" 'd["code"] == 1009 and d["data"] == "already delivered"' \
  "edit once taken"

# A parked trigger: a task waiting on the held one's success, run now.
W=$(new_task ",\"parentSessionID\":\"$H\",\"triggerOn\":\"success\"")
check "$(mine POST "/sessions/$W/messages" "{\"text\":\"after the parent\",\"connectionID\":$LATER,\"model\":\"m1\"}")" \
  'd["result"] is True and d["data"]["deferred"] is True' "parked on the trigger"
check "$(mine POST "/sessions/$W/trigger/run-now" '{}')" 'd == {"result": True, "data": None, "code": 0}' "run now"
ran_now() {
  mine GET "/sessions/$W/events" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if [e for e in d["events"] if e["type"] == "assistant/message" and e["data"]["text"] == "Ran on request."] else 1)'
}
wait_for "the trigger run never answered" ran_now
check "$(mine POST "/sessions/$W/trigger/run-now" '{ }')" 'd["code"] == 1009 and d["data"] == "No pending trigger."' \
  "run now once"
check "$(mine POST "/sessions/$H/interrupt" '{}')" 'd["data"]["ok"] is True' "interrupt the held run"

# A confirmation answered twice; the link it allowed reaches the feed.
S=$(new_task "")
check "$(mine POST "/sessions/$S/messages" "{\"text\":\"share the notes\",\"connectionID\":$SHARE,\"model\":\"m1\"}")" \
  'd["data"]["ok"] is True' "sharing message"
asked() {
  mine GET "/sessions/$S/events" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if [e for e in d["events"] if e["type"] == "approval/asked"] else 1)'
}
wait_for "the run never asked" asked
CID=$(pick "$(mine GET "/sessions/$S/events")" '[e["data"]["confirmID"] for e in d["data"]["events"] if e["type"] == "approval/asked"][0]')
check "$(mine POST /confirm "{\"confirmID\":\"$CID\",\"allow\":true}")" 'd["result"] is True' "allow"
check "$(mine POST /confirm "{\"confirmID\":\"$CID\", \"allow\":true}")" \
  'd["result"] is False and d["code"] == 0 and d["data"] == "unknown or already resolved confirmation"' "answered once"
wait "$FEED_PID" || fail "feed reader: $(cat "$WORK/feed.out")"
python3 - "$WORK/feed.jsonl" "$T" "$S" <<'PY' || fail "the feed's frames: $(cat "$WORK/feed.jsonl")"
import json, sys
frames = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
task, sharer = sys.argv[2], sys.argv[3]
assert frames[0] == {"type": "hello"}, frames[0]
def of(session):
    return [f for f in frames if f.get("sessionID", f.get("sessionId")) == session]
kinds = [f["type"] for f in of(task)]
# In order, among others: the start, the streamed chunks, the end.
it = iter(kinds)
assert all(k in it for k in ["run_started", "stream_chunk", "run_completed"]), kinds
text = "".join(f.get("delta", "") for f in of(task) if f["type"] == "stream_chunk")
assert text == "Hello from the run.", text
notes = [f for f in frames if f["type"] == "desktop_notification"]
assert notes and notes[0]["title"] == "Download link ready" and notes[0]["sessionID"] == sharer, notes
assert notes[0]["message"].startswith("notes.txt"), notes
PY

# The model list asks every connection at once: the one that fails and the
# one that never answers (given up at the list's deadline) add nothing, the
# others come by label.
models=$(mine GET /models)
check "$models" 'd["result"] is True' "models"
check "$models" '[(m["connectionLabel"], m["model"]) for m in d["data"]] == [("Answer", "answer-model"), ("Hold", "hold-model"), ("Later", "later-model"), ("Share", "share-model")]' \
  "every answering connection's models by label"
check "$models" 'all(m["value"] == str(m["connectionId"]) + ":" + m["model"] and m["service"] == "scripted" for m in d["data"])' \
  "each model's value and service"
check "$(ext "$AKEY" "$ASECRET" GET /models)" 'd["result"] is True and d["data"] == []' "another user's models"
# A reader stopped with SIGSTOP during a long stream: once a write to it has
# waited 10 s it is dropped; the run, and a reader that reads, go on.
LONG=$(connection "$A" "Long" long)
L=$(new_task "")
"$FEED_PY" "$FEED" stream "ws://127.0.0.1:$PORT" "$KEY" "$SECRET" "$L" >"$WORK/stream.out" 2>&1 &
STREAM_PID=$!
PIDS+=($STREAM_PID)
"$FEED_PY" "$FEED" stall "ws://127.0.0.1:$PORT" "$KEY" "$SECRET" >"$WORK/stall.out" 2>&1 &
STALL_PID=$!
PIDS+=($STALL_PID)
wait_for "the reading reader never got its hello" grep -q '^ready$' "$WORK/stream.out"
wait_for "the stalling reader never got its hello" grep -q '^ready$' "$WORK/stall.out"
kill -STOP "$STALL_PID"
check "$(mine POST "/sessions/$L/messages" "{\"text\":\"stream a lot\",\"connectionID\":$LONG,\"model\":\"m1\"}")" \
  'd["data"]["ok"] is True' "long message"
wait "$STREAM_PID" || fail "reading reader: $(cat "$WORK/stream.out")"
check "$(tail -n 1 "$WORK/stream.out")" 'd == {"chunks": 512, "chars": 512 * 4096}' "the reader that reads got the whole stream"
long_done() {
  mine GET "/sessions/$L/events" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
text = [e["data"]["text"] for e in d["events"] if e["type"] == "assistant/message"]
sys.exit(0 if not d["running"] and text == ["<" * 512 * 4096] else 1)'
}
wait_for "the long run did not finish with its whole answer" long_done
wait_for "the stopped reader was not dropped on the write deadline" \
  grep -q 'a frame waited 10000ms to be written; closing' "$WORK/server.log"
! grep -q 'send queue over' "$WORK/server.log" || fail "the stopped reader went on a full queue, not the deadline"
# Both connections of the key are free again, and the stopped reader, let
# go, finds its connection ended without the run's end.
both_free() { [[ "$("$FEED_PY" "$FEED" limit "ws://127.0.0.1:$PORT" "$KEY" "$SECRET")" == 2 ]]; }
wait_for "the dropped reader still holds a connection of the key" both_free
kill -CONT "$STALL_PID"
wait "$STALL_PID" || fail "stopped reader: $(cat "$WORK/stall.out")"
check "$(tail -n 1 "$WORK/stall.out")" 'd["completed"] is False' "the stopped reader was cut before the run's end"
echo "extapi walk: ok"
