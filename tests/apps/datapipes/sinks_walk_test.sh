#!/bin/bash
# The pipe sinks as a new user meets them, through the running test edition
# on SQLite with curl: a control form's "msg" feeds a CSV writer (with
# headers) and a webhook-out node aimed at a loopback Python receiver. Two
# triggers write a header and two rows that Python's csv module reads back
# (quoting included); the webhook never reaches the loopback receiver,
# since the outbound address policy refuses internal addresses the
# administrator has not listed, and the instance log says so. Once the
# administrator lists it, the values arrive as JSON by PATCH, and a 500
# of the receiver is logged while the node goes on.
#
#   sinks_walk_test.sh <terminal_testedition> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
source "$SRC/tests/support/walk_lib.sh"
walk_serve

# A receiver that records every request it gets.
HOOK_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$HOOK_PORT" "$WORK/hook.log" <<'PY' &
import http.server, sys
log = open(sys.argv[2], "a")
class H(http.server.BaseHTTPRequestHandler):
    def handle_one(self):
        n = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(n).decode()
        log.write(self.command + " " + self.headers.get("Content-Type", "") + " " + body + "\n"); log.flush()
        # A body that asks for it gets a server error.
        self.send_response(500 if "fail" in body else 200); self.end_headers()
    do_POST = do_PUT = do_PATCH = handle_one
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
HOOK=$!
trap 'signal_own -TERM "$HOOK" || true; stop; rm -rf "$WORK"' EXIT
touch "$WORK/hook.log"

JAR="$WORK/owner.jar"
account "$JAR" owner@example.org owner
check "$(post /api/apps/enable '{"appId":"brimel_datapipes"}')" 'd["result"] is True' "enable the app"
check "$(post /api/datapipes/blueprint/create '{"name":"Sinks"}')" 'd["result"] is True' "create the blueprint"
BP=$(pick "$(get /api/datapipes/blueprint/list)" 'd["data"]["lastOpened"]')
FORM='{"title":"Note","inputs":[{"key":"msg","label":"Message","type":"text","default":"x"}]}'
NODES="[{\"id\":\"form\",\"data\":{\"nodeType\":\"control\",\"config\":$FORM}},
 {\"id\":\"csv\",\"data\":{\"nodeType\":\"csvWriter\",\"config\":{\"filename\":\"notes.csv\",\"includeHeaders\":true}}},
 {\"id\":\"hook\",\"data\":{\"nodeType\":\"webhookOut\",\"config\":{\"url\":\"http://127.0.0.1:$HOOK_PORT/in\",\"method\":\"PATCH\"}}}]"
WIRES='[{"id":"a","sourceNodeId":"form","sourcePortName":"msg","targetNodeId":"csv","targetPortName":"input"},
 {"id":"b","sourceNodeId":"form","sourcePortName":"msg","targetNodeId":"hook","targetPortName":"input"}]'
check "$(post /api/datapipes/blueprint/save "{\"id\":$BP,\"nodes\":$NODES,\"connections\":$WIRES}")" 'd["result"] is True' "save"
check "$(get "/api/datapipes/blueprint/get/$BP")" 'd["data"]["isFullyValid"] is True' "the saved blueprint is valid"
ID=$(pick "$(post /api/datapipes/instance/create "{\"name\":\"notes\",\"blueprintId\":$BP}")" 'd["data"]["id"]')
check "$(post /api/datapipes/instance/start "{\"id\":$ID}")" 'd["result"] is True' "start"
check "$(post /api/datapipes/instance/trigger "{\"instanceId\":$ID,\"nodeId\":\"form\",\"data\":{\"values\":{\"msg\":\" padded, \\\"quoted\\\"\"}}}")" \
  'd["result"] is True' "first trigger"
check "$(post /api/datapipes/instance/trigger "{\"instanceId\":$ID,\"nodeId\":\"form\",\"data\":{\"values\":{\"msg\":\"plain\"}}}")" \
  'd["result"] is True' "second trigger"

CSV="$WORK/data/brimel_datapipes/instance_$ID/notes.csv"
for _ in $(seq 1 100); do [[ -f "$CSV" && $(wc -l <"$CSV") -ge 3 ]] && break; sleep 0.1; done
python3 - "$CSV" <<'PY' || fail "csv: $(cat "$CSV")"
import csv, sys
raw = open(sys.argv[1], newline="").read()
assert raw == 'value\n" padded, ""quoted"""\nplain\n', repr(raw)
rows = list(csv.reader(open(sys.argv[1], newline="")))
assert rows == [["value"], [' padded, "quoted"'], ["plain"]], rows
print("csv rows:", rows)
PY

# The receiver is on loopback: the policy refused both requests. The wait
# counts the same lines as the check (a node's hook error repeats a
# refusal, so counting every refusal line could stop before the second).
for _ in $(seq 1 50); do
  LOGS=$(post /api/datapipes/instance/logs "{\"instanceId\":$ID,\"pageSize\":50}")
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if sum((l.get("message") or "").startswith("WebhookOut: request failed: ") and "address not allowed: 127.0.0.1" in l["message"] for l in d["data"]["logs"]) >= 2 else 1)' "$LOGS" && break
  sleep 0.2
done
check "$LOGS" 'sum(l["message"].startswith("WebhookOut: request failed: ") and "address not allowed: 127.0.0.1" in l["message"] for l in d["data"]["logs"]) == 2' \
  "the webhook to loopback is refused and logged"
[[ ! -s "$WORK/hook.log" ]] || fail "the loopback receiver was reached: $(cat "$WORK/hook.log")"

# The administrator lists the loopback address: the next values reach the
# receiver as JSON with their method kept, and a receiver's 500 is logged
# while the node goes on.
# (The answer lists every setting: read from a pipe, not an argument.)
post /api/settings '[{"key":"outbound.allowedHosts","value":["127.0.0.1"],"type":"strings","appId":"app"}]' |
  python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["result"] is True else 1)' ||
  fail "allow the loopback receiver"
for msg in reached "fail now" after; do
  check "$(post /api/datapipes/instance/trigger "{\"instanceId\":$ID,\"nodeId\":\"form\",\"data\":{\"values\":{\"msg\":\"$msg\"}}}")" \
    'd["result"] is True' "trigger $msg"
  for _ in $(seq 1 100); do grep -qs "\"$msg\"" "$WORK/hook.log" && break; sleep 0.1; done
done
python3 - "$WORK/hook.log" <<'PY' || fail "hook: $(cat "$WORK/hook.log")"
import sys
lines = open(sys.argv[1]).read().splitlines()
assert lines == ['PATCH application/json "reached"', 'PATCH application/json "fail now"',
                 'PATCH application/json "after"'], lines
PY
for _ in $(seq 1 50); do
  LOGS=$(post /api/datapipes/instance/logs "{\"instanceId\":$ID,\"pageSize\":50}")
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if any("received status 500" in (l.get("message") or "") for l in d["data"]["logs"]) else 1)' "$LOGS" && break
  sleep 0.2
done
check "$LOGS" "[l['message'] for l in d['data']['logs'] if 'status 500' in (l.get('message') or '')] == ['WebhookOut: received status 500 from http://127.0.0.1:$HOOK_PORT/in']" \
  "the receiver's 500 is logged once"
check "$LOGS" 'sum(l["message"].startswith("Node hook error") for l in d["data"]["logs"]) == 2' \
  "the 500 is no node error (the two refusals are)"
check "$(get /api/datapipes/instance/list)" "[i['isRunning'] for i in d['data'] if i['id'] == $ID] == [True]" \
  "the instance runs on"
check "$(post /api/datapipes/instance/stop "{\"id\":$ID}")" 'd["result"] is True' "stop"
echo "sinks walk ok"
