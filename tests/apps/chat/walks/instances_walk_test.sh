#!/bin/bash
# Two instances of the test edition, A and B, as new users meet them with
# curl, a browser socket on the npm ws client (with the session cookies)
# and one more member written apart from ours on python3-websockets:
#
#  1. B's user joins A's server by its invite: A's member list shows it
#     online; B's mirror holds A's channels, categories, roles and
#     overrides (and the overrides hide from B's user what A hides); A
#     renames a channel and B's browser hears "chat-channel-updated"; A
#     restarts and B's client tries again about once a second and is
#     connected within a few seconds of A's return; its status events run
#     connecting, connected, disconnected, ... in that order.
#  2. A moderator on B bans B's other user from A's server: the ban runs on
#     A, every channel gets a new key version there, the members who stay
#     on the relay get one "key_rotated" per channel they may view (none
#     for a channel hidden from them), the banned member's instance hears
#     "membership_removed" and drops its mirror, the key can no longer
#     redeem the invite, and a second unban answers 1018.
#  3. Leaves while A is away: answered {"hostNotified": false, "willRetry":
#     true} and kept; each start of B tries again: unreachable, 503 and an
#     HTML page with 200 keep the leave, A's own answer and a 404 settle it.
#
# With "postgres" both instances keep their main database (and the chat
# store's schema) on a private PostgreSQL server, a database each.
#
#   instances_walk_test.sh <terminal_testedition> <source dir> [postgres]
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
WORK=$(mktemp -d)
source "$SRC/tests/apps/agents/walks/served_lib.sh"
WALKS="$SRC/tests/apps/chat/walks"
/usr/bin/python3 -c 'import websockets, cryptography' 2>/dev/null ||
  { echo "SKIP: python3-websockets or python3-cryptography is missing"; exit 77; }
command -v node >/dev/null && [[ -f "$NODE_MODULES/ws/package.json" ]] ||
  { echo "SKIP: node or the npm package ws is missing (scripts/install-deps.sh)"; exit 77; }
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is missing"; exit 77; }
PG=
if [[ "${3-}" == postgres ]]; then
  pg_start
  PG=1
  psql_run "CREATE DATABASE walk_a" && psql_run "CREATE DATABASE walk_b" || fail "databases for A and B"
fi

# ---- two instances, each with its port, files and database ----
declare -A PORT_OF=([A]=$(free_port) [B]=$(free_port)) PID_OF=([A]= [B]=)
FAKE=
url() { echo "http://127.0.0.1:${PORT_OF[$1]}"; }
dsn() { echo "host=127.0.0.1 port=$PG_PORT user=postgres dbname=walk_${1,,}"; }
# serve NAME: starts instance NAME (again: same port, files and database)
# and returns once it answers.
serve() {
  local n=$1 db=(--db-path "$WORK/$1/terminal.db")
  [[ -z "$PG" ]] || db=(--db-type postgres --db-dsn "$(dsn "$n")")
  mkdir -p "$WORK/$n"
  echo "---- start" >>"$WORK/$n.log"
  KVT_CREDENTIAL_DIR="$WORK/$n/cred" "$BIN" serve --address "127.0.0.1:${PORT_OF[$n]}" --data-dir "$WORK/$n/data" \
    "${db[@]}" --session-db-path "$WORK/$n/session.db" >>"$WORK/$n.log" 2>&1 &
  PID_OF[$n]=$!
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "$(url "$n")/crumb" && return 0
    kill -0 "${PID_OF[$n]}" 2>/dev/null || fail "$n ended during start-up"
    sleep 0.2
  done
  fail "$n never answered"
}
# halt NAME: stops instance NAME as an interrupt does.
halt() {
  local p=${PID_OF[$1]}
  PID_OF[$1]=
  if signal_own -INT "$p"; then wait "$p" || true; fi
}
fail() {
  echo "FAIL: $*" >&2
  for n in A B; do echo "---- $n" >&2; tail -n 30 "$WORK/$n.log" >&2 || true; done
  for f in "$WORK"/*.push "$WORK"/*.out; do [[ ! -f "$f" ]] || { echo "---- $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}
trap 'halt A; halt B; signal_own -TERM "$FAKE" || true; stop_all; rm -rf "$WORK"' EXIT
# on NAME CMD...: CMD (call, signup, signin) against instance NAME.
on() {
  local BASE
  BASE=$(url "$1")
  shift
  "$@"
}
# chat_sql NAME QUERY: QUERY on NAME's chat store, rows as "a|b" lines.
chat_sql() {
  if [[ -n "$PG" ]]; then
    psql "$(dsn "$1")" -X -q -At -v ON_ERROR_STOP=1 -c "SET search_path TO chat" -c "$2"
  else
    local file
    file=$(find "$WORK/$1/data" -name chat.db | head -n 1)
    [[ -n "$file" ]] || fail "no chat store on $1"
    sqlite3 "$file" "$2"
  fi
}
# holds NAME JAR PATH EXPR: EXPR over the answer to GET PATH on NAME holds
# (for waits: it fails nothing).
holds() {
  local text
  text=$(on "$1" call "$2" GET "$3")
  python3 -c 'import json, sys
d = json.loads(sys.argv[1])
sys.exit(0 if eval(sys.argv[2]) else 1)' "$text" "$4" 2>/dev/null
}
# count_in FILE TEXT: how many lines of FILE hold TEXT.
count_in() { grep -cF -- "$2" "$1" || true; }
# at_least N CMD...: CMD prints a number of at least N (for waits: CMD runs
# on every try).
at_least() {
  local n=$1
  shift
  [[ $("$@") -ge $n ]]
}
# listen NAME JAR OUT: the user's browser socket on NAME, its pushes in OUT.
listen() {
  NODE_PATH="$NODE_MODULES" node "$WALKS/push_listener.js" "ws://127.0.0.1:${PORT_OF[$1]}/echo" "$(cookie_header "$2")" \
    >"$3" 2>&1 &
  PIDS+=($!)
  wait_for "the browser socket never joined" grep -qs '^JOINED$' "$3"
}
# statuses OUT: the connection statuses OUT heard for $S, in order.
statuses() {
  python3 - "$1" "$S" <<'PY'
import json, sys
out = []
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split(" ", 2)
    if len(f) == 3 and f[1] == "chat-connection-status-changed":
        d = json.loads(f[2])
        if d.get("serverId") == sys.argv[2]:
            out.append(d["status"])
print(" ".join(out))
PY
}

serve A
serve B
ANN="$WORK/ann.jar" BOB="$WORK/bob.jar" CARL="$WORK/carl.jar"
on A signup "$ANN" ann@example.org annsmith Secret-123
on B signup "$BOB" bob@example.org bobjones Secret-123
check "$(on A call "$ANN" POST /api/apps/enable '{"appId":"brimel_chat"}')" 'd["result"] is True' "chat on A"
check "$(on B call "$BOB" POST /api/apps/enable '{"appId":"brimel_chat"}')" 'd["result"] is True' "chat on B"
# B's administrator lets B reach loopback hosts, and the roles of B's other
# users use the chat app.
check "$(on B call "$BOB" POST /api/settings \
  '[{"key":"outbound.allowedHosts","value":["127.0.0.0/8"],"type":"strings","appId":"app"}]')" \
  'd["result"] is True' "loopback hosts allowed on B"
roles=$(on B call "$BOB" GET /api/roles/list)
for r in $(pick "$roles" '" ".join(str(r["id"]) for r in d["data"] if not r.get("allowAll"))'); do
  check "$(on B call "$BOB" POST /api/roles/apps/set "{\"roleId\":$r,\"appIds\":[\"brimel_chat\"]}")" \
    'd["result"] is True' "chat for B's role $r"
done
on B signup "$CARL" carl@example.org carljones Secret-123
check "$(on B call "$CARL" POST /api/apps/enable '{"appId":"brimel_chat"}')" 'd["result"] is True' "chat for carl"

# ---- 1. B joins A's server; the mirror follows A, also across A's restart ----
check "$(on A call "$ANN" POST /api/chat/identity '{"handle":"ann"}')" 'd["result"] is True' "ann's identity"
server=$(on A call "$ANN" POST /api/chat/servers '{"name":"Desk"}')
check "$server" 'd["result"] is True' "A's server"
S=$(pick "$server" 'd["data"]["id"]')
API="/api/chat/servers/$S"
cat=$(on A call "$ANN" POST "$API/categories/create" '{"name":"Markets"}')
check "$cat" 'd["result"] is True' "a category"
CAT=$(pick "$cat" 'd["data"]["id"]')
check "$(on A call "$ANN" POST "$API/channels/create" "{\"name\":\"charts\",\"categoryId\":\"$CAT\"}")" \
  'd["result"] is True' "a channel in the category"
staff=$(on A call "$ANN" POST "$API/channels/create" '{"name":"staff"}')
check "$staff" 'd["result"] is True' "a staff channel"
STAFF=$(pick "$staff" 'd["data"]["id"]')
quants=$(on A call "$ANN" POST "$API/roles/create" '{"name":"Quants","color":"#00aa00"}')
check "$quants" 'd["result"] is True' "a role"
QUANTS=$(pick "$quants" 'd["data"]["id"]')
EVERYONE=$(pick "$(on A call "$ANN" GET "$API/roles")" '[r["id"] for r in d["data"] if r.get("isEveryone")][0]')
# Only the owner sees the staff channel; the Quants may do more in Markets.
check "$(on A call "$ANN" POST "$API/permissions/overrides/save" \
  "{\"roleId\":\"$EVERYONE\",\"channelId\":\"$STAFF\",\"denyBits\":1}")" 'd["result"] is True' "staff hidden"
check "$(on A call "$ANN" POST "$API/permissions/overrides/save" \
  "{\"roleId\":\"$QUANTS\",\"categoryId\":\"$CAT\",\"allowBits\":2048}")" 'd["result"] is True' "a category override"
invite=$(on A call "$ANN" POST "$API/invites/create" '{"maxUses":10}')
check "$invite" 'd["result"] is True' "an invite"
CODE=$(pick "$invite" 'd["data"]["code"]')
LINK="$(url A)/public/chat/join#$CODE"

listen B "$BOB" "$WORK/bob.push"
joined=$(on B call "$BOB" POST /api/chat/servers/join "{\"inviteUrl\":\"$LINK\",\"handle\":\"bob\"}")
check "$joined" 'd["result"] is True and d["data"]["serverId"] == "'"$S"'" and d["data"]["hostUrl"] == "'"$(url A)"'"' \
  "bob joins A's server"
# statuses_are WANT: bob's browser heard exactly WANT for the server.
statuses_are() { [[ "$(statuses "$WORK/bob.push")" == "$1" ]]; }
last_status_is() { [[ "$(statuses "$WORK/bob.push" | awk '{print $NF}')" == "$1" ]]; }
wait_for "B's client never connected" statuses_are "connecting connected"
member_online() { # member_online HANDLE: A's member list shows HANDLE online
  on A call "$ANN" GET "$API/members" |
    python3 -c 'import json, sys; d = json.load(sys.stdin); sys.exit(0 if [m.get("online") for m in d["data"] if m.get("handle") == sys.argv[1]] == [True] else 1)' "$1"
}
wait_for "bob is not online in A's member list" member_online bob

# The mirror: what A holds of the server, as B holds it (keys and sealed
# texts aside).
Q_CHANNELS="SELECT id || '|' || name || '|' || type || '|' || COALESCE(category_id, '') || '|' || position
  FROM chat_channels WHERE server_id = '$S' ORDER BY id"
Q_CATEGORIES="SELECT id || '|' || name || '|' || position FROM chat_categories WHERE server_id = '$S' ORDER BY id"
Q_ROLES="SELECT id || '|' || name || '|' || permissions || '|' || position || '|' || color
  FROM chat_roles WHERE server_id = '$S' ORDER BY id"
Q_OVERRIDES="SELECT COALESCE(category_id, '') || '|' || COALESCE(channel_id, '') || '|' || role_id || '|' ||
  allow_bits || '|' || deny_bits FROM chat_permission_overrides WHERE server_id = '$S' ORDER BY 1"
mirrored() { for q in "$Q_CHANNELS" "$Q_CATEGORIES" "$Q_ROLES" "$Q_OVERRIDES"; do
  [[ "$(chat_sql A "$q")" == "$(chat_sql B "$q")" ]] || return 1; done; }
wait_for "B's mirror never matched A" mirrored
[[ $(chat_sql A "$Q_CHANNELS" | wc -l) == 3 && $(chat_sql A "$Q_OVERRIDES" | wc -l) == 2 ]] ||
  fail "A's structure: $(chat_sql A "$Q_CHANNELS") $(chat_sql A "$Q_OVERRIDES")"
check "$(on B call "$BOB" GET "$API/channels")" '[c["name"] for c in d["data"]] == ["general", "charts"]' \
  "bob's channels on B: the staff channel stays hidden by the mirrored override"
check "$(on B call "$BOB" GET "$API/categories")" '[c["name"] for c in d["data"]] == ["Markets"]' "bob's categories on B"
roles_a=$(pick "$(on A call "$ANN" GET "$API/roles")" 'sorted(r["id"] for r in d["data"])')
check "$(on B call "$BOB" GET "$API/roles")" "sorted(r['id'] for r in d['data']) == $roles_a" "bob's roles on B"

GENERAL=$(pick "$(on A call "$ANN" GET "$API/channels")" '[c["id"] for c in d["data"] if c["name"] == "general"][0]')
heard=$(count_in "$WORK/bob.push" " chat-channel-updated ")
check "$(on A call "$ANN" POST "$API/channels/rename" "{\"id\":\"$GENERAL\",\"name\":\"lobby\"}")" \
  'd["result"] is True' "A renames its channel"
wait_for "B's browser never heard the rename" \
  at_least $((heard + 1)) count_in "$WORK/bob.push" " chat-channel-updated "
wait_for "B's mirror kept the old name" \
  holds B "$BOB" "$API/channels" '[c["name"] for c in d["data"]] == ["lobby", "charts"]'

# A goes away: B's client says so and tries again, about once a second
# since it had registered (not the 2, 4, 8, 15 s of a first connection).
halt A
connecting() { statuses "$WORK/bob.push" | tr ' ' '\n' | grep -c '^connecting$' || true; }
wait_for "B's client stopped trying" at_least 5 connecting
serve A
back_at=$(date +%s%3N)
wait_for "B never reconnected" last_status_is connected
python3 - "$WORK/bob.push" "$S" "$back_at" <<'PY' || fail "B's statuses across A's restart: $(statuses "$WORK/bob.push")"
import json, re, sys
seen = []
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split(" ", 2)
    if len(f) == 3 and f[1] == "chat-connection-status-changed" and json.loads(f[2]).get("serverId") == sys.argv[2]:
        seen.append((int(f[0]), json.loads(f[2])["status"]))
order = " ".join(s for _, s in seen)
# Connected once, then every try while A was away, then connected again.
assert re.fullmatch(r"connecting connected disconnected( connecting disconnected)+ connecting connected", order), order
tries = [t for t, s in seen if s == "connecting"][1:-1]
gaps = [b - a for a, b in zip(tries, tries[1:])]
assert gaps and max(gaps) < 5000, f"tries while A was away {gaps} ms apart"
back = int(sys.argv[3])
assert seen[-1][0] - back < 10000, f"connected {seen[-1][0] - back} ms after A answered again"
PY
wait_for "bob is not online in A's list after the restart" member_online bob
on A signin "$ANN" ann@example.org Secret-123
heard=$(count_in "$WORK/bob.push" " chat-channel-updated ")
check "$(on A call "$ANN" POST "$API/channels/rename" "{\"id\":\"$GENERAL\",\"name\":\"floor\"}")" \
  'd["result"] is True' "A renames again after its restart"
wait_for "B's browser never heard the rename after the restart" \
  at_least $((heard + 1)) count_in "$WORK/bob.push" " chat-channel-updated "
wait_for "B's mirror after the restart" mirrored
echo "step 1: ok"

# ---- 2. a moderator on B bans carl, B's other user, from A's server ----
check "$(on B call "$CARL" POST /api/chat/servers/join "{\"inviteUrl\":\"$LINK\",\"handle\":\"carl\"}")" \
  'd["result"] is True' "carl joins A's server"
/usr/bin/python3 "$WALKS/relay_watcher.py" "$(url A)" "$CODE" dana "$S" "$WORK/watcher.done" >"$WORK/watcher.out" 2>&1 &
PIDS+=($!)
wait_for "the watching member never registered" grep -qs '"step": "registered"' "$WORK/watcher.out"
wait_for "carl is not online in A's member list" member_online carl
wait_for "dana is not online in A's member list" member_online dana
CARL_KEY=$(pick "$(on A call "$ANN" GET "$API/members")" '[m["pubkey"] for m in d["data"] if m.get("handle") == "carl"][0]')
BOB_ID=$(pick "$(on A call "$ANN" GET "$API/members")" '[m["id"] for m in d["data"] if m.get("handle") == "bob"][0]')
listen B "$CARL" "$WORK/carl.push"

check "$(on B call "$BOB" POST "$API/members/ban" "{\"pubkey\":\"$CARL_KEY\"}")" 'd["code"] == 1009' \
  "B refuses a ban from a member without the moderator bit"
# Each permission change below re-keys the staff channel on A, on a task of
# its own: the ban's rotation is counted once both are done.
staff_keys() { count_in "$WORK/A.log" "Rotated channel $STAFF key to version"; }
staff_before=$(staff_keys)
mods=$(on A call "$ANN" POST "$API/roles/create" '{"name":"mods"}')
check "$mods" 'd["result"] is True' "a moderator role"
MODS=$(pick "$mods" 'd["data"]["id"]')
check "$(on A call "$ANN" POST "$API/permissions/roles/update" "{\"roleId\":\"$MODS\",\"permissionBits\":$((3487 | 262144))}")" \
  'd["result"] is True' "the moderator bits"
check "$(on A call "$ANN" POST "$API/roles/assign" "{\"roleId\":\"$MODS\",\"memberId\":$BOB_ID}")" \
  'd["result"] is True' "bob a moderator"
wait_for "A never re-keyed the staff channel after the permission changes" at_least $((staff_before + 2)) staff_keys
wait_for "B's mirror never gave bob the moderator role" \
  holds B "$BOB" "$API/bans" 'd["result"] is True'

# The channels, their key versions on A, and what the watcher heard so far.
versions() { chat_sql A "SELECT id || '|' || key_version FROM chat_channels WHERE server_id = '$S' ORDER BY id"; }
before=$(versions)
frames_before=$(count_in "$WORK/watcher.out" '"step": "frame"')
rotated_on_b() { count_in "$WORK/B.log" "Relay client for server $S: channel $1 key rotated"; }
declare -A ROTATED_B
for ch in $(chat_sql A "SELECT id FROM chat_channels WHERE server_id = '$S'"); do ROTATED_B[$ch]=$(rotated_on_b "$ch"); done
banned=$(on B call "$BOB" POST "$API/members/ban" "{\"pubkey\":\"$CARL_KEY\",\"reason\":\"spam\"}")
check "$banned" 'd["result"] is True' "bob bans carl through B"

bans=$(on A call "$ANN" GET "$API/bans")
check "$bans" '[(b["pubkey"], b["reason"]) for b in d["data"]["bans"]] == [("'"$CARL_KEY"'", "spam")]' "the ban is A's"
check "$(on A call "$ANN" GET "$API/members")" '"carl" not in [m.get("handle") for m in d["data"]]' \
  "carl is no longer a member on A"
python3 - "$before" "$(versions)" <<'PY' || fail "key versions on A: $before -> $(versions)"
import sys
old = dict(l.split("|") for l in sys.argv[1].split())
new = dict(l.split("|") for l in sys.argv[2].split())
assert old.keys() == new.keys() and len(old) == 3, (old, new)
assert all(int(new[c]) == int(old[c]) + 1 for c in old), (old, new)
PY
# The watcher: one key_rotated per channel it may view, at A's new version
# and sealed for it; none for the staff channel.
visible=$(chat_sql A "SELECT id || '|' || key_version FROM chat_channels WHERE server_id = '$S' AND id <> '$STAFF' ORDER BY id")
wait_for "the watcher's keys" \
  at_least $((frames_before + 2)) count_in "$WORK/watcher.out" '"step": "frame"'
# carl's instance hears membership_removed and drops its mirror; its user's
# browser is told.
wait_for "carl's mirror stayed" \
  holds B "$CARL" "$API/channels" 'd["result"] is False'
check "$(chat_sql B "SELECT COUNT(*) FROM chat_members WHERE server_id = '$S' AND pubkey = '$CARL_KEY' AND removed_at IS NULL")" \
  'd == 0' "carl's membership row on B"
wait_for "carl's browser never heard of the removal" \
  grep -qF "chat-server-updated {\"reason\":\"banned\",\"removed\":true,\"serverId\":\"$S\"}" "$WORK/carl.push"
grep -qF "Relay client for server $S: membership removed on host (membership_removed)" "$WORK/B.log" ||
  fail "B's log does not name the host's membership_removed"
# bob's instance, a remaining peer, took one new key per channel bob may view.
for ch in "${!ROTATED_B[@]}"; do
  want=$((ROTATED_B[$ch] + 1))
  [[ "$ch" == "$STAFF" ]] && want=${ROTATED_B[$ch]}
  wait_for "B's client never took the key of $ch" at_least "$want" rotated_on_b "$ch"
  [[ "$(rotated_on_b "$ch")" == "$want" ]] || fail "B took $(rotated_on_b "$ch") keys of $ch, wanted $want"
done
# Carl's key redeems no more; the ban list on B is A's; unban twice.
check "$(on B call "$CARL" POST /api/chat/servers/join "{\"inviteUrl\":\"$LINK\"}")" 'd["code"] == 1009' \
  "a banned key cannot redeem"
bans_b=$(on B call "$BOB" GET "$API/bans?limit=5")
python3 -c 'import json, sys; sys.exit(0 if json.loads(sys.argv[1])["data"] == json.loads(sys.argv[2])["data"] else 1)' \
  "$bans_b" "$bans" || fail "B's ban list is not A's: $bans_b"
check "$(on B call "$BOB" POST "$API/bans/unban" "{\"pubkey\":\"$CARL_KEY\"}")" 'd["result"] is True' "unban"
# The same signed body within the same second would be a replay to A: the
# second unban waits for the next second.
second=$(date +%s)
wait_for "the clock stood still" at_least $((second + 1)) date +%s
check "$(on B call "$BOB" POST "$API/bans/unban" "{\"pubkey\":\"$CARL_KEY\"}")" \
  'd == {"result": False, "data": None, "code": 1018}' "a second unban finds no ban"
keys_a=$(for ch in $(chat_sql A "SELECT id FROM chat_channels WHERE server_id = '$S'"); do
  echo "$ch|$(pick "$(on A call "$ANN" GET "$API/channels/$ch/key")" 'd["data"]["channelKey"]')"; done)
python3 - "$WORK/watcher.out" "$frames_before" "$visible" "$S" "$STAFF" "$keys_a" <<'PY' || fail "the watcher heard: $(cat "$WORK/watcher.out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
heard = [l for l in lines if l.get("step") == "frame"][int(sys.argv[2]):]
want = dict(l.split("|") for l in sys.argv[3].split())
keys = dict(l.split("|") for l in sys.argv[6].split())
got = {}
for l in heard:
    f = l["frame"]
    assert f["type"] == "key_rotated" and f["serverId"] == sys.argv[4], f
    assert f["channelId"] != sys.argv[5], "a key of the hidden channel"
    assert f["channelId"] not in got, "two keys for one channel"
    # Sealed for the watcher, and the key A now holds for the channel.
    assert l["key"] == keys[f["channelId"]], (l, keys)
    got[f["channelId"]] = str(f["keyVersion"])
assert got == want, (got, want)
PY
check "$(on B call "$CARL" POST /api/chat/servers/join "{\"inviteUrl\":\"$LINK\"}")" 'd["result"] is True' \
  "carl redeems again once unbanned"
touch "$WORK/watcher.done"
echo "step 2: ok"

# ---- 3. leaves while A is away ----
# fake_host STATUS TYPE BODY: A's port answers every request so until killed;
# what it was asked goes to $WORK/fake.out.
fake_host() {
  python3 - "${PORT_OF[A]}" "$1" "$2" "$3" "$WORK/fake.out" <<'PY' &
import http.server, json, sys
port, status, ctype, body, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4].encode(), sys.argv[5]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(out, "a") as f:
            f.write(json.dumps({"path": self.path, "signed": all(self.headers.get(h) for h in
                                ("X-API-Key", "X-Timestamp", "X-Signature"))}) + "\n")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer.allow_reuse_address = True
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
PY
  FAKE=$!
  wait_for "the fake host never answered" curl -s -o /dev/null "$(url A)/ready"
}
unfake() { signal_own -TERM "$FAKE" || true; wait "$FAKE" 2>/dev/null || true; FAKE=; }
pending() { chat_sql B "SELECT COUNT(*) FROM chat_relay_creds WHERE server_id = '$S' AND leave_pending = TRUE"; }
# sweep_once TEXT: B starts again, and its first sweep logs TEXT once more.
sweep_once() {
  local n
  n=$(count_in "$WORK/B.log" "$1")
  halt B
  serve B
  wait_for "B's sweep never logged \"$1\"" at_least $((n + 1)) count_in "$WORK/B.log" "$1"
}
wait_for "carl's client never connected again" member_online carl
BOB_UID=$(chat_sql B "SELECT user_id FROM chat_relay_creds WHERE server_id = '$S' ORDER BY id LIMIT 1")
CARL_UID=$(chat_sql B "SELECT user_id FROM chat_relay_creds WHERE server_id = '$S' ORDER BY id DESC LIMIT 1")
halt A
left=$(on B call "$BOB" POST "$API/leave")
check "$left" 'd["result"] is True and d["data"] == {"hostNotified": False, "willRetry": True}' "bob leaves while A is away"
check "$(on B call "$BOB" GET "$API/channels")" 'd["result"] is False' "bob's mirror goes at once"
check "$(pending)" 'd == 1' "the leave is kept"
sweep_once "Pending leave $S/$BOB_UID: host still unreachable"
check "$(pending)" 'd == 1' "unreachable: kept"
fake_host 503 text/plain "down for maintenance"
sweep_once "Pending leave $S/$BOB_UID: host answered HTTP 503; retrying later"
check "$(pending)" 'd == 1' "503: kept"
unfake
fake_host 200 text/html "<html><body>a captive portal</body></html>"
sweep_once "Pending leave $S/$BOB_UID: non-envelope answer HTTP 200; retrying later"
check "$(pending)" 'd == 1' "an HTML page with 200: kept"
unfake
check "$(python3 -c 'import json,sys; print(json.dumps([json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]))' "$WORK/fake.out")" \
  'd == [{"path": "/extapi/chat/v1/member/servers/'"$S"'/leave", "signed": True}] * 2' "what the fake host was asked"
# A is back: the next start of B tells it, and A lets bob go.
serve A
sweep_once "Pending leave $S/$BOB_UID settled by host: HTTP 200"
check "$(pending)" 'd == 0' "settled by A: the row is gone"
check "$(chat_sql B "SELECT COUNT(*) FROM chat_relay_creds WHERE server_id = '$S' AND user_id = $BOB_UID")" 'd == 0' \
  "bob's credentials are gone"
on A signin "$ANN" ann@example.org Secret-123
check "$(on A call "$ANN" GET "$API/members")" '"bob" not in [m.get("handle") for m in d["data"]]' "bob left A's server"
# A 404 (the host does not know the member or the server) settles a leave too.
on B signin "$CARL" carl@example.org Secret-123
halt A
check "$(on B call "$CARL" POST "$API/leave")" 'd["result"] is True and d["data"] == {"hostNotified": False, "willRetry": True}' \
  "carl leaves while A is away"
check "$(pending)" 'd == 1' "carl's leave is kept"
fake_host 404 application/json '{"result":false,"data":null,"code":1018}'
sweep_once "Pending leave $S/$CARL_UID settled by host: HTTP 404"
check "$(pending)" 'd == 0' "404: the row is gone"
unfake
echo "step 3: ok"
echo "instances walk: ok"
