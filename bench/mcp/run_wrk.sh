#!/usr/bin/env bash
# Load test of MCP tool calls on one session next to GET /crumb.
#   bench/mcp/run_wrk.sh [build-dir]
# Starts terminal_testedition (its probe app declares the tools probe_echo,
# which never blocks and is served on the I/O thread, and probe_echo_pool,
# the same through the worker pool) on a fresh temporary database, stops it,
# makes an MCP key with mcp_bench_key, starts it again, opens one session
# with curl, then runs wrk against GET /crumb and against POST /mcp carrying
# tools/call (call.lua) of each tool in the same run, stops the server and
# prints the rates.
set -euo pipefail

BUILD_DIR=$(realpath "${1:-${BUILD_DIR:-build}}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN="$BUILD_DIR/tests/testedition/terminal_testedition"
HELPER="$BUILD_DIR/bench/mcp/mcp_bench_key"
WRK_ARGS=${WRK_ARGS:-"-t8 -c64 -d10s"}

for bin in "$BIN" "$HELPER"; do
  [[ -x "$bin" ]] || { echo "missing $bin (build terminal_testedition and mcp_bench_key first)" >&2; exit 1; }
done
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

WORK=$(mktemp -d)
PID=
stop_server() {
  if [[ -n "$PID" ]] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  PID=
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
mkdir -p "$WORK/data" "$WORK/db" "$WORK/cred"
export KVT_CREDENTIAL_DIR="$WORK/cred"
export KVT_TERMINAL_MARKETS_BASE_URL="http://127.0.0.1:9"

start_server() {
  "$BIN" serve --address "127.0.0.1:$PORT" --data-dir "$WORK/data" --db-path "$WORK/db/terminal.db" \
    --session-db-path "$WORK/session.db" >>"$WORK/server.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 150); do
    if curl -s -o /dev/null "$BASE/crumb"; then return 0; fi
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.2
  done
  echo "the server did not come up; log:" >&2
  tail -n 30 "$WORK/server.log" >&2
  exit 1
}

start_server
stop_server
KEY=$("$HELPER" "$WORK/db/terminal.db" "$WORK/data" 2>>"$WORK/helper.log") || true
[[ -n "${KEY:-}" ]] || { echo "mcp_bench_key gave no key:" >&2; cat "$WORK/helper.log" >&2; exit 1; }
start_server

SESSION=$(curl -s -D - -o /dev/null -H "Authorization: Bearer $KEY" -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}' "$BASE/mcp" |
  awk 'tolower($1)=="mcp-session-id:" {print $2}' | tr -d '\r')
[[ -n "$SESSION" ]] || { echo "no MCP session opened" >&2; tail -n 20 "$WORK/server.log" >&2; exit 1; }

probe() {
  curl -s -H "Authorization: Bearer $KEY" -H "Mcp-Session-Id: $SESSION" -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"'"$1"'","arguments":{"text":"x"}}}' \
    "$BASE/mcp"
}
for tool in probe_echo probe_echo_pool; do
  answer=$(probe "$tool")
  [[ "$answer" == *'x (user 1)'* ]] || { echo "$tool call refused: $answer" >&2; exit 1; }
done

rate() { awk '/Requests\/sec/ {print $2}'; }
errors() { awk '/Non-2xx/ {print $NF}'; }
share() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f%%", 100 * a / b}'; }
# shellcheck disable=SC2086
crumb_out=$(wrk $WRK_ARGS "$BASE/crumb")
# shellcheck disable=SC2086
call_out=$(MCP_KEY="$KEY" MCP_SESSION="$SESSION" MCP_TOOL=probe_echo wrk $WRK_ARGS -s "$HERE/call.lua" "$BASE/mcp")
# shellcheck disable=SC2086
pool_out=$(MCP_KEY="$KEY" MCP_SESSION="$SESSION" MCP_TOOL=probe_echo_pool wrk $WRK_ARGS -s "$HERE/call.lua" \
  "$BASE/mcp")
answer=$(probe probe_echo)
[[ "$answer" == *'x (user 1)'* ]] || { echo "tool call refused after the run: $answer" >&2; exit 1; }
stop_server

crumb=$(echo "$crumb_out" | rate)
call=$(echo "$call_out" | rate)
pool=$(echo "$pool_out" | rate)
echo "crumb req/s:                $crumb"
echo "tools/call req/s:           $call ($(share "$call" "$crumb") of crumb)"
echo "tools/call non-2xx:         $(echo "$call_out" | errors)"
echo "tools/call (pool) req/s:    $pool ($(share "$pool" "$crumb") of crumb)"
echo "tools/call (pool) non-2xx:  $(echo "$pool_out" | errors)"
