#!/usr/bin/env python3
"""FIFO lot books worked with Python's decimal module, as a reference.

For each seed given on the command line it writes a random sequence of
operations over three books, each followed by what the books must answer
(a seed written long:<n> gives a long sequence: books of thousands of lots
built up, then mostly consumed):

  A <book> <id> <unix ts> <amount> <unit cost> <unit fee>     add a lot
  D <book> <unix ts> <amount>                                 dispose
    R <matches> <matched> <unmatched>, then per match
    M <lot id> <amount> <cost basis> <fee> <holding days>
  V <from> <to> <amount>                                      move lots
    S <parts> <moved> <shortfall>
  B <book>                                                    balance
    = <balance>
"""
import bisect
import decimal
import random
import sys

decimal.getcontext().prec = 2000
D = decimal.Decimal


def text(d):
    if d == 0:
        return "0"
    return format(d.normalize(), "f")


def rand_amount(rng):
    scale = rng.randint(0, 12)
    return D(rng.randint(-2, 5_000_000)).scaleb(-scale) if rng.random() < 0.02 else D(rng.randint(1, 5_000_000)).scaleb(-scale)


class Book:
    def __init__(self):
        self.lots = []  # [ts, seq, id, remaining, cost, fee]
        self.keys = []  # (ts, seq) for stable insertion

    def add(self, ts, seq, lot_id, amount, cost, fee):
        k = (ts, seq)
        i = bisect.bisect_right(self.keys, k)
        self.keys.insert(i, k)
        self.lots.insert(i, [ts, seq, lot_id, amount, cost, fee])

    def consume(self, amount):
        parts = []
        if amount <= 0:
            return parts, D(0)
        rest = amount
        for lot in self.lots:
            if rest <= 0:
                break
            if lot[3] <= 0:
                continue
            take = min(rest, lot[3])
            parts.append((lot, take))
            lot[3] -= take
            rest -= take
        keep = [(k, l) for k, l in zip(self.keys, self.lots) if l[3] > 0]
        self.keys = [k for k, _ in keep]
        self.lots = [l for _, l in keep]
        return parts, rest if rest > 0 else D(0)


def days(acq, disp):
    a, b = acq // 86400, disp // 86400
    return max(0, b - a)


# Phases of a sequence: (steps, (add below, dispose below, move below)),
# the rest of each step's draw asks for a balance.
SHORT = ((1000, (0.45, 0.75, 0.9)),)
# The long one adds nothing in its second half, so consumption runs far
# into each book with no new lot to reset it.
LONG = ((6000, (0.9, 0.95, 0.97)), (6000, (0.0, 0.9, 0.95)))


def run(seed, out, phases=SHORT):
    rng = random.Random(seed)
    books = {name: Book() for name in ("A", "B", "C")}
    seq = 0
    base = 1_700_000_000
    clock = base
    for r, (add_below, dispose_below, move_below) in (
            (rng.random(), shares) for steps, shares in phases for _ in range(steps)):
        name = rng.choice("ABC")
        book = books[name]
        if r < add_below:
            seq += 1
            clock += rng.randint(0, 50_000)
            ts = clock if rng.random() < 0.85 else rng.randint(base, clock)  # some late lots
            amount, cost, fee = rand_amount(rng), rand_amount(rng), rand_amount(rng) if rng.random() < 0.5 else D(0)
            lot_id = "L%d" % seq
            book.add(ts, seq, lot_id, amount, cost, fee)
            out.write("A %s %s %d %s %s %s\n" % (name, lot_id, ts, amount, cost, fee))
        elif r < dispose_below:
            clock += rng.randint(0, 50_000)
            amount = rand_amount(rng) * rng.randint(1, 4)
            parts, rest = book.consume(amount)
            out.write("D %s %d %s\n" % (name, clock, amount))
            matched = sum((t for _, t in parts), D(0))
            out.write("R %d %s %s\n" % (len(parts), text(matched), text(rest)))
            for lot, take in parts:
                out.write("M %s %s %s %s %d\n" % (lot[2], text(take), text(lot[4] * take), text(lot[5] * take),
                                                  days(lot[0], clock)))
        elif r < move_below:
            to = rng.choice("ABC")
            amount = rand_amount(rng) * rng.randint(1, 3)
            parts, rest = book.consume(amount)
            for lot, take in parts:
                seq += 1
                books[to].add(lot[0], seq, lot[2], take, lot[4], lot[5])
            out.write("V %s %s %s\n" % (name, to, amount))
            moved = sum((t for _, t in parts), D(0))
            out.write("S %d %s %s\n" % (len(parts), text(moved), text(rest)))
        else:
            out.write("B %s\n" % name)
            out.write("= %s\n" % text(sum((l[3] for l in book.lots), D(0))))


if __name__ == "__main__":
    for s in sys.argv[1:]:
        sys.stdout.write("# seed %s\n" % s)
        if s.startswith("long:"):
            run(int(s[5:]), sys.stdout, LONG)
        else:
            run(int(s), sys.stdout)
