#!/usr/bin/env python3
"""Writes the record files an earlier tax tool exports, as JSON lines.

    migration_files.py GOOD_DIR LONG_DIR ONLY_TRANSFERS_DIR

GOOD_DIR gets trades.json and transfers.json with a repeated txId, a line
that does not decode, an empty line, a CRLF line and two empty records; LONG_DIR a trades.json
whose third line is 2 MiB long; ONLY_TRANSFERS_DIR only a transfers.json.
"""
import json
import os
import sys

good, long_dir, only_transfers = sys.argv[1:4]
for d in (good, long_dir, only_transfers):
    os.makedirs(d, exist_ok=True)


def trade(tx, **kw):
    t = {"id": 77, "userId": 5, "txId": tx, "ts": "2024-03-01T10:00:00Z", "account": "old-tool",
         "ticker": "BTC/EUR", "quote": "EUR", "asset": "BTC", "price": "50000", "priceC": "50000",
         "amount": "0.5", "value": "25000", "valueC": "25000", "action": 0,
         "fee": {"currency": "EUR", "amount": "1.25", "decimals": 2},
         "quoteFee": {"currency": "EUR", "amount": "0", "decimals": 2},
         "status": "reviewed"}
    t.update(kw)
    return json.dumps(t)


def transfer(tx, fee, fee_c):
    return json.dumps({"id": 12, "userId": 5, "txId": tx, "ts": "2024-04-01T08:00:00Z", "account": "old-tool",
                       "asset": "ETH", "amount": "2", "action": 0, "fee": fee, "feeC": fee_c,
                       "feeCurrency": "ETH", "status": "reviewed"})


with open(os.path.join(good, "trades.json"), "w", newline="") as f:
    f.write(trade("t-1", feeDecimals=8, quoteFeeDecimals=3) + "\n")
    f.write(trade("t-1", account="second copy") + "\n")
    f.write("{not json\n")
    f.write("\n")
    f.write(trade("t-2", priceC="0", feeDecimals="8") + "\r\n")

with open(os.path.join(good, "transfers.json"), "w", newline="") as f:
    f.write(transfer("d-free", "0", "0") + "\n")
    f.write(transfer("d-unpriced", "0.1", "0") + "\n")
    f.write(transfer("d-priced", "0.1", "0.25") + "\n")
    f.write(transfer("d-free", "0", "0") + "\n")
    f.write("{}\n")
    f.write("{}\n")

with open(os.path.join(long_dir, "trades.json"), "w") as f:
    f.write(trade("l-1") + "\n")
    f.write(trade("l-2") + "\n")
    f.write(trade("l-long", comment="x" * (2 << 20)) + "\n")
    f.write(trade("l-after") + "\n")

with open(os.path.join(only_transfers, "transfers.json"), "w") as f:
    f.write(transfer("o-1", "0", "0") + "\n")
