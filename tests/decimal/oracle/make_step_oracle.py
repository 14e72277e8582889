#!/usr/bin/env python3
"""Writes step_cases.txt: the step a x x + b x y of exponential and Wilder
averages (each product and the sum rounded) with the results of Python's
decimal module, as decimal::LinearStep computes it.

    python3 make_step_oracle.py [OUT]      write the table (default: next to this file)
    python3 make_step_oracle.py --check F  recompute every row of F, exit 1 on a difference

One case per line, fields separated by one blank:

    prec rounding a b x y want

prec and rounding give the context (Emax 999999, Emin -999999); want is
str(Decimal) of ctx.add(ctx.multiply(a, x), ctx.multiply(b, y)).

Most rows are averages run over random price walks (alpha = smoothing /
(length + 1) and 1 - alpha as the context computes them, y the previous
result), at 16 digits and half-even like every indicator; the rest sit on
the rounding edges: ties in a product or in the sum, nines that carry,
weights and values of both signs that cancel, and values of up to 18 digits.
"""

import random
import sys
from decimal import Decimal

sys.dont_write_bytecode = True  # no __pycache__ next to the tables
from make_oracle import ROUNDINGS, context, run  # noqa: E402


def step(prec, rounding, a, b, x, y):
    ctx = context(prec, rounding, 999999)
    return ctx.add(ctx.multiply(a, x), ctx.multiply(b, y))


def evaluate(fields):
    prec, rounding, a, b, x, y = fields
    return str(step(int(prec), rounding, Decimal(a), Decimal(b), Decimal(x), Decimal(y)))


def price(rng, places):
    """A price with `places` decimals, sometimes printed without trailing zeros."""
    units = rng.randint(1, 10 ** rng.randint(1, 9))
    p = Decimal(units).scaleb(-places)
    return p.normalize() if rng.random() < 0.2 else p


def digits(rng, n):
    kind = rng.randrange(4)
    if kind == 0:
        return "9" * n
    if kind == 1:
        return "".join(rng.choice("0123456789") for _ in range(n - 1)) + "5"
    s = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(n - 1))
    return s


def short(rng, exp_lo, exp_hi, negative=None):
    sign = (rng.random() < 0.3) if negative is None else negative
    return Decimal((1 if sign else 0, tuple(int(c) for c in digits(rng, rng.randint(1, 18))),
                    rng.randint(exp_lo, exp_hi)))


def cases(rng):
    rows = []
    # Averages over price walks.
    for length in (1, 2, 3, 5, 9, 10, 12, 14, 20, 26, 50, 100, 200, 1000):
        for smoothing in (2, 1, 3):
            ctx = context(16, "half_even", 999999)
            alpha = ctx.divide(Decimal(smoothing), Decimal(length + 1))
            beta = ctx.subtract(Decimal(1), alpha)
            places = rng.choice((0, 2, 2, 4, 8))
            y = price(rng, places)
            for _ in range(12):
                x = price(rng, places)
                if rng.random() < 0.15:
                    x = -x  # a line that crosses zero (MACD)
                want = step(16, "half_even", alpha, beta, x, y)
                rows.append((16, "half_even", alpha, beta, x, y, want))
                y = want
    # Rounding edges, mostly the indicators' context, some others.
    for _ in range(900):
        prec, rounding = 16, "half_even"
        if rng.random() < 0.2:
            prec = rng.choice((15, 16, 17, 18))
            rounding = rng.choice(sorted(ROUNDINGS))
        e = rng.randint(-20, 6)
        kind = rng.randrange(6)
        if kind == 0:
            # Short weights on long values: the discarded digits end in 5.
            a = Decimal(rng.choice(("0.5", "0.25", "0.125", "-0.5", "5", "2.5")))
            b = Decimal(rng.choice(("0.5", "0.75", "0.875", "1", "-0.25")))
            x = short(rng, e, e)
            y = short(rng, e, e)
        elif kind == 1:
            # A weight and its complement, and values that cancel.
            a = short(rng, -18, -1, negative=False)
            b = -a
            x = short(rng, e, e, negative=False)
            y = x if rng.random() < 0.5 else x + Decimal((0, (1,), e))
        elif kind == 2:
            # All nines: products and sums that carry into a new digit.
            a = Decimal((0, (9,) * rng.randint(1, 17), -rng.randint(1, 18)))
            b = Decimal((0, (9,) * rng.randint(1, 17), -rng.randint(1, 18)))
            x = Decimal((0, (9,) * rng.randint(1, 18), e))
            y = Decimal((0, (9,) * rng.randint(1, 18), e + rng.randint(-3, 3)))
        elif kind == 3:
            # Exponents far apart: one product lies below the other's last digit.
            a, b = short(rng, -17, 0), short(rng, -17, 0)
            x, y = short(rng, e, e), short(rng, e - rng.randint(15, 40), e)
        else:
            a, b = short(rng, -18, 2), short(rng, -18, 2)
            x, y = short(rng, e, e + 2), short(rng, e - 2, e + 2)
        want = step(prec, rounding, a, b, x, y)
        rows.append((prec, rounding, a, b, x, y, want))
    return rows


def main(argv):
    return run(argv, "make_step_oracle.py", "step_cases.txt", "# prec rounding a b x y want",
               lambda: (" ".join(str(v) for v in row) for row in cases(random.Random(20261219))), evaluate)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
