#!/usr/bin/env bash
# Start-up time and idle memory of `terminal serve` on an empty data
# directory.
#   bench/server/startup.sh [build-dir] [runs]
# Each run starts the program under /usr/bin/time -v in a fresh directory
# (new SQLite databases, new master secret in a private credential store),
# polls the port until a TCP connection is accepted, reads the resident set
# and thread count after 3 idle seconds, stops it with SIGTERM and reads the
# peak resident set from time's report. Prints one line per run and the
# medians.
set -euo pipefail

BUILD_DIR=${1:-${BUILD_DIR:-build}}
RUNS=${2:-5}
BIN="$BUILD_DIR/src/terminal"
IDLE_SECONDS=${IDLE_SECONDS:-3}

[[ -x "$BIN" ]] || { echo "missing $BIN (build the terminal target first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=""
tpid=""
cleanup() {
  if [[ -n "$tpid" ]]; then kill "$tpid" 2>/dev/null || true; wait "$tpid" 2>/dev/null || true; fi
  [[ -n "$work" ]] && rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

starts=() idles=() peaks=()
printf '%-4s %12s %14s %14s %8s\n' run "listen ms" "idle RSS MiB" "peak RSS MiB" threads
for run in $(seq 1 "$RUNS"); do
  work=$(mktemp -d)
  port=$(free_port)
  t0=$(date +%s%N)
  env HOME="$work" KVT_CREDENTIAL_DIR="$work/cred" \
    /usr/bin/time -v -o "$work/time.txt" "$BIN" serve --address "127.0.0.1:$port" \
    --db-path "$work/terminal.db" --session-db-path "$work/session.db" --data-dir "$work/appdata" \
    >"$work/out.log" 2>&1 &
  tpid=$!
  up=""
  for _ in $(seq 1 5000); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
    kill -0 "$tpid" 2>/dev/null || break
    sleep 0.002
  done
  t1=$(date +%s%N)
  [[ -n "$up" ]] || { echo "the server did not come up; its log:" >&2; cat "$work/out.log" >&2; exit 1; }
  start_ms=$(( (t1 - t0) / 1000000 ))

  sleep "$IDLE_SECONDS"
  pid=$(pgrep -P "$tpid" -x terminal)
  idle_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$tpid" || true
  tpid=""
  peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")

  printf '%-4s %12s %14.1f %14.1f %8s\n' "$run" "$start_ms" "$(echo "$idle_kb/1024" | bc -l)" \
    "$(echo "$peak_kb/1024" | bc -l)" "$threads"
  starts+=("$start_ms") idles+=("$idle_kb") peaks+=("$peak_kb")
  rm -rf "$work"
  work=""
done

printf 'median: listening after %s ms, idle RSS %.1f MiB, peak RSS %.1f MiB\n' \
  "$(printf '%s\n' "${starts[@]}" | median)" \
  "$(echo "$(printf '%s\n' "${idles[@]}" | median)/1024" | bc -l)" \
  "$(echo "$(printf '%s\n' "${peaks[@]}" | median)/1024" | bc -l)"
