#!/bin/bash
# As an operator would: run a server, stop it, back it up with the program,
# restore into a fresh directory answering the prompts through expect
# (the data directory is moved), start the server there. The restored
# master secret must open the data the first server sealed.
set -euo pipefail
source "$(dirname "$0")/restore_moved.sh"
terminal="$1"
command -v expect >/dev/null || { echo "expect is not installed (scripts/install-deps.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# serve DIR CREDDIR LOG: runs until the server answers, then stops it with SIGINT.
serve() {
  local dir=$1 creds=$2 log=$3 p
  p=$(port)
  (cd "$dir" && KVT_CREDENTIAL_DIR="$creds" exec "$terminal" serve --address "127.0.0.1:$p" >"$log" 2>&1) &
  local pid=$!
  for _ in $(seq 1 300); do
    curl -fs -o /dev/null "http://127.0.0.1:$p/" && break
    kill -0 $pid 2>/dev/null || { cat "$log"; echo "server in $dir ended early"; exit 1; }
    sleep 0.2
  done
  curl -fs -o /dev/null "http://127.0.0.1:$p/" || { cat "$log"; echo "server in $dir never answered"; exit 1; }
  kill -INT $pid
  wait $pid || true
}

mkdir -p "$work/a" "$work/b"
serve "$work/a" "$work/creds-a" "$work/a.log"
echo "kept" > "$work/a/appdata/operator-file.txt"
secret_a=$(cat "$work/creds-a/brimel/encryption-secret")

(cd "$work/a" && KVT_CREDENTIAL_DIR="$work/creds-a" "$terminal" backup create -o "$work/inst" -p "pass phrase") >"$work/create.log"
grep -q "Backup completed successfully: $work/inst.zip.age" "$work/create.log"
test "$(stat -c %a "$work/inst.zip.age")" = 600

# The original directories are gone on the new machine.
mv "$work/a" "$work/a-gone"
restore_moved "$terminal" "$work"
grep -q "Encryption secret restored to OS keyring" "$work/restore.log"
test "$(cat "$work/creds-b/brimel/encryption-secret")" = "$secret_a"
test "$(cat "$work/b/appdata/operator-file.txt")" = "kept"
test "$(sqlite3 "$work/b/terminal.db" 'PRAGMA integrity_check')" = ok
test "$(sqlite3 "$work/b/terminal.db" "SELECT value FROM settings WHERE key='app.appdata.basedir'")" = "\"$work/b/appdata\""

serve "$work/b" "$work/creds-b" "$work/b.log"
grep -q "Application data directory: $work/b/appdata" "$work/b.log" || { cat "$work/b.log"; exit 1; }
if grep -q "NEW encryption secret generated" "$work/b.log"; then cat "$work/b.log"; exit 1; fi
# The check above can fail: without the restored secret the data does not open.
# Without it the server refuses to start and makes no new secret.
mkdir -p "$work/c" && cp "$work/b/terminal.db" "$work/c/"
if (cd "$work/c" && KVT_CREDENTIAL_DIR="$work/creds-none" timeout 120 "$terminal" serve --address "127.0.0.1:$(port)" \
  --data-dir "$work/c/appdata") >"$work/c.log" 2>&1; then
  echo "control: a server without the secret started"; cat "$work/c.log"; exit 1
fi
grep -q "no encryption secret is available" "$work/c.log" || {
  echo "control: a server without the secret did not say why"; cat "$work/c.log"; exit 1; }
test ! -e "$work/creds-none/brimel/encryption-secret"
echo "round trip ok"
