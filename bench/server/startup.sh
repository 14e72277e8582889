#!/usr/bin/env bash
# Start-up time, idle memory and idle threads of `terminal serve` on an
# empty data directory.
#   bench/server/startup.sh [build-dir] [runs]
#   LOAD=16 bench/server/startup.sh build 5     # the same with 16 busy loops
#   CPUS=0-3 bench/server/startup.sh build 5    # the server under taskset -c 0-3
#   SIGN_IN_WAIT=60 bench/server/startup.sh build 3  # also RSS 60 s after a sign-up and sign-in
#   SHOW_MEMORY=1 ...                              # where the resident set is (memory_map.py), idle and
#                                                  # (with SIGN_IN_WAIT) after the wait
# Each run starts the program under /usr/bin/time -v in a fresh directory
# (new SQLite databases, new master secret in a private credential store),
# asks GET /crumb every 2 ms until it is answered with 200, reads the
# resident set and thread count after IDLE_SECONDS idle seconds (3), stops
# it with SIGTERM and reads the peak resident set from time's report. Prints
# one line per run, the medians and the load average before the runs.
set -euo pipefail

BUILD_DIR=${1:-${BUILD_DIR:-build}}
RUNS=${2:-5}
BIN="$BUILD_DIR/src/terminal"
IDLE_SECONDS=${IDLE_SECONDS:-3}
SIGN_IN_WAIT=${SIGN_IN_WAIT:-}
LOAD=${LOAD:-0}
CPUS=${CPUS:-}

[[ -x "$BIN" ]] || { echo "missing $BIN (build the terminal target first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=""
tpid=""
busy=()
cleanup() {
  if [[ -n "$tpid" ]]; then kill "$tpid" 2>/dev/null || true; wait "$tpid" 2>/dev/null || true; fi
  for b in "${busy[@]}"; do kill "$b" 2>/dev/null || true; done
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# One GET /crumb on a fresh connection; true when it is answered with 200.
crumb() {
  local status=""
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET /crumb HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3 || { exec 3>&-; return 1; }
  read -r -t 2 status <&3 || true
  exec 3>&-
  [[ "$status" == "HTTP/1.1 200"* ]]
}

# Busy loops for a loaded machine; the load average needs a minute to show them.
for _ in $(seq 1 "$LOAD"); do
  (while :; do :; done) &
  busy+=($!)
done
if [[ "$LOAD" -gt 0 ]]; then sleep "${LOAD_WARMUP:-20}"; fi

launcher=()
[[ -n "$CPUS" ]] && launcher=(taskset -c "$CPUS")

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) (busy loops started: $LOAD, CPUs: ${CPUS:-all})"
HERE=$(cd "$(dirname "$0")" && pwd)

starts=() idles=() peaks=() counts=() signed=() afters=()
printf '%-4s %16s %14s %14s %8s' run "first /crumb ms" "idle RSS MiB" "peak RSS MiB" threads
[[ -n "$SIGN_IN_WAIT" ]] && printf ' %18s %18s' "RSS at sign-in MiB" "${SIGN_IN_WAIT} s later MiB"
printf '\n'
for run in $(seq 1 "$RUNS"); do
  work=$(mktemp -d)
  port=$(free_port)
  t0=$(date +%s%N)
  env HOME="$work" KVT_CREDENTIAL_DIR="$work/cred" \
    /usr/bin/time -v -o "$work/time.txt" "${launcher[@]}" "$BIN" serve --address "127.0.0.1:$port" \
    --db-path "$work/terminal.db" --session-db-path "$work/session.db" --data-dir "$work/appdata" \
    >"$work/out.log" 2>&1 &
  tpid=$!
  up=""
  for _ in $(seq 1 5000); do
    if crumb "$port" 2>/dev/null; then up=1; break; fi
    kill -0 "$tpid" 2>/dev/null || break
    sleep 0.002
  done
  t1=$(date +%s%N)
  [[ -n "$up" ]] || { echo "the server did not answer /crumb; its log:" >&2; cat "$work/out.log" >&2; exit 1; }
  start_ms=$(( (t1 - t0) / 1000000 ))

  sleep "$IDLE_SECONDS"
  pid=$(pgrep -P "$tpid" -x terminal)
  idle_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  if [[ -n "${SHOW_THREADS:-}" ]]; then
    cat /proc/"$pid"/task/*/comm | sort | uniq -c | sort -rn >&2
  fi
  if [[ -n "${SHOW_MEMORY:-}" ]]; then
    echo "run $run, idle:" >&2
    python3 "$HERE/memory_map.py" "$pid" >&2
  fi
  signed_kb="" after_kb=""
  if [[ -n "$SIGN_IN_WAIT" ]]; then
    python3 "$HERE/sign_in.py" "$port"
    signed_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    sleep "$SIGN_IN_WAIT"
    after_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    signed+=("$signed_kb") afters+=("$after_kb")
    if [[ -n "${SHOW_MEMORY:-}" ]]; then
      echo "run $run, ${SIGN_IN_WAIT} s after the sign-in:" >&2
      python3 "$HERE/memory_map.py" "$pid" >&2
    fi
  fi
  kill -TERM "$pid"
  wait "$tpid" || true
  tpid=""
  peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")

  printf '%-4s %16s %14.1f %14.1f %8s' "$run" "$start_ms" "$(echo "$idle_kb/1024" | bc -l)" \
    "$(echo "$peak_kb/1024" | bc -l)" "$threads"
  [[ -n "$SIGN_IN_WAIT" ]] && printf ' %18.1f %18.1f' "$(echo "$signed_kb/1024" | bc -l)" "$(echo "$after_kb/1024" | bc -l)"
  printf '\n'
  starts+=("$start_ms") idles+=("$idle_kb") peaks+=("$peak_kb") counts+=("$threads")
  rm -rf "$work"
  work=""
done

printf 'median: first /crumb after %s ms, idle RSS %.1f MiB, peak RSS %.1f MiB, %s threads\n' \
  "$(printf '%s\n' "${starts[@]}" | median)" \
  "$(echo "$(printf '%s\n' "${idles[@]}" | median)/1024" | bc -l)" \
  "$(echo "$(printf '%s\n' "${peaks[@]}" | median)/1024" | bc -l)" \
  "$(printf '%s\n' "${counts[@]}" | median)"
if [[ -n "$SIGN_IN_WAIT" ]]; then
  printf 'median: RSS %.1f MiB just after the sign-in, %.1f MiB %s s later\n' \
    "$(echo "$(printf '%s\n' "${signed[@]}" | median)/1024" | bc -l)" \
    "$(echo "$(printf '%s\n' "${afters[@]}" | median)/1024" | bc -l)" "$SIGN_IN_WAIT"
fi
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
