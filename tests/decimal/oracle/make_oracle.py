#!/usr/bin/env python3
"""Writes oracle_cases.txt: decimal operations on random operands with the
results of Python's decimal module, for both policies of the decimal core.

    python3 make_oracle.py [OUT]      write the table (default: next to this file)
    python3 make_oracle.py --check F  recompute every row of F, exit 1 on a difference

One case per line, fields separated by one blank:

    op prec rounding emax a b n want

op names the operation; prec, rounding and emax (emin = -emax) give the
context of the contextual operations (prec 0 for the exact ones); n is the
exponent of DivToExponent and Rescale, or the places of FormatFixed; a field
that does not apply is "-". want is the result as str(Decimal) (the
scientific text), the plain text for fixed-point formatting, or "error".
"""

import decimal
import random
import sys
from decimal import Decimal

ROUNDINGS = {
    "half_even": decimal.ROUND_HALF_EVEN,
    "half_up": decimal.ROUND_HALF_UP,
    "half_down": decimal.ROUND_HALF_DOWN,
    "down": decimal.ROUND_DOWN,
    "up": decimal.ROUND_UP,
    "floor": decimal.ROUND_FLOOR,
    "ceiling": decimal.ROUND_CEILING,
}

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# Exact arithmetic: enough digits for any operand of the table.
EXACT = decimal.Context(prec=10000, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[])


def context(prec, rounding, emax):
    return decimal.Context(prec=prec, rounding=ROUNDINGS[rounding], Emax=emax, Emin=-emax, traps=[], clamp=0)


def positive_zero(x):
    # The exact policy never makes a negative zero.
    return x.copy_abs() if x.is_zero() else x


def div_to_exponent(a, b, exp, rounding):
    """a / b rounded once, to a multiple of 10^exp."""
    if b.is_zero():
        return None
    if a.is_zero():
        q = Decimal(0)
    else:
        # Round-05-up keeps enough information for a correct second rounding
        # when it has at least two digits below 10^exp.
        digits = max(3, a.adjusted() - b.adjusted() - exp + 5)
        q = decimal.Context(prec=digits, rounding=decimal.ROUND_05UP, Emax=decimal.MAX_EMAX,
                            Emin=decimal.MIN_EMIN, traps=[]).divide(a, b)
    r = q.quantize(Decimal((0, (1,), exp)), rounding=ROUNDINGS[rounding], context=EXACT)
    if (a.is_signed() != b.is_signed()) and not r.is_zero():
        r = r.copy_negate() if not r.is_signed() else r
    return positive_zero(r)


def compute(op, prec, rounding, emax, a, b, n):
    if op in ("add", "sub", "mul", "div", "sqrt", "plus", "minus", "abs", "tointegral", "fixed"):
        ctx = context(prec, rounding, emax)
        if op == "add":
            return str(ctx.add(a, b))
        if op == "sub":
            return str(ctx.subtract(a, b))
        if op == "mul":
            return str(ctx.multiply(a, b))
        if op == "div":
            return str(ctx.divide(a, b))
        if op == "sqrt":
            return str(ctx.sqrt(a))
        if op == "plus":
            return str(ctx.plus(a))
        if op == "minus":
            return str(ctx.minus(a))
        if op == "abs":
            return str(ctx.abs(a))
        if op == "tointegral":
            return str(a.to_integral_value(rounding=ROUNDINGS[rounding], context=ctx))
        if op == "fixed":
            with decimal.localcontext(ctx):
                return format(a, ".%df" % n)
    if op == "addexact":
        return str(positive_zero(EXACT.add(a, b)))
    if op == "subexact":
        return str(positive_zero(EXACT.subtract(a, b)))
    if op == "mulexact":
        if a.is_zero() or b.is_zero():
            return str(Decimal((0, (0,), max(INT32_MIN, min(INT32_MAX, a.as_tuple().exponent + b.as_tuple().exponent)))))
        r = positive_zero(EXACT.multiply(a, b))
        if not INT32_MIN <= r.as_tuple().exponent <= INT32_MAX:
            return "error"
        return str(r)
    if op == "divexact":
        r = div_to_exponent(a, b, n, rounding)
        return "error" if r is None else str(r)
    if op == "rescale":
        return str(a.quantize(Decimal((0, (1,), n)), rounding=ROUNDINGS[rounding], context=EXACT))
    if op == "reduce":
        return str(a.normalize(EXACT))
    if op == "compare":
        return str(a.compare(b))
    if op == "plain":
        return format(a, "f")
    raise ValueError(op)


def operand(rng, lo, hi, special=True):
    sign = rng.choice("+-")
    r = rng.randrange(40)
    if special and r == 0:
        return sign + "Infinity"
    if special and r in (1, 2):
        kind = "NaN" if r == 1 else "sNaN"
        payload = "" if rng.randrange(2) == 0 else digits(rng, rng.randrange(1, 30))
        return sign + kind + payload.lstrip("0")
    exp = rng.randrange(lo, hi + 1)
    if rng.randrange(20) == 0:
        return "%s0E%d" % (sign, exp)
    r = rng.randrange(100)
    n = rng.randrange(1, 19) if r < 45 else (rng.randrange(1, 39) if r < 90 else rng.randrange(36, 61))
    return "%s%sE%d" % (sign, digits(rng, n), exp)


def digits(rng, n):
    r = rng.randrange(8)
    if r == 0:
        return "9" * n
    if r == 1:
        return "1" + "0" * (n - 1)
    s = [str(rng.randrange(10)) for _ in range(n)]
    s[0] = str(rng.randrange(1, 10))
    if r == 2:
        s[-1] = "5"
    return "".join(s)


def cases(rng):
    rows = []
    precisions = [16] * 6 + [1, 3, 7, 18, 28, 34, 38]
    for _ in range(500):
        prec = rng.choice(precisions)
        rounding = "half_even" if rng.randrange(3) == 0 else rng.choice(sorted(ROUNDINGS))
        emax = 999999 if rng.randrange(4) else rng.randrange(20, 80)
        lo, hi = (-30, 30) if rng.randrange(5) else (-emax - 40, emax + 5)
        a = operand(rng, lo, hi)
        b = a if rng.randrange(10) == 0 else operand(rng, lo, hi)
        for op in ("add", "sub", "mul", "div"):
            rows.append((op, prec, rounding, emax, a, b, "-"))
        rows.append((rng.choice(("sqrt", "plus", "minus", "abs")), prec, rounding, emax, a, "-", "-"))
        if rng.randrange(3) == 0 and Decimal(a).is_finite() and -40 < Decimal(a).as_tuple().exponent < 40:
            rows.append(("tointegral", prec, rounding, emax, a, "-", "-"))
            rows.append(("fixed", prec, rounding, emax, a, "-", rng.randrange(0, 20)))
    for _ in range(400):
        a = operand(rng, -40, 40, special=False)
        b = a if rng.randrange(10) == 0 else operand(rng, -40, 40, special=False)
        rounding = rng.choice(sorted(ROUNDINGS))
        rows.append(("addexact", 0, "-", "-", a, b, "-"))
        rows.append(("subexact", 0, "-", "-", a, b, "-"))
        rows.append(("mulexact", 0, "-", "-", a, b, "-"))
        rows.append(("divexact", 0, "half_up", "-", a, b, -16))
        rows.append(("divexact", 0, rounding, "-", a, b, rng.randrange(-35, 15)))
        rows.append(("rescale", 0, rounding, "-", a, "-", rng.randrange(-35, 15)))
        rows.append(("compare", 0, "-", "-", a, b, "-"))
        rows.append((rng.choice(("reduce", "plain")), 0, "-", "-", a, "-", "-"))
    for _ in range(40):
        # Exponents at the ends of the 32-bit range.
        e = rng.choice((2147483600, -2147483600))
        a = "%sE%d" % (digits(rng, rng.randrange(1, 20)), e)
        b = "%sE%d" % (digits(rng, rng.randrange(1, 20)), e if rng.randrange(2) else -40)
        rows.append(("mulexact", 0, "-", "-", a, b, "-"))
    for _ in range(400):
        # Operands of up to 18 digits at the rounding edges of precisions up
        # to 18: ties and nines that carry, exact quotients with trailing
        # zeros, cancelling signs, exponents at the limits.
        prec = rng.choice([16] * 5 + [1, 2, 9, 17, 18])
        rounding = "half_even" if rng.randrange(2) == 0 else rng.choice(sorted(ROUNDINGS))
        emax = 999999 if rng.randrange(4) else rng.randrange(20, 60)
        e = rng.randrange(-15, 6)
        r = rng.randrange(6)
        if r == 1:
            e = emax - prec - 2 + rng.randrange(6)
        elif r == 2:
            e = -emax - prec + 1 - 2 + rng.randrange(8)
        a = short_operand(rng, rng.randrange(1, 19), e)
        r = rng.randrange(5)
        if r == 0:
            a = "%s%sE%d" % (rng.choice("+-"), "9" * prec if rng.randrange(2) else digits(rng, prec), e)
            b = "%s5E%d" % (a[0] if rng.randrange(4) else "+-"[a[0] == "+"], e - 1)
        elif r == 1:
            b = "%s%sE%d" % (rng.choice("+-"), rng.choice(("2", "8", "25")), rng.randrange(-1, 2))
        elif r == 2:
            b = ("-" if a[0] == "+" else "+") + a[1:]
        else:
            b = short_operand(rng, rng.randrange(1, 19), e + rng.randrange(-20, 3))
        if rng.randrange(2):
            a, b = b, a
        for op in ("add", "sub", "mul", "div"):
            rows.append((op, prec, rounding, emax, a, b, "-"))
        rows.append(("div", prec, rounding, emax, b, a, "-"))
    return rows


def short_operand(rng, n, exp):
    return "%s%sE%d" % (rng.choice("+-"), digits(rng, n), exp)


def line(row, want):
    return " ".join(str(f) for f in row) + " " + want


def evaluate(row):
    op, prec, rounding, emax, a, b, n = row
    return compute(op, int(prec), rounding, None if emax == "-" else int(emax), Decimal(a),
                   None if b == "-" else Decimal(b), None if n == "-" else int(n))


def check(path, want_of):
    """Recomputes every row of the table at path: want_of(fields before the
    last) must give the last field. Returns the exit status of --check."""
    bad = 0
    with open(path) as f:
        for text in f:
            if text.startswith("#") or not text.strip():
                continue
            fields = text.split()
            want = want_of(fields[:-1])
            if want != fields[-1]:
                bad += 1
                if bad <= 10:
                    print("row %r: python gives %s" % (text.strip(), want))
    if bad:
        print("%d rows differ from Python's decimal module" % bad)
        return 1
    return 0


def run(argv, script, table, header, lines, want_of):
    """The command line of a table script: --check F recomputes F with
    want_of; otherwise the text of lines() is written, after a generated-by
    line and `header`, to argv[1] or to `table` next to this file."""
    if len(argv) >= 2 and argv[1] == "--check":
        return check(argv[2], want_of)
    out = argv[1] if len(argv) > 1 else __file__.rsplit("/", 1)[0] + "/" + table
    with open(out, "w") as f:
        f.write("# Generated by %s with Python's decimal module; do not edit.\n" % script)
        f.write(header + "\n")
        for text in lines():
            f.write(text + "\n")
    return 0


def main(argv):
    return run(argv, "make_oracle.py", "oracle_cases.txt", "# op prec rounding emax a b n want",
               lambda: (line(row, evaluate([str(x) for x in row])) for row in cases(random.Random(20261218))),
               evaluate)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
