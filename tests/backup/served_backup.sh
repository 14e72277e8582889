#!/bin/bash
# A backup of a running instance, as an operator makes it: the server runs
# with --encryption-secret while the credential store holds another secret,
# every app store has rows (some only in its write-ahead log), and a link
# to a directory outside sits in the data directory. The archive is opened
# with Debian's age and read with Python's zipfile; it is restored on a
# second data directory and every store, file and sealed value compared.
set -euo pipefail
source "$(dirname "$0")/restore_moved.sh"
terminal=$(realpath "$1")
source "$(dirname "$0")/serve_lib.sh"
need_tools expect age sqlite3 curl

served_secret=$(secret)
other_secret=$(secret)
mkdir -p "$work/a" "$work/b" "$work/creds-a/brimel" "$work/outside"
chmod 700 "$work/creds-a" "$work/creds-a/brimel"
(umask 077 && printf '%s' "$other_secret" > "$work/creds-a/brimel/encryption-secret")
echo "not part of the instance" > "$work/outside/elsewhere.txt"

start "$work/a" "$work/creds-a" "$work/a.log" --encryption-secret "$served_secret"
sign_in signup
call POST /api/extapi_keys/save '{"name":"probe","scopes":[]}' | grep -q '"result":true'
ln -s "$work/outside" "$work/a/appdata/linked-dir"
echo "kept" > "$work/a/appdata/operator-file.txt"
# Rows in every SQLite store of the data directory, written beside the
# running server: they sit in the write-ahead log until a checkpoint.
stores=$(cd "$work/a" && /usr/bin/python3 -c '
import os
for d, _, names in sorted(os.walk("appdata")):
    for n in sorted(names):
        p = os.path.join(d, n)
        if not os.path.islink(p) and open(p, "rb").read(16) == b"SQLite format 3\x00":
            print(p)')
[ -n "$stores" ] || { echo "no app stores were made"; exit 1; }
for s in $stores; do
  sqlite3 -cmd ".timeout 20000" "$work/a/$s" "CREATE TABLE IF NOT EXISTS backup_probe(v TEXT); INSERT INTO backup_probe VALUES('$s one'), ('$s two');"
done

# The credential store holds another secret than the server's: refused.
if (cd "$work/a" && KVT_CREDENTIAL_DIR="$work/creds-a" "$terminal" backup create -o "$work/wrong" -p "pass phrase") >"$work/wrong.log" 2>&1; then
  cat "$work/wrong.log"; echo "a backup with a secret that does not open the database was made"; exit 1
fi
grep -q "does not open the sealed values" "$work/wrong.log" || { cat "$work/wrong.log"; exit 1; }
test ! -e "$work/wrong.zip.age"

# With the server's secret: made, the link reported, a non-zero exit.
status=0
(cd "$work/a" && KVT_CREDENTIAL_DIR="$work/creds-a" "$terminal" backup create -o "$work/inst" -p "pass phrase" \
  --encryption-secret "$served_secret") >"$work/create.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || { cat "$work/create.log"; echo "a skipped link ended with exit 0"; exit 1; }
grep -q "Backup completed with skipped paths: $work/inst.zip.age" "$work/create.log" || { cat "$work/create.log"; exit 1; }
grep -q -- "  - $work/a/appdata/linked-dir: symbolic link to a directory (not followed)" "$work/create.log" || { cat "$work/create.log"; exit 1; }
stop

# Debian's age opens it; Python's zipfile reads it.
cat > "$work/age.exp" <<EXP
set timeout 120
spawn age -d -o "$work/inst.zip" "$work/inst.zip.age"
expect "passphrase"
send "pass phrase\r"
expect eof
lassign [wait] pid spawnid os code
exit \$code
EXP
expect -f "$work/age.exp" >/dev/null
/usr/bin/python3 - "$work/inst.zip" "$served_secret" "$work/a/appdata/linked-dir" $stores <<'PY'
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = set(z.namelist())
assert z.read("encryption-secret.txt").decode() == sys.argv[2], "the archived secret is not the server's"
m = json.loads(z.read("manifest.json"))
assert m["hasEncryption"] is True
assert {"path": sys.argv[3], "reason": "symbolic link to a directory (not followed)"} in m["skippedPaths"], m["skippedPaths"]
for s in sys.argv[4:]:
    entry = "paths/app.appdata.basedir/" + s[len("appdata/"):]
    assert entry in names, entry + " missing"
    for side in ("-wal", "-shm"):
        assert entry + side not in names, entry + side + " archived"
assert not any(n.startswith("paths/app.appdata.basedir/linked-dir") for n in names), "the link was followed"
assert "paths/app.appdata.basedir/operator-file.txt" in names
PY

# Another machine: restore into b, moving the data directory there.
mv "$work/a" "$work/a-kept"
restore_moved "$terminal" "$work"
mv "$work/a-kept" "$work/a"

# Every store row for row, every file byte for byte; only the moved paths
# differ. The restored instance matches the archive (the instance at the
# time of the backup); against the instance as it stopped, the files and
# the rows this script wrote are compared (the server goes on writing its
# own rows after the backup).
mkdir "$work/snapshot"
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$work/inst.zip" "$work/snapshot"
/usr/bin/python3 - "$work/a" "$work/b" "$work/snapshot" <<'PY'
import os, sqlite3, sys
a, b, snap = sys.argv[1], sys.argv[2], sys.argv[3]
def files(root):
    out = {}
    for d, dirs, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            # SQLite side files are folded into the snapshots; DuckDB files
            # are copied as they lie, so a running server's .wal differs.
            if os.path.islink(p) or n.endswith(("-wal", "-shm", "-journal", ".duckdb", ".duckdb.wal")):
                continue
            out[os.path.relpath(p, root)] = p
    return out
def is_db(p):
    return open(p, "rb").read(16) == b"SQLite format 3\x00"
def rows(path, skip_keys=()):
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    out = {}
    for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'"):
        rs = sorted(map(repr, db.execute('SELECT * FROM "%s"' % t)))
        out[t] = [r for r in rs if not any(repr(k) in r for k in skip_keys)]
    db.close()
    return out
def same(pa, pb, rel, tables=None):
    if is_db(pa):
        ra, rb = rows(pa), rows(pb)
        if tables is not None:
            ra, rb = {t: ra.get(t) for t in tables}, {t: rb.get(t) for t in tables}
        assert ra == rb, ("rows differ in", rel)
    else:
        assert open(pa, "rb").read() == open(pb, "rb").read(), ("content differs", rel)
fa, fb = files(os.path.join(a, "appdata")), files(os.path.join(b, "appdata"))
fs = files(os.path.join(snap, "paths", "app.appdata.basedir"))
assert set(fb) == set(fs) == set(fa), ("files differ", set(fa) ^ set(fb), set(fs) ^ set(fb))
assert not os.path.lexists(os.path.join(b, "appdata", "linked-dir"))
stores = 0
for rel, pb in fb.items():
    same(fs[rel], pb, rel)
    if is_db(pb) or rel == "operator-file.txt":
        same(fa[rel], pb, rel, tables=["backup_probe"])
    if is_db(pb):
        assert len(rows(pb)["backup_probe"]) == 2, ("probe rows missing in", rel)
        stores += 1
assert stores >= 4, stores
moved = ("app.appdata.basedir", "app.filepicker.root")
assert rows(os.path.join(snap, "databases", "terminal.db"), moved) == rows(os.path.join(b, "terminal.db"), moved), \
    "main database rows differ"
print("compared %d stores" % stores)
PY
test "$(sqlite3 "$work/b/terminal.db" "SELECT value FROM settings WHERE key='app.appdata.basedir'")" = "\"$work/b/appdata\""
test "$(cat "$work/creds-b/brimel/encryption-secret")" = "$served_secret"

# The restored secret opens the restored sealed values: the server starts
# on it without a new secret, and a fresh backup's check passes.
start "$work/b" "$work/creds-b" "$work/b.log"
if grep -q "NEW encryption secret generated" "$work/b.log"; then cat "$work/b.log"; exit 1; fi
sign_in
call GET /api/extapi_keys/list | grep -q '"probe"' || { echo "the restored API key is not listed"; exit 1; }
stop
rm -f "$work/b/appdata/linked-dir"
(cd "$work/b" && KVT_CREDENTIAL_DIR="$work/creds-b" "$terminal" backup create -o "$work/again") >"$work/again.log" 2>&1 \
  || { cat "$work/again.log"; exit 1; }
echo "served backup ok"
