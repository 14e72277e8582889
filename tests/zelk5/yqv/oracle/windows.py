#!/usr/bin/env python3
"""Range windows for every minute of 2024 (UTC), from Python's datetime and
calendar. For each configuration it prints the minutes at which the pair
(active window, forming window) changes, as

    <name> <unix minute> <active start> <active end> <next start> <next end>

with "-" for a missing window. A window ends exclusively; weeks start on
Monday; a window whose end lies before its start ends a day (a week for
the weekday type) later; a monthly window exists only in months that have
its day."""
import calendar
import datetime as dt
import sys

UTC = dt.timezone.utc
DAY = 86400
WEEK = 7 * DAY
NAMES = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"]


def day_number(name):
    name = name.lower()
    return NAMES.index(name) if name in NAMES else 1


def clock(text):
    h, m = text.split(":")
    return int(h) * 3600 + int(m) * 60


def offset(day):  # Monday 0 .. Sunday 6
    return (day + 6) % 7


_weeks = {}


def week_start(t):
    day = t // DAY
    if day not in _weeks:
        d = dt.datetime.fromtimestamp(day * DAY, UTC)
        _weeks[day] = int((d - dt.timedelta(days=d.weekday())).timestamp())
    return _weeks[day]


_months = {}


def year_month(t):
    day = t // DAY
    if day not in _months:
        d = dt.datetime.fromtimestamp(day * DAY, UTC)
        _months[day] = (d.year, d.month)
    return _months[day]


def walk(windows, t):
    active = nxt = None
    for w in sorted(windows, key=lambda w: w[0]):
        if w[0] > t:
            break
        if w[0] <= t < w[1]:
            nxt = w
        else:
            active = w
    return active, nxt


def weekday(start_day, start, end_day, end):
    s_off, e_off, s_clk, e_clk = offset(day_number(start_day)), offset(day_number(end_day)), clock(start), clock(end)

    def of(ws):
        s, e = ws + s_off * DAY + s_clk, ws + e_off * DAY + e_clk
        return (s, e + WEEK if e < s else e)

    def at(t):
        ws = week_start(t)
        prev, cur = of(ws - WEEK), of(ws)
        active, nxt = walk([prev, cur], t)
        if nxt == prev:
            active = of(ws - 2 * WEEK)
        return active, nxt
    return at


def monthly(day, start, end):
    s_clk, e_clk = clock(start), clock(end)
    cache = {}

    def of(year, month):
        while month < 1:
            year, month = year - 1, month + 12
        key = (year, month)
        if key not in cache:
            if calendar.monthrange(year, month)[1] < day:
                cache[key] = None
            else:
                base = int(dt.datetime(year, month, day, tzinfo=UTC).timestamp())
                s, e = base + s_clk, base + e_clk
                cache[key] = (s, e + DAY if e < s else e)
        return cache[key]

    def at(t):
        year, month = year_month(t)
        prev, cur = of(year, month - 1), of(year, month)
        active, nxt = walk([w for w in (prev, cur) if w], t)
        if nxt is not None and nxt == prev:
            active = of(year, month - 2)
        return active, nxt
    return at


def multi(days, start, end):
    offs = sorted(offset(day_number(d)) for d in days)
    s_clk, e_clk = clock(start), clock(end)

    def at(t):
        ws = week_start(t)
        windows = []
        for k in (2, 1, 0):
            for o in offs:
                base = ws - k * WEEK + o * DAY
                s, e = base + s_clk, base + e_clk
                windows.append((s, e + DAY if e < s else e))
        return walk(windows, t)
    return at


CONFIGS = [
    ("weekday_mon_fri", weekday("Monday", "09:00", "Friday", "17:00")),
    ("weekday_weekend_wrap", weekday("Friday", "22:00", "Monday", "02:00")),
    ("weekday_sunday", weekday("Sunday", "20:00", "Sunday", "23:00")),
    ("weekday_night_wrap", weekday("Tuesday", "22:00", "Tuesday", "02:00")),
    ("monthly_31", monthly(31, "09:00", "17:00")),
    ("monthly_29", monthly(29, "00:00", "23:59")),
    ("monthly_1_wrap", monthly(1, "22:00", "02:00")),
    ("multi_mon_wed_fri", multi(["Monday", "Wednesday", "Friday"], "08:00", "10:00")),
    ("multi_sunday_wrap", multi(["Sunday"], "22:00", "02:00")),
    ("multi_repeat", multi(["friday", "Tuesday", "friday"], "00:00", "12:30")),
]


def fmt(w):
    return "- -" if w is None else "%d %d" % w


def main():
    start = int(dt.datetime(2024, 1, 1, tzinfo=UTC).timestamp())
    end = int(dt.datetime(2025, 1, 1, tzinfo=UTC).timestamp())
    only = sys.argv[1:] or None
    out = []
    for name, at in CONFIGS:
        if only and name not in only:
            continue
        last = object()
        for t in range(start, end, 60):
            cur = at(t)
            if cur != last:
                out.append("%s %d %s %s" % (name, t // 60, fmt(cur[0]), fmt(cur[1])))
                last = cur
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
