#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build (see cmake/Fuzz.cmake).
#
#   fuzz/run.sh [--build DIR] [--seconds N] [--jobs J] [--smoke] [name...]
#
# Default: each harness (or the named ones) fuzzes for N seconds (default
# 60), J at a time (default half the cores), on its working corpus
# DIR/corpus/<name>/ (new inputs are kept there, not in git) seeded from
# fuzz/corpus/<name>/, with fuzz/dict/<name>.dict when present. The first
# crash stops the run: the harnesses still running are stopped and the
# reproducer's path is printed. Exit status 0 when nothing crashed.
#
# --smoke: each harness runs its stored corpus fuzz/corpus/<name>/ and then
# 5000 inputs mutated from it with a fixed seed, so a run repeats exactly on
# the same build; new inputs are thrown away. The CTest tests of label
# "fuzz" (make fuzz-smoke, CI) run this.
#
# Each harness's output is kept in DIR/fuzz-logs/<name>.log (smoke runs:
# DIR/fuzz-logs/smoke/<name>.log, so that a smoke run beside a long one
# leaves the long one's log alone); the line printed for it here gives its
# executions and libFuzzer's final cov/ft figures.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
seconds=60
jobs=$(( $(nproc) / 2 ))
smoke=0
names=()
while (($#)); do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --smoke) smoke=1; shift ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) names+=("$1"); shift ;;
  esac
done
((jobs >= 1)) || jobs=1
build="$(cd "$build" && pwd)" || { echo "fuzz: no build directory $build" >&2; exit 2; }

if ((${#names[@]} == 0)); then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    n="$(basename "$f" _fuzz.cpp)"
    names+=("$n")
  done
fi
for n in "${names[@]}"; do
  [[ -x "$build/fuzz/${n}_fuzz" ]] || { echo "fuzz: $build/fuzz/${n}_fuzz is not built" >&2; exit 2; }
done

logs="$build/fuzz-logs"
((smoke)) && logs="$logs/smoke"
crashes="$build/fuzz-crashes"
mkdir -p "$logs" "$crashes"

# Per harness: the largest single allocation and the RSS ceiling (MB) of the
# decoders whose input declares sizes (image sides, frame and record
# lengths). The others keep the general 2048 MB ceiling.
declare -A malloc_limit=([emoji]=256 [svg]=256 [stun]=64 [rtp]=64 [sdp]=64 [dtls]=128 [relay_frame]=256 [helper_wire]=128 [blueprint]=256 [invite]=64 [envelope]=256 [signed_request]=64 [vault]=256 [devapi_upload]=256)
declare -A rss_limit=([emoji]=1024 [svg]=1024 [stun]=512 [rtp]=512 [sdp]=512 [dtls]=768 [relay_frame]=1024 [helper_wire]=768 [blueprint]=1024 [invite]=512 [envelope]=1024 [signed_request]=512 [vault]=1024 [devapi_upload]=1024)

# One harness; its exit status is libFuzzer's (non-zero on a crash, leak,
# timeout or out-of-memory).
run_one() {
  local n="$1" bin="$build/fuzz/${1}_fuzz"
  local stored="$root/fuzz/corpus/$n"
  # The image decoders run within a small memory limit: a small input that
  # makes them take more has found a budget that does not hold.
  local rss=2048
  local args=(-timeout=10 -rss_limit_mb="$rss" -malloc_limit_mb="$rss" -max_len=131072 -print_final_stats=1
              -artifact_prefix="$crashes/$n-")
  if ((smoke)); then
    args+=(-runs=5000 -seed=1 -max_total_time=120)
  else
    args+=(-max_total_time="$seconds")
  fi
  [[ -f "$root/fuzz/dict/$n.dict" ]] && args+=(-dict="$root/fuzz/dict/$n.dict")
  # Decoders of images, documents and frames from outside get a tighter
  # ceiling: one allocation above it is a fault (a size taken from the input
  # before it is bounded), as is a process above its RSS ceiling.
  [[ -n "${malloc_limit[$n]:-}" ]] && args+=(-malloc_limit_mb="${malloc_limit[$n]}" -rss_limit_mb="${rss_limit[$n]}")
  local dirs scratch=""
  if ((smoke)); then
    # A scratch corpus that is thrown away, then the stored one, read only.
    scratch="$(mktemp -d)"
    dirs=("$scratch" "$stored")
  else
    mkdir -p "$build/corpus/$n"
    dirs=("$build/corpus/$n" "$stored")
  fi
  # The fuzzer is this subshell's child: a TERM sent to the subshell (the
  # first crash elsewhere, Ctrl-C) is passed on to it.
  "$bin" "${args[@]}" "${dirs[@]}" >"$logs/$n.log" 2>&1 &
  local fp=$!
  trap 'kill -TERM $fp 2>/dev/null' TERM
  wait "$fp"
  local rc=$?
  ((rc > 128)) && { wait "$fp"; rc=$?; }
  [[ -n "$scratch" ]] && rm -rf "$scratch"
  return $rc
}

declare -A pid_of=()
failed=""
started=$(date +%s)

stop_all() {
  local p
  for p in "${!pid_of[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${!pid_of[@]}"; do wait "$p" 2>/dev/null; done
  pid_of=()
}
trap 'stop_all; exit 130' INT TERM

report() {
  local n="$1" rc="$2"
  local stats
  stats="$(grep -aE '^(#[0-9]+ +DONE|Done [0-9]+ runs)' "$logs/$n.log" | tail -n 1)"
  local cov
  cov="$(grep -aoE 'cov: [0-9]+ ft: [0-9]+' "$logs/$n.log" | tail -n 1)"
  local execs
  execs="$(grep -aoE 'stat::number_of_executed_units: *[0-9]+' "$logs/$n.log" | grep -oE '[0-9]+$')"
  printf 'fuzz: %-11s %s  executions %s  %s\n' "$n" "$([[ $rc == 0 ]] && echo ok || echo FAILED)" "${execs:-?}" "${cov:-${stats:-}}"
}

queue=("${names[@]}")
while ((${#queue[@]} || ${#pid_of[@]})); do
  while ((${#queue[@]})) && ((${#pid_of[@]} < jobs)) && [[ -z "$failed" ]]; do
    n="${queue[0]}"
    queue=("${queue[@]:1}")
    run_one "$n" &
    pid_of[$!]="$n"
  done
  ((${#pid_of[@]})) || break
  wait -n -p done_pid
  rc=$?
  n="${pid_of[$done_pid]}"
  unset "pid_of[$done_pid]"
  report "$n" "$rc"
  if ((rc != 0)); then
    failed="$n"
    stop_all
    break
  fi
done

if [[ -n "$failed" ]]; then
  echo "fuzz: $failed failed; its output: $logs/$failed.log" >&2
  grep -aE 'ERROR|invariant broken|SUMMARY' "$logs/$failed.log" | head -n 5 >&2
  repro="$(grep -aoE "(Test unit written to|written to) [^ ]+" "$logs/$failed.log" | awk '{print $NF}' | tail -n 1)"
  if [[ -n "$repro" ]]; then
    echo "fuzz: reproducer: $repro" >&2
    echo "fuzz: run it again with: $build/fuzz/${failed}_fuzz $repro" >&2
  fi
  exit 1
fi
echo "fuzz: ${#names[@]} harnesses, no crash, $(( $(date +%s) - started )) s"
