#!/usr/bin/env bash
# Load test of the agents' events page on the external API against the
# gateway's own GET /extapi/meta/v1/key, both signed, in one run.
#   bench/externalapi/run_events_wrk.sh [build-dir]
# Starts the test edition's server on a fresh temporary database, signs up the
# first user (the administrator), switches the agents app on and makes a
# project, a workspace and a task through the web routes; stops the server
# and writes the task's 50 events (a user message, 47 streamed chunks, an
# answer, a turn end) into the agents store with sqlite3; makes a key with
# "agents.read" and lifts the limits of both endpoints with extapi_bench_key;
# starts the server again and runs wrk with bench/externalapi/signed.lua on
# each, then prints both rates and their ratio.
set -euo pipefail

BUILD_DIR=$(realpath "${1:-${BUILD_DIR:-build}}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The agents app is in the test edition's program, not in the stock one.
BIN="$BUILD_DIR/tests/testedition/terminal_testedition"
HELPER="$BUILD_DIR/bench/externalapi/extapi_bench_key"
WRK_ARGS=${WRK_ARGS:-"-t8 -c64 -d10s"}
EVENTS=50

for bin in "$BIN" "$HELPER"; do
  [[ -x "$bin" ]] || { echo "missing $bin (build terminal_testedition and extapi_bench_key first)" >&2; exit 1; }
done
for tool in wrk curl openssl python3 sqlite3; do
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
mkdir -p "$WORK/data" "$WORK/db" "$WORK/cred" "$WORK/proj/code"
export KVT_CREDENTIAL_DIR="$WORK/cred"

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

JAR="$WORK/root.jar"
web() { # web METHOD PATH [BODY]: a signed-in browser's call
  local token
  token=$(curl -s -b "$JAR" -c "$JAR" "$BASE/crumb" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])')
  curl -s -b "$JAR" -c "$JAR" -X "$1" -H "X-CSRF-Token: $token" -H 'Content-Type: application/json' \
    --data-binary "${3-}" "$BASE$2"
}
field() { python3 -c 'import json,sys; d = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }

start_server
web POST /signup/email '{"email":"root@example.org","username":"rootuser","password":"Secret-123","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"}' >/dev/null
web POST /signin/email '{"email":"root@example.org","password":"Secret-123"}' | field 'd["result"]' | grep -q True ||
  { echo "sign-in failed" >&2; exit 1; }
enabled=$(web POST /api/apps/enable '{"appId":"brimel_agents"}')
[[ "$enabled" == *'"result":true'* ]] ||
  { echo "the agents app did not switch on: $enabled" >&2; exit 1; }
PROJECT=$(web POST /api/agents/projects "{\"name\":\"bench\",\"roots\":[\"$WORK/proj\"]}" | field 'd["data"]["ID"]')
WS=$(web POST "/api/agents/projects/$PROJECT/workspaces" "{\"name\":\"main\",\"path\":\"$WORK/proj/code\"}" | field 'd["data"]["ID"]')
TASK=$(web POST /api/agents/sessions "{\"projectID\":\"$PROJECT\",\"workspaceID\":\"$WS\",\"model\":\"m1\"}" | field 'd["data"]["ID"]')
stop_server

# The task's events, as a finished run leaves them.
AGENTS_DB=$(find "$WORK/data" -path '*brimel_agents/agents.db' | head -n 1)
[[ -n "$AGENTS_DB" ]] || { echo "no agents store under $WORK/data" >&2; exit 1; }
python3 - "$TASK" "$EVENTS" >"$WORK/events.sql" <<'PY'
import json, sys
task, n = sys.argv[1], int(sys.argv[2])
t0 = 1_766_000_000_000
rows = [("user/message", {"text": "Explain the layer in a few words."})]
chunks = ["word%d " % i for i in range(n - 3)]
rows += [("assistant/chunk", {"delta": c}) for c in chunks]
rows += [("assistant/message", {"text": "".join(chunks)}), ("turn/end", {"reason": "completed"})]
print("BEGIN;")
for seq, (kind, data) in enumerate(rows, 1):
    text = json.dumps(data).replace("'", "''")
    print(f"INSERT INTO agent_session_events (session_id, seq, \"type\", \"time\", data) "
          f"VALUES ('{task}', {seq}, '{kind}', {t0 + seq}, '{text}');")
print("COMMIT;")
PY
sqlite3 "$AGENTS_DB" <"$WORK/events.sql"

read -r KEY SECRET < <("$HELPER" "$WORK/db/terminal.db" "$WORK/data" agents.read \
  "agents:GET:/agents/sessions/{id}/events" 2>>"$WORK/helper.log") || true
[[ -n "${KEY:-}" && -n "${SECRET:-}" ]] || { echo "extapi_bench_key gave no key:" >&2; cat "$WORK/helper.log" >&2; exit 1; }
start_server

META=/extapi/meta/v1/key
PAGE="/extapi/agents/v1/agents/sessions/$TASK/events"
sign() { # sign TIMESTAMP PATH
  printf '%s' "${1}GET$2" | openssl dgst -sha256 -hmac "$SECRET" | awk '{print $NF}'
}
probe() { # probe PATH: the signed answer's headers in $WORK/headers, its body printed
  local ts
  ts=$(date +%s)
  curl -s -H "X-API-Key: $KEY" -H "X-Timestamp: $ts" -H "X-Signature: $(sign "$ts" "$1")" -D "$WORK/headers" "$BASE$1"
}
page=$(probe "$PAGE")
python3 -c 'import json,sys
d = json.loads(sys.argv[1])
assert d["result"] is True, d
events = d["data"]["events"]
# A first read folds the finished message'"'"'s chunks into it.
assert len(events) == 3 and d["data"]["lastSeq"] == int(sys.argv[2]), [e["type"] for e in events]' "$page" "$EVENTS" ||
  { echo "the events page is not as written: $page" >&2; exit 1; }
grep -qi '^X-RateLimit-Limit: 1000000000.00' "$WORK/headers" ||
  { echo "the rate-limit override of the events page is not in effect" >&2; cat "$WORK/headers" >&2; exit 1; }
probe "$META" | grep -q '"result":true' || { echo "the key endpoint refused the key" >&2; exit 1; }

rps() { awk '/Requests\/sec/ {print $2}'; }
run() { # run PATH: wrk's report, signed from the start of this run on
  local first sigs=()
  first=$(date +%s)
  for i in $(seq 0 120); do sigs+=("$(sign $((first + i)) "$1")"); done
  # shellcheck disable=SC2086
  SIGNED_PATH="$1" wrk $WRK_ARGS -s "$HERE/signed.lua" "$BASE$1" -- "$KEY" "$first" "${sigs[@]}"
}
meta_out=$(run "$META")
page_out=$(run "$PAGE")
stop_server

meta=$(rps <<<"$meta_out")
events=$(rps <<<"$page_out")
page_bytes=$(printf '%s' "$page" | wc -c)
printf '%-44s %12s\n' "endpoint (wrk $WRK_ARGS)" "requests/s"
printf '%-44s %12s\n' "GET /extapi/meta/v1/key (signed)" "$meta"
printf '%-44s %12s\n' "GET events page, $EVENTS events, $page_bytes bytes" "$events"
grep -E 'signed failures|Non-2xx|Socket errors' <<<"$meta_out" | sed 's/^/key: /' || true
grep -E 'signed failures|Non-2xx|Socket errors' <<<"$page_out" | sed 's/^/events: /' || true
awk -v a="$events" -v b="$meta" 'BEGIN { printf "%-44s %11.2fx\n", "events page / key", a / b }'
