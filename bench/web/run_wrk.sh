#!/usr/bin/env bash
# Load test: the bare Beast server against the web layer's /hello route.
#   bench/web/run_wrk.sh [build-dir]
# Starts both servers on loopback ports, runs wrk against each, stops them
# and prints requests per second side by side.
set -euo pipefail

BUILD_DIR=${1:-${BUILD_DIR:-build}}
BARE="$BUILD_DIR/bench/web/web_bare_server"
DEV="$BUILD_DIR/src/web/devserver/web_devserver"
BARE_PORT=${BARE_PORT:-18081}
DEV_PORT=${DEV_PORT:-18080}
WRK_ARGS=${WRK_ARGS:-"-t8 -c64 -d10s"}

for bin in "$BARE" "$DEV"; do
  [[ -x "$bin" ]] || { echo "missing $bin (build web_bare_server and web_devserver first)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    if curl -fs "http://127.0.0.1:$1/hello" >/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

rps() {
  # shellcheck disable=SC2086
  wrk $WRK_ARGS "http://127.0.0.1:$1${2:-/hello}" | awk '/Requests\/sec/ {print $2}'
}

"$BARE" "127.0.0.1:$BARE_PORT" >/dev/null & pids+=($!)
"$DEV" "127.0.0.1:$DEV_PORT" >/dev/null 2>&1 & pids+=($!)
wait_port "$BARE_PORT"
wait_port "$DEV_PORT"

bare=$(rps "$BARE_PORT")
ours=$(rps "$DEV_PORT")
pool=$(rps "$DEV_PORT" /hello-pool)

printf '%-28s %12s\n' "server (wrk $WRK_ARGS)" "requests/s"
printf '%-28s %12s\n' "bare Beast" "$bare"
printf '%-28s %12s\n' "web layer /hello" "$ours"
printf '%-28s %12s\n' "web layer /hello-pool" "$pool"
awk -v a="$ours" -v b="$bare" 'BEGIN { printf "%-28s %11.1f%%\n", "web layer / bare", 100 * a / b }'
awk -v a="$pool" -v b="$bare" 'BEGIN { printf "%-28s %11.1f%%\n", "through the pool / bare", 100 * a / b }'
