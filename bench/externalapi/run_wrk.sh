#!/usr/bin/env bash
# Load test of the external API gateway's signed-request check.
#   bench/externalapi/run_wrk.sh [build-dir]
# Starts the terminal server on a fresh temporary database, stops it, makes
# an API key and a rate-limit override for GET /extapi/meta/v1/key with
# extapi_bench_key, starts the server again, then runs wrk against the
# unsigned GET /crumb and against the signed GET /extapi/meta/v1/key, stops
# the server and prints both rates. The override (1e9/s, burst 1e9) keeps the
# endpoint's own limit of 30/s per key out of the measurement.
set -euo pipefail

BUILD_DIR=$(realpath "${1:-${BUILD_DIR:-build}}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN="$BUILD_DIR/src/terminal"
HELPER="$BUILD_DIR/bench/externalapi/extapi_bench_key"
WRK_ARGS=${WRK_ARGS:-"-t8 -c64 -d10s"}

for bin in "$BIN" "$HELPER"; do
  [[ -x "$bin" ]] || { echo "missing $bin (build terminal and extapi_bench_key first)" >&2; exit 1; }
done
for tool in wrk curl openssl python3; do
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

# First start: tables and endpoint records. Then the key and the override
# while the server is down, then the server that is measured.
start_server
stop_server
read -r KEY SECRET < <("$HELPER" "$WORK/db/terminal.db" "$WORK/data" 2>>"$WORK/helper.log") || true
[[ -n "${KEY:-}" && -n "${SECRET:-}" ]] || { echo "extapi_bench_key gave no key:" >&2; cat "$WORK/helper.log" >&2; exit 1; }
start_server

sign() { # sign TIMESTAMP -> signature over TIMESTAMP GET /extapi/meta/v1/key
  printf '%s' "${1}GET/extapi/meta/v1/key" | openssl dgst -sha256 -hmac "$SECRET" | awk '{print $NF}'
}

# One signature per second from now for the length of the run plus a margin.
FIRST=$(date +%s)
SIGS=()
for i in $(seq 0 120); do SIGS+=("$(sign $((FIRST + i)))"); done

curl -s -D "$WORK/crumb.headers" -o /dev/null "$BASE/crumb"
probe=$(curl -s -H "X-API-Key: $KEY" -H "X-Timestamp: $FIRST" -H "X-Signature: ${SIGS[0]}" \
  -D "$WORK/headers" "$BASE/extapi/meta/v1/key")
[[ "$probe" == *'"result":true'* ]] || { echo "signed probe refused: $probe" >&2; exit 1; }
grep -qi '^X-RateLimit-Limit: 1000000000.00' "$WORK/headers" ||
  { echo "the rate-limit override is not in effect" >&2; cat "$WORK/headers" >&2; exit 1; }

rps() { awk '/Requests\/sec/ {print $2}'; }
# shellcheck disable=SC2086
crumb_out=$(wrk $WRK_ARGS "$BASE/crumb")
# Re-signed from the start of this run: the window covers its whole length.
FIRST=$(date +%s)
SIGS=()
for i in $(seq 0 120); do SIGS+=("$(sign $((FIRST + i)))"); done
# shellcheck disable=SC2086
signed_out=$(wrk $WRK_ARGS -s "$HERE/signed.lua" "$BASE/extapi/meta/v1/key" -- "$KEY" "$FIRST" "${SIGS[@]}")
stop_server

crumb=$(rps <<<"$crumb_out")
signed=$(rps <<<"$signed_out")
printf '%-36s %12s\n' "endpoint (wrk $WRK_ARGS)" "requests/s"
printf '%-36s %12s\n' "GET /crumb (unsigned)" "$crumb"
printf '%-36s %12s\n' "GET /extapi/meta/v1/key (signed)" "$signed"
grep -E 'signed failures|Non-2xx|Socket errors' <<<"$signed_out" || true
grep -E 'Non-2xx|Socket errors' <<<"$crumb_out" | sed 's/^/crumb: /' || true
if grep -qi '^Set-Cookie:' "$WORK/crumb.headers"; then echo "(a GET /crumb without cookie is answered with Set-Cookie)"; fi
awk -v a="$signed" -v b="$crumb" 'BEGIN { printf "%-36s %11.1f%%\n", "signed / crumb", 100 * a / b }'
