# Sourced by the backup scripts that run the server: a scratch directory
# $work removed at exit (with the server still running, if any), start,
# stop and the signed-in requests of one account (ann@example.org).
# Expects $terminal (the program); sets $p (the port), $server_pid and
# $crumb.
work=$(mktemp -d)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
# need_tools NAME...: stops when one is not installed.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)"; exit 1; }
  done
}
port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export KVT_TERMINAL_MARKETS_BASE_URL=http://127.0.0.1:9
unset KVT_TERMINAL_ENCRYPTION_SECRET

# start DIR CREDDIR LOG [flags...]: runs the server in DIR until it answers.
start() {
  local dir=$1 creds=$2 log=$3
  shift 3
  p=$(port)
  (cd "$dir" && KVT_CREDENTIAL_DIR="$creds" exec "$terminal" serve --address "127.0.0.1:$p" "$@" >"$log" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 300); do
    curl -fs -o /dev/null "http://127.0.0.1:$p/crumb" && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$log"; echo "server in $dir ended early"; exit 1; }
    sleep 0.2
  done
  cat "$log"; echo "server in $dir never answered"; exit 1
}
stop() { kill -INT "$server_pid"; wait "$server_pid" || true; server_pid=""; }
# call METHOD PATH [BODY]: a signed-in request with the session's cookies and CSRF token.
call() {
  curl -fsS -b "$work/jar" -c "$work/jar" -H "X-CSRF-Token: $crumb" -H 'Content-Type: application/json' \
    -X "$1" "http://127.0.0.1:$p$2" ${3:+--data "$3"}
}
sign_in() {
  rm -f "$work/jar"
  crumb=$(curl -fsS -b "$work/jar" -c "$work/jar" "http://127.0.0.1:$p/crumb" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])')
  [ "${1:-}" = signup ] && call POST /signup/email \
    '{"email":"ann@example.org","username":"annsmith","password":"Secret-123","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"}' >/dev/null
  call POST /signin/email '{"email":"ann@example.org","password":"Secret-123"}' | grep -q '"result":true'
  crumb=$(curl -fsS -b "$work/jar" -c "$work/jar" "http://127.0.0.1:$p/crumb" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])')
}
secret() { "$terminal" generate-encryption-secret | grep -o 'AGE-SECRET-KEY-[0-9A-Z]*'; }
