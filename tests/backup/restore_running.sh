#!/bin/bash
# What an operator meets restoring on a machine where the archive's
# instance still runs: a restore onto another database that would replace
# the running server's data directory is refused before anything changes,
# and offered a new place it goes on there; what a restore writes and keeps
# is private under the usual umask. Then a secret rotation under the
# running server is refused without printing a secret.
set -euo pipefail
terminal=$(realpath "$1")
source "$(dirname "$0")/serve_lib.sh"
need_tools expect sqlite3 curl
umask 022
fail() { [ -n "${2:-}" ] && cat "$2"; echo "FAIL: $1"; exit 1; }
mode() { stat -c %a "$1"; }

mkdir -p "$work/a" "$work/other"
start "$work/a" "$work/creds" "$work/a.log" --data-dir "$work/a/appdata"
(cd "$work/a" && KVT_CREDENTIAL_DIR="$work/creds" "$terminal" backup create -o "$work/inst" -p "pass phrase") \
  >"$work/create.log" 2>&1 || fail "backup create" "$work/create.log"
echo "after the backup" >"$work/a/appdata/late.txt"

# restore_into DB REMAP [NEW PLACE]: an interactive restore of the archive
# onto DB, answering the prompts; the transcript is $work/restore.log.
restore_into() {
  local db=$1 remap=$2 place=${3:-}
  cat >"$work/restore.exp" <<EXP
set timeout 120
proc want {text} {
  expect {
    -exact \$text {}
    timeout { puts "\ntimed out waiting for: \$text"; exit 2 }
    eof { puts "\nthe program ended before: \$text"; exit 2 }
  }
}
set env(KVT_CREDENTIAL_DIR) "$work/creds-other"
spawn "$terminal" backup restore -i "$work/inst.zip.age" --db-path "$db"
want "Enter backup password: "
send "pass phrase\r"
want "Path exists"
want "Do you want to remap this path? (y/n): "
send "$remap\r"
if {"$remap" == "y"} {
  want "Enter new path: "
  send "$place\r"
}
want "Proceed with restore? (y/n): "
send "y\r"
expect {
  -exact "OVERWRITE the existing database. Continue? (y/n): " { send "y\r"; exp_continue }
  -exact "restore the encryption secret to OS keyring? (y/n): " { send "n\r"; exp_continue }
  eof {}
}
lassign [wait] pid spawnid os code
exit \$code
EXP
  local status=0
  expect -f "$work/restore.exp" >"$work/restore.log" 2>&1 || status=$?
  return $status
}

# Not moved: the running server's data directory is refused, nothing changes.
if restore_into "$work/other/terminal.db" n; then fail "a restore over a data directory in use succeeded" "$work/restore.log"; fi
grep -q "$work/a/appdata is in use by PID $server_pid" "$work/restore.log" || fail "the refusal names no holder" "$work/restore.log"
[ "$(cat "$work/a/appdata/late.txt")" = "after the backup" ] || fail "the running server's data directory was replaced"
! ls -d "$work/a/appdata.backup-"* 2>/dev/null || fail "the data directory was moved aside" "$work/restore.log"
[ ! -e "$work/other/terminal.db" ] || fail "a refused restore wrote the database" "$work/restore.log"
curl -fs -o /dev/null "http://127.0.0.1:$p/crumb" || fail "the server stopped answering" "$work/a.log"

# Moved to a new place: restored there, the running instance left alone,
# the new database private.
restore_into "$work/other/terminal.db" y "$work/other/appdata" || fail "restore to a new place" "$work/restore.log"
grep -q "Restore completed successfully!" "$work/restore.log" || fail "restore to a new place" "$work/restore.log"
[ -d "$work/other/appdata" ] && [ ! -e "$work/other/appdata/late.txt" ] || fail "not restored to the new place" "$work/restore.log"
[ "$(cat "$work/a/appdata/late.txt")" = "after the backup" ] || fail "the running instance was touched"
[ "$(sqlite3 "$work/other/terminal.db" "SELECT value FROM settings WHERE key='app.appdata.basedir'")" = "\"$work/other/appdata\"" ] \
  || fail "the setting does not follow the new place"
[ "$(mode "$work/other/terminal.db")" = 600 ] || fail "the restored database is $(mode "$work/other/terminal.db")"

# Again over that database: the replaced one is kept, private too.
restore_into "$work/other/terminal.db" y "$work/other/appdata2" || fail "restore over the new database" "$work/restore.log"
kept=$(ls "$work/other/terminal.db.backup-"*) || fail "the replaced database was not kept" "$work/restore.log"
[ "$(mode "$kept")" = 600 ] || fail "the kept database is $(mode "$kept")"
[ "$(mode "$work/other/terminal.db")" = 600 ] || fail "the restored database is $(mode "$work/other/terminal.db")"

# A rotation under the running server is refused before it prints a secret.
status=0
(cd "$work/a" && KVT_CREDENTIAL_DIR="$work/creds" "$terminal" rotate-encryption-secret --db-path terminal.db \
  --data-dir "$work/a/appdata") >"$work/rotate.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a rotation under a running server succeeded" "$work/rotate.log"
grep -q "is in use by PID $server_pid" "$work/rotate.log" || fail "the rotation's refusal names no holder" "$work/rotate.log"
if grep -q "AGE-SECRET-KEY-" "$work/rotate.log"; then fail "a refused rotation printed a secret" "$work/rotate.log"; fi
stop
echo "restore beside a running instance ok"
