#!/usr/bin/env bash
# Load test of the data pipes trigger route against GET /api/user/crumb.
#   bench/datapipes/run_wrk.sh [build-dir]
# Starts terminal_testedition on a fresh temporary database, signs a user up
# and in with curl, enables the data pipes app, saves a blueprint of a
# control node wired to a counter (whose value feeds a last-value node, so
# every trigger also makes two traces), creates and starts an instance, then
# runs wrk against GET /api/user/crumb and against POST
# /api/datapipes/instance/trigger (trigger.lua: cookie, CSRF token, body) with
# the same settings, alternating, ROUNDS times (3), stops the server and
# prints each round and the medians.
set -euo pipefail

BUILD_DIR=$(realpath "${1:-${BUILD_DIR:-build}}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN="$BUILD_DIR/tests/testedition/terminal_testedition"
WRK_ARGS=${WRK_ARGS:-"-t8 -c64 -d10s"}
ROUNDS=${ROUNDS:-3}

[[ -x "$BIN" ]] || { echo "missing $BIN (build terminal_testedition first)" >&2; exit 1; }
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

WORK=$(mktemp -d)
PID=
cleanup() {
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  [[ -n "${KEEP_LOG:-}" ]] && cp "$WORK/server.log" "$KEEP_LOG"
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
mkdir -p "$WORK/data" "$WORK/db" "$WORK/cred"
export KVT_CREDENTIAL_DIR="$WORK/cred"
"$BIN" serve --address "127.0.0.1:$PORT" --data-dir "$WORK/data" --db-path "$WORK/db/terminal.db" \
  --session-db-path "$WORK/session.db" >>"$WORK/server.log" 2>&1 &
PID=$!
for _ in $(seq 1 150); do
  if curl -s -o /dev/null "$BASE/crumb"; then break; fi
  kill -0 "$PID" 2>/dev/null || { tail -n 30 "$WORK/server.log" >&2; exit 1; }
  sleep 0.2
done

JAR="$WORK/jar"
crumb() { curl -s -b "$JAR" -c "$JAR" "$BASE/crumb" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])'; }
post() { # post PATH JSON -> body; fails unless the answer is a success
  local body
  body=$(curl -s -b "$JAR" -c "$JAR" -H "X-CSRF-Token: $CSRF" -H 'Content-Type: application/json' -d "$2" "$BASE$1")
  [[ "$body" == *'"result":true'* ]] || { echo "$1 answered: $body" >&2; exit 1; }
  printf '%s' "$body"
}
CSRF=$(crumb)
post /signup/email '{"email":"bench@example.org","username":"bench","password":"Bench-pass-1","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"}' >/dev/null
post /signin/email '{"email":"bench@example.org","password":"Bench-pass-1"}' >/dev/null
CSRF=$(crumb)
post /api/apps/enable '{"appId":"brimel_datapipes"}' >/dev/null
post /api/datapipes/blueprint/create '{"name":"bench"}' >/dev/null
BP=$(curl -s -b "$JAR" "$BASE/api/datapipes/blueprint/list" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["lastOpened"])')
post /api/datapipes/blueprint/save "{\"id\":$BP,\"nodes\":[
  {\"id\":\"form\",\"data\":{\"nodeType\":\"control\",\"config\":{\"title\":\"Go\"}}},
  {\"id\":\"count\",\"data\":{\"nodeType\":\"counter\"}},
  {\"id\":\"seen\",\"data\":{\"nodeType\":\"lastValue\"}}],
 \"connections\":[
  {\"id\":\"a\",\"sourceNodeId\":\"form\",\"sourcePortName\":\"trigger\",\"targetNodeId\":\"count\",\"targetPortName\":\"set\"},
  {\"id\":\"b\",\"sourceNodeId\":\"count\",\"sourcePortName\":\"value\",\"targetNodeId\":\"seen\",\"targetPortName\":\"set\"}]}" >/dev/null
ID=$(post /api/datapipes/instance/create "{\"name\":\"bench\",\"blueprintId\":$BP}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')
post /api/datapipes/instance/start "{\"id\":$ID}" >/dev/null
post /api/datapipes/instance/trigger "{\"instanceId\":$ID,\"nodeId\":\"form\"}" >/dev/null
# The jar's cookies as one header (HttpOnly ones carry a "#HttpOnly_" prefix).
COOKIE=$(awk '{ if ($1 ~ /^#HttpOnly_/) sub(/^#HttpOnly_/, "", $1); else if ($1 ~ /^#/) next }
  NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' "$JAR")
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $COOKIE" "$BASE/api/user/crumb")
[[ "$status" == 200 ]] || { echo "signed-in GET /api/user/crumb answered $status" >&2; exit 1; }

rate() { # rate REPORT -> requests/s; fails when any answer was refused
  if grep -q 'Non-2xx\|refused:' <<<"$1"; then echo "$1" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$1"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Alternating rounds, so that a change of the machine's load touches both.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
crumbs=() triggers=()
for round in $(seq 1 "$ROUNDS"); do
  # shellcheck disable=SC2086
  crumb_report=$(wrk $WRK_ARGS -H "Cookie: $COOKIE" -H "X-CSRF-Token: $CSRF" "$BASE/api/user/crumb" 2>&1)
  # shellcheck disable=SC2086
  trigger_report=$(wrk $WRK_ARGS -s "$HERE/trigger.lua" "$BASE/api/datapipes/instance/trigger" -- "$COOKIE" "$CSRF" "$ID" 2>&1)
  crumbs+=("$(rate "$crumb_report")")
  triggers+=("$(rate "$trigger_report")")
  awk -v r="$round" -v a="${triggers[-1]}" -v b="${crumbs[-1]}" \
    'BEGIN { printf "round %d: crumb %.0f, trigger %.0f req/s, %.1f%%\n", r, b, a, 100 * a / b }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
crumb_rps=$(printf '%s\n' "${crumbs[@]}" | median)
trigger_rps=$(printf '%s\n' "${triggers[@]}" | median)
# The instance is still running after the load.
post /api/datapipes/instance/stop "{\"id\":$ID}" >/dev/null

printf '%-40s %12s\n' "route (wrk $WRK_ARGS, median of $ROUNDS)" "requests/s"
printf '%-40s %12s\n' "GET /api/user/crumb" "$crumb_rps"
printf '%-40s %12s\n' "POST /api/datapipes/instance/trigger" "$trigger_rps"
awk -v a="$trigger_rps" -v b="$crumb_rps" 'BEGIN { printf "%-40s %11.1f%%\n", "trigger / crumb", 100 * a / b }'
