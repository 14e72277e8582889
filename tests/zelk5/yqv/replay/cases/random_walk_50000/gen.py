#!/usr/bin/env python3
"""50,000 one-minute candles of a seeded random walk from Monday
2024-01-01 00:00 UTC, prices in cents."""
import random

rng = random.Random(20240101)
t = 1704067200
price = 4200000  # 42000.00
print("openTime,open,high,low,close,volume")
for i in range(50000):
    o = price
    c = max(100, o + rng.randint(-1500, 1500))
    h = max(o, c) + rng.randint(0, 600)
    l = min(o, c) - rng.randint(0, 600)
    v = rng.randint(1, 5000)
    def cents(x):
        return "%d.%02d" % (x // 100, x % 100)
    print("%d,%s,%s,%s,%s,%d.%03d" % (t + 60 * i, cents(o), cents(h), cents(l), cents(c), v // 1000, v % 1000))
    price = c
