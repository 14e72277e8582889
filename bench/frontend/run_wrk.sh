#!/usr/bin/env bash
# The web client's files packed into the program against the same files
# read from disk by web::Static, in one run.
#   bench/frontend/run_wrk.sh [build-dir] [file]
set -euo pipefail

BUILD_DIR=${1:-${BUILD_DIR:-build}}
FILE=${2:-app.js}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN="$BUILD_DIR/bench/frontend/frontend_assets_server"
PORT=${PORT:-18090}
WRK_ARGS=${WRK_ARGS:-"-t8 -c64 -d10s"}

[[ -x "$BIN" ]] || { echo "missing $BIN (build frontend_assets_server first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

"$BIN" "127.0.0.1:$PORT" "$ROOT/frontend-dist" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$PORT/disk/$FILE" >/dev/null && break
  sleep 0.1
done
cmp <(curl -fs "http://127.0.0.1:$PORT/assets/$FILE") "$ROOT/frontend-dist/$FILE"

rps() {
  # shellcheck disable=SC2086
  wrk $WRK_ARGS "http://127.0.0.1:$PORT$1" | awk '/Requests\/sec/ {print $2}'
}
embedded=$(rps "/assets/$FILE")
disk=$(rps "/disk/$FILE")
printf '%-32s %12s\n' "/$FILE (wrk $WRK_ARGS)" "requests/s"
printf '%-32s %12s\n' "embedded (/assets)" "$embedded"
printf '%-32s %12s\n' "disk (web::Static)" "$disk"
awk -v a="$embedded" -v b="$disk" 'BEGIN { printf "%-32s %11.1f%%\n", "embedded / disk", 100 * a / b }'
