#!/bin/bash
# The data pipes app as a new user meets it, through the running test
# edition on SQLite: curl for the routes, a browser socket on the npm ws
# client for the traces. A blueprint of a control form (qty default 1, side
# default buy) wired to compose(side, qty) and to a counter, with a second
# control on the counter's reset; a trigger with {"values": {"qty": 5}}
# shows the trigger, qty 5 and side buy in order and one composed map; the
# counter counts 1, 2, resets to 0 and counts 1 again. Saves store their
# validity and refuse unknown types; another user's instance is not theirs.
#
#   walk_test.sh <terminal_testedition> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
LISTENER="$SRC/tests/apps/datapipes/trace_listener.js"
source "$SRC/tests/support/walk_lib.sh"
walk_serve

enable() { check "$(post /api/apps/enable '{"appId":"brimel_datapipes"}')" 'd["result"] is True' "enable the app"; }
OWNER="$WORK/owner.jar"
OTHER="$WORK/other.jar"
account "$OWNER" owner@example.org owner  # the first account is the administrator
OWNER_CRUMB=$CRUMB
enable
account "$OTHER" other@example.org other
OTHER_CRUMB=$CRUMB
as_owner() { JAR=$OWNER; CRUMB=$OWNER_CRUMB; }
as_other() { JAR=$OTHER; CRUMB=$OTHER_CRUMB; }
# The administrator grants the member's role the app.
ROLE=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT role_id FROM users WHERE email = ?", ("other@example.org",)).fetchone()[0])' "$WORK/terminal.db")
as_owner
check "$(post /api/roles/apps/set "{\"roleId\":$ROLE,\"appIds\":[\"brimel_datapipes\"]}")" 'd["result"] is True' "grant the app"
as_other
enable

# A blueprint of the form, compose, the counter and the reset form.
as_owner
check "$(post /api/datapipes/blueprint/create '{"name":"Orders"}')" 'd["result"] is True' "create the blueprint"
BP=$(pick "$(get /api/datapipes/blueprint/list)" 'd["data"]["lastOpened"]')
pnode() { local config=${3:-'{}'}; printf '{"id":"%s","data":{"nodeType":"%s","config":%s}}' "$1" "$2" "$config"; }
wire() { printf '{"id":"%s-%s","sourceNodeId":"%s","sourcePortName":"%s","targetNodeId":"%s","targetPortName":"%s"}' "$1" "$3" "$1" "$2" "$3" "$4"; }
FORM='{"title":"Order","inputs":[{"key":"qty","label":"Qty","type":"number","default":1},{"key":"side","label":"Side","type":"text","default":"buy"}]}'
NODES="[$(pnode form control "$FORM"),$(pnode mk compose '{"outputType":"OrderCommand","fields":[{"key":"side"},{"key":"qty"}]}'),$(pnode count counter),$(pnode reset control '{"title":"Reset"}'),$(pnode order lastValue),$(pnode seen lastValue)]"
WIRES="[$(wire form qty mk qty),$(wire form side mk side),$(wire form trigger count set),$(wire reset trigger count reset),$(wire mk output order set),$(wire count value seen set)]"
check "$(post /api/datapipes/blueprint/save "{\"id\":$BP,\"nodes\":$NODES,\"connections\":$WIRES}")" 'd["result"] is True' "save"
check "$(get "/api/datapipes/blueprint/get/$BP")" 'd["data"]["isFullyValid"] is True' "the saved blueprint is valid"
ID=$(pick "$(post /api/datapipes/instance/create "{\"name\":\"orders\",\"blueprintId\":$BP}")" 'd["data"]["id"]')

# The owner's browser socket, then the start.
listen_as "$LISTENER" "$WORK/peer.out"
check "$(post /api/datapipes/instance/start "{\"id\":$ID}")" 'd["result"] is True' "start"

traces() { grep -cs '>' "$WORK/peer.out" || true; }
# wait_traces N: until the peer has printed N traces in all.
wait_traces() {
  for _ in $(seq 1 200); do [[ "$(traces)" -ge "$1" ]] && return 0; sleep 0.05; done
  fail "$(traces) traces, not $1: $(cat "$WORK/peer.out")"
}
TRIGGER="{\"instanceId\":$ID,\"nodeId\":\"form\",\"data\":{\"values\":{\"qty\":5}}}"
check "$(post /api/datapipes/instance/trigger "$TRIGGER")" 'd["result"] is True' "trigger"
wait_traces 5
check "$(post /api/datapipes/instance/trigger "$TRIGGER")" 'd["result"] is True' "second trigger"
wait_traces 10
check "$(post /api/datapipes/instance/trigger "{\"instanceId\":$ID,\"nodeId\":\"reset\"}")" 'd["result"] is True' "reset"
wait_traces 12
check "$(post /api/datapipes/instance/trigger "$TRIGGER")" 'd["result"] is True' "trigger after the reset"
wait_traces 17
sleep 0.3  # nothing more comes
python3 - "$WORK/peer.out" <<'PY' || fail "traces: $(cat "$WORK/peer.out")"
import sys
lines = [l.rstrip("\n") for l in open(sys.argv[1]) if ">" in l]
first = lines[:5]
form = [l for l in first if l.startswith("form.")]
at_compose = [l for l in form if ">mk." in l]
at_counter = [l for l in form if ">count." in l]
assert at_compose == ["form.qty>mk.qty=5", 'form.side>mk.side="buy"'], at_compose
assert at_counter == ["form.trigger>count.set=null"], at_counter
composed = [l for l in lines if l.startswith("mk.output>")]
assert composed == ['mk.output>order.set={"qty":5,"side":"buy"}'] * 3, composed
counts = [l.split("=", 1)[1] for l in lines if l.startswith("count.value>")]
assert counts == ["1", "2", "0", "1"], counts
assert len(lines) == 17, len(lines)
print("traces:")
for l in lines:
    print("  " + l)
PY

# Saves: a bad configuration stores "isFullyValid" false, the fixed one
# true; an unknown type is refused and nothing is stored.
BAD='[{"id":"if","data":{"nodeType":"condition","config":{"field":"price","operator":"between","value":"1"}}}]'
GOOD='[{"id":"if","data":{"nodeType":"condition","config":{"field":"price","operator":"gt","value":"1"}}}]'
check "$(post /api/datapipes/blueprint/create '{"name":"Checks"}')" 'd["result"] is True' "create the second blueprint"
BP2=$(pick "$(get /api/datapipes/blueprint/list)" 'd["data"]["lastOpened"]')
check "$(post /api/datapipes/blueprint/save "{\"id\":$BP2,\"nodes\":$BAD}")" 'd["result"] is True' "save a bad configuration"
check "$(get "/api/datapipes/blueprint/get/$BP2")" 'd["data"]["isFullyValid"] is False' "a bad configuration is not valid"
check "$(post /api/datapipes/blueprint/save "{\"id\":$BP2,\"nodes\":$GOOD}")" 'd["result"] is True' "save the fixed one"
check "$(get "/api/datapipes/blueprint/get/$BP2")" 'd["data"]["isFullyValid"] is True' "the fixed one is valid"
check "$(post /api/datapipes/blueprint/save "{\"id\":$BP2,\"nodes\":[{\"id\":\"x\",\"data\":{\"nodeType\":\"nope\"}}]}")" \
  'd == {"result": False, "data": "Unknown node type: nope", "code": 1009}' "an unknown type"
check "$(get "/api/datapipes/blueprint/get/$BP2")" 'd["data"]["nodes"][0]["data"]["nodeType"] == "condition"' \
  "nothing stored for an unknown type"

# Another user: not found on the instance routes, no access on trigger,
# never listed.
as_other
for route in start stop delete; do
  check "$(post "/api/datapipes/instance/$route" "{\"id\":$ID}")" \
    'd == {"result": False, "data": "Instance not found", "code": 1018}' "another user's $route"
done
check "$(post /api/datapipes/instance/trigger "$TRIGGER")" \
  'd == {"result": False, "data": "You don'"'"'t have access to this instance", "code": 1009}' "another user's trigger"
check "$(get /api/datapipes/instance/list)" 'all(i["id"] != '"$ID"' for i in (d["data"] or []))' "another user's list"
as_owner
check "$(post /api/datapipes/instance/stop "{\"id\":$ID}")" 'd["result"] is True' "the owner stops it"
echo "walk ok"
