#!/usr/bin/env python3
"""The FIFO benchmark's sequence in Python's decimal module, as a reference.

Generates the same lots and disposals as fifo_bench.cpp (the same 64-bit
generator), works them with a list and a head index per book, and prints
the seconds the adds and disposals took and the totals:
  seconds <s>
  totals <matches> <matched> <cost> <fee> <unmatched>
"""
import sys
import time
from decimal import Decimal, getcontext

getcontext().prec = 200
MASK = (1 << 64) - 1


class Gen:
    def __init__(self, seed):
        self.x = seed

    def next(self):
        self.x = (self.x * 6364136223846793005 + 1442695040888963407) & MASK
        return self.x >> 33


def dec(digits, scale):
    return Decimal(digits).scaleb(-scale)


def main():
    lots, books = int(sys.argv[1]), int(sys.argv[2])
    g = Gen(42)
    adds = []
    for i in range(lots):
        adds.append((i % books, "L%d" % i, 1_700_000_000 + i * 60,
                     dec(g.next() % 100_000_000 + 1, 6), dec(g.next() % 10_000_000 + 1, 2), dec(g.next() % 1000, 4)))
    disposals = [dec(g.next() % 300_000_000 + 1, 6) for _ in range(4 * lots // books + 64)]
    zero = Decimal(0)

    start = time.perf_counter()
    book_lots = [[] for _ in range(books)]
    for b, lot_id, ts, amount, cost, fee in adds:
        book_lots[b].append([lot_id, ts, amount, cost, fee])  # [id, ts, remaining, cost, fee]
    matches, matched, cost_sum, fee_sum, unmatched = 0, zero, zero, zero, zero
    k = 0
    end_ts = 1_700_000_000 + lots * 60
    for b in range(books):
        lst = book_lots[b]
        head = 0
        while True:
            amount = disposals[k % len(disposals)]
            k += 1
            rest = amount
            while rest > 0 and head < len(lst):
                lot = lst[head]
                take = rest if rest < lot[2] else lot[2]
                matches += 1
                matched += take
                cost_sum += lot[3] * take
                fee_sum += lot[4] * take
                _days = max(0, end_ts // 86400 - lot[1] // 86400)
                lot[2] -= take
                rest -= take
                if lot[2] <= 0:
                    head += 1
            if rest > 0:
                unmatched += rest
                break
    seconds = time.perf_counter() - start

    def text(d):
        return "0" if d == 0 else format(d.normalize(), "f")

    print("seconds %.6f" % seconds)
    print("totals %d %s %s %s %s" % (matches, text(matched), text(cost_sum), text(fee_sum), text(unmatched)))


if __name__ == "__main__":
    main()
