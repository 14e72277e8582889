# Signals for a test script's own background processes. A process number
# is handed out again once its process has ended, and on a busy machine
# (pid_max 32768 and a test suite starting thousands of processes) soon:
# a helper that ended long ago may have left its number to another test's
# server. So a number is signalled only while it is still a running job of
# this shell (running or stopped). Sourced; needs bash.
#
#   source "$SRC/tests/support/own_jobs.sh"
#   signal_own -TERM "${PIDS[@]}"
#   signal_own -INT "$SERVER" && wait "$SERVER"

# signal_own SIGNAL PID...: sends SIGNAL to each PID that is a live job of
# this shell; true when at least one was signalled.
signal_own() {
  local sig=$1 p sent=1
  shift
  local running
  running=$(jobs -pr; jobs -ps)
  for p in "$@"; do
    [[ -n "$p" ]] || continue
    grep -qx -- "$p" <<<"$running" || continue
    kill "$sig" "$p" 2>/dev/null && sent=0
  done
  return $sent
}
