#!/bin/bash
# A new user's walk of the agents' task routes on the running test edition,
# with curl and model turns from the scripted AI service: a project and a
# workspace, a task (refused without a workspace), a message whose run an
# npm ws peer on the browser socket follows (its to-dos among the pushes),
# the events page, a queued message edited and sent now, an interrupt,
# "never" refused without the grant, rename, a skill, search, drafts,
# fork, rewind, export, usage, compaction, deletion with a running child
# refused, and the body cap (400 one byte over 4 MiB); a webhook on
# loopback hears of the finished run and of a question under the "ask"
# policy, which the owner refuses. A scripts file that does not parse is
# refused with a log line.
#
#   task_walk_test.sh <terminal_testedition> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
if ! command -v node >/dev/null || [[ ! -f "$NODE_MODULES/ws/package.json" ]]; then
  echo "SKIP: node or the npm package ws is missing (scripts/install-deps.sh)"
  exit 77
fi

# A file that does not parse: refused, named, and no scripted service.
echo '{"broken": [{"chunks": ["a"], "bogus": 1}]}' >"$WORK/bad.json"
start "$WORK/bad.json"
grep -q "Test AI scripts: $WORK/bad.json refused: script \"broken\", step 1: unknown key \"bogus\"" "$WORK/server.log" ||
  fail "no refusal line for the bad file"
A="$WORK/ann.jar"
signup "$A" root@example.org rootuser Secret-123
check "$(call "$A" POST /api/datasrc/connection/save \
  '{"label":"x","category":"ai","service":"scripted","configuration":{"script":"broken"}}')" \
  'd["result"] is False and d["code"] == 1009' "a refused file serves no scripted service"
stop

cat >"$WORK/scripts.json" <<'JSON'
{
  "plan": [
    {"calls": [{"id": "c1", "name": "todo", "arguments": {"action": "add", "content": "write the tests"}}],
     "finish": "tool_calls", "usage": {"input": 30, "output": 2}},
    {"reasoning": ["thinking"], "chunks": ["All ", "done."], "usage": {"input": 40, "output": 5}},
    {"chunks": ["The task planned its work."], "usage": {"input": 10, "output": 4}}
  ],
  "hold": [
    {"chunks": ["working"], "hold": true},
    {"chunks": ["after the steer"], "hold": true},
    {"chunks": ["spare"], "hold": true}
  ],
  "child": [{"chunks": ["child working"], "hold": true}],
  "asker": [
    {"calls": [{"id": "a1", "name": "create_download_link", "arguments": {"path": "notes.txt"}}], "finish": "tool_calls"},
    {"chunks": ["Not shared."]}
  ]
}
JSON
start "$WORK/scripts.json"
grep -q "Test AI scripts: 4 script(s) from $WORK/scripts.json" "$WORK/server.log" || fail "scripts not served"
signin "$A" root@example.org Secret-123
check "$(call "$A" POST /api/apps/enable '{"appId":"brimel_agents"}')" 'd["result"] is True' "enable the agents app"
# A webhook notification service aimed at a loopback receiver, which the
# administrator's outbound allow list opens, tells of finished runs.
HOOK_PORT=$(free_port)
python3 - "$HOOK_PORT" "$WORK/hook.log" <<'PY' &
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(out, "ab") as f:
            f.write(body + b"\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Hook).serve_forever()
PY
PIDS+=($!)
call "$A" POST /api/settings '[{"key":"outbound.allowedHosts","value":["127.0.0.1"],"type":"strings","appId":"app"}]' |
  accepted "allow the loopback receiver"
hook=$(call "$A" POST /api/notification/service/save/webhook \
  "{\"label\":\"Hook\",\"config\":{\"url\":\"http://127.0.0.1:$HOOK_PORT/hook\",\"method\":\"POST\"}}")
check "$hook" 'd["result"] is True' "webhook service"
HOOK=$(pick "$hook" 'd["data"]["id"]')
call "$A" POST /api/settings "[{\"key\":\"notify.serviceID\",\"value\":\"$HOOK\",\"type\":\"string\",\"appId\":\"brimel_agents\"}]" |
  accepted "notify through the webhook"
PLAN=$(connection "$A" "Plan" plan)
HOLD=$(connection "$A" "Hold" hold)
CHILD=$(connection "$A" "Child" child)
ASKER=$(connection "$A" "Asker" asker)

ROOT="$WORK/proj"
mkdir -p "$ROOT/code"
project=$(call "$A" POST /api/agents/projects "{\"name\":\"walk\",\"roots\":[\"$ROOT\"]}")
check "$project" 'd["result"] is True and d["data"]["Name"] == "walk"' "project"
PID=$(pick "$project" 'd["data"]["ID"]')
ws=$(call "$A" POST "/api/agents/projects/$PID/workspaces" "{\"name\":\"main\",\"path\":\"$ROOT/code\"}")
check "$ws" 'd["result"] is True' "workspace"
WID=$(pick "$ws" 'd["data"]["ID"]')
check "$(call "$A" POST /api/agents/sessions "{\"projectID\":\"$PID\",\"model\":\"m1\"}")" \
  'd["result"] is False and d["code"] == 1009 and d["data"] == "workspace is required"' "a task without a workspace"
task=$(call "$A" POST /api/agents/sessions "{\"projectID\":\"$PID\",\"workspaceID\":\"$WID\",\"model\":\"m1\"}")
check "$task" 'd["result"] is True and d["data"]["Status"] == "idle"' "task"
T=$(pick "$task" 'd["data"]["ID"]')

# The peer on the browser socket follows the run to its end.
cfg=$(python3 -c 'import json,sys; print(json.dumps({"url": sys.argv[1], "cookie": sys.argv[2], "session": sys.argv[3], "until": "agents-run-completed"}))' \
  "ws://127.0.0.1:$PORT/echo" "$(cookie_header "$A")" "$T")
NODE_PATH="$NODE_MODULES" node "$PEER" "$cfg" >"$WORK/peer.out" 2>&1 &
PEER_PID=$!
PIDS+=($PEER_PID)
wait_for "the peer never joined" grep -q '^ready$' "$WORK/peer.out"

sent=$(call "$A" POST "/api/agents/sessions/$T/messages" "{\"text\":\"plan the work\",\"connectionID\":$PLAN,\"model\":\"m1\"}")
check "$sent" 'd["data"]["ok"] is True and d["data"]["title"] == "plan the work"' "message"
wait "$PEER_PID" || fail "peer: $(cat "$WORK/peer.out")"
seen=$(tail -n 1 "$WORK/peer.out")
# In order, among others: the start, the tool call running, the new to-do
# list, the call done, the streamed answer, the end.
check "$seen" '(lambda it: all(w in it for w in ["agents-run-started", "agents-tool-event:running", "agents-todos-updated",
  "agents-tool-event:done", "agents-stream-chunk", "agents-run-completed"]))(iter(
  [e + (":" + x["state"] if e == "agents-tool-event" else "") for e, x in d]))' "pushes in order"
check "$seen" '[x["reasoning"] for e, x in d if e == "agents-stream-chunk" and x["type"] == "reasoning"] == ["thinking"]' \
  "reasoning streamed"
check "$seen" '[x["todos"][0]["content"] for e, x in d if e == "agents-todos-updated"] == ["write the tests"]' "to-dos pushed"
check "$seen" '"".join(x.get("delta", x.get("text", "")) for e, x in d if e == "agents-stream-chunk") == "All done."' \
  "streamed answer"
check "$seen" '[x["status"] for e, x in d if e == "agents-run-completed"] == ["done"]' "run completed"

hooked() { grep -q "Agent finished: $T" "$WORK/hook.log" 2>/dev/null; }
wait_for "the webhook never heard of the finished run" hooked
check "$(grep -m 1 "Agent finished: $T" "$WORK/hook.log")" \
  'd == {"title": "Agent finished: '"$T"'", "message": "Run done (completed)", "sessionID": "'"$T"'", "kind": "completion"}' \
  "the webhook's body"

# The events page of the finished run: chunks folded into the answer, its
# HTML, no run, the to-dos and the context the last answer used.
page=$(call "$A" GET "/api/agents/sessions/$T/events")
check "$page" 'd["data"]["running"] is False' "not running"
check "$page" 'not [e for e in d["data"]["events"] if e["type"] == "assistant/chunk"]' "chunks folded on a full load"
check "$page" '[e["data"]["text"] for e in d["data"]["events"] if e["type"] == "assistant/message"] == ["", "All done."]' \
  "the tool step's message and the answer"
check "$page" '[e["html"] for e in d["data"]["events"] if e["type"] == "assistant/message" and e["data"]["text"]] == ["<p>All done.</p>\n"]' \
  "html"
check "$page" '"html" in [e for e in d["data"]["events"] if e["type"] == "user/message"][0]' "the message's html"
check "$page" 'd["data"]["context"]["used"] == 45 and len(d["data"]["todos"]) == 1' "context and to-dos"
LAST=$(pick "$page" 'd["data"]["lastSeq"]')
check "$(call "$A" GET "/api/agents/sessions/$T/events?fromSeq=$LAST")" 'd["data"]["events"] == []' "nothing after the last"
md=$(call "$A" GET "/api/agents/sessions/$T/events?format=md")
check "$md" 'not [e for e in d["data"]["events"] if "html" in e]' "format=md has no html"

usage=$(call "$A" GET "/api/agents/sessions/$T/usage")
check "$usage" 'd["data"]["inputTokens"] == 70 and d["data"]["outputTokens"] == 7 and d["data"]["steps"] == 2' "usage"
export_lines=$(curl -s -b "$A" "$BASE/api/agents/sessions/$T/export" | wc -l)
events=$(pick "$page" 'len(d["data"]["events"])')
[[ "$export_lines" -ge "$events" ]] || fail "export: $export_lines lines for $events events"

# Compaction summarises the finished task with its model (the script's third step).
check "$(call "$A" POST "/api/agents/sessions/$T/compact" '{}')" 'd["result"] is True' "compact"
check "$(call "$A" GET "/api/agents/sessions/$T/events")" \
  '[e["type"] for e in d["data"]["events"] if e["type"].startswith("compaction/")] == ["compaction/start", "compaction/end"] and "The task planned its work." in json.dumps(d["data"]["events"])' \
  "compaction recorded with the summary"

# Rename, drafts (six image paths keep four, a text path none).
check "$(call "$A" PUT "/api/agents/sessions/$T" '{"title":"Planned"}')" 'd["result"] is True' "rename"
check "$(call "$A" GET /api/agents/sessions)" '[s["Title"] for s in d["data"] if s["ID"] == "'"$T"'"] == ["Planned"]' "renamed"
check "$(call "$A" PUT "/api/agents/sessions/$T/draft" \
  '{"text":"next","images":["a.png","b.txt","c.jpg","d.png","e.gif","f.webp","g.png"]}')" 'd["result"] is True' "draft"
check "$(call "$A" GET "/api/agents/sessions/$T/events")" \
  'd["data"]["draft"] == "next" and d["data"]["draftImages"] == ["a.png", "c.jpg", "d.png", "e.gif"]' "draft kept"
check "$(call "$A" PUT "/api/agents/sessions/$T/skill" '{"skillID":"no-such-skill"}')" \
  'd["code"] == 1009 and d["data"] == "Unknown skill or session."' "unknown skill"
skill=$(call "$A" POST /api/agents/skills '{"name":"Reviewer","description":"reviews","prompt":"Review the change."}')
check "$skill" 'd["result"] is True and d["data"]["Name"] == "Reviewer"' "skill"
SK=$(pick "$skill" 'd["data"]["ID"]')
check "$(call "$A" PUT "/api/agents/sessions/$T/skill" "{\"skillID\":\"$SK\"}")" 'd["result"] is True' "bind the skill"
check "$(call "$A" GET /api/agents/sessions)" '[s["SkillID"] for s in d["data"] if s["ID"] == "'"$T"'"] == ["'"$SK"'"]' "skill bound"

# Search: by title, and in the answers' text.
check "$(call "$A" GET "/api/agents/search?query=Planned")" '[h["SessionID"] for h in d["data"]] == ["'"$T"'"]' "title search"
check "$(call "$A" GET "/api/agents/search?query=done&mode=content")" \
  '"'"$T"'" in [h["SessionID"] for h in d["data"]] and any("done" in h["Snippet"] for h in d["data"])' "content search"
check "$(call "$A" GET "/api/agents/search?query=nothing-like-this&mode=content")" 'd["data"] == []' "no hit"

# Fork up to the first message; rewind the original to it.
FIRST=$(pick "$page" '[e["seq"] for e in d["data"]["events"] if e["type"] == "user/message"][0]')
fork=$(call "$A" POST "/api/agents/sessions/$T/fork" "{\"fromSeq\":$FIRST}")
check "$fork" 'd["result"] is True and d["data"]["ID"] != "'"$T"'"' "fork"
F=$(pick "$fork" 'd["data"]["ID"]')
check "$(call "$A" GET "/api/agents/sessions/$F/events")" \
  '[e["type"] for e in d["data"]["events"]] == ["user/message"]' "the fork holds the first message only"
check "$(call "$A" POST "/api/agents/sessions/$T/rewind" '{}')" 'd["code"] == 1009' "rewind without fromSeq"
check "$(call "$A" POST "/api/agents/sessions/$T/rewind" "{\"fromSeq\":$FIRST}")" 'd["result"] is True' "rewind"
check "$(call "$A" GET "/api/agents/sessions/$T/events")" \
  'not [e for e in d["data"]["events"] if e["type"] == "assistant/message" and e["data"]["text"]]' "rewound past the answer"

# A tool under the "ask" policy: the webhook hears the question, the
# owner refuses it once, the run ends and the webhook hears that too.
Q=$(pick "$(call "$A" POST /api/agents/sessions "{\"projectID\":\"$PID\",\"workspaceID\":\"$WID\",\"model\":\"m1\"}")" 'd["data"]["ID"]')
check "$(call "$A" POST "/api/agents/sessions/$Q/messages" "{\"text\":\"share it\",\"connectionID\":$ASKER,\"model\":\"m1\"}")" \
  'd["data"]["ok"] is True' "asking message"
asked() { grep -q "Agent needs your answer" "$WORK/hook.log" 2>/dev/null; }
wait_for "the webhook never heard the question" asked
check "$(grep -m 1 "Agent needs your answer" "$WORK/hook.log")" \
  'd == {"title": "Agent needs your answer", "message": "Tool '"'"'create_download_link'"'"' is waiting for approval in session '"$Q"'", "sessionID": "'"$Q"'", "kind": "needs-answer"}' \
  "the question's webhook body"
QC=$(pick "$(call "$A" GET "/api/agents/sessions/$Q/events")" '[e["data"]["confirmID"] for e in d["data"]["events"] if e["type"] == "approval/asked"][0]')
check "$(call "$A" POST /api/agents/confirm "{\"confirmID\":\"$QC\",\"allow\":false}")" 'd["result"] is True' "refuse"
check "$(call "$A" POST /api/agents/confirm "{\"confirmID\":\"$QC\",\"allow\":false}")" \
  'd["code"] == 1018 and d["data"] == "unknown or already resolved confirmation"' "answered once"
finished_q() { grep -q "Agent finished: $Q" "$WORK/hook.log" 2>/dev/null; }
wait_for "the webhook never heard the refused run end" finished_q
check "$(call "$A" GET "/api/agents/sessions/$Q/events")" \
  '[e["data"]["decision"] for e in d["data"]["events"] if e["type"] == "approval/decided"] == ["rejected"] and [e["data"]["text"] for e in d["data"]["events"] if e["type"] == "assistant/message" and e["data"]["text"]] == ["Not shared."]' \
  "the refusal in the log"

# A held run: a queued message edited, then sent now; "never" refused; an interrupt.
H=$(pick "$(call "$A" POST /api/agents/sessions "{\"projectID\":\"$PID\",\"workspaceID\":\"$WID\",\"model\":\"m1\"}")" 'd["data"]["ID"]')
check "$(call "$A" POST "/api/agents/sessions/$H/messages" "{\"text\":\"start\",\"connectionID\":$HOLD,\"model\":\"m1\"}")" \
  'd["data"]["ok"] is True' "held message"
running() { [[ "$(pick "$(call "$A" GET "/api/agents/sessions/$1/events")" 'd["data"]["running"]')" == "$2" ]]; }
wait_for "the held run never ran" running "$H" true
queued=$(call "$A" POST "/api/agents/sessions/$H/messages" '{"text":"queued one","queue":true}')
check "$queued" 'd["data"]["queued"] is True' "queued"
page=$(call "$A" GET "/api/agents/sessions/$H/events")
check "$page" '[q["text"] for q in d["data"]["queued"]] == ["queued one"]' "queue listed"
QID=$(pick "$page" 'd["data"]["queued"][0]["id"]')
check "$(call "$A" PUT "/api/agents/sessions/$H/queue/$QID" '{"text":"queued, edited"}')" 'd["result"] is True' "queue edit"
check "$(call "$A" GET "/api/agents/sessions/$H/events")" '[q["text"] for q in d["data"]["queued"]] == ["queued, edited"]' \
  "queue edited"
check "$(call "$A" PUT "/api/agents/sessions/$H/queue/abc" '{"text":"x"}')" 'd["code"] == 1009 and d["data"] == "invalid queue id"' \
  "queue id"
check "$(call "$A" POST "/api/agents/sessions/$H/queue/$QID/send")" 'd["result"] is True' "send now"
check "$(call "$A" POST "/api/agents/sessions/$H/queue/$QID/send")" 'd["code"] == 1009 and d["data"] == "already delivered"' \
  "sent once"
sent_now() {
  call "$A" GET "/api/agents/sessions/$H/events" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
sys.exit(0 if [e for e in d["events"] if e["type"] == "user/message" and e["data"].get("text") == "queued, edited"] else 1)'
}
wait_for "the queued message never reached the log" sent_now
check "$(call "$A" POST "/api/agents/sessions/$H/approvals" '{"mode":"never"}')" 'd["data"]["applied"] is False' \
  "never without the grant"
check "$(call "$A" POST "/api/agents/sessions/$H/approvals" '{"mode":"always"}')" 'd["code"] == 1009' "unknown mode"
check "$(call "$A" POST "/api/agents/sessions/$H/compact" '{}')" 'd["code"] == 1009 and d["data"] == "invalid: task is running"' \
  "no compaction while running"
# The held model call never reached a step's end, so the message sent now
# is still unread when the interrupt ends the turn: it starts the next run.
check "$(call "$A" POST "/api/agents/sessions/$H/interrupt")" 'd["data"]["ok"] is True' "interrupt"
followed() {
  call "$A" GET "/api/agents/sessions/$H/events" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
t = [e["type"] + ":" + e["data"].get("reason", e["data"].get("delta", "")) for e in d["events"] if e["type"] in ("turn/end", "assistant/chunk")]
sys.exit(0 if t[-2:] == ["turn/end:aborted", "assistant/chunk:after the steer"] else 1)'
}
wait_for "the message sent now started no run after the interrupt" followed
check "$(call "$A" POST "/api/agents/sessions/$H/interrupt")" 'd["data"]["ok"] is True' "interrupt the next run"
wait_for "the interrupted run never ended" running "$H" false
check "$(call "$A" GET "/api/agents/sessions/$H/events")" \
  '[e["data"]["reason"] for e in d["data"]["events"] if e["type"] == "turn/end"] == ["aborted", "aborted"]' "two turns, both stopped"
check "$(call "$A" POST "/api/agents/sessions/$H/interrupt")" 'd["code"] == 1009 and d["data"] == "no active run"' \
  "nothing to interrupt"

# A fork of one message has nothing to compact.
check "$(call "$A" POST "/api/agents/sessions/$F/compact" '{}')" 'd["code"] == 1000 and d["data"] == "Internal error."' \
  "nothing to compact"

# Deletion with a running child is refused, then done once it stopped.
check "$(call "$A" POST /api/agents/sessions "{\"parentSessionID\":\"$T\"}")" \
  'd["code"] == 1009 and d["data"] == "workspace is required"' "a child without a workspace"
child=$(call "$A" POST /api/agents/sessions "{\"parentSessionID\":\"$T\",\"workspaceID\":\"$WID\",\"model\":\"m9\"}")
check "$child" 'd["result"] is True and d["data"]["WorkspaceID"] == "'"$WID"'" and d["data"]["ProjectID"] == "'"$PID"'" and d["data"]["Model"] == "m1"' \
  "child task takes the parent's project and model"
C=$(pick "$child" 'd["data"]["ID"]')
check "$(call "$A" POST /api/agents/sessions "{\"parentSessionID\":\"$T\",\"workspaceID\":\"$WID\",\"triggerOn\":\"later\"}")" \
  'd["code"] == 1009 and d["data"] == "triggerOn must be success, failure or any"' "triggerOn"
check "$(call "$A" POST "/api/agents/sessions/$C/messages" "{\"text\":\"go\",\"connectionID\":$CHILD,\"model\":\"m1\"}")" \
  'd["data"]["ok"] is True' "child message"
wait_for "the child never ran" running "$C" true
check "$(call "$A" DELETE "/api/agents/sessions/$T?children=true")" \
  'd["code"] == 1009 and d["data"] == "invalid: task is running"' "delete with a running child"
check "$(call "$A" POST "/api/agents/sessions/$C/interrupt")" 'd["data"]["ok"] is True' "interrupt the child"
wait_for "the child never ended" running "$C" false
check "$(call "$A" DELETE "/api/agents/sessions/$T?children=true")" 'd["result"] is True' "delete with children"
check "$(call "$A" GET /api/agents/sessions)" \
  'not [s for s in d["data"] if s["ID"] in ("'"$T"'", "'"$C"'")] and [s for s in d["data"] if s["ID"] == "'"$H"'"]' \
  "both gone, the others stay"

# The 4 MiB cap: a body of exactly 4 MiB is read (the queue route answers
# its bad ID after reading it), one byte more is refused before any of it
# is read, with the 400 the routes give a body they cannot read.
body_of() {
  python3 -c 'import json,sys; n = int(sys.argv[1]); pad = n - len(json.dumps({"text": ""})); print(json.dumps({"text": "x" * pad}), end="")' \
    "$1" >"$2"
  [[ $(stat -c %s "$2") == "$1" ]] || fail "the body's size"
}
put_file() {
  curl -s -w '\n%{http_code}' -b "$A" -X PUT -H "X-CSRF-Token: $(crumb_of "$A")" -H 'Content-Type: application/json' \
    --data-binary @"$1" "$BASE$2"
}
body_of $((4 * 1024 * 1024)) "$WORK/full.json"
body_of $((4 * 1024 * 1024 + 1)) "$WORK/over.json"
got=$(put_file "$WORK/full.json" "/api/agents/sessions/$H/queue/abc")
[[ "$(tail -n 1 <<<"$got")" == 200 ]] || fail "4 MiB: $got"
check "$(head -n 1 <<<"$got")" 'd["code"] == 1009 and d["data"] == "invalid queue id"' "4 MiB read"
got=$(put_file "$WORK/over.json" "/api/agents/sessions/$H/queue/abc")
[[ "$(tail -n 1 <<<"$got")" == 400 ]] || fail "4 MiB plus one byte: $got"
echo "walk ok"
