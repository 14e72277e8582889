#!/usr/bin/env bash
# Writes src/server/startup.order: the functions of the program that a start
# on an empty data directory runs until it answers /crumb and then idles
# for a few seconds, one symbol name a line, followed by those that a first
# sign-up and sign-in run besides. The program's link puts them at the front
# of its code in that order, so that an idle server keeps only the first
# pages of code resident, and a signed-in one only a few more. Run it again
# when start-up changes much; a stale list only makes the program larger in
# memory, never wrong.
#   bench/server/startup_order.sh [build-dir]
# Needs valgrind (callgrind). The list is read from a copy of the program
# without compressed debug sections, which valgrind cannot read.
set -euo pipefail

BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/src/terminal"
OUT="$(cd "$(dirname "$0")/../.." && pwd)/src/server/startup.order"
[[ -x "$BIN" ]] || { echo "missing $BIN (build the terminal target first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

objcopy --decompress-debug-sections "$BIN" "$work/terminal"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env HOME="$work" KVT_CREDENTIAL_DIR="$work/cred" KVT_TERMINAL_MARKETS_BASE_URL=http://127.0.0.1:9 \
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/callgrind.out" \
  "$work/terminal" serve --address "127.0.0.1:$port" --db-path "$work/terminal.db" \
  --session-db-path "$work/session.db" --data-dir "$work/appdata" >"$work/out.log" 2>&1 &
pid=$!
up=""
for _ in $(seq 1 600); do
  if curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/crumb" 2>/dev/null | grep -q 200; then up=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
[[ -n "$up" ]] || { echo "the program did not answer /crumb; its log:" >&2; cat "$work/out.log" >&2; exit 1; }
sleep "${IDLE_SECONDS:-5}"
# What ran so far is start-up; the sign-in lands in the next part.
callgrind_control --dump=startup "$pid" >/dev/null
SIGN_IN_TIMEOUT=900 /usr/bin/python3 "$(dirname "$0")/sign_in.py" "$port"
sleep 2
kill -TERM "$pid"
wait "$pid" || true
pid=""

# Callgrind names each function once ("fn=(id) name", or "cfn=" for a
# callee, whose object is the "cob=" just before it or else the caller's).
/usr/bin/python3 - "$work/terminal" "$work"/callgrind.out* >"$OUT.tmp" <<'PY'
import re, sys


def functions(path, program):
    objects, fn_object, fn_name = {}, {}, {}
    ob = cob = None
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(ob|cob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == "ob":
                ob, cob = m.group(2), None
            else:
                cob = m.group(2)
            continue
        m = re.match(r"^(fn|cfn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(3):
                fn_name[m.group(2)] = m.group(3)
                fn_object[m.group(2)] = ob if m.group(1) == "fn" else (cob or ob)
            cob = None
    names = {fn_name[f].split("'")[0] for f in fn_name if objects.get(fn_object[f]) == program}
    return {n for n in names if not n.startswith(("0x", "("))}


# The start-up's part is the dump named "startup"; the rest came after it.
program, parts = sys.argv[1], sys.argv[2:]
startup, later = set(), set()
for path in parts:
    with open(path, encoding="utf-8", errors="replace") as f:
        head = f.read(4096)
    (startup if re.search(r"^desc: Trigger: .*startup", head, re.M) else later).update(functions(path, program))
print("\n".join(sorted(startup) + sorted(later - startup)))
PY
n=$(wc -l <"$OUT.tmp")
[[ "$n" -gt 1000 ]] || { echo "only $n functions found; the list is kept as it was" >&2; rm -f "$OUT.tmp"; exit 1; }
mv "$OUT.tmp" "$OUT"
echo "wrote $n functions to $OUT"
