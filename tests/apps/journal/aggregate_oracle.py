#!/usr/bin/python3
"""Reference positions for a list of fills, in Python's decimal module.

Input (argv[1]): first line the window in nanoseconds, then one fill per
line: id account symbol asset_type side price amount fee executed_ns
(tab-separated; "-" stands for an empty field). Output on stdout: lines
"P <status> <direction> <opened_ns> <closed_ns or -> <qty> <avg_entry>
<avg_exit> <pnl> <fees>", then "A <index>" per fill, then
"S <exec> <primary> <secondary> <position>".
"""
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext

getcontext().prec = 400
Q16 = Decimal(1).scaleb(-16)


def div(a, b):
    return (a / b).quantize(Q16, rounding=ROUND_HALF_UP)


def text(d):
    d = d.normalize() if d != 0 else Decimal(0)
    s = format(d, "f")
    return s


def main():
    lines = open(sys.argv[1]).read().splitlines()
    window = int(lines[0])
    fills = []
    for i, line in enumerate(lines[1:]):
        f = [("" if x == "-" else x) for x in line.split("\t")]
        fills.append(dict(idx=i, id=int(f[0]), key="|".join([f[1], f[2], f[3], ""]), side=f[4],
                          price=Decimal(f[5]), amount=Decimal(f[6]), fee=Decimal(f[7]), t=int(f[8])))
    positions, assign, splits = [], [-1] * len(fills), []
    groups = {}
    for f in fills:
        groups.setdefault(f["key"], []).append(f)
    for key in sorted(groups, key=lambda k: k.encode()):
        g = sorted(groups[key], key=lambda f: (f["t"], f["id"]))
        q = Decimal(0)
        acc = None
        last = None

        def new_acc(f, c):
            nonlocal last
            if window > 0 and last is not None and last["pos"]["closed"] is not None:
                gap = f["t"] - last["pos"]["closed"]
                if 0 <= gap <= window:
                    p = last["pos"]
                    p.update(status="open", closed=None, avg_exit=Decimal(0), pnl=Decimal(0))
                    return dict(last)
            p = dict(status="open", direction="long" if c > 0 else "short", opened=f["t"], closed=None,
                     qty=Decimal(0), avg_entry=Decimal(0), avg_exit=Decimal(0), pnl=Decimal(0), fees=Decimal(0))
            positions.append(p)
            return dict(pos=p, idx=len(positions) - 1, ea=Decimal(0), eq=Decimal(0), xa=Decimal(0),
                        xq=Decimal(0), fee=Decimal(0))

        def add(a, f, amt, opening):
            if opening:
                a["ea"] += amt
                a["eq"] += amt * f["price"]
            else:
                a["xa"] += amt
                a["xq"] += amt * f["price"]
            if f["amount"] != 0:
                a["fee"] += f["fee"] * div(amt, f["amount"])

        def realized(a, direction):
            if a["xa"] == 0:
                return Decimal(0)
            e = div(a["eq"], a["ea"]) if a["ea"] != 0 else Decimal(0)
            x = div(a["xq"], a["xa"])
            d = e - x if direction == "short" else x - e
            return d * a["xa"] - a["fee"]

        def finish(a, closed_at):
            p = a["pos"]
            if closed_at is not None:
                p["status"], p["closed"] = "closed", closed_at
                if a["ea"] != 0:
                    p["qty"] = a["ea"]
            elif a["ea"] != 0:
                p["qty"] = a["ea"] - a["xa"]
            if a["ea"] != 0:
                p["avg_entry"] = div(a["eq"], a["ea"])
            if a["xa"] != 0:
                p["avg_exit"] = div(a["xq"], a["xa"])
                p["pnl"] = realized(a, p["direction"])
            p["fees"] = a["fee"]

        def sign(d):
            return (d > 0) - (d < 0)

        for f in g:
            s = -f["amount"] if f["side"] == "sell" else f["amount"]
            q2 = q + s
            b, c = sign(q), sign(q2)
            if b == 0 and c != 0:
                acc = new_acc(f, c)
                add(acc, f, f["amount"], True)
                assign[f["idx"]] = acc["idx"]
                last = None
            elif b != 0 and c == 0:
                add(acc, f, f["amount"], False)
                assign[f["idx"]] = acc["idx"]
                finish(acc, f["t"])
                last, acc = acc, None
            elif b != 0 and c == b:
                add(acc, f, f["amount"], sign(s) == b)
                assign[f["idx"]] = acc["idx"]
            elif b != 0 and c == -b:
                p_amt = abs(q)
                r = f["amount"] - p_amt
                add(acc, f, p_amt, False)
                assign[f["idx"]] = acc["idx"]
                finish(acc, f["t"])
                last = acc
                acc = new_acc(f, c)
                add(acc, f, r, True)
                splits.append((f["idx"], p_amt, r, acc["idx"]))
                last = None
            q = q2
        if acc is not None:
            finish(acc, None)
    out = []
    for p in positions:
        out.append("P %s %s %d %s %s %s %s %s %s" % (
            p["status"], p["direction"], p["opened"], "-" if p["closed"] is None else str(p["closed"]),
            text(p["qty"]), text(p["avg_entry"]), text(p["avg_exit"]), text(p["pnl"]), text(p["fees"])))
    out += ["A %d" % a for a in assign]
    out += ["S %d %s %s %d" % (e, text(pa), text(r), i) for (e, pa, r, i) in splits]
    sys.stdout.write("\n".join(out) + "\n")


main()
