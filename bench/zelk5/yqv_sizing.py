#!/usr/bin/env python3
"""The reference of the strategy's sizing benchmark: for every signal line
"top bottom close" of INPUT, the stop, target and size of a long breakout
with Python's decimal module (precision 16, ROUND_HALF_EVEN), the three
floored to the market's ticks, the notional, and the three orders of the
entry group as dicts of decimal texts. Prints the seconds the loop took
(reading the file excluded) and a checksum line of the last group.

    python3 yqv_sizing.py INPUT PRICE_TICK QTY_TICK MIN_QTY K M RISK [arithmetic]

With "arithmetic" the orders are not built (the checksum line then has the
count, the quantity, stop and target texts and the notional of the last
signal all the same).
"""
import sys
import time
from decimal import Decimal, Context, ROUND_HALF_EVEN, ROUND_FLOOR, setcontext

setcontext(Context(prec=16, rounding=ROUND_HALF_EVEN, traps=[]))
path, ptick, qtick, minq, k, m, risk = sys.argv[1:8]
GROUPS = len(sys.argv) < 9 or sys.argv[8] != "arithmetic"
ptick, qtick, minq = Decimal(ptick), Decimal(qtick), Decimal(minq)
k, m, risk = Decimal(k), Decimal(m), Decimal(risk)
rows = [tuple(Decimal(x) for x in line.split()) for line in open(path) if line.strip()]


def tick(x, t):
    if not t > 0:
        return x
    return (x / t).to_integral_value(rounding=ROUND_FLOOR) * t


# The market record every order carries (the C++ orders copy theirs).
MARKET = {"label": "", "symbol": "BTC-USD", "base": "", "quote": "", "assetType": "spot", "address": "",
          "priceTick": str(ptick), "quantityTick": str(qtick), "minQuantity": str(minq), "maxQuantity": "",
          "minNotional": "", "maxNotional": "", "makerFee": "", "takerFee": "", "liquidationFee": "",
          "maxLeverage": "", "initialMarginRate": "", "maintenanceMarginRate": "", "fundingInterval": 0,
          "fundingCap": "", "fundingFloor": "", "contractSize": "", "contractSizeAsset": "", "expiryTimestamp": 0,
          "status": "", "quantityDenomination": "", "settlementAsset": "", "pricePrecision": 0,
          "quantityPrecision": 0}


def text(x):
    return "NaN" if x.is_nan() else format(x, "f")


start = time.perf_counter()
last = None
placed = 0
for n, (top, bottom, close) in enumerate(rows):
    h = abs(top - bottom)
    stop = bottom - h * k
    target = top + h * m
    distance = abs(close - stop)
    size = risk / distance if stop.is_finite() and risk > 0 and distance != 0 else Decimal(0)
    q, s, t = tick(size, qtick), tick(stop, ptick), tick(target, ptick)
    if minq > 0 and q < minq:
        continue
    notional = q * close
    if not GROUPS:
        last = ([{"quantity": text(q)}, {"stopPrice": text(s)}, {"takeProfitPrice": text(t)}], text(notional))
        placed += 1
        continue
    group_id = "yqv_7_%d" % (1704067200000 + 60000 * n)
    qt = text(q)
    entry = {"market": dict(MARKET), "side": "buy", "type": "market", "quantity": qt, "groupId": group_id}
    legs = [entry]
    if text(s).strip().lower() not in ("", "nan"):
        legs.append({"market": dict(MARKET), "side": "sell", "type": "stop_market", "quantity": qt, "stopPrice": text(s),
                     "reduceOnly": True, "groupId": group_id})
    if text(t).strip().lower() not in ("", "nan"):
        legs.append({"market": dict(MARKET), "side": "sell", "type": "take_profit_market", "quantity": qt, "takeProfitPrice": text(t),
                     "reduceOnly": True, "groupId": group_id})
    last = (legs, text(notional))
    placed += 1
elapsed = time.perf_counter() - start
print("%.6f" % elapsed)
print(placed, last[0][0]["quantity"], last[0][1]["stopPrice"], last[0][2]["takeProfitPrice"], last[1])
