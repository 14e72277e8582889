#!/bin/bash
# An import plugin's configuration as a new user meets it, through the
# running test edition on SQLite: curl for the routes, a browser socket on
# the npm ws client for the import's end, sqlite3 for what is at rest. The
# user installs the plugin from the file picker, stores a key that the
# answers mask and the store keeps sealed, keeps it with "********", and
# imports: the plugin's init saw the opened key (the trade it submits
# carries it). An empty text then replaces the key.
#
#   import_walk_test.sh <terminal_testedition> <source dir> <built test plugins>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
PLUGINS=$(realpath "$3")
source "$SRC/tests/support/walk_lib.sh"
walk_serve

account "$WORK/user.jar" user@example.org importer
check "$(post /api/apps/enable '{"appId":"brimel_taxes"}')" 'd["result"] is True' "enable the app"

install_plugin taxes "$PLUGINS/taxes_import_cfg.wasm" taxcfgimport
check "$(get /api/taxes/import/plugins)" \
  '[f["name"] for f in d["data"][0]["configFields"]] == ["apiKey", "token", "region"]' "the plugin's fields"

made=$(post /api/taxes/import/configs/create \
  '{"pluginId":"taxcfgimport","account":"Keyed","configuration":{"apiKey":"s3cret","region":"eu"}}')
check "$made" 'd["result"] is True and d["data"]["configuration"] == {"apiKey": "********", "region": "eu"}' \
  "the key is masked in the answer"
ID=$(pick "$made" 'd["data"]["id"]')
STORE="$WORK/data/brimel_taxes/taxes.db"
stored() { sqlite3 "$STORE" "SELECT configuration FROM taxes_import_config WHERE id = $ID"; }
check "$(stored)" 'd["apiKey"] != "s3cret" and len(d["apiKey"]) >= 40 and d["region"] == "eu"' \
  "sqlite3 shows the key sealed"
check "$(post /api/taxes/import/configs/update \
  "{\"id\":$ID,\"account\":\"Keyed\",\"enabled\":true,\"configuration\":{\"apiKey\":\"********\",\"region\":\"eu\"}}")" \
  'd["result"] is True and d["data"]["config"]["configuration"]["apiKey"] == "********"' '"********" keeps the key'

listen_as "$SRC/tests/apps/taxes/push_listener.js" "$WORK/peer.out"
check "$(post /api/taxes/import/start "{\"configId\":$ID}")" 'd["data"] == {"message": "import started"}' "start"
for _ in $(seq 1 300); do
  grep -q '^taxes-import-configs-updated ' "$WORK/peer.out" && break
  sleep 0.1
done
grep -q '^taxes-import-configs-updated ' "$WORK/peer.out" || fail "no end of the import: $(cat "$WORK/peer.out")"
check "$(post /api/taxes/trades/page '{}')" \
  '[t["comment"] for t in d["data"]["data"] if t["txId"] == "cfg-1"] == ["s3cret"]' \
  "the plugin's init saw the opened key"
check "$(stored)" 'd["apiKey"] != "s3cret" and len(d["apiKey"]) >= 40' "still sealed at rest"
check "$(get /api/taxes/import/configs)" 'd["data"][0]["lastFetchedTs"] > 0' "the sync date moved"

check "$(post /api/taxes/import/configs/update \
  "{\"id\":$ID,\"account\":\"Keyed\",\"enabled\":true,\"configuration\":{\"apiKey\":\"\",\"region\":\"eu\"}}")" \
  'd["result"] is True' "an empty key"
check "$(stored)" 'd["apiKey"] == ""' '"" replaces the key'
echo "PASS"
