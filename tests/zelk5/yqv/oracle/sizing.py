#!/usr/bin/env python3
"""Stop, target and size of a breakout with Python's decimal module
(precision 16, ROUND_HALF_EVEN, no traps). Reads one case a line:

    dir top bottom close hardStopMultiple tpMultiple tpFromClose risk priceTick qtyTick

(dir "long" or "short"; multiples and risk as the shortest text of their
float) and prints: stop target size roundedStop roundedTarget roundedSize.

A line of the form

    entry quantity stop target price priceTick qtyTick minQty

plans an entry instead and prints: quantity stop target notional below
(quantity, stop and target floored to their ticks, notional = quantity x
price, below 1 when minQty > 0 and the quantity is under it, else 0)."""
import sys
from decimal import Decimal, Context, ROUND_HALF_EVEN, ROUND_FLOOR, setcontext

CTX = Context(prec=16, rounding=ROUND_HALF_EVEN, traps=[])
setcontext(CTX)
NAN = Decimal("NaN")


def finite(x):
    return x.is_finite()


def tick(x, t):
    """floor(x / t) * t for t > 0, else x."""
    if not t > 0:
        return x
    return (x / t).to_integral_value(rounding=ROUND_FLOOR) * t


for line in sys.stdin:
    if not line.strip():
        continue
    if line.startswith("entry "):
        _, q, st, tg, price, ptick, qtick, mn = line.split()
        q, st, tg, price = Decimal(q), Decimal(st), Decimal(tg), Decimal(price)
        ptick, qtick, mn = Decimal(ptick), Decimal(qtick), Decimal(mn)
        rq = tick(q, qtick)
        below = 1 if mn > 0 and rq < mn else 0
        print(rq, tick(st, ptick), tick(tg, ptick), rq * price, below)
        continue
    d, top, bottom, close, k, m, from_close, risk, ptick, qtick = line.split()
    top, bottom, close = Decimal(top), Decimal(bottom), Decimal(close)
    k, m, risk, ptick, qtick = Decimal(k), Decimal(m), Decimal(risk), Decimal(ptick), Decimal(qtick)
    is_long = d == "long"
    if finite(top) and finite(bottom):
        h = abs(top - bottom)
        stop = bottom - h * k if is_long else top + h * k
        base = close if from_close == "1" else (top if is_long else bottom)
        target = base + h * m if is_long else base - h * m
    else:
        stop = target = NAN
    if not finite(stop) or not risk > 0 or abs(close - stop) == 0:
        size = Decimal(0)
    else:
        size = risk / abs(close - stop)
    print(stop, target, size, tick(stop, ptick), tick(target, ptick), tick(size, qtick))
