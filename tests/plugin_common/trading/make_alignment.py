#!/usr/bin/python3
"""Writes timeframe_alignment.tsv, the expected candle alignment that
timeframe_test.cpp checks Timeframe against.

The rules are computed here on their own, from the calendar of Python's
zoneinfo (the system's IANA data), not from the C++ code:

  open   the start of the candle holding t, in the timeframe's zone
  next   t itself when a candle opens at t, else open plus one period
  close  open plus one period
  valid  whether a candle opens at t

Minute and hour moves and the periods of every unit but months and years
are elapsed time; starts of day, week, month and year are the zone's own
midnight. Cutting a time to its minute or hour keeps the occurrence of the
wall clock that t is in, so an open is never after t where clocks go back.

Run:  /usr/bin/python3 make_alignment.py > timeframe_alignment.tsv
"""

import calendar
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

UTC = timezone.utc
NOMINAL = {"m": 1, "h": 60, "D": 1440, "W": 10080, "M": 43200, "Y": 525600}

FRAMES = ["15m", "90m", "4h", "2D", "1W", "2W", "1M", "1Y"]
ZONES = [None, "Europe/Berlin"]

# Instants (UTC) on both sides of the two clock changes of 2024 in Berlin:
# 31 March 01:00 UTC (02:00 CET becomes 03:00 CEST) and 27 October
# 01:00 UTC (03:00 CEST becomes 02:00 CET, the hour 02:00-03:00 repeats).
TIMES_OF_DAY = [
    (-1, "21:59:59"), (-1, "22:00:00"), (-1, "22:30:30"), (-1, "23:00:00"), (-1, "23:15:00"),
    (-1, "23:59:59"), (0, "00:00:00"), (0, "00:14:59"), (0, "00:30:00"), (0, "00:44:00"),
    (0, "00:59:59"), (0, "01:00:00"), (0, "01:00:01"), (0, "01:07:00"), (0, "01:29:00"),
    (0, "01:30:00"), (0, "01:45:10"), (0, "02:00:00"), (0, "02:59:00"), (0, "03:00:00"),
    (0, "04:10:00"), (0, "06:00:00"), (0, "12:00:00"), (0, "22:00:00"), (0, "23:00:00"),
    (1, "00:00:00"), (1, "00:30:00"),
]
CHANGE_DAYS = ["2024-03-31", "2024-10-27"]


def instants():
    out = []
    for day in CHANGE_DAYS:
        base = datetime.fromisoformat(day).replace(tzinfo=UTC)
        for shift, clock in TIMES_OF_DAY:
            h, m, s = (int(x) for x in clock.split(":"))
            out.append(base + timedelta(days=shift, hours=h, minutes=m, seconds=s))
    return out


def parse(text):
    head, _, zone = text.partition(":")
    return int(head[:-1]), head[-1], (ZoneInfo(zone) if zone else UTC)


def rfc3339(t):
    s = t.isoformat()
    return s[:-6] + "Z" if s.endswith("+00:00") else s


def in_zone(t, tz):
    return t.astimezone(tz)


def midnight(d, tz):
    return datetime(d.year, d.month, d.day, tzinfo=tz)


def plus_months(d, months, tz):
    y, m = divmod(d.month - 1 + months, 12)
    return datetime(d.year + y, m + 1, 1, tzinfo=tz)


def elapsed(t, minutes):
    # Aware datetimes in one zone add wall time; go through UTC for elapsed.
    return (t.astimezone(UTC) + timedelta(minutes=minutes)).astimezone(t.tzinfo)


def last_open(value, unit, tz, t):
    z = in_zone(t, tz)
    if unit == "m":
        s = z.replace(second=0, microsecond=0)  # keeps z's fold
        step = value % 60
        return s if step == 0 else elapsed(s, -(s.minute % step))
    if unit == "h":
        s = z.replace(minute=0, second=0, microsecond=0)
        return s if value == 0 else elapsed(s, -60 * (s.hour % value))
    if unit == "D":
        return midnight(z, tz)
    if unit == "W":
        return midnight(z.date() - timedelta(days=z.weekday()), tz)
    if unit == "M":
        return datetime(z.year, z.month, 1, tzinfo=tz)
    if unit == "Y":
        return datetime(z.year, 1, 1, tzinfo=tz)
    raise ValueError(unit)


def plus_period(value, unit, tz, o):
    if unit == "M":
        return plus_months(o, value, tz)
    if unit == "Y":
        return datetime(o.year + value, 1, 1, tzinfo=tz)
    return elapsed(o, value * NOMINAL[unit])


def next_open(value, unit, tz, t):
    o = last_open(value, unit, tz, t)
    # Not o == t: Python never finds a time in a repeated hour equal to one
    # of another zone, so compare the instants.
    return t if o.astimezone(UTC) == t.astimezone(UTC) else plus_period(value, unit, tz, o)


def valid(value, unit, tz, t):
    z = in_zone(t, tz)
    if unit == "m":
        since = (z.astimezone(UTC) - midnight(z, tz).astimezone(UTC)) // timedelta(minutes=1)
        return value != 0 and since % value == 0
    if unit == "h":
        return value != 0 and z.minute == 0 and z.hour % value == 0
    if unit == "D":
        yday = z.timetuple().tm_yday
        return value != 0 and z.hour == 0 and z.minute == 0 and (yday - 1) % value == 0
    top = z.hour == 0 and z.minute == 0
    if unit == "W":
        return top and z.weekday() == 0
    if unit == "M":
        return top and z.day == 1
    if unit == "Y":
        return top and z.day == 1 and z.month == 1
    raise ValueError(unit)


def to_minutes(value, unit, reference):
    if reference is None or unit not in "MY":
        return value * NOMINAL[unit]
    tz = reference.tzinfo
    if unit == "M":
        start = datetime(reference.year, reference.month, 1, tzinfo=tz)
        end = plus_months(start, value, tz)
    else:
        start = datetime(reference.year, 1, 1, tzinfo=tz)
        end = datetime(reference.year + value, 1, 1, tzinfo=tz)
    return int((end.astimezone(UTC) - start.astimezone(UTC)) // timedelta(minutes=1))


def align_row(text, t):
    value, unit, tz = parse(text)
    return "\t".join([
        "align", text, rfc3339(t),
        rfc3339(last_open(value, unit, tz, t)),
        rfc3339(next_open(value, unit, tz, t)),
        rfc3339(plus_period(value, unit, tz, last_open(value, unit, tz, t))),
        "true" if valid(value, unit, tz, t) else "false",
    ])


def minutes_row(text, t):
    value, unit, tz = parse(text)
    reference = None if t is None else in_zone(t, tz)
    return "\t".join(["minutes", text, "-" if t is None else rfc3339(t), str(to_minutes(value, unit, reference))])


def utc(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


def check(got, want, what):
    if got != want:
        sys.exit(f"make_alignment.py: {what}: got {got}, want {want}")


def self_check():
    """Fixed points of the rules, so that a slip in this script shows here."""
    berlin = "1D:Europe/Berlin"
    o = last_open(*parse(berlin), utc("2024-03-10T23:30:00Z"))
    check(rfc3339(o), "2024-03-11T00:00:00+01:00", "1D Berlin open")
    # GNU date reads the same midnight as 23:00 UTC.
    gnu = subprocess.run(["date", "-u", "-d", 'TZ="Europe/Berlin" 2024-03-11 00:00', "+%Y-%m-%dT%H:%M:%SZ"],
                         capture_output=True, text=True, check=True).stdout.strip()
    check(rfc3339(o.astimezone(UTC)), gnu, "1D Berlin open against GNU date")
    check(to_minutes(1, "M", utc("2024-02-10T00:00:00Z")), 41760, "1M in February 2024")
    check(to_minutes(1, "M", None), 43200, "1M nominal")
    check(valid(15, "m", UTC, utc("2024-05-06T10:15:30Z")), True, "15m at 10:15:30")
    check(valid(15, "m", UTC, utc("2024-05-06T10:16:00Z")), False, "15m at 10:16")
    check(rfc3339(next_open(15, "m", UTC, utc("2024-05-06T10:07:00Z"))), "2024-05-06T10:15:00Z", "15m next of 10:07")
    check(rfc3339(last_open(4, "h", UTC, utc("2024-05-06T10:59:00Z"))), "2024-05-06T08:00:00Z", "4h open of 10:59")
    check(rfc3339(last_open(1, "W", UTC, utc("2024-05-12T23:00:00Z"))), "2024-05-06T00:00:00Z", "1W of a Sunday")
    # Where the hour 02:00-03:00 repeats, a cut stays in the occurrence of t.
    first = last_open(15, "m", ZoneInfo("Europe/Berlin"), utc("2024-10-27T00:37:30Z"))
    check(rfc3339(first), "2024-10-27T02:30:00+02:00", "15m Berlin in the first 02:xx")
    second = last_open(15, "m", ZoneInfo("Europe/Berlin"), utc("2024-10-27T01:37:30Z"))
    check(rfc3339(second), "2024-10-27T02:30:00+01:00", "15m Berlin in the second 02:xx")


def main():
    self_check()
    print("# Expected candle alignment, written by make_alignment.py (Python zoneinfo); do not edit.")
    print("# align\ttimeframe\tt\tLastOpen\tNextOpen\tCloseTime\tIsValidCandleOpenTime")
    print("# minutes\ttimeframe\treference (in the timeframe's zone) or -\tToMinutes")
    for frame in FRAMES:
        for zone in ZONES:
            text = frame if zone is None else f"{frame}:{zone}"
            for t in instants():
                print(align_row(text, t))
    # The cases of the timeframe's description that are not near a clock change.
    extra = [
        ("1D:Europe/Berlin", "2024-03-10T23:30:00Z"),
        ("15m", "2024-05-06T10:15:30Z"), ("15m", "2024-05-06T10:16:00Z"), ("15m", "2024-05-06T10:07:00Z"),
        ("15m", "2024-05-06T10:15:00Z"),
        ("4h", "2024-05-06T08:00:00Z"), ("4h", "2024-05-06T10:59:00Z"),
        ("2D", "2024-01-03T00:00:00Z"), ("2D", "2024-01-02T00:00:00Z"), ("2D", "2024-01-02T10:00:00Z"),
        ("1W", "2024-05-12T23:00:00Z"), ("2W", "2024-05-06T00:00:00Z"), ("2W", "2024-05-13T00:00:00Z"),
        ("1M", "2024-01-15T00:00:00Z"), ("1M:Europe/Berlin", "2024-12-31T23:30:00Z"),
        ("1Y:Europe/Berlin", "2024-12-31T23:30:00Z"), ("1Y", "2024-12-31T23:30:00Z"),
    ]
    for text, t in extra:
        print(align_row(text, utc(t)))
    for text, t in [("1M", "2024-02-10T00:00:00Z"), ("1M", None), ("1M:Europe/Berlin", "2024-03-15T12:00:00Z"),
                    ("1M:Europe/Berlin", "2024-10-15T12:00:00Z"), ("1M:Europe/Berlin", "2024-10-31T23:30:00Z"),
                    ("3M", "2024-11-20T00:00:00Z"), ("1Y", "2024-06-01T00:00:00Z"), ("1Y", "2023-06-01T00:00:00Z"),
                    ("2Y:Europe/Berlin", "2024-06-01T00:00:00Z"), ("1Y", None), ("4h:Europe/Berlin", "2024-03-31T00:00:00Z"),
                    ("1W", "2024-03-31T00:00:00Z"),
                    # Spans beyond what a count of nanoseconds holds (292 years).
                    ("1000Y", "2024-06-01T00:00:00Z"), ("6000M:Europe/Berlin", "2024-12-01T00:00:00Z")]:
        print(minutes_row(text, None if t is None else utc(t)))


if __name__ == "__main__":
    main()
