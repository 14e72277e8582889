#!/bin/bash
# The market data nodes as a new user meets them, through the running test
# edition on SQLite with curl and a browser socket on the npm ws client.
# The served fake exchange replays candles on its live streams (the file
# TERMINAL_TEST_STREAM_CANDLES names). A connection of the fake and one
# blueprint: BTCUSDT 1m → filter "isGreen" → CSV writer, and providers of
# four more symbols → indicators → CSV writers: the written-out SMA 3, EMA 3
# and RSI 2 sequences and 1,000 random closes under SMA 14, EMA 14 and RSI
# 14. Every indicator file equals Python's decimal module (16 digits, half
# to even); Python's csv module reads the green candles with their "_symbol"
# column; the browser sees the provider's traces; a restart appends a
# header and the replay again.
#
#   market_walk_test.sh <terminal_testedition> <source dir>
set -euo pipefail
BIN=$(realpath "$1")
SRC=$(realpath "$2")
LISTENER="$SRC/tests/apps/datapipes/trace_listener.js"
ORACLE_DIR="$SRC/tests/apps/datapipes"
source "$SRC/tests/support/walk_lib.sh"

# The candles of each symbol, oldest first.
export TERMINAL_TEST_STREAM_CANDLES="$WORK/candles.json"
python3 - "$TERMINAL_TEST_STREAM_CANDLES" <<'PY'
import json, random, sys
def bars(closes, opens=None):
    out = []
    for i, c in enumerate(closes):
        o = opens[i] if opens else c
        out.append({"openTime": 1700000000000 + 60000 * i, "open": o, "high": max(o, c, key=float),
                    "low": min(o, c, key=float), "close": c, "volume": "2.5"})
    return out
rng = random.Random(20261221)
cents, rnd = 1000000, []
for _ in range(1000):
    cents += rng.randint(-1000, 1000)
    rnd.append("%d.%02d" % (cents // 100, cents % 100))
json.dump({
    # green (close ≥ open, equal included), red, green, red, green
    "BTCUSDT": bars(["101", "99", "100", "98.5", "102.25"], ["100", "100", "100", "99", "102.25"]),
    "SMAUSDT": bars(["1", "2", "3", "4"]),
    "EMAUSDT": bars(["1", "2", "3", "5", "7"]),
    "RSIUSDT": bars(["1", "2", "3", "2"]),
    "RNDUSDT": bars(rnd),
}, open(sys.argv[1], "w"))
PY
walk_serve

JAR="$WORK/owner.jar"
account "$JAR" owner@example.org owner
check "$(post /api/apps/enable '{"appId":"brimel_datapipes"}')" 'd["result"] is True' "enable the app"
check "$(post /api/datasrc/connection/save '{"label":"fake","category":"cex","service":"fake_exchange","configuration":{"apiKey":"k-walk","region":"eu"}}')" \
  'd["result"] is True' "save the connection"
CONN=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT id FROM datasrc_connections WHERE service = ?", ("fake_exchange",)).fetchone()[0])' "$WORK/terminal.db")

check "$(post /api/datapipes/blueprint/create '{"name":"Markets"}')" 'd["result"] is True' "create the blueprint"
BP=$(pick "$(get /api/datapipes/blueprint/list)" 'd["data"]["lastOpened"]')
pnode() { printf '{"id":"%s","data":{"nodeType":"%s","config":%s}}' "$1" "$2" "$3"; }
wire() { printf '{"id":"%s-%s","sourceNodeId":"%s","sourcePortName":"%s","targetNodeId":"%s","targetPortName":"input"}' "$1" "$3" "$1" "$2" "$3"; }
provider() { pnode "$1" ohlcvProvider "{\"connectionId\":$CONN,\"service\":\"fake_exchange\",\"market\":{\"symbol\":\"$2\"},\"timeframe\":{\"value\":1,\"unit\":\"m\"}}"; }
indicator() { pnode "$1" indicator "{\"indicator\":\"$2\",\"period\":$3}"; }
csv() { pnode "$1" csvWriter "{\"filename\":\"$1.csv\",\"includeHeaders\":true}"; }
# Indicator chains: name symbol kind period.
CHAINS="sma3 SMAUSDT sma 3
ema3 EMAUSDT ema 3
rsi2 RSIUSDT rsi 2
sma14 RNDUSDT sma 14
ema14 RNDUSDT ema 14
rsi14 RNDUSDT rsi 14"
NODES="$(provider btc BTCUSDT),$(pnode green ohlcvFilter '{"filter":"isGreen"}'),$(csv greens)"
WIRES="$(wire btc output green),$(wire green matching greens)"
for sym in SMAUSDT EMAUSDT RSIUSDT RNDUSDT; do NODES="$NODES,$(provider "p_$sym" "$sym")"; done
while read -r name sym kind period; do
  NODES="$NODES,$(indicator "i_$name" "$kind" "$period"),$(csv "$name")"
  WIRES="$WIRES,$(wire "p_$sym" output "i_$name"),$(wire "i_$name" output "$name")"
done <<<"$CHAINS"
check "$(post /api/datapipes/blueprint/save "{\"id\":$BP,\"nodes\":[$NODES],\"connections\":[$WIRES]}")" 'd["result"] is True' "save"
check "$(get "/api/datapipes/blueprint/get/$BP")" 'd["data"]["isFullyValid"] is True' "the saved blueprint is valid"
ID=$(pick "$(post /api/datapipes/instance/create "{\"name\":\"markets\",\"blueprintId\":$BP}")" 'd["data"]["id"]')

listen_as "$LISTENER" "$WORK/peer.out"
check "$(post /api/datapipes/instance/start "{\"id\":$ID}")" 'd["result"] is True' "start"
DIR="$WORK/data/brimel_datapipes/instance_$ID"

# wait_rows FILE N: until FILE has N lines.
wait_rows() {
  for _ in $(seq 1 300); do [[ -f "$1" && $(wc -l <"$1") -ge $2 ]] && return 0; sleep 0.1; done
  fail "$1 has not $2 lines: $(head -c 400 "$1" 2>/dev/null)"
}
# The whole file once the rows of `runs` runs are in.
expect_indicators() {
  local runs=$1
  while read -r name sym kind period; do
    python3 - "$ORACLE_DIR" "$TERMINAL_TEST_STREAM_CANDLES" "$sym" "$kind" "$period" "$runs" "$DIR/$name.csv" <<'PY' || fail "$name"
import json, sys, time
sys.path.insert(0, sys.argv[1])
from indicator_oracle import indicate
closes = [c["close"] for c in json.load(open(sys.argv[2]))[sys.argv[3]]]
rows = [r for r in indicate(sys.argv[4], int(sys.argv[5]), closes) if r != "-"]
want = ("value\n" + "".join(r + "\n" for r in rows)) * int(sys.argv[6])
got = ""
for _ in range(300):
    try:
        got = open(sys.argv[7], newline="").read()
    except FileNotFoundError:
        pass
    if len(got) >= len(want):
        break
    time.sleep(0.1)
if got != want:
    first = next((i for i, (a, b) in enumerate(zip(got.split("\n"), want.split("\n"))) if a != b), None)
    sys.exit("%s: %d lines, want %d; first difference at line %s" % (sys.argv[7], got.count("\n"), want.count("\n"), first))
PY
  done <<<"$CHAINS"
}
expect_indicators 1
# The written-out sequences, as figures.
check "\"$(tr '\n' ' ' <"$DIR/ema3.csv")\"" 'd == "value 2 3.5 5.25 "' "EMA 3"
check "\"$(tr '\n' ' ' <"$DIR/rsi2.csv")\"" 'd == "value 50 100 50 "' "RSI 2"
# The green candles, by name, with the provider's origin.
wait_rows "$DIR/greens.csv" 4
python3 - "$DIR/greens.csv" <<'PY' || fail "greens: $(cat "$DIR/greens.csv")"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
got = [(r["open"], r["close"], r["_symbol"], r["_exchange"], r["_timeframe"]) for r in rows]
want = [("100", "101", "BTCUSDT", "fake_exchange", "1m"), ("100", "100", "BTCUSDT", "fake_exchange", "1m"),
        ("102.25", "102.25", "BTCUSDT", "fake_exchange", "1m")]
assert got == want, got
PY
# The browser saw candles leave the provider for the filter.
for _ in $(seq 1 100); do grep -qs '^btc\.output>green\.input=' "$WORK/peer.out" && break; sleep 0.1; done
grep -qs '^btc\.output>green\.input=' "$WORK/peer.out" || fail "no provider trace: $(head -c 600 "$WORK/peer.out")"
grep -s '^btc\.output>green\.input=' "$WORK/peer.out" | head -1 | grep -q '"BTCUSDT"' || fail "the trace has no symbol"

# A restart: each file gets a header again and the replay after it.
check "$(post /api/datapipes/instance/stop "{\"id\":$ID}")" 'd["result"] is True' "stop"
# The five upstreams end (their last readers left) before the start opens
# them again; a start that found one still open would join it mid-replay.
cancelled() { grep -c 'a replaying candle stream was cancelled' "$WORK/server.log" || true; }
for _ in $(seq 1 200); do [[ "$(cancelled)" -ge 5 ]] && break; sleep 0.05; done
[[ "$(cancelled)" -ge 5 ]] || fail "$(cancelled) of the five streams ended"
check "$(post /api/datapipes/instance/start "{\"id\":$ID}")" 'd["result"] is True' "start again"
expect_indicators 2
wait_rows "$DIR/greens.csv" 8
python3 - "$DIR/greens.csv" <<'PY' || fail "greens after the restart: $(cat "$DIR/greens.csv")"
import sys
lines = open(sys.argv[1], newline="").read().split("\n")
header = "openTime,open,high,low,close,volume,isClosed,_exchange,_symbol,_timeframe"
assert lines[0] == header and lines[4] == header and lines[1:4] == lines[5:8], lines
PY
check "$(post /api/datapipes/instance/stop "{\"id\":$ID}")" 'd["result"] is True' "stop at the end"
echo "PASS: market walk"
