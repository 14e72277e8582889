#!/bin/bash
# The master secret through what an operator runs by script: a restore with
# -y on a new machine, a server start over sealed data, a rotation and a
# plain restart after it. Ann has a second factor; each step ends with her
# signing in with a code from oathtool, which only works when the secret
# that sealed her factor is the one the server runs with.
set -euo pipefail
terminal=$(realpath "$1")
source "$(dirname "$0")/serve_lib.sh"
need_tools oathtool sqlite3 curl
export HOME="$work/home"
fail() { [ -n "${2:-}" ] && cat "$2"; echo "FAIL: $1"; exit 1; }
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"][sys.argv[1]])' "$1"; }
mode() { stat -c %a "$1"; }
creds_secret() { cat "$1/brimel/encryption-secret"; }

# sign_in_2fa: password, then a current code; the API key list answers.
sign_in_2fa() {
  sign_in
  call POST /2fa/signin "{\"code\":\"$(oathtool --totp -b "$totp")\"}" >"$work/2fa.json" || fail "2FA request" "$log"
  grep -q '"result":true' "$work/2fa.json" || fail "the second-factor sign-in was refused" "$work/2fa.json"
  call GET /api/extapi_keys/list >"$work/keys.json" || fail "API key list" "$log"
  grep -q '"probe"' "$work/keys.json" || fail "the API key is not listed after signing in" "$work/keys.json"
}

# The instance: Ann with a second factor and an API key, the secret made
# by the server in its own credential store.
mkdir -p "$work/home" "$work/a"
log="$work/a.log"
start "$work/a" "$work/creds-a" "$log" --data-dir "$work/a/appdata"
sign_in signup
call POST /api/extapi_keys/save '{"name":"probe","scopes":[]}' >"$work/key.json" || fail "saving an API key" "$log"
grep -q '"result":true' "$work/key.json" || fail "API key not saved" "$work/key.json"
totp=$(call GET /api/2fa/setup | field secret)
call POST /api/2fa/enable "{\"code\":\"$(oathtool --totp -b "$totp")\"}" >"$work/2fa.json"
grep -q '"result":true' "$work/2fa.json" || fail "2FA not enabled" "$work/2fa.json"
stop
secret_a=$(creds_secret "$work/creds-a")
(cd "$work/a" && KVT_CREDENTIAL_DIR="$work/creds-a" "$terminal" backup create -o "$work/inst") >"$work/create.log" 2>&1 \
  || fail "backup create" "$work/create.log"

# Without a terminal and without -y nobody can answer: nothing is restored.
mkdir -p "$work/n"
status=0
(cd "$work/n" && KVT_CREDENTIAL_DIR="$work/creds-n" "$terminal" backup restore -i "$work/inst.zip") \
  </dev/null >"$work/n.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "an unanswered restore ended with exit 0" "$work/n.log"
grep -q "standard input is not a terminal: nothing was restored" "$work/n.log" || fail "no reason given" "$work/n.log"
[ -z "$(ls -A "$work/n")" ] && [ ! -e "$work/creds-n" ] || fail "an unanswered restore changed files" "$work/n.log"

# A scripted restore on new machines (the instance's directory is gone):
# the database comes back, the data directory is not replaced unasked
# (non-zero exit), and the secret is kept: in an empty credential store,
# else in a private file beside the database, the store left alone.
mv "$work/a" "$work/a-kept"
other=$(secret)
mkdir -p "$work/creds-o/brimel" && chmod 700 "$work/creds-o" "$work/creds-o/brimel"
(umask 077 && printf '%s' "$other" >"$work/creds-o/brimel/encryption-secret")
for c in "b creds-b store" "o creds-o file"; do
  read -r dir creds where <<<"$c"
  mkdir -p "$work/$dir"
  status=0
  (cd "$work/$dir" && KVT_CREDENTIAL_DIR="$work/$creds" "$terminal" backup restore -y -i "$work/inst.zip") \
    </dev/null >"$work/$dir-restore.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "$dir: a restore that skipped the data directory ended with exit 0" "$work/$dir-restore.log"
  [ -f "$work/$dir/terminal.db" ] || fail "$dir: no database restored" "$work/$dir-restore.log"
  if [ "$where" = store ]; then
    [ "$(creds_secret "$work/$creds")" = "$secret_a" ] || fail "$dir: the secret is not in the store" "$work/$dir-restore.log"
    [ "$(mode "$work/$creds/brimel/encryption-secret")" = 600 ] || fail "$dir: store entry not private"
    [ ! -e "$work/$dir/terminal.db.encryption-secret" ] || fail "$dir: secret written twice"
  else
    [ "$(creds_secret "$work/$creds")" = "$other" ] || fail "$dir: the store's own secret was replaced"
    [ "$(cat "$work/$dir/terminal.db.encryption-secret")" = "$secret_a" ] || fail "$dir: no secret file" "$work/$dir-restore.log"
    [ "$(mode "$work/$dir/terminal.db.encryption-secret")" = 600 ] || fail "$dir: secret file not private"
  fi
done
log="$work/b.log"
start "$work/b" "$work/creds-b" "$log" --data-dir "$work/b/appdata"
sign_in_2fa
stop
log="$work/o.log"
start "$work/o" "$work/creds-o" "$log" --data-dir "$work/o/appdata" \
  --encryption-secret "$(cat "$work/o/terminal.db.encryption-secret")"
sign_in_2fa
stop

# Sealed data that no available secret opens stops the start, and an empty
# credential store stays empty.
cases=(
  "empty-store|no encryption secret is available"
  "wrong-flag|opens none of the"
)
for c in "${cases[@]}"; do
  name=${c%%|*} want=${c#*|}
  mkdir -p "$work/$name"
  cp "$work/b/terminal.db" "$work/$name/"
  flags=(--data-dir "$work/$name/appdata")
  [ "$name" = wrong-flag ] && flags+=(--encryption-secret "$(secret)")
  status=0
  (cd "$work/$name" && KVT_CREDENTIAL_DIR="$work/creds-$name" timeout 120 "$terminal" serve \
    --address "127.0.0.1:$(port)" "${flags[@]}") >"$work/$name.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "$name: the server started over data it cannot open" "$work/$name.log"
  grep -q -- "$want" "$work/$name.log" || fail "$name: no clear message" "$work/$name.log"
  [ ! -e "$work/creds-$name/brimel/encryption-secret" ] || fail "$name: a secret was made" "$work/$name.log"
done

# A wrong old secret is refused and changes nothing.
totp_row() { sqlite3 "$work/b/terminal.db" "SELECT totp_secret FROM users WHERE email = 'ann@example.org'"; }
before=$(totp_row)
rotate() {
  (cd "$work/b" && KVT_CREDENTIAL_DIR="$work/creds-b" "$terminal" rotate-encryption-secret --db-path terminal.db \
    --data-dir "$work/b/appdata" "$@") >"$work/rotate.log" 2>&1
}
if rotate --old-secret "$(secret)"; then fail "a wrong old secret was accepted" "$work/rotate.log"; fi
grep -q "the old secret opens none of the" "$work/rotate.log" || fail "no reason for the refusal" "$work/rotate.log"
[ "$(totp_row)" = "$before" ] && [ "$(creds_secret "$work/creds-b")" = "$secret_a" ] || fail "a refused rotation changed data"

# The old secret from the store, the new one made and stored (the old one
# kept beside it): a plain restart opens everything.
rotate || fail "rotation" "$work/rotate.log"
secret_b=$(creds_secret "$work/creds-b")
[ "$secret_b" != "$secret_a" ] || fail "the store still holds the old secret" "$work/rotate.log"
grep -q "$secret_b" "$work/rotate.log" || fail "the stored secret is not the one printed" "$work/rotate.log"
[ "$(cat "$work/creds-b/brimel/encryption-secret.old")" = "$secret_a" ] || fail "the old secret was not kept"
[ "$(mode "$work/creds-b/brimel/encryption-secret.old")" = 600 ] || fail "the kept old secret is not private"
[ "$(totp_row)" != "$before" ] || fail "the second factor was not re-sealed"
log="$work/b2.log"
start "$work/b" "$work/creds-b" "$log"
sign_in_2fa
stop

# A restore over an instance keeps the data directory it replaces.
# (the servers above may have made paths below the old place again)
rm -rf "$work/a"
mv "$work/a-kept" "$work/a"
echo "written after the backup" >"$work/a/appdata/late.txt"
(cd "$work/a" && KVT_CREDENTIAL_DIR="$work/creds-a" "$terminal" backup restore -y -i "$work/inst.zip") \
  </dev/null >"$work/a-restore.log" 2>&1 || fail "restore over the instance" "$work/a-restore.log"
kept=$(ls -d "$work/a/appdata.backup-"*) || fail "the replaced data directory was not kept" "$work/a-restore.log"
[ "$(cat "$kept/late.txt")" = "written after the backup" ] || fail "the kept directory lost a file"
[ ! -e "$work/a/appdata/late.txt" ] || fail "the data directory was not replaced" "$work/a-restore.log"
grep -q "already holds the restored encryption secret" "$work/a-restore.log" || fail "secret handling" "$work/a-restore.log"
echo "secret kept ok"
