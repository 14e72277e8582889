# Shared by the agents' walks of the running test edition with curl: start
# and stop the server (scripted model turns from a file), accounts signed
# in as a browser signs in (cookie jar and CSRF token), JSON checks in
# python3. Sourced; the walk sets BIN, SRC and WORK first.
set -euo pipefail
NODE_MODULES="$SRC/deps/node-ws/node_modules"
PEER="$SRC/tests/apps/agents/peer/agents_peer.js"
source "$SRC/tests/support/own_jobs.sh"
SERVER=
PIDS=()
stop() {
  if signal_own -INT "$SERVER"; then wait "$SERVER" || true; fi
  SERVER=
}
stop_all() {
  stop
  # A reader a walk stopped takes the signal once it runs again.
  local p
  for p in "${PIDS[@]}"; do
    if signal_own -TERM "$p"; then signal_own -CONT "$p" || true; fi
  done
  pg_stop
}
trap 'stop_all; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; tail -n 40 "$WORK/server.log" >&2 || true; exit 1; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PORT=$(free_port)
BASE="http://127.0.0.1:$PORT"

# A private PostgreSQL 15 server for a walk on PostgreSQL (pg_start): its
# data in a directory of its own (owned by the user postgres when the walk
# runs as root, as the server refuses root), on a free loopback port.
# WALK_PG_DSN then names its database for the server and agents_sql, and
# psql_run runs statements there.
PG_BIN=/usr/lib/postgresql/15/bin
PG_DIR=
as_postgres() { if [[ $(id -u) == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
pg_start() {
  [[ -x "$PG_BIN/pg_ctl" ]] || { echo "SKIP: PostgreSQL 15 is not installed"; exit 77; }
  command -v psql >/dev/null || { echo "SKIP: psql is missing"; exit 77; }
  PG_DIR=$(mktemp -d /tmp/walk-pg-XXXXXX)
  [[ $(id -u) != 0 ]] || chown postgres: "$PG_DIR"
  as_postgres "$PG_BIN/initdb" -D "$PG_DIR/data" -A trust -U postgres -E UTF8 --locale=C --no-sync >/dev/null ||
    fail "initdb failed"
  PG_PORT=$(free_port)
  as_postgres "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
    -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off" start >/dev/null ||
    fail "PostgreSQL did not start: $(tail -n 5 "$PG_DIR/server.log")"
  WALK_PG_DSN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=postgres"
}
pg_stop() {
  [[ -n "$PG_DIR" ]] || return 0
  as_postgres "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$PG_DIR"
  PG_DIR=
}
# psql_run SQL: runs SQL on the walk's PostgreSQL server, unaligned rows.
psql_run() { psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -c "$1"; }

# start SCRIPTS: the server on $WORK's databases with the scripts file; on
# the PostgreSQL database named by WALK_PG_DSN (key=value) when it is set
# (by a test program that started the server, or by pg_start).
start() {
  local db=(--db-path "$WORK/terminal.db")
  [[ -n "${WALK_PG_DSN:-}" ]] && db=(--db-type postgres --db-dsn "$WALK_PG_DSN")
  local attempt seen
  for attempt in 1 2 3 4 5; do
    seen=$(wc -l <"$WORK/server.log" 2>/dev/null || echo 0)
    TERMINAL_TEST_AI_SCRIPTS="$1" KVT_CREDENTIAL_DIR="$WORK/cred" "$BIN" serve --address "127.0.0.1:$PORT" \
      --data-dir "$WORK/data" "${db[@]}" --session-db-path "$WORK/session.db" \
      >>"$WORK/server.log" 2>&1 &
    SERVER=$!
    for _ in $(seq 1 600); do
      curl -s -o /dev/null "$BASE/crumb" && return 0
      if ! kill -0 "$SERVER" 2>/dev/null; then
        # Another process took the port since it was picked: a new one.
        if tail -n +"$((seen + 1))" "$WORK/server.log" | grep -q 'Address already in use'; then
          PORT=$(free_port)
          BASE="http://127.0.0.1:$PORT"
          continue 2
        fi
        fail "server ended during start-up"
      fi
      sleep 0.2
    done
    fail "server never answered"
  done
  fail "no free port in five attempts"
}

# agents_sql QUERY: QUERY on the agents app's store, through sqlite3 on its
# file or psql in its schema; rows as "a|b" lines.
agents_sql() {
  if [[ -n "${WALK_PG_DSN:-}" ]]; then
    psql "$WALK_PG_DSN" -X -q -At -v ON_ERROR_STOP=1 -c "SET search_path TO agents" -c "$1"
  else
    local file
    file=$(find "$WORK/data" -name agents.db | head -n 1)
    [[ -n "$file" ]] || fail "no agents store"
    sqlite3 "$file" "$1"
  fi
}

# Each account its own cookie jar and token: as JAR=... crumb.
crumb_of() {
  curl -s -b "$1" -c "$1" "$BASE/crumb" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])'
}
# call JAR METHOD PATH [BODY]: the reply's body.
call() {
  local jar=$1 method=$2 path=$3 body=${4-}
  local token
  token=$(crumb_of "$jar")
  if [[ -n "$body" ]]; then
    curl -s -b "$jar" -c "$jar" -X "$method" -H "X-CSRF-Token: $token" -H 'Content-Type: application/json' \
      --data-binary "$body" "$BASE$path"
  else
    curl -s -b "$jar" -c "$jar" -X "$method" -H "X-CSRF-Token: $token" "$BASE$path"
  fi
}
# check TEXT EXPR WHAT: EXPR, a Python expression over the parsed TEXT as d, holds.
check() {
  # The reply on standard input: a settings list passes the kernel's limit
  # on one argument (128 KiB).
  python3 -c 'import json, sys
d = json.loads(sys.stdin.read())
sys.exit(0 if eval(sys.argv[1]) else 1)' "$2" <<<"$1" || fail "$3: ${1:0:2000}"
}
# accepted WHAT: the reply on stdin (however long) says result true.
accepted() {
  python3 -c 'import json, sys
sys.exit(0 if json.load(sys.stdin).get("result") is True else 1)' || fail "$1"
}
# pick TEXT EXPR: EXPR over the parsed TEXT as d, printed (texts bare).
pick() {
  python3 -c 'import json, sys
v = eval(sys.argv[1], {"d": json.loads(sys.stdin.read())})
print(v if isinstance(v, str) else json.dumps(v))' "$2" <<<"$1"
}
# signup JAR EMAIL USER PASSWORD
signup() {
  : >"$1"
  check "$(call "$1" POST /signup/email "{\"email\":\"$2\",\"username\":\"$3\",\"password\":\"$4\",\"dateFormat\":\"yyyy-MM-dd\",\"timeFormat\":\"HH:mm\"}")" \
    'd["result"] is True' "sign-up of $2"
  check "$(call "$1" POST /signin/email "{\"email\":\"$2\",\"password\":\"$4\"}")" 'd["result"] is True' "sign-in of $2"
}
# signin JAR EMAIL PASSWORD (after a restart)
signin() {
  : >"$1"
  check "$(call "$1" POST /signin/email "{\"email\":\"$2\",\"password\":\"$3\"}")" 'd["result"] is True' "sign-in of $2"
}
# connection JAR LABEL SCRIPT: saves a scripted AI connection through the
# connection routes and prints its ID.
connection() {
  check "$(call "$1" POST /api/datasrc/connection/save \
    "{\"label\":\"$2\",\"category\":\"ai\",\"service\":\"scripted\",\"configuration\":{\"script\":\"$3\"}}")" \
    'd["result"] is True' "save connection $2"
  pick "$(call "$1" POST /api/datasrc/connections '{}')" "[c['id'] for c in d['data'] if c['label'] == '$2'][0]"
}
source "$SRC/tests/support/cookie_header.sh"
# wait_for WHAT CMD...: CMD succeeds within a generous limit.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 600); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}
