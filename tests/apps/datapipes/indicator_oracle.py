"""The indicator node's arithmetic in Python's decimal module: 16 significant
digits, ties to even, every operation rounded, each price folded in once.

    python3 indicator_oracle.py <sma|ema|rsi> <period> <close> ...

prints one line per close: the node's output text, or "-" where it emits
nothing (a history shorter than the period). Imported, `indicate(kind,
period, closes)` returns the same lines as a list.
"""
import decimal
import sys
from decimal import Decimal


def indicate(kind, n, closes):
    decimal.setcontext(decimal.Context(prec=16, rounding=decimal.ROUND_HALF_EVEN))
    out = []
    seen = []
    ema = gain = loss = None
    k = Decimal(2) / Decimal(n + 1)
    for c in closes:
        seen.append(Decimal(c))
        if len(seen) < n:
            out.append("-")
            continue
        if kind == "sma":
            s = Decimal(0)
            for p in seen[-n:]:
                s = s + p
            out.append(str(s / Decimal(n)))
            continue
        if kind == "ema":
            if ema is None:
                s = Decimal(0)
                for p in seen[:n]:
                    s = s + p
                ema = s / Decimal(n)
            else:
                ema = seen[-1] * k + ema * (Decimal(1) - k)
            out.append(str(ema))
            continue
        if len(seen) < n + 1:
            out.append("50")
            continue
        if gain is None:
            g = l = Decimal(0)
            for i in range(1, n + 1):
                d = seen[i] - seen[i - 1]
                if d >= 0:
                    g = g + d
                else:
                    l = l + abs(d)
            gain, loss = g / Decimal(n), l / Decimal(n)
        else:
            d = seen[-1] - seen[-2]
            gain = (gain * Decimal(n - 1) + (d if d >= 0 else Decimal(0))) / Decimal(n)
            loss = (loss * Decimal(n - 1) + (abs(d) if d < 0 else Decimal(0))) / Decimal(n)
        if loss == 0:
            out.append("100")
            continue
        rs = gain / loss
        out.append(str(Decimal(100) - Decimal(100) / (Decimal(1) + rs)))
    return out


if __name__ == "__main__":
    for line in indicate(sys.argv[1], int(sys.argv[2]), sys.argv[3:]):
        print(line)
