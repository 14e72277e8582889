#!/bin/bash
# The first-generation memory table carried over once, on the running test
# edition: the old table "agentmem_articles" is written into the main
# database with the database's own client (sqlite3, or psql with
# "postgres") before the first start; the start copies its rows with a
# slug (lists that are NULL, empty or not a list of texts give none; a row
# without a slug is left out), places them in the tree and sets the
# marker "done"; an export shows what was copied; a row added and one
# changed later in the old table are not copied again at the next start.
#
#   memory_import_walk_test.sh <terminal_testedition> <source dir> [postgres]
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
python3 -c 'import yaml' 2>/dev/null || { echo "SKIP: python3 yaml is missing"; exit 77; }
ON_PG=false
if [[ "${3-}" == postgres ]]; then
  ON_PG=true
  pg_start
else
  command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing"; exit 77; }
fi
# main_sql SQL: runs SQL on the server's main database.
main_sql() {
  if $ON_PG; then psql_run "$1"; else sqlite3 "$WORK/terminal.db" "$1"; fi
}

# The old table as the first generation made it on each database.
if $ON_PG; then
  STALE=BOOLEAN TRUE_=TRUE FALSE_=FALSE STAMP=TIMESTAMPTZ
else
  STALE=INTEGER TRUE_=1 FALSE_=0 STAMP=TEXT
fi
main_sql "CREATE TABLE agentmem_articles (
  id INTEGER PRIMARY KEY, slug TEXT, title TEXT, content TEXT, resource TEXT, coverage TEXT, see_also TEXT,
  tags TEXT, type TEXT, description TEXT, stale $STALE, stale_note TEXT, last_verified_commit TEXT,
  view_count INTEGER, created_at $STAMP);
INSERT INTO agentmem_articles VALUES
  (1, 'old-db', 'Old database', 'The first layer.', 'src/db', '[\"src/db/**\"]', '[\"old-nulls\"]', '[\"legacy\",\"core\"]',
   'guide', 'From the first generation', $TRUE_, 'check the pool', 'abc123', 7, '2024-05-01 10:00:00'),
  (2, 'old-nulls', 'Nulls', 'Every list NULL.', NULL, NULL, NULL, NULL, NULL, NULL, $FALSE_, NULL, NULL, 0, NULL),
  (3, 'old-odd', 'Odd lists', 'Lists that are not lists of texts.', '', 'not json', '[1, 2]', '[]', 'note', '', $FALSE_,
   '', '', 3, '2024-05-02 11:00:00'),
  (4, '', 'No slug', 'Never copied.', NULL, NULL, NULL, NULL, NULL, NULL, $FALSE_, NULL, NULL, 0, NULL);"

echo '{}' >"$WORK/scripts.json"
start "$WORK/scripts.json"
A="$WORK/root.jar"
signup "$A" root@example.org rootuser Secret-123
check "$(call "$A" POST /api/apps/enable '{"appId":"brimel_agents"}')" 'd["result"] is True' "enable the agents app"
M=/api/agents/memory
marker() { main_sql "SELECT value FROM settings WHERE key = 'brimel_agents.memory.v1Imported'"; }
[[ "$(marker)" == '"done"' ]] || fail "the marker after the first start: '$(marker)'"

# exported DIR: the front matter of each exported article as one JSON object by slug.
exported() {
  check "$(call "$A" GET "$M/export/okf?outDir=$1")" 'd["result"] is True' "export to $1"
  python3 - "$WORK/data/brimel_agents/export/$1" <<'PY'
import json, os, sys, yaml
out = {}
for name in sorted(os.listdir(sys.argv[1])):
    if name in ("index.md", "log.md") or not name.endswith(".md"):
        continue
    text = open(os.path.join(sys.argv[1], name), encoding="utf-8").read()
    _, fm, body = text.split("---\n", 2)
    d = yaml.safe_load(fm)
    d["body"] = body.strip()
    d.pop("timestamp", None)
    out[d["slug"]] = d
print(json.dumps(out))
PY
}
first=$(exported first)
check "$first" 'sorted(d) == ["old-db", "old-nulls", "old-odd"]' "the rows with a slug copied"
check "$first" 'd["old-db"] == {"type": "guide", "title": "Old database", "description": "From the first generation",
  "resource": "src/db", "tags": ["legacy", "core"], "coverage": ["src/db/**"], "slug": "old-db", "stale": True,
  "staleNote": "check the pool", "lastVerifiedCommit": "abc123", "body": "The first layer."}' "every field of a full row"
check "$first" 'not {"tags", "coverage", "resource", "description", "stale"} & set(d["old-nulls"]) and d["old-nulls"]["body"] == "Every list NULL."' \
  "NULL columns give nothing"
check "$first" 'not {"tags", "coverage"} & set(d["old-odd"]) and d["old-odd"]["type"] == "note"' \
  "lists that are not lists of texts give nothing"
# The placement pass put the covered article under its derived path.
check "$(call "$A" GET $M/tree)" '"old-db" in json.dumps(d["data"]) and "old-nulls" in json.dumps(d["data"])' \
  "the copied articles in the tree"

# Later changes to the old table are not copied again.
stop
main_sql "INSERT INTO agentmem_articles VALUES (5, 'old-late', 'Late', 'Too late.', NULL, NULL, NULL, NULL, NULL, NULL,
  $FALSE_, NULL, NULL, 0, NULL); UPDATE agentmem_articles SET title = 'Renamed' WHERE slug = 'old-db';"
start "$WORK/scripts.json"
signin "$A" root@example.org Secret-123
again=$(exported again)
check "$again" 'sorted(d) == ["old-db", "old-nulls", "old-odd"] and d["old-db"]["title"] == "Old database"' \
  "copied once"
[[ "$(marker)" == '"done"' ]] || fail "the marker after the second start: '$(marker)'"
echo "memory import walk: ok"
