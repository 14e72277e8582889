#!/bin/bash
# The agents' events page on the served test edition under wrk, signed in
# with a session cookie as a browser is, so the session lookup and the app
# guard stand in front of every call:
#   - the full page of a 2,000-event task with a warm HTML cache against the
#     same page with "format=md" (goal: at most 1.5x its mean latency, one
#     connection each),
#   - the polling call ("fromSeq" at the last event) against GET
#     /api/agents/ping (goal: at least 0.5x its rate, 8 connections).
# The task's log is written with sqlite3 into the app's store (200 turns of
# a user message, six chunks, an answer in Markdown, a tool call and its
# result), as the task routes' in-process benchmark writes it.
#
#   bench/agents/served_events_wrk.sh build/tests/testedition/terminal_testedition [seconds per wrk run, 5]
#
# Each pair runs twice, alternating; the figures are the means.
set -euo pipefail
terminal=$(realpath "$1")
seconds=${2:-5}
source "$(dirname "$0")/../../tests/backup/serve_lib.sh"
need_tools wrk sqlite3 curl
export HOME="$work/home"
mkdir -p "$work/home" "$work/srv" "$work/code"
log="$work/server.log"
start "$work/srv" "$work/creds" "$log" --data-dir "$work/srv/appdata"
sign_in signup
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][sys.argv[1]])' "$1"; }
call POST /api/apps/enable '{"appId":"brimel_agents"}' | grep -q '"result":true' || { cat "$log"; exit 1; }
pid=$(call POST /api/agents/projects "{\"name\":\"bench\",\"roots\":[\"$work/code\"]}" | field ID)
wid=$(call POST "/api/agents/projects/$pid/workspaces" "{\"name\":\"main\",\"path\":\"$work/code\"}" | field ID)
task=$(call POST /api/agents/sessions "{\"workspaceID\":\"$wid\",\"projectID\":\"$pid\",\"title\":\"Refactor\"}" | field ID)

/usr/bin/python3 - "$task" >"$work/events.sql" <<'EOF'
import json, sys
task = sys.argv[1]
answer = ("Here is the plan:\n\n1. Read `src/main.cpp` and **list** the calls.\n2. Move the parser into its own file.\n"
          "3. Run the tests.\n\n```cpp\nint main() { return run(); }\n```\n\nThat keeps the *build* green.")
def q(s): return "'" + s.replace("'", "''") + "'"
seq, t = 0, 1766300000000
print("BEGIN;")
for turn in range(200):
    events = [("user/message", {"text": "Step %d: please **refactor** `parse()`" % turn})]
    events += [("assistant/chunk", {"delta": "piece "})] * 6
    events.append(("assistant/message", {"text": answer, "usage": {"inputTokens": 900, "outputTokens": 120}}))
    events.append(("tool/call", {"id": "c%d" % turn, "name": "read", "args": "{\"path\":\"a\"}"}))
    events.append(("tool/result", {"id": "c%d" % turn, "text": "x" * 400}))
    for kind, data in events:
        seq += 1
        t += 1
        print("INSERT INTO agent_session_events (session_id, seq, type, time, data) VALUES (%s, %d, %s, %d, %s);"
              % (q(task), seq, q(kind), t, q(json.dumps(data, separators=(",", ":")))))
print("COMMIT;")
EOF
sqlite3 -cmd ".timeout 5000" "$work/srv/appdata/brimel_agents/agents.db" <"$work/events.sql"

cookie=$(awk -F'\t' 'NF >= 7 { printf "%s%s=%s", sep, $6, $7; sep = "; " }' "$work/jar")
base="http://127.0.0.1:$p/api/agents"
page="$base/sessions/$task/events"
# wrk_run URL CONNECTIONS: "rate latency_us" of one run.
wrk_run() {
  local out rate lat unit
  out=$(wrk -t"$([ "$2" -gt 1 ] && echo 2 || echo 1)" -c"$2" -d"${seconds}s" -H "Cookie: $cookie" "$1" 2>&1)
  if grep -q "Non-2xx" <<<"$out"; then echo "$out" >&2; exit 1; fi
  rate=$(awk '/Requests\/sec:/ { print $2 }' <<<"$out")
  read -r lat unit < <(awk '/Latency/ { v = $2; sub(/[a-z]+$/, "", v); u = $2; sub(/^[0-9.]+/, "", u); print v, u; exit }' <<<"$out")
  case $unit in ms) lat=$(echo "$lat * 1000" | bc -l) ;; s) lat=$(echo "$lat * 1000000" | bc -l) ;; esac
  echo "$rate $lat"
}
# The page once, which fills the HTML cache; the poll must answer with no events.
curl -fsS -o /dev/null -H "Cookie: $cookie" "$page"
curl -fsS -H "Cookie: $cookie" "$page?fromSeq=2000" | grep -q '"events":\[\]' || { echo "the poll is not at the end"; exit 1; }

sum() { echo "($1 + $2) / 2" | bc -l; }
read -r h1r h1l < <(wrk_run "$page" 1); read -r m1r m1l < <(wrk_run "$page?format=md" 1)
read -r h2r h2l < <(wrk_run "$page" 1); read -r m2r m2l < <(wrk_run "$page?format=md" 1)
read -r p1r p1l < <(wrk_run "$page?fromSeq=2000" 8); read -r g1r g1l < <(wrk_run "$base/ping" 8)
read -r p2r p2l < <(wrk_run "$page?fromSeq=2000" 8); read -r g2r g2l < <(wrk_run "$base/ping" 8)
printf 'load: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'full page, warm HTML cache: %.0f us mean, %.0f req/s\n' "$(sum "$h1l" "$h2l")" "$(sum "$h1r" "$h2r")"
printf 'full page, format=md:       %.0f us mean, %.0f req/s\n' "$(sum "$m1l" "$m2l")" "$(sum "$m1r" "$m2r")"
printf 'html / md latency: %.2fx (goal <= 1.5x)\n' "$(echo "($h1l + $h2l) / ($m1l + $m2l)" | bc -l)"
printf 'poll at the end: %.0f req/s (%.0f us mean)\n' "$(sum "$p1r" "$p2r")" "$(sum "$p1l" "$p2l")"
printf 'ping:            %.0f req/s (%.0f us mean)\n' "$(sum "$g1r" "$g2r")" "$(sum "$g1l" "$g2l")"
printf 'poll / ping rate: %.2fx (goal >= 0.5x)\n' "$(echo "($p1r + $p2r) / ($g1r + $g2r)" | bc -l)"
stop
