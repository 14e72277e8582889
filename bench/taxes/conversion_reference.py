#!/usr/bin/env python3
"""The statements the conversion job runs per trade, on a copy of its file.

For each unconverted trade of user 1: the user's price routes in their order,
the cached candle of the minute, the quote price, price and value in decimal,
and the update of the trade. Prints the time taken and the sum of the values.

    conversion_reference.py FILE [BATCH]

With BATCH, the updates are committed BATCH at a time, as the job stores
them; without it, each statement commits on its own.
"""
import json
import sqlite3
import sys
import time
from datetime import datetime, timezone
from decimal import ROUND_HALF_UP, Decimal, getcontext

getcontext().prec = 200


def plain(x):
    s = format(x, "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return "0" if s in ("", "-0") else s


def minute_ms(ts):
    t = datetime.fromisoformat(ts.replace("Z", "+00:00")).astimezone(timezone.utc)
    ms = int(t.timestamp() * 1000)
    return ms - ms % 60000


def main():
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    start = time.monotonic()
    rows = db.execute(
        "SELECT id, ts, quote, price, value FROM taxes_trade WHERE user_id = ? AND (price_c = '0')", (1,)
    ).fetchall()
    for i, (tid, ts, quote, price, value) in enumerate(rows):
        if batch and i % batch == 0:
            db.execute("BEGIN")
        routes = db.execute(
            "SELECT id, from_currency, to_currency, connection_id, pair, address FROM taxes_price_route "
            "WHERE user_id = ? ORDER BY sort_order ASC, id ASC",
            (1,),
        ).fetchall()
        hop = next(r for r in routes if r[1].upper() == quote.upper() and r[2].upper() == "EUR")
        point = db.execute(
            "SELECT open, close FROM taxes_price_point WHERE connection_id = ? AND pair = ? AND ts_minute = ? "
            "LIMIT 1",
            (hop[3], hop[4], minute_ms(ts)),
        ).fetchone()
        q = Decimal(1) * Decimal(point[0])
        hops = json.dumps(
            [{"routeId": hop[0], "connectionId": hop[3], "pair": hop[4], "fromCurrency": hop[1],
              "toCurrency": hop[2], "invert": False}],
            separators=(",", ":"),
        )
        db.execute(
            "UPDATE taxes_trade SET price_c = ?, price_converted_by = 'route', price_route = ?, quote_price_c = ?, "
            "quote_price_converted_by = 'route', quote_price_route = ?, value_c = ?, fee_amount_c = '0', "
            "fee_price_c = '0', fee_converted_by = '', fee_route = NULL, quote_fee_amount_c = '0', "
            "quote_fee_price_c = '0', quote_fee_converted_by = '', quote_fee_route = NULL, status = 'converted', "
            "conversion_error = '', updated = ? WHERE id = ? AND user_id = ?",
            (plain(Decimal(price) * q), hops, plain(q), hops, plain(Decimal(value) * q),
             datetime.now(timezone.utc).isoformat(), tid, 1),
        )
        if batch and (i + 1) % batch == 0:
            db.execute("COMMIT")
    if batch and len(rows) % batch:
        db.execute("COMMIT")
    took = time.monotonic() - start
    total = sum((Decimal(v) for (v,) in db.execute("SELECT value_c FROM taxes_trade WHERE user_id = 1")), Decimal(0))
    print(f"{took:.3f} s, sum of valueC {plain(total)}")


if __name__ == "__main__":
    main()
