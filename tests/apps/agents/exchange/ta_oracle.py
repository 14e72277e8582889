#!/usr/bin/python3
"""Expected replies of the analysis tools over fixed candle files.

Recomputes, with Python's decimal module in the indicators' context (16
significant digits, half-even), what each tool call must answer: swing
pivots, levels and their kinds, nearest levels, divergences, every bin of
the volume profile with its point of control and value area, position sizes
for explicit stops and ATR multiples, indicator tails and current values,
and the rows of the multi-timeframe overview. The indicator recurrences are
the ones of the indicator library's own oracle (make_golden.py).

Usage: ta_oracle.py <candle file>...
Prints one JSON object: {"calls": [{"file", "tool", "args", "expect" | "error"}]}
where "expect" maps a dotted path of the reply to its expected JSON value.
"""
import json
import math
import os
import sys
from decimal import Decimal, ROUND_FLOOR

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "trading_lib", "ta", "golden"))
import make_golden as g  # noqa: E402

CTX = g.CTX
add, sub, mul, div, absv = g.add, g.sub, g.mul, g.div, g.absv
nan, isnan, eq, gt, lt = g.nan, g.isnan, g.eq, g.gt, g.lt
ZERO, HUNDRED = g.ZERO, g.HUNDRED

# The market every file is served as, with its ticks and minimum.
QTY_TICK = "0.001"
MIN_QTY = "0.01"


def text(x):
    """Decimal text: plain positional digits, NaN for none, zero as 0
    whatever exponent the arithmetic left it with."""
    if isnan(x):
        return "NaN"
    if x == 0:
        return "0"
    return format(x, "f")


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            t, o, h, l, c, v = line.split()
            rows.append({"time": int(t), "open": Decimal(o), "high": Decimal(h), "low": Decimal(l),
                         "close": Decimal(c), "vol": Decimal(v)})
    return rows


def window(candles, n):
    return candles[-n:] if len(candles) > n else list(candles)


def column(rows, k=0):
    return [r[k] for r in rows]


def run(fn, candles, *args):
    g.INPUT_CAPACITY = len(candles)  # the tools size every series to the window
    return fn(candles, *args)


def last_valid(values):
    for v in reversed(values):
        if not isnan(v):
            return v
    return nan()


def percent(a, b):
    if isnan(a) or isnan(b) or eq(b, ZERO):
        return "NaN"
    return text(mul(div(a, b), HUNDRED))


def tail(values, n):
    return [text(v) for v in values[-n:]]


# ---- price structure ----

def pivots(candles, w):
    out = []
    n = len(candles)
    for i in range(w, n - w):
        c = candles[i]
        others = [candles[j] for j in range(i - w, i + w + 1) if j != i]
        high = all(lt(o["high"], c["high"]) for o in others)
        low = all(gt(o["low"], c["low"]) for o in others)
        if high or low:
            price = c["high"] if high else c["low"]
            out.append({"index": i, "time": c["time"], "price": price, "high": high})
    return out


def levels(pivs, close, tolerance_percent):
    tol = Decimal(tolerance_percent / 100)
    clusters = []
    for p in pivs:
        for cl in clusters:
            mean = div(cl["sum"], Decimal(cl["count"]))
            if not gt(div(absv(sub(p["price"], mean)), mean), tol):
                cl["sum"] = add(cl["sum"], p["price"])
                cl["count"] += 1
                cl["last"] = max(cl["last"], p["time"])
                break
        else:
            clusters.append({"sum": p["price"], "count": 1, "last": p["time"]})
    out = []
    for cl in clusters:
        mean = div(cl["sum"], Decimal(cl["count"]))
        out.append((mean, {"price": text(mean), "touches": cl["count"],
                           "kind": "resistance" if gt(mean, close) else "support", "lastTouch": cl["last"]}))
    out.sort(key=lambda m: m[0], reverse=True)
    return [m[1] for m in out], [m[0] for m in out]


def divergences(candles, oscillator, w):
    if oscillator == "rsi":
        osc = column(run(g.run_rsi, candles, 14))
    else:
        osc = column(run(g.run_macd, candles, 12, 26, 9), 2)
    pivs = pivots(candles, w)
    out = []
    for side, bearish in (([p for p in pivs if p["high"]], True), ([p for p in pivs if not p["high"]], False)):
        if len(side) < 2:
            continue
        a, b = side[-2], side[-1]
        oa, ob = osc[a["index"]], osc[b["index"]]
        if isnan(oa) or isnan(ob):
            continue
        found = (gt(b["price"], a["price"]) and lt(ob, oa)) if bearish else (lt(b["price"], a["price"]) and gt(ob, oa))
        if found:
            out.append({"kind": "bearish" if bearish else "bullish",
                        "from": {"time": a["time"], "price": text(a["price"])},
                        "to": {"time": b["time"], "price": text(b["price"])},
                        "oscillator": oscillator})
    return out


# ---- volume profile and position size ----

def profile(candles, bins):
    if len(candles) < 2:
        return None, "need at least 2 candles"
    hi = candles[0]["high"]
    lo = candles[0]["low"]
    total = ZERO
    for c in candles:
        if gt(c["high"], hi):
            hi = c["high"]
        if lt(c["low"], lo):
            lo = c["low"]
        total = add(total, c["vol"])
    rng = sub(hi, lo)
    if eq(rng, ZERO) or eq(total, ZERO):
        return None, "degenerate window (zero range or zero volume)"
    size = div(rng, Decimal(bins))
    vol = [ZERO] * bins
    for c in candles:
        typical = div(add(add(c["high"], c["low"]), c["close"]), Decimal(3))
        at = div(sub(typical, lo), size).to_integral_value(rounding=ROUND_FLOOR)
        k = min(max(int(at), 0), bins - 1)
        vol[k] = add(vol[k], c["vol"])
    poc = 0
    for k in range(1, bins):
        if gt(vol[k], vol[poc]):
            poc = k
    target = mul(total, Decimal(0.7))
    s, low, high = vol[poc], poc, poc
    while lt(s, target) and (low > 0 or high < bins - 1):
        below = vol[low - 1] if low > 0 else ZERO
        above = vol[high + 1] if high < bins - 1 else ZERO
        if (not lt(below, above) and low > 0) or high == bins - 1:
            s = add(s, below)
            low -= 1
        else:
            s = add(s, above)
            high += 1

    def edge(k):
        return add(lo, mul(size, Decimal(k)))

    out = []
    for k in range(bins):
        out.append({"low": text(edge(k)), "high": text(add(edge(k), size)), "volume": text(vol[k]),
                    "percent": text(mul(div(vol[k], total), HUNDRED)), "isPOC": k == poc,
                    "inValueArea": low <= k <= high})
    return {"bins": out, "poc": text(edge(poc)), "valueAreaHigh": text(edge(high + 1)),
            "valueAreaLow": text(edge(low))}, None


def floor_to_tick(x, tick):
    q = div(x, tick).to_integral_value(rounding=ROUND_FLOOR)
    q = CTX.plus(q) if len(q.as_tuple().digits) > CTX.prec else q
    return sub(x, sub(x, mul(q, tick)))


def size(candles, risk, stop, multiple):
    entry = candles[-1]["close"]
    if stop:
        distance = absv(sub(entry, Decimal(stop)))
    else:
        atr = last_valid(column(run(g.run_atr, candles, 14)))
        if isnan(atr):
            return None, "not enough candles for ATR(14)"
        distance = mul(atr, Decimal(multiple))
    if eq(distance, ZERO):
        return None, "stop distance is zero (stop equals the entry price)"
    raw = div(Decimal(risk), distance)
    qty = floor_to_tick(raw, Decimal(QTY_TICK))
    if lt(qty, Decimal(MIN_QTY)):
        return None, "quantity %s is below the market minimum %s — raise the risk or tighten the stop" % (
            text(qty), MIN_QTY)
    out = {"rawQuantity": text(raw), "quantity": text(qty), "entryPrice": text(entry),
           "stopDistance": text(distance), "stopPriceBelow": text(sub(entry, distance)),
           "stopPriceAbove": text(add(entry, distance)), "notional": text(mul(qty, entry)),
           "effectiveRisk": text(mul(qty, distance)), "minQuantity": MIN_QTY, "quantityTick": QTY_TICK}
    if multiple > 0:
        out["atrMultiple"] = multiple
    return out, None


# ---- indicators and the overview ----

def overview_row(candles, tf):
    closes = [c["close"] for c in candles]
    close = closes[-1]
    e20 = last_valid(column(run(g.run_ema, candles, 20)))
    e50 = last_valid(column(run(g.run_ema, candles, 50)))
    if isnan(e20) or isnan(e50):
        trend = "insufficient data"
    elif gt(e20, e50) and gt(close, e20):
        trend = "up (EMA20 > EMA50, price above EMA20)"
    elif gt(e50, e20) and lt(close, e20):
        trend = "down (EMA50 > EMA20, price below EMA20)"
    elif gt(e20, e50):
        trend = "up, pulling back (EMA20 > EMA50, price below EMA20)"
    else:
        trend = "down, bouncing (EMA50 > EMA20, price above EMA20)"
    atr = last_valid(column(run(g.run_atr, candles, 14)))
    bb = run(g.run_bollinger, candles, 20, "2")
    return {"timeframe": tf, "close": text(close), "trend": trend,
            "rsi14": text(last_valid(column(run(g.run_rsi, candles, 14)))),
            "macdHist": text(last_valid(column(run(g.run_macd, candles, 12, 26, 9), 2))),
            "atrPercent": percent(atr, close),
            "bollingerPercentB": text(bb[-1][3]),
            "adx14": text(last_valid(column(run(g.run_adx, candles, 14), 3)))}


def calls_for(name, candles):
    market = {"symbol": name.upper(), "assetType": "perpetual"}
    calls = []

    def call(tool, args, expect=None, error=None):
        a = {"market": market, **args}
        entry = {"file": name, "tool": tool, "args": a}
        if error is not None:
            entry["error"] = error
        else:
            entry["expect"] = expect
        calls.append(entry)

    # Pivots and levels over 300 candles.
    w300 = window(candles, 300)
    close = w300[-1]["close"]
    for w, tol in ((5, 0.5), (3, 1.2), (2, 0.25)):
        pivs = pivots(w300, w)
        lv, prices = levels(pivs, close, tol)
        expect = {"lastClose": text(close), "pivotCount": len(pivs), "levels": lv}
        above = [l for l, p in zip(lv, prices) if gt(p, close)]
        below = [l for l, p in zip(lv, prices) if not gt(p, close)]
        expect["nearestResistance"] = above[-1] if above else None
        expect["nearestSupport"] = below[0] if below else None
        call("ta_pivots", {"timeframe": "1h", "window": w, "tolerancePercent": tol}, expect)

    # Divergences over 400 candles.
    w400 = window(candles, 400)
    for osc in ("rsi", "macd"):
        for w in (5, 3, 2):
            call("ta_divergence", {"timeframe": "1h", "oscillator": osc, "window": w},
                 {"oscillator": osc, "divergences": divergences(w400, osc, w)})

    # Volume profiles.
    for bins, limit in ((5, 100), (10, 0), (24, 500), (1, 50)):
        prof, err = profile(window(candles, limit if limit else 200), bins)
        args = {"timeframe": "1h", "bins": bins}
        if limit:
            args["limit"] = limit
        if err:
            call("volume_profile", args, error=err)
        else:
            call("volume_profile", args, {"profile": prof})

    # Position sizes over 200 candles on a market with tick and minimum.
    w200 = window(candles, 200)
    entry = w200[-1]["close"]
    stop = text(sub(entry, div(entry, Decimal(37))))
    for risk, stop_price, multiple in (("250", stop, 0), ("250", stop, 1.5), ("1000", "", 1.5), ("3", "", 2.0),
                                       ("0.0001", "", 2.0)):
        sized, err = size(w200, risk, stop_price, multiple)
        args = {"timeframe": "1h", "riskAmount": risk}
        if stop_price:
            args["stopPrice"] = stop_price
        if multiple:
            args["atrMultiple"] = multiple
        if err:
            call("position_size", args, error=err)
        else:
            call("position_size", args, {"sizing": sized})

    # Indicators: the fetch is 160 candles for these periods.
    w160 = window(candles, 160)
    rsi = column(run(g.run_rsi, w160, 14))
    call("ta_indicator", {"timeframe": "1h", "indicator": "rsi", "tail": 30},
         {"result.current": {"rsi": text(last_valid(rsi))}, "result.series": {"rsi": tail(rsi, 30)}})
    ema = column(run(g.run_ema, w160, 20))
    call("ta_indicator", {"timeframe": "1h", "indicator": "ema", "tail": 25},
         {"result.current": {"ema": text(last_valid(ema))}, "result.series": {"ema": tail(ema, 25)}})
    atr = column(run(g.run_atr, w160, 14))
    call("ta_indicator", {"timeframe": "1h", "indicator": "atr", "tail": 40},
         {"result.current": {"atr": text(last_valid(atr)), "atrPercent": percent(last_valid(atr), w160[-1]["close"])},
          "result.series": {"atr": tail(atr, 40)}})
    bb = run(g.run_bollinger, w160, 20, "2")
    call("ta_indicator", {"timeframe": "1h", "indicator": "bollinger"},
         {"result.current": {"basis": text(last_valid(column(bb, 0))), "upper": text(bb[-1][1]),
                             "lower": text(bb[-1][2]), "percentB": text(bb[-1][3])},
          "result.series": {"basis": tail(column(bb, 0), 20), "upper": tail(column(bb, 1), 20)}})

    # The overview: 200 candles per timeframe.
    call("ta_overview", {"timeframes": ["1h", "4h"]},
         {"timeframes": [overview_row(w200, "1h"), overview_row(w200, "4h")], "timeframe": "1h/4h"})
    return calls


def main():
    calls = []
    for path in sys.argv[1:]:
        name = os.path.splitext(os.path.basename(path))[0]
        calls.extend(calls_for(name, load(path)))
    json.dump({"calls": calls}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
