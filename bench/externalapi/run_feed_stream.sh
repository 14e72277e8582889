#!/usr/bin/env bash
# 10,000 stream chunks of one run to one python3-websockets reader of the
# agents' live feed, against the web layer's bare WebSocket send of the
# same frames, in one run.
#   bench/externalapi/run_feed_stream.sh [build-dir]
# Starts the test edition's server on a fresh temporary database with a
# scripted AI service whose one answer streams CHUNKS chunks ("word1 ",
# "word2 ", ...); signs up the first user, switches the agents app on and
# makes a scripted connection, a project, a workspace, a task and a key
# with "agents.read" through the web routes. The reader opens the feed
# with the signed query, the task's message is sent, and the reader takes
# every frame until the run's end, keeping the task's stream_chunk frames
# as received. extapi_bench_bare_feed then sends those very frames on a
# bare WebSocket route of the web layer to the same reader. Both figures
# are frames a second from the first chunk's arrival to the last's.
set -euo pipefail

BUILD_DIR=$(realpath "${1:-${BUILD_DIR:-build}}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN="$BUILD_DIR/tests/testedition/terminal_testedition"
BARE="$BUILD_DIR/bench/externalapi/extapi_bench_bare_feed"
READER="$HERE/feed_stream_reader.py"
PY=/usr/bin/python3
CHUNKS=${CHUNKS:-10000}

for bin in "$BIN" "$BARE"; do
  [[ -x "$bin" ]] || { echo "missing $bin (build terminal_testedition and extapi_bench_bare_feed first)" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
"$PY" -c 'import websockets' 2>/dev/null || { echo "python3-websockets is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
PID=
BARE_PID=
cleanup() {
  for p in "$PID" "$BARE_PID"; do
    if [[ -n "$p" ]] && kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

"$PY" - "$WORK/scripts.json" "$CHUNKS" <<'PY'
import json, sys
n = int(sys.argv[2])
json.dump({"stream": [{"chunks": ["word%d " % i for i in range(1, n + 1)]}]}, open(sys.argv[1], "w"))
PY

PORT=$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
mkdir -p "$WORK/data" "$WORK/cred" "$WORK/proj/code"
TERMINAL_TEST_AI_SCRIPTS="$WORK/scripts.json" KVT_CREDENTIAL_DIR="$WORK/cred" \
  "$BIN" serve --address "127.0.0.1:$PORT" --data-dir "$WORK/data" --db-path "$WORK/terminal.db" \
  --session-db-path "$WORK/session.db" >>"$WORK/server.log" 2>&1 &
PID=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "$BASE/crumb" && break
  kill -0 "$PID" 2>/dev/null || { echo "the server ended during start-up:" >&2; tail -n 30 "$WORK/server.log" >&2; exit 1; }
  sleep 0.2
done

JAR="$WORK/root.jar"
web() { # web METHOD PATH [BODY]: a signed-in browser's call
  local token
  token=$(curl -s -b "$JAR" -c "$JAR" "$BASE/crumb" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])')
  curl -s -b "$JAR" -c "$JAR" -X "$1" -H "X-CSRF-Token: $token" -H 'Content-Type: application/json' \
    --data-binary "${3-}" "$BASE$2"
}
field() { "$PY" -c 'import json,sys; d = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }

web POST /signup/email '{"email":"root@example.org","username":"rootuser","password":"Secret-123","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"}' >/dev/null
web POST /signin/email '{"email":"root@example.org","password":"Secret-123"}' | field 'd["result"]' | grep -q True ||
  { echo "sign-in failed" >&2; exit 1; }
web POST /api/apps/enable '{"appId":"brimel_agents"}' | field 'd["result"]' | grep -q True ||
  { echo "the agents app did not switch on" >&2; exit 1; }
web POST /api/datasrc/connection/save \
  '{"label":"Stream","category":"ai","service":"scripted","configuration":{"script":"stream"}}' | field 'd["result"]' |
  grep -q True || { echo "the scripted connection was not saved" >&2; exit 1; }
CONN=$(web POST /api/datasrc/connections '{}' | field '[c["id"] for c in d["data"] if c["label"] == "Stream"][0]')
PROJECT=$(web POST /api/agents/projects "{\"name\":\"bench\",\"roots\":[\"$WORK/proj\"]}" | field 'd["data"]["ID"]')
WS=$(web POST "/api/agents/projects/$PROJECT/workspaces" "{\"name\":\"main\",\"path\":\"$WORK/proj/code\"}" | field 'd["data"]["ID"]')
TASK=$(web POST /api/agents/sessions "{\"projectID\":\"$PROJECT\",\"workspaceID\":\"$WS\",\"model\":\"m1\"}" | field 'd["data"]["ID"]')
read -r KEY SECRET < <(web POST /api/extapi_keys/save '{"name":"bench","scopes":["agents.read"],"enabled":true}' |
  field 'd["data"]["key"] + " " + d["data"]["secret"]')
[[ -n "${KEY:-}" && -n "${SECRET:-}" ]] || { echo "no key was made" >&2; exit 1; }

"$PY" "$READER" feed "ws://127.0.0.1:$PORT" "$KEY" "$SECRET" "$TASK" "$WORK/frames.txt" >"$WORK/feed.out" 2>&1 &
READER_PID=$!
for _ in $(seq 1 300); do
  grep -q '^ready$' "$WORK/feed.out" && break
  kill -0 "$READER_PID" 2>/dev/null || { echo "the feed reader ended: $(cat "$WORK/feed.out")" >&2; exit 1; }
  sleep 0.1
done
web POST "/api/agents/sessions/$TASK/messages" "{\"text\":\"stream\",\"connectionID\":$CONN,\"model\":\"m1\"}" |
  field 'd["result"]' | grep -q True || { echo "the message was refused" >&2; exit 1; }
wait "$READER_PID" || { echo "the feed reader failed: $(cat "$WORK/feed.out")" >&2; exit 1; }
feed=$(tail -n 1 "$WORK/feed.out")
got=$(field 'd["frames"]' <<<"$feed")
[[ "$got" == "$CHUNKS" ]] || { echo "the feed reader got $got of $CHUNKS chunks" >&2; exit 1; }

coproc BARE_SERVER { "$BARE" "$WORK/frames.txt"; }
BARE_PID=$BARE_SERVER_PID
read -r BARE_PORT <&"${BARE_SERVER[0]}"
bare=$("$PY" "$READER" bare "ws://127.0.0.1:$BARE_PORT/bare" "$CHUNKS")
exec {BARE_SERVER[1]}>&-
wait "$BARE_PID" 2>/dev/null || true
BARE_PID=
kill -TERM "$PID" 2>/dev/null || true
wait "$PID" 2>/dev/null || true
PID=

bytes=$(wc -c <"$WORK/frames.txt")
"$PY" - "$feed" "$bare" "$CHUNKS" "$bytes" <<'PY'
import json, sys
feed, bare, n, size = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
f, b = feed["frames"] / feed["seconds"], bare["frames"] / bare["seconds"]
print("%-52s %12s %10s" % ("%d stream_chunk frames (%d bytes with line ends)" % (n, size), "frames/s", "seconds"))
print("%-52s %12.0f %10.3f" % ("agents' live feed, one run", f, feed["seconds"]))
print("%-52s %12.0f %10.3f" % ("bare WebSocket send, the same frames", b, bare["seconds"]))
print("%-52s %11.2fx" % ("feed / bare", f / b))
PY
