#!/usr/bin/python3
"""Bucket starts of every minute of 2024 for the market proxy's timeframes,
from the calendar rules alone (stdlib datetime, UTC).

Prints one line per bucket: "<label> <bucket start> <first minute> <last
minute>", Unix seconds, where first and last are the bucket's first and last
minute inside 2024. The label "45m@export" is the export's grouping of 45m
(from the start of each hour). With "--at LABEL:UNIX ..." it prints the
bucket start of each given second instead."""

import datetime as dt
import sys

UTC = dt.timezone.utc
EPOCH2000 = dt.datetime(2000, 1, 1, tzinfo=UTC)
MONDAY2000 = dt.datetime(2000, 1, 3, tzinfo=UTC)


def midnight(t):
    return t.replace(hour=0, minute=0, second=0, microsecond=0)


def bucket(label, t):
    if label == "45m@export":
        hour = t.replace(minute=0, second=0, microsecond=0)
        return hour + dt.timedelta(minutes=(t.minute // 45) * 45)
    value, unit = int(label[:-1]), label[-1]
    if unit == "m":
        m = midnight(t)
        mins = (t - m) // dt.timedelta(minutes=1)
        return m + dt.timedelta(minutes=(mins // value) * value)
    if unit == "h":
        m = midnight(t)
        return m + dt.timedelta(hours=(t.hour // value) * value)
    if unit == "D":
        if value == 1:
            return midnight(t)
        days = (midnight(t) - EPOCH2000).days
        return EPOCH2000 + dt.timedelta(days=(days // value) * value)
    if unit == "W":
        days = (midnight(t) - MONDAY2000).days
        return MONDAY2000 + dt.timedelta(days=(days // (7 * value)) * 7 * value)
    if unit == "M":
        months = (t.year - 2000) * 12 + t.month - 1
        months = (months // value) * value
        return dt.datetime(2000 + months // 12, months % 12 + 1, 1, tzinfo=UTC)
    if unit == "Y":
        return dt.datetime(2000 + ((t.year - 2000) // value) * value, 1, 1, tzinfo=UTC)
    raise ValueError(label)


def main():
    if sys.argv[1:2] == ["--at"]:
        # "--at LABEL:UNIX ...": the bucket start of each given second, one
        # per line, for times outside 2024 (before the origins included).
        for arg in sys.argv[2:]:
            label, t = arg.rsplit(":", 1)
            when = dt.datetime.fromtimestamp(int(t), UTC)
            print("%s %d" % (arg, bucket(label, when).timestamp()))
        return
    labels = sys.argv[1:]
    start = dt.datetime(2024, 1, 1, tzinfo=UTC)
    end = dt.datetime(2025, 1, 1, tzinfo=UTC)
    minute = dt.timedelta(minutes=1)
    out = []
    for label in labels:
        # Day, week, month and year buckets change only at midnights, so
        # one look per day stands for its 1440 minutes.
        daily = label[-1] in "DWMY"
        cur = first = last = None
        day = start
        while day < end:
            day_bucket = bucket(label, day) if daily else None
            for i in range(1440):
                t = day + i * minute
                b = day_bucket if daily else bucket(label, t)
                if b != cur:
                    if cur is not None:
                        out.append("%s %d %d %d" % (label, cur.timestamp(), first.timestamp(), last.timestamp()))
                    cur, first = b, t
                last = t
            day += dt.timedelta(days=1)
        out.append("%s %d %d %d" % (label, cur.timestamp(), first.timestamp(), last.timestamp()))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
