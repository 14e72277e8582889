#!/usr/bin/env python3
"""Writes golden.txt: expected indicator outputs over fixed candle series.

Every value is computed with Python's decimal module under the context the
indicators use (16 significant digits, half-even, no traps), with the
operations in the same order as the indicator definitions. The C++ test
ta_golden_test replays the same series and compares the text of every value.

Usage: make_golden.py [output path]   (default: golden.txt next to this file)
"""
import decimal
import os
import random
import sys
from decimal import Decimal

CTX = decimal.Context(prec=16, rounding=decimal.ROUND_HALF_EVEN, traps=[])
ZERO = Decimal(0)
ONE = Decimal(1)
HUNDRED = Decimal(100)
INPUT_CAPACITY = 50  # capacity of the input and output series in the test


def nan():
    return Decimal("sNaN")


def isnan(x):
    return x.is_nan()


def add(a, b): return CTX.add(a, b)
def sub(a, b): return CTX.subtract(a, b)
def mul(a, b): return CTX.multiply(a, b)
def div(a, b): return CTX.divide(a, b)
def neg(a): return CTX.minus(a)
def absv(a): return CTX.abs(a)


def eq(a, b): return not isnan(a) and not isnan(b) and a.compare(b) == 0
def gt(a, b): return not isnan(a) and not isnan(b) and a.compare(b) > 0
def lt(a, b): return not isnan(a) and not isnan(b) and a.compare(b) < 0


def vmax(*xs):
    """The largest argument itself; the first of equal values wins."""
    best = None
    for x in xs:
        if isnan(x):
            continue
        if best is None or gt(x, best):
            best = x
    return nan() if best is None else best


def vmin(*xs):
    best = None
    for x in xs:
        if isnan(x):
            continue
        if best is None or lt(x, best):
            best = x
    return nan() if best is None else best


def sqrt(x):
    return nan() if isnan(x) else CTX.sqrt(x)


class Series:
    """The last `capacity` elements, indexed backwards from the newest."""

    def __init__(self, capacity, missing=nan):
        self.capacity = capacity
        self.items = []
        self.missing = missing

    def add(self, v):
        self.items.append(v)
        if len(self.items) > self.capacity:
            del self.items[0]

    def length(self):
        return len(self.items)

    def get(self, i):
        if i < 0:
            i += self.capacity
        if i < 0 or i >= len(self.items):
            return self.missing()
        return self.items[len(self.items) - 1 - i]


def window_sum(series, offset, length):
    """Sum of the window, from the oldest element to the newest."""
    s = ZERO
    for i in range(offset + length - 1, offset - 1, -1):
        s = add(s, series.get(i))
    return s


class RMA:
    def __init__(self, length):
        self.length = length
        self.alpha = div(ONE, Decimal(length))
        self.cache = ZERO
        self.valid = 0
        self.seed_sum = ZERO

    def step(self, v):
        return add(mul(v, self.alpha), mul(self.cache, sub(ONE, self.alpha)))

    def calc(self, series, offset):
        n = series.length()
        if n < offset + self.length:
            return nan()
        if n == offset + self.length:
            r = div(window_sum(series, offset, self.length), Decimal(self.length))
        else:
            r = self.step(series.get(offset))
        self.cache = r
        return r

    def calc_value(self, v):
        if isnan(v):
            return nan()
        self.valid += 1
        if self.valid < self.length:
            self.seed_sum = add(self.seed_sum, v)
            return nan()
        if self.valid == self.length:
            self.seed_sum = add(self.seed_sum, v)
            r = div(self.seed_sum, Decimal(self.length))
        else:
            r = self.step(v)
        self.cache = r
        return r


class EMA:
    def __init__(self, length):
        self.length = length
        self.len = Decimal(length)
        self.alpha = div(Decimal(2), add(self.len, ONE))
        self.prev = ZERO
        self.seeded = False

    def calc(self, series, offset):
        if series.length() < offset + self.length:
            return nan()
        if not self.seeded:
            s = ZERO
            for i in range(offset, offset + self.length):  # newest first
                s = add(s, series.get(i))
            r = div(s, self.len)
            self.seeded = True
        else:
            r = add(mul(self.alpha, series.get(offset)), mul(sub(ONE, self.alpha), self.prev))
        self.prev = r
        return r


def ma_calc(series, offset, length):
    if series.length() < offset + length:
        return nan()
    return div(window_sum(series, offset, length), Decimal(length))


def sum_calc(series, offset, length):
    if series.length() < offset + length:
        return nan()
    return window_sum(series, offset, length)


def stddev_calc(series, offset, length):
    if series.length() < offset + length:
        return nan()
    ln = Decimal(length)
    m = div(window_sum(series, offset, length), ln)
    s = ZERO
    for i in range(offset + length - 1, offset - 1, -1):
        d = sub(series.get(i), m)
        s = add(s, mul(d, d))
    return sqrt(div(s, ln))


def roc_calc(series, offset, length):
    if series.length() < offset + length + 1:
        return nan()
    older = series.get(offset + length)
    if eq(older, ZERO):
        return nan()
    return mul(sub(div(series.get(offset), older), ONE), HUNDRED)


def true_range(c, p):
    return vmax(sub(c["high"], c["low"]), absv(sub(c["high"], p["close"])), absv(sub(c["low"], p["close"])))


# ---- runners: each takes the candles and gives one row of values per call ----


def closes_input(candles):
    s = Series(INPUT_CAPACITY)
    for c in candles:
        s.add(c["close"])
        yield s


def candles_input(candles):
    s = Series(INPUT_CAPACITY, missing=dict)
    for c in candles:
        s.add(c)
        yield s


def run_ma(candles, length):
    return [[ma_calc(s, 0, length)] for s in closes_input(candles)]


def run_sum(candles, length):
    return [[sum_calc(s, 0, length)] for s in closes_input(candles)]


def run_stddev(candles, length):
    return [[stddev_calc(s, 0, length)] for s in closes_input(candles)]


def run_rma(candles, length):
    r = RMA(length)
    return [[r.calc(s, 0)] for s in closes_input(candles)]


def run_rma_value(candles, length):
    # Every seventh close (from the fourth) is replaced by a NaN.
    r = RMA(length)
    return [[r.calc_value(nan() if k % 7 == 3 else c["close"])] for k, c in enumerate(candles)]


def run_ema(candles, length):
    e = EMA(length)
    return [[e.calc(s, 0)] for s in closes_input(candles)]


def run_roc(candles, length):
    return [[roc_calc(s, 0, length)] for s in closes_input(candles)]


def run_bollinger(candles, length, mult):
    mult = Decimal(mult)
    rows = []
    for s in closes_input(candles):
        basis = ma_calc(s, 0, length)
        sd = stddev_calc(s, 0, length)
        if isnan(basis) or isnan(sd):
            upper, lower = nan(), nan()
        else:
            upper = add(basis, mul(mult, sd))
            lower = sub(basis, mul(mult, sd))
        pb = nan()
        if not isnan(upper) and not isnan(lower) and not eq(sub(upper, lower), ZERO):
            pb = div(sub(s.get(0), lower), sub(upper, lower))
        bw = nan()
        if not isnan(upper) and not isnan(lower) and not isnan(basis) and not eq(basis, ZERO):
            bw = div(sub(upper, lower), basis)
        rows.append([basis, upper, lower, pb, bw])
    return rows


def run_macd(candles, fast, slow, signal):
    f, sl, sg = EMA(fast), EMA(slow), RMA(signal)
    rows = []
    for s in closes_input(candles):
        line = sub(f.calc(s, 0), sl.calc(s, 0))
        sig = sg.calc_value(line)
        rows.append([line, sig, sub(line, sig)])
    return rows


def run_rsi(candles, length):
    up, down = Series(2 * length), Series(2 * length)
    rup, rdown = RMA(length), RMA(length)
    rows = []
    for s in closes_input(candles):
        if s.length() < 2:
            rows.append([nan()])
            continue
        change = sub(s.get(0), s.get(1))
        up.add(vmax(change, ZERO))
        down.add(neg(vmin(change, ZERO)))
        g = rup.calc(up, 0)
        h = rdown.calc(down, 0)
        if isnan(g) or isnan(h):
            r = nan()
        elif eq(h, ZERO):
            r = HUNDRED
        elif eq(g, ZERO):
            r = ZERO
        else:
            r = sub(HUNDRED, div(HUNDRED, add(ONE, div(g, h))))
        rows.append([r])
    return rows


def run_atr(candles, length):
    tr = Series(4 * length)
    r = RMA(length)
    rows = []
    for s in candles_input(candles):
        if s.length() < 2:
            rows.append([nan()])
            continue
        tr.add(true_range(s.get(0), s.get(1)))
        rows.append([r.calc(tr, 0)])
    return rows


def run_adx(candles, length):
    tr, plus, minus = Series(4 * length), Series(4 * length), Series(4 * length)
    rtr, rplus, rminus, rdx = RMA(length), RMA(length), RMA(length), RMA(length)
    rows = []
    for s in candles_input(candles):
        pdi, mdi = nan(), nan()
        if s.length() >= 2:
            c, p = s.get(0), s.get(1)
            up_move = sub(c["high"], p["high"])
            down_move = sub(p["low"], c["low"])
            pdm = up_move if gt(up_move, down_move) and gt(up_move, ZERO) else ZERO
            mdm = down_move if gt(down_move, up_move) and gt(down_move, ZERO) else ZERO
            tr.add(true_range(c, p))
            plus.add(pdm)
            minus.add(mdm)
            a = rtr.calc(tr, 0)
            pl = rplus.calc(plus, 0)
            mi = rminus.calc(minus, 0)
            if not (isnan(a) or eq(a, ZERO) or isnan(pl) or isnan(mi)):
                pdi = mul(div(pl, a), HUNDRED)
                mdi = mul(div(mi, a), HUNDRED)
        total = add(pdi, mdi)
        dx = nan() if isnan(total) or eq(total, ZERO) else mul(div(absv(sub(pdi, mdi)), total), HUNDRED)
        rows.append([pdi, mdi, dx, rdx.calc_value(dx)])
    return rows


def run_aroon(candles, length):
    rows = []
    for s in candles_input(candles):
        if s.length() < length:
            rows.append([nan(), nan()])
            continue
        k_high = k_low = length - 1
        for k in range(length - 1, -1, -1):
            c = s.get(k)
            if gt(c["high"], s.get(k_high)["high"]):
                k_high = k
            if lt(c["low"], s.get(k_low)["low"]):
                k_low = k
        ln = Decimal(length)
        up = div(mul(HUNDRED, Decimal(length - k_high)), ln)
        down = div(mul(HUNDRED, Decimal(length - k_low)), ln)
        rows.append([up, down])
    return rows


def run_stochastic(candles, length, d_len):
    highs, lows = Series(4 * length), Series(4 * length)
    k_out = Series(INPUT_CAPACITY)
    rows = []
    for s in candles_input(candles):
        c = s.get(0)
        highs.add(c["high"])
        lows.add(c["low"])
        k = nan()
        if highs.length() >= length:
            hh = vmax(*[highs.get(i) for i in range(length)])
            ll = vmin(*[lows.get(i) for i in range(length)])
            rng = sub(hh, ll)
            if not eq(rng, ZERO):
                k = mul(div(sub(c["close"], ll), rng), HUNDRED)
        k_out.add(k)
        rows.append([k, ma_calc(k_out, 0, d_len)])
    return rows


def run_obv(candles):
    cum = ZERO
    rows = []
    for s in candles_input(candles):
        if s.length() < 2:
            rows.append([nan()])
            continue
        c, p = s.get(0), s.get(1)
        if gt(c["close"], p["close"]):
            cum = add(cum, c["vol"])
        elif lt(c["close"], p["close"]):
            cum = sub(cum, c["vol"])
        rows.append([cum])
    return rows


def run_vwap(candles, length):
    typ_vol, vol = Series(4 * length), Series(4 * length)
    rows = []
    for s in candles_input(candles):
        c = s.get(0)
        typical = div(add(add(c["high"], c["low"]), c["close"]), Decimal(3))
        typ_vol.add(mul(typical, c["vol"]))
        vol.add(c["vol"])
        ts = sum_calc(typ_vol, 0, length)
        vs = sum_calc(vol, 0, length)
        rows.append([nan() if isnan(ts) or isnan(vs) or eq(vs, ZERO) else div(ts, vs)])
    return rows


RUNNERS = {
    "ma": run_ma, "sum": run_sum, "stddev": run_stddev, "rma": run_rma, "rma_value": run_rma_value,
    "ema": run_ema, "roc": run_roc, "bollinger": run_bollinger, "macd": run_macd, "rsi": run_rsi,
    "atr": run_atr, "adx": run_adx, "aroon": run_aroon, "stochastic": run_stochastic, "obv": run_obv,
    "vwap": run_vwap,
}

# ---- the candle series ----


def fmt(cents, scale):
    return str(Decimal(cents).scaleb(-scale))


def walk(seed, count, start, scale, vol_scale):
    """A random walk in whole units of 10^-scale (integer arithmetic only)."""
    rng = random.Random(seed)
    rows = []
    close = start
    for _ in range(count):
        o = close
        c = max(1, o + rng.randint(-3 * 10 ** scale // 2, 3 * 10 ** scale // 2))
        hi = max(o, c) + rng.randint(0, 10 ** scale)
        lo = max(0, min(o, c) - rng.randint(0, 10 ** scale))
        v = rng.randint(0, 100 * 10 ** vol_scale)
        rows.append((fmt(o, scale), fmt(hi, scale), fmt(lo, scale), fmt(c, scale), fmt(v, vol_scale)))
        close = c
    return rows


def flat():
    """Flat stretches, repeated closes, zero volume and a zero close."""
    rows = []
    closes = [5] * 12 + [6, 6, 5, 7, 7, 7, 0, 3, 3, 3] + [4] * 10 + [9, 8, 7, 6, 5, 4, 3, 2, 1, 1]
    prev = closes[0]
    for k, c in enumerate(closes):
        hi, lo = max(prev, c), min(prev, c)
        if k % 5 == 4:
            hi += 1
        v = 0 if k % 3 == 0 or k < 14 else k
        rows.append((str(prev), str(hi), str(lo), str(c), str(v)))
        prev = c
    return rows


def extremes():
    """Many digits and tiny magnitudes: every step rounds and exponents print."""
    rows = []
    for k, (o, h, l, c, v) in enumerate(walk(11, 60, 12345678901234567, 8, 6)):
        if k >= 30:  # then tiny prices
            o, h, l, c = (str(Decimal(x).scaleb(-14)) for x in (o, h, l, c))
        rows.append((o, h, l, c, v))
    return rows


SERIES = [
    ("walk", walk(20261217, 160, 10000, 2, 3), [
        ("ma", 1), ("ma", 5), ("ma", 20), ("sum", 10), ("stddev", 20), ("rma", 14), ("rma_value", 5),
        ("ema", 1), ("ema", 9), ("ema", 30), ("roc", 10), ("bollinger", 20, "2"), ("bollinger", 10, "2.5"),
        ("macd", 12, 26, 9), ("rsi", 14), ("rsi", 2), ("atr", 14), ("adx", 14), ("aroon", 25),
        ("stochastic", 14, 3), ("obv",), ("vwap", 20)]),
    ("flat", flat(), [
        ("ma", 4), ("sum", 3), ("stddev", 4), ("rma", 3), ("rma_value", 3), ("ema", 3), ("roc", 2),
        ("bollinger", 4, "2"), ("macd", 2, 4, 3), ("rsi", 3), ("atr", 3), ("adx", 3), ("aroon", 4),
        ("stochastic", 3, 2), ("obv",), ("vwap", 3)]),
    ("extremes", extremes(), [
        ("ma", 7), ("sum", 7), ("stddev", 7), ("rma", 7), ("rma_value", 4), ("ema", 7), ("roc", 3),
        ("bollinger", 7, "1.5"), ("macd", 3, 7, 4), ("rsi", 5), ("atr", 5), ("adx", 4), ("aroon", 6),
        ("stochastic", 5, 3), ("obv",), ("vwap", 5)]),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden.txt")
    lines = ["# Generated by make_golden.py; do not edit.",
             "# series <name> <count>, then <count> candle lines: open high low close vol",
             "# indicator <name> <parameters...>, then one line of values per call",
             "# capacity of input and output series: %d" % INPUT_CAPACITY]
    for name, rows, indicators in SERIES:
        lines.append("series %s %d" % (name, len(rows)))
        for r in rows:
            lines.append(" ".join(r))
        candles = [dict(zip(("open", "high", "low", "close", "vol"), map(Decimal, r))) for r in rows]
        for ind in indicators:
            lines.append("indicator " + " ".join(str(x) for x in ind))
            for row in RUNNERS[ind[0]](candles, *ind[1:]):
                lines.append(" ".join(str(v) for v in row))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
