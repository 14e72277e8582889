#!/bin/bash
# A new user's walk of the memory's administration routes on the running
# test edition, with curl: a plain user (without the agents app) is refused; an administrator writes
# two articles, exports them (each file's front matter read back by
# Python's YAML with its keys in the exporter's order, and passed by
# yamllint's relaxed rules), imports one article written with line feeds,
# with carriage returns and with a byte-order mark (one body exported for
# all three), imports the folder again with a file that does not parse
# among them (reported, the others skipped; with force updated), is refused
# folders outside the import folder, and meets the project routes' answers
# for an unknown project and a missing id; the external API lists the
# memory card endpoint. The server runs in the zone Asia/Tokyo and the
# articles' times are set with the database's own client, so the exported
# "index.md" and "log.md" equal the files in testdata/memory_export (the
# log's dates local, the front matter's UTC); the import keeps what the
# files do not carry (see-also, views, creation times). A coverage report
# runs against a project served by git http-backend on loopback, refused
# until the administrator's outbound allow list opens the address, and
# its stored row is read back by the route and the database's client.
# With "postgres" the server keeps its main database on a private
# PostgreSQL server.
#
#   memory_walk_test.sh <terminal_testedition> <source dir> [postgres]
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
python3 -c 'import yaml' 2>/dev/null || { echo "SKIP: python3 yaml is missing"; exit 77; }
command -v yamllint >/dev/null || { echo "SKIP: yamllint is missing"; exit 77; }
command -v git >/dev/null || { echo "SKIP: git is missing"; exit 77; }
[[ -x /usr/lib/git-core/git-http-backend ]] || { echo "SKIP: git http-backend is missing"; exit 77; }
if [[ "${3-}" == postgres ]]; then
  pg_start
  mem_sql() { psql "$WALK_PG_DSN" -X -q -At -v ON_ERROR_STOP=1 -c "SET search_path TO agents" -c "$1"; }
else
  command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing"; exit 77; }
  mem_sql() { sqlite3 "$WORK/data/brimel_agents_memory/agents.db" "$1"; }
fi
# The log's dates are the server's local ones.
export TZ=Asia/Tokyo

echo '{}' >"$WORK/scripts.json"
start "$WORK/scripts.json"
A="$WORK/root.jar"
B="$WORK/ann.jar"
signup "$A" root@example.org rootuser Secret-123
signup "$B" ann@example.org annsmith Secret-456
check "$(call "$A" POST /api/apps/enable '{"appId":"brimel_agents"}')" 'd["result"] is True' "enable the agents app"
check "$(call "$B" POST /api/apps/enable '{"appId":"brimel_agents"}')" 'd["result"] is False and d["code"] == 1028' \
  "a plain user enabling the agents app"
M=/api/agents/memory

# A plain user reaches none of the routes.
for route in "GET $M/tree" "GET $M/projects" "POST $M/import/okf"; do
  read -r method path <<<"$route"
  token=$(crumb_of "$B")
  status=$(curl -s -o "$WORK/plain.out" -w '%{http_code}' -b "$B" -c "$B" -X "$method" -H "X-CSRF-Token: $token" \
    -H 'Content-Type: application/json' --data-binary '{"inDir":"walk"}' "$BASE$path")
  [[ "$status" != 200 ]] || grep -q '"result":false' "$WORK/plain.out" || fail "plain user on $path: $status"
  if grep -q '"result":true' "$WORK/plain.out"; then fail "plain user served $path"; fi
done

check "$(call "$A" POST $M/articles/create \
  '{"slug":"core-db","title":"Database","content":"The layer.\n","coverage":["src/db/**"],"tags":["core"]}')" \
  'd["result"] is True' "create core-db"
check "$(call "$A" POST $M/articles/create '{"slug":"notes","title":"Notes","content":"Plain notes."}')" \
  'd["result"] is True' "create notes"
check "$(call "$A" POST $M/articles/create '{"slug":"ui-kit","title":"UI kit","type":"ui-component",
  "description":"Dialogs and buttons","resource":"ui://kit","seeAlso":["core-db"],"content":"Use the kit."}')" \
  'd["result"] is True' "create ui-kit"
# Fixed times (Unix milliseconds) near Tokyo's midnight: core-db changed
# on 2026-03-02 local (16:30 UTC the day before) after its creation on
# 2026-03-01; notes made and changed on 2026-02-28 local (27th in UTC);
# ui-kit made and changed on 2026-03-02. core-db was read five times.
mem_sql "UPDATE memory_articles SET created_at = 1772359200000, updated_at = 1772382600000, view_count = 5
  WHERE slug = 'core-db'"
mem_sql "UPDATE memory_articles SET created_at = 1772205000000, updated_at = 1772205600000 WHERE slug = 'notes'"
mem_sql "UPDATE memory_articles SET created_at = 1772409600000, updated_at = 1772416800000 WHERE slug = 'ui-kit'"

out=$(call "$A" GET "$M/export/okf?outDir=walk")
check "$out" 'd["result"] is True and d["data"]["articleCount"] == 3' "export"
EXPORTED="$WORK/data/brimel_agents/export/walk"
for f in index log; do
  cmp "$EXPORTED/$f.md" "$SRC/tests/apps/agents/testdata/memory_export/$f.md" ||
    fail "$f.md differs: $(diff "$EXPORTED/$f.md" "$SRC/tests/apps/agents/testdata/memory_export/$f.md")"
done
for f in core-db notes ui-kit; do
  [[ -f "$EXPORTED/$f.md" ]] || fail "no exported $f.md"
  python3 - "$EXPORTED/$f.md" "$f" <<'PY' || fail "front matter of $f.md"
import sys, yaml
text = open(sys.argv[1], encoding="utf-8").read()
_, fm, body = text.split("---\n", 2)
d = yaml.safe_load(fm)
assert d["slug"] == sys.argv[2], d
assert d["title"] in ("Database", "Notes", "UI kit"), d
assert body.strip(), body
# The keys in the order the exporter writes them.
order = ["type", "title", "description", "resource", "tags", "coverage", "slug", "card", "signals", "stale",
         "staleNote", "lastVerifiedCommit", "timestamp"]
assert list(d) == [k for k in order if k in d], list(d)
if d["slug"] == "core-db":
    assert list(d) == ["type", "title", "tags", "coverage", "slug", "timestamp"], list(d)
    # In UTC, the day before the log's local date.
    assert d["timestamp"] == "2026-03-01T16:30:00Z", d
if d["slug"] == "ui-kit":
    assert list(d) == ["type", "title", "description", "resource", "slug", "timestamp"], list(d)
    assert d["type"] == "ui-component" and d["timestamp"] == "2026-03-02T02:00:00Z", d
PY
  # Each front matter passes yamllint's relaxed rules.
  python3 - "$EXPORTED/$f.md" "$WORK/front.yaml" <<'PY'
import sys
_, fm, _ = open(sys.argv[1], encoding="utf-8").read().split("---\n", 2)
open(sys.argv[2], "w", encoding="utf-8").write("---\n" + fm)
PY
  yamllint -d relaxed "$WORK/front.yaml" || fail "yamllint on the front matter of $f.md"
done
check "$(call "$A" GET "$M/export/okf?outDir=../elsewhere")" 'd["result"] is False and d["code"] == 1009' \
  "an export folder outside the export folder"

IMPORT="$WORK/data/brimel_agents/import/walk"
mkdir -p "$IMPORT"
cp "$EXPORTED"/*.md "$IMPORT/"
printf -- '---\ntitle: never closed\n' >"$IMPORT/broken.md"
got=$(call "$A" POST $M/import/okf '{"inDir":"walk"}')
check "$got" 'd["result"] is True and d["data"]["articlesSkipped"] == 3 and d["data"]["articlesCreated"] == 0 and d["data"]["articlesUpdated"] == 0' \
  "import without force"
check "$got" 'len(d["data"]["errors"]) == 1 and d["data"]["errors"][0].startswith("broken.md: parse failed")' \
  "the broken file reported"
check "$(call "$A" POST $M/import/okf '{"inDir":"walk","force":true}')" \
  'd["result"] is True and d["data"]["articlesUpdated"] == 3 and d["data"]["articlesSkipped"] == 0' "import with force"
# What the files do not carry stays: see-also, views, creation times.
kept=$(mem_sql "SELECT slug, created_at, view_count, COALESCE(see_also, '') FROM memory_articles
  WHERE slug IN ('core-db', 'notes', 'ui-kit') ORDER BY slug")
[[ "$kept" == "core-db|1772359200000|5|[]
notes|1772205000000|0|[]
ui-kit|1772409600000|0|[\"core-db\"]" ]] || fail "kept after the forced import: $kept"
stamped=$(mem_sql "SELECT COUNT(*) FROM memory_articles WHERE slug IN ('core-db', 'notes', 'ui-kit')
  AND updated_at > 1772416800000")
[[ "$stamped" == 3 ]] || fail "the forced import changed $stamped of the three articles' update times"
# Line ends and a byte-order mark do not change what is read: the same
# article written three ways is exported with one body.
EOL="$WORK/data/brimel_agents/import/eol"
mkdir -p "$EOL"
for kind in lf crlf bom; do
  python3 - "$EOL/$kind.md" "$kind" <<'PY'
import sys
path, kind = sys.argv[1], sys.argv[2]
text = "---\ntype: note\ntitle: Line ends\nslug: eol-%s\n---\n\nLine one.\nLine two.\n" % kind
data = text.replace("\n", "\r\n") if kind == "crlf" else text
raw = data.encode("utf-8")
open(path, "wb").write(b"\xef\xbb\xbf" + raw if kind == "bom" else raw)
PY
done
check "$(call "$A" POST $M/import/okf '{"inDir":"eol"}')" \
  'd["result"] is True and d["data"]["articlesCreated"] == 3 and not d["data"].get("errors")' "the three line-end files"
check "$(call "$A" GET "$M/export/okf?outDir=eol")" 'd["result"] is True' "export of the line-end articles"
python3 - "$WORK/data/brimel_agents/export/eol" <<'PY' || fail "the line-end articles' bodies differ"
import os, sys
bodies = {}
for kind in ("lf", "crlf", "bom"):
    text = open(os.path.join(sys.argv[1], "eol-%s.md" % kind), "rb").read().decode("utf-8")
    assert "\r" not in text and not text.startswith("\ufeff"), (kind, text)
    bodies[kind] = text.split("---\n", 2)[2]
assert len(set(bodies.values())) == 1 and "Line one.\nLine two." in bodies["lf"], bodies
PY
check "$(call "$A" POST $M/import/okf '{"inDir":"../export/walk"}')" 'd["result"] is False and d["code"] == 1009' \
  "an import folder outside the import folder"
check "$(call "$A" GET $M/tree)" 'd["result"] is True and len(d["data"]) > 0' "the tree after the import"

check "$(call "$A" POST $M/projects/update '{"id":987654,"label":"x"}')" \
  'd["result"] is False and d["code"] == 1018 and d["data"] == "Not found"' "an unknown project"
check "$(call "$A" POST $M/projects/delete '{"id":0}')" 'd["result"] is False and d["code"] == 1009' \
  "a project id of 0"
# The card endpoint of the external API is there for agents' harnesses.
check "$(call "$A" GET /api/external_api/endpoints)" \
  'd["result"] is True and any(e["fullPath"].endswith("/agents/memory/cards/for") for e in d["data"])' \
  "the memory card endpoint of the external API"
# A coverage report over a project that git http-backend serves on
# loopback behind a token: units are the directories holding files on
# main and dev, less the ones an article's glob covers.
GIT_TOKEN=walk-git-token-5b1f
(
  mkdir -p "$WORK/repo" && cd "$WORK/repo"
  g() { git -c user.email=walk@example.org -c user.name=walk "$@"; }
  g init -q -b main
  mkdir -p src/db src/ui tools
  echo a >src/db/a.c; echo b >src/ui/b.c; echo t >tools/gen.py; echo r >README.md
  g add -A && g commit -qm one
  g checkout -qb dev
  mkdir -p dev/only && echo x >dev/only/x.txt
  g add -A && g commit -qm dev
  g checkout -q main
  mkdir -p "$WORK/srv" && git clone -q --bare . "$WORK/srv/repo.git"
) || fail "the walk's repository"
python3 "$SRC/tests/apps/agents/testdata/git_http_server.py" "$WORK/srv" "$GIT_TOKEN" "$WORK/git.port" "$WORK/git.log" &
PIDS+=($!)
wait_for "the git server never bound its port" test -s "$WORK/git.port"
GIT_URL="http://127.0.0.1:$(cat "$WORK/git.port")/repo.git"
made=$(call "$A" POST $M/projects/create \
  "{\"key\":\"web\",\"label\":\"Web\",\"cloneUrl\":\"$GIT_URL\",\"token\":\"$GIT_TOKEN\",\"refs\":[\"main\"]}")
check "$made" 'd["result"] is True and d["data"]["token"] == "********"' "the project"
check "$(call "$A" POST $M/articles/create '{"slug":"web-db","title":"Web database","coverage":["web/src/db/**"]}')" \
  'd["result"] is True' "the article covering web/src/db"
# Loopback is an internal address: refused until the allow list opens it.
: >"$WORK/git.log"
refused=$(call "$A" GET "$M/coverage/report?project=web")
check "$refused" 'd["result"] is True and [e["key"] for e in d["data"]["errors"]] == ["web"] and "address not allowed" in d["data"]["errors"][0]["error"]' \
  "the report before the allow list"
[[ ! -s "$WORK/git.log" ]] || fail "the git server was reached before the allow list: $(cat "$WORK/git.log")"
call "$A" POST /api/settings '[{"key":"outbound.allowedHosts","value":["127.0.0.1"],"type":"strings","appId":"app"}]' |
  accepted "allow the loopback git server"
# What git itself lists on both refs, as units of the project "web".
WANT=$(python3 - "$WORK/srv/repo.git" <<'PY'
import json, os, subprocess, sys
units = set()
for ref in ("main", "dev"):
    out = subprocess.run(["git", "--git-dir", sys.argv[1], "ls-tree", "-r", "--name-only", ref],
                         capture_output=True, text=True, check=True).stdout
    units.update("web/" + os.path.dirname(p) for p in out.split() if "/" in p)
print(json.dumps(sorted(u for u in units if not u.startswith("web/src/db"))))
PY
)
report=$(call "$A" GET "$M/coverage/report?project=web&refs=main,,dev")
check "$report" 'd["result"] is True and not d["data"].get("errors") and len(d["data"]["projects"]) == 1' "the report"
check "$report" '(lambda p: p["key"] == "web" and p["label"] == "Web" and p["refsChecked"] == ["main", "dev"] and p["uncovered"] == '"$WANT"')(d["data"]["projects"][0])' \
  "the report's gaps"
grep -q 'git-upload-pack auth=ok' "$WORK/git.log" || fail "no fetch with the token: $(cat "$WORK/git.log")"
# The stored row, through the route and in the database.
check "$(call "$A" GET $M/coverage/report/results)" \
  'len(d["data"]) == 1 and (lambda r: r["projectKey"] == "web" and r["projectLabel"] == "Web" and r["uncovered"] == '"$WANT"' and r["refsChecked"] == ["main", "dev"] and not r.get("error"))(d["data"][0])' \
  "the stored report"
row=$(mem_sql "SELECT project_key || '|' || uncovered || '|' || refs_checked FROM memory_coverage_results")
python3 - "$row" "$WANT" <<'PY' || fail "the stored row: $row"
import json, sys
key, uncovered, refs = sys.argv[1].split("|")
assert key == "web" and json.loads(uncovered) == json.loads(sys.argv[2]) and json.loads(refs) == ["main", "dev"]
PY
# The token is sealed in the database and never logged.
if mem_sql "SELECT * FROM memory_projects" | grep -q "$GIT_TOKEN"; then fail "the git token stored in the clear"; fi
if grep -q "$GIT_TOKEN" "$WORK/server.log"; then fail "the git token in the server's log"; fi
echo "memory walk: ok"
