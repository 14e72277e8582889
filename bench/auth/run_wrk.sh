#!/usr/bin/env bash
# Load test: GET /api/user/crumb through the whole authenticated road
# (session, CSRF, token, access) against GET /crumb on the same server.
#   bench/auth/run_wrk.sh [build-dir]
# Starts auth_road_server on a loopback port, signs in, runs wrk against
# both routes (same settings, /crumb first), stops the server and prints
# requests per second side by side.
set -euo pipefail

BUILD_DIR=${1:-${BUILD_DIR:-build}}
SERVER="$BUILD_DIR/bench/auth/auth_road_server"
PORT=${PORT:-18090}
WRK_ARGS=${WRK_ARGS:-"-t8 -c64 -d10s"}

[[ -x "$SERVER" ]] || { echo "missing $SERVER (build auth_road_server first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

out=$(mktemp)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -f "$out"
}
trap cleanup EXIT

"$SERVER" "127.0.0.1:$PORT" >"$out" 2>/dev/null & pid=$!
cookie=""
for _ in $(seq 1 100); do
  cookie=$(awk '/^COOKIE / {print $2}' "$out")
  [[ -n "$cookie" ]] && break
  sleep 0.1
done
[[ -n "$cookie" ]] || { echo "auth_road_server did not come up" >&2; exit 1; }

status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$PORT/api/user/crumb")
[[ "$status" == 200 ]] || { echo "signed-in request answered $status" >&2; exit 1; }

rps() {
  local report
  # shellcheck disable=SC2086
  report=$(wrk $WRK_ARGS -H "Cookie: $cookie" "http://127.0.0.1:$PORT$1")
  # A refused request is cheap: the figure counts only if all were answered.
  if grep -q 'Non-2xx' <<<"$report"; then
    echo "$1: $(grep 'Non-2xx' <<<"$report")" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$report"
}

crumb=$(rps /crumb)
road=$(rps /api/user/crumb)
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$PORT/api/user/crumb")
[[ "$status" == 200 ]] || { echo "signed-in request answered $status after the run" >&2; exit 1; }

printf '%-30s %12s\n' "route (wrk $WRK_ARGS)" "requests/s"
printf '%-30s %12s\n' "/crumb" "$crumb"
printf '%-30s %12s\n' "/api/user/crumb (signed in)" "$road"
awk -v a="$road" -v b="$crumb" 'BEGIN { printf "%-30s %11.1f%%\n", "api / crumb", 100 * a / b }'
