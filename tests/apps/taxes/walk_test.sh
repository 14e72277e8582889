#!/bin/bash
# The tax report as a new user meets it, through the running test edition
# on SQLite: curl for the routes, a browser socket on the npm ws client for
# the run's progress. The user installs the report plugin from the file
# picker, stores three converted trades and one only imported, and
# generates 2024: the socket shows "starting", the plugin's own two steps
# and "Report completed with 1 entries" for that run, in order; the run is
# "done" with one entry, the plugin's summary and its two warnings, and the
# entry is the sale, costed first in, first out. Years outside 2009-2100
# and a missing year are refused with their texts and make no run; a
# plugin that is not installed ends its run in error. The same runs on
# PostgreSQL are the served tests of taxes_test.
#
#   walk_test.sh <terminal_testedition> <source dir> <built test plugins>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
PLUGINS=$(realpath "$3")
source "$SRC/tests/support/walk_lib.sh"
walk_serve

account "$WORK/user.jar" user@example.org taxuser
check "$(post /api/apps/enable '{"appId":"brimel_taxes"}')" 'd["result"] is True' "enable the app"

# Install the report plugin from the picker's root (its folder in the data directory).
install_plugin taxes "$PLUGINS/taxes_report_m0.wasm" taxreport
check "$(get /api/taxes/reports/plugins)" '[p["pluginId"] for p in d["data"]] == ["taxreport"]' "the report plugins"

# Two buys and a sale, converted; a later sale only imported is not read.
trade() {  # trade TXID TS ACTION AMOUNT PRICE_C STATUS
  check "$(post /api/taxes/trades/create "{\"txId\":\"$1\",\"ts\":\"$2\",\"account\":\"main\",\"asset\":\"BTC\",\"action\":$3,\"amount\":\"$4\",\"priceC\":\"$5\",\"status\":\"$6\"}")" \
    "d[\"result\"] is True and d[\"data\"][\"status\"] == \"$6\"" "create trade $1"
}
trade buy1 2024-01-11T09:00:00Z 0 1 100 converted
trade buy2 2024-01-21T09:00:00Z 0 2 150 converted
trade sell1 2024-03-01T09:00:00Z 1 1.5 300 converted
trade waiting 2024-03-11T09:00:00Z 1 1 300 imported

listen_as "$SRC/tests/apps/taxes/push_listener.js" "$WORK/peer.out"
# progress_of RUN PHASE: waits until the socket showed RUN's progress in PHASE.
progress_of() {
  for _ in $(seq 1 300); do
    python3 - "$WORK/peer.out" "$1" "$2" <<'PY' && return 0
import json, sys
for line in open(sys.argv[1]):
    event, _, data = line.rstrip("\n").partition(" ")
    if event == "taxes-report-progress":
        d = json.loads(data)
        if d["reportRunId"] == int(sys.argv[2]) and d["phase"] == sys.argv[3]:
            sys.exit(0)
sys.exit(1)
PY
    sleep 0.1
  done
  fail "no $2 progress of run $1: $(cat "$WORK/peer.out")"
}

started=$(post /api/taxes/reports/generate '{"pluginId":"taxreport","taxYear":2024}')
check "$started" 'd["result"] is True and d["data"]["status"] == "pending" and d["data"]["currency"] == "EUR"' "generate 2024"
RUN=$(pick "$started" 'd["data"]["id"]')
progress_of "$RUN" done
python3 - "$WORK/peer.out" "$RUN" <<'PY' || fail "progress: $(cat "$WORK/peer.out")"
import json, sys
seen = []
for line in open(sys.argv[1]):
    event, _, data = line.rstrip("\n").partition(" ")
    if event == "taxes-report-progress":
        d = json.loads(data)
        assert d["reportRunId"] == int(sys.argv[2]), d
        seen.append((d["phase"], d["message"], d["processed"], d["total"]))
assert seen == [
    ("starting", "Initializing report plugin...", 0, 0),
    ("reading", "Reading records", 0, 2),
    ("writing", "Entries written", 2, 2),
    ("done", "Report completed with 1 entries", 1, 1),
], seen
print("progress:")
for s in seen:
    print("  %s: %s (%d of %d)" % s)
PY

runs=$(get /api/taxes/reports/runs)
check "$runs" "len(d['data']) == 1 and d['data'][0]['id'] == $RUN" "the runs"
check "$runs" 'd["data"][0]["status"] == "done" and d["data"][0]["recordCount"] == 1 and "errorMessage" not in d["data"][0]' "the run is done"
check "$runs" 'json.loads(d["data"][0]["summary"]) == [{"label": "Sales", "value": "1", "order": 1}]' "the summary"
check "$runs" '[w["message"] for w in json.loads(d["data"][0]["warnings"])] == ["no price for XYZ", "fee unknown"]' "two warnings"
entries=$(post /api/taxes/reports/entries "{\"reportRunId\":$RUN}")
check "$entries" '[e["txId"] for e in d["data"]["entries"]] == ["sell1"]' "the one entry is the sale"
check "$entries" 'd["data"]["entries"][0]["amount"] == "1.5" and d["data"]["entries"][0]["costBasis"] == "100"' \
  "the sale's amount and the plugin's first match"

# The tax year is checked before any run is made.
for year in 2008 2101; do
  check "$(post /api/taxes/reports/generate "{\"pluginId\":\"taxreport\",\"taxYear\":$year}")" \
    "d == {'result': False, 'data': 'taxYear must be between 2009 and 2100, got $year', 'code': 1000}" "year $year"
done
check "$(post /api/taxes/reports/generate '{"pluginId":"taxreport"}')" \
  'd == {"result": False, "data": "taxYear must be between 2009 and 2100, got 0", "code": 1000}' "no year"
check "$(get /api/taxes/reports/runs)" 'len(d["data"]) == 1' "refused years make no run"

# A plugin that is not installed: the run is made and ends in error.
started=$(post /api/taxes/reports/generate '{"pluginId":"not-installed","taxYear":2024}')
check "$started" 'd["result"] is True' "generate with a missing plugin"
MISSING=$(pick "$started" 'd["data"]["id"]')
progress_of "$MISSING" error
check "$(get /api/taxes/reports/runs?pluginId=not-installed)" \
  "[(r['id'], r['status']) for r in d['data']] == [($MISSING, 'error')] and d['data'][0]['errorMessage'].startswith('failed to load plugin: ')" \
  "the missing plugin's run"
python3 - "$WORK/peer.out" "$MISSING" <<'PY' || fail "the error's progress: $(cat "$WORK/peer.out")"
import json, sys
seen = []
for line in open(sys.argv[1]):
    event, _, data = line.rstrip("\n").partition(" ")
    if event == "taxes-report-progress" and json.loads(data)["reportRunId"] == int(sys.argv[2]):
        seen.append(json.loads(data))
assert [p["phase"] for p in seen] == ["starting", "error"], seen
assert seen[1]["message"].startswith("failed to load plugin: "), seen
print("missing plugin: " + seen[1]["message"])
PY
echo "walk ok"
