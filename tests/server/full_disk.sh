#!/bin/bash
# The built program on a data directory that runs out of space, as an
# operator meets it: on a small tmpfs the server keeps serving while the
# disk is full, every write it refuses is refused to the caller (never
# answered as success) and named in the log by its store and statement,
# nothing it acknowledged is lost, and writes work again once space is
# freed, across a restart too.
set -euo pipefail
terminal=$(realpath "$1")
source "$(dirname "$0")/../backup/serve_lib.sh"
need_tools curl python3 sqlite3
fail() { [ -n "${2:-}" ] && tail -n 60 "$2"; echo "FAIL: $1"; exit 1; }

disk="$work/disk"
mkdir -p "$disk"
if ! mount -t tmpfs -o size=48m tmpfs "$disk" 2>"$work/mount.err"; then
  echo "SKIP: cannot mount a tmpfs for the full disk ($(cat "$work/mount.err")); run as root"
  exit 77
fi
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; umount "$disk" 2>/dev/null; rm -rf "$work"' EXIT
log="$work/serve.log"
serve_on_disk() {
  start "$disk" "$work/creds" "$log" --db-path "$disk/terminal.db" --session-db-path "$disk/session.db" \
    --data-dir "$disk/appdata"
}
json_field() { /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(d.get(sys.argv[1]))' "$1"; }
# signup EMAIL USER: the raw answer of a sign-up, in a browser of its own
# (Ann's session stays as it is).
signup() {
  local jar="$work/jar-signup" c
  rm -f "$jar"
  c=$(curl -fsS -b "$jar" -c "$jar" "http://127.0.0.1:$p/crumb" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])')
  curl -sS -b "$jar" -c "$jar" -H "X-CSRF-Token: $c" -H 'Content-Type: application/json' -X POST \
    "http://127.0.0.1:$p/signup/email" \
    --data "{\"email\":\"$1\",\"username\":\"$2\",\"password\":\"Secret-123\",\"dateFormat\":\"yyyy-MM-dd\",\"timeFormat\":\"HH:mm\"}" || true
}
save_setting() {
  call POST /api/settings "[{\"key\":\"ai.lastUsedModel\",\"value\":\"$1\",\"type\":\"string\",\"appId\":\"app\"}]" || true
}
# Ann's saved value as the database holds it.
stored_model() {
  sqlite3 -cmd ".timeout 20000" "$disk/terminal.db" \
    "SELECT value FROM settings WHERE key = 'app.ai.lastUsedModel' AND user_id = (SELECT id FROM users WHERE email = 'ann@example.org')" | tr -d '"'
}

serve_on_disk
sign_in signup
[ "$(save_setting before-full | json_field result)" = True ] || fail "a save with space was refused" "$log"
# The first start leaves megabytes of write-ahead log that later writes
# reuse without new space: emptied while stopped, a full disk refuses the
# next writes at once.
stop
for db in terminal.db session.db; do sqlite3 "$disk/$db" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null; done
serve_on_disk
sign_in

# Fill the disk to the last block.
dd if=/dev/zero of="$disk/filler" bs=64k status=none 2>/dev/null || true
[ "$(df --output=avail "$disk" | tail -1 | tr -d ' ')" -le 64 ] || fail "the disk did not fill up"

# While full: each answer is a refusal the caller sees, or a success whose
# write is really there afterwards. Several tries, so a write that still
# fits in a freed page does not hide the refusals.
acked_users=() acked_model=before-full refused=0
# Sign-ups of others until the store refuses (the write-ahead log may still
# hold a few), then Ann's saves (she is signed in from before).
for i in 1 2 3 4; do  # sign-ups are limited to five per client a while
  answer=$(signup "full$i@example.org" "fulluser$i")
  case "$(printf '%s' "$answer" | json_field result)" in
    True) acked_users+=("full$i@example.org") ;;
    False)
      refused=$((refused + 1))
      printf '%s' "$answer" | grep -q "storage is full" || fail "a refused sign-up does not say why: $answer" "$log" ;;
    *) fail "no answer to a sign-up on a full disk: $answer" "$log" ;;
  esac
  [ "$refused" -ge 2 ] && break
done
for i in 1 2 3; do
  answer=$(save_setting "while-full-$i")
  case "$(printf '%s' "$answer" | json_field result)" in
    True) acked_model="while-full-$i" ;;
    False)
      refused=$((refused + 1))
      printf '%s' "$answer" | grep -q "the server's storage is full, nothing was saved" \
        || fail "a refused save does not say why: $answer" "$log" ;;
    *) fail "no answer to a save on a full disk: $answer" "$log" ;;
  esac
done
[ "$refused" -gt 0 ] || fail "the full disk refused nothing: the test filled nothing" "$log"
grep -q "SQLite store $disk/terminal.db: [A-Z]* [A-Za-z_ ]*refused: database or disk is full" "$log" \
  || fail "the log does not name the store and the statement of a refused write" "$log"
if grep "database or disk is full" "$log" | grep -v "store " | grep -q .; then
  grep "database or disk is full" "$log" | grep -v "store " | head -5
  fail "a refused write is logged without naming its store" "$log"
fi

# Space again: writes work, and after a restart everything acknowledged is there.
rm -f "$disk/filler"
sign_in
now=$(stored_model)
[ "$now" = "$acked_model" ] || fail "the last acknowledged save ($acked_model) is not what is stored ($now)" "$log"
[ "$(save_setting after-full | json_field result)" = True ] || fail "a save after freeing space was refused" "$log"
[ "$(signup after@example.org afteruser | json_field result)" = True ] || fail "a sign-up after freeing space was refused" "$log"
stop
serve_on_disk
sign_in
[ "$(stored_model)" = after-full ] || fail "the setting saved after freeing space is lost" "$log"
for u in "${acked_users[@]}" after@example.org; do
  rm -f "$work/jar"
  crumb=$(curl -fsS -b "$work/jar" -c "$work/jar" "http://127.0.0.1:$p/crumb" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["crumb"])')
  call POST /signin/email "{\"email\":\"$u\",\"password\":\"Secret-123\"}" | grep -q '"result":true' \
    || fail "the acknowledged account $u cannot sign in" "$log"
done
stop
echo "full disk ok (refused $refused writes)"
