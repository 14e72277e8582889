#!/usr/bin/python3
# Prints the next occurrences of cron patterns as computed by Debian's
# python3-croniter, the reference of tests/scheduler/cron_test.cpp.
#
#   /usr/bin/python3 tests/scheduler/testdata/croniter_table.py > tests/scheduler/testdata/croniter_table.txt
#
# One line per case: zone|pattern in our field order|start (Unix seconds)|
# the next 8 occurrences (Unix seconds, comma-separated). croniter puts a
# seconds field last; 6-field patterns are written here seconds first and
# moved before they are handed to croniter.
#
# Europe/Berlin cases cross the 2026 changes (29 March 02:00 -> 03:00 and
# 25 October 03:00 -> 02:00). croniter 1.3.5 mis-steps on wall times inside
# the skipped hour ("30 2 * * *" gives 03:30 and then 01:30 of the next
# day), so patterns that name the skipped hour are checked by our own cases
# instead.
from datetime import datetime, timezone

import pytz
from croniter import croniter

CASES = [
    ("UTC", "* * * * *", "2026-01-01 00:00:00"),
    ("UTC", "*/15 * * * *", "2026-01-01 00:07:30"),
    ("UTC", "0 * * * *", "2026-12-31 21:00:00"),
    ("UTC", "5,35 */2 * * *", "2026-05-05 05:05:05"),
    ("UTC", "0 9-17 * * 1-5", "2026-07-03 16:30:00"),
    ("UTC", "30 4 1,15 * 5", "2026-02-01 00:00:00"),
    ("UTC", "0 0 29 2 *", "2026-01-01 00:00:00"),
    ("UTC", "0 0 31 * *", "2026-01-31 00:00:00"),
    ("UTC", "15 10 * JAN,jul *", "2026-06-30 00:00:00"),
    ("UTC", "0 12 * * SUN", "2026-03-01 12:00:00"),
    ("UTC", "0 0 * * 7", "2026-03-01 00:00:00"),
    ("UTC", "23 0-20/4 * * *", "2026-08-08 19:00:00"),
    ("UTC", "0 0 1 */3 *", "2026-01-15 00:00:00"),
    ("UTC", "59 23 31 12 *", "2026-12-31 23:59:00"),
    ("UTC", "10-20/5 3 * * *", "2026-04-04 03:12:00"),
    ("UTC", "0 0 13 * 5", "2026-02-01 00:00:00"),
    ("UTC", "0 0 1 1 *", "2026-06-01 00:00:00"),
    ("UTC", "*/7 */5 */3 */2 *", "2026-01-01 00:00:00"),
    ("UTC", "30 0 * * * *", "2026-01-01 00:00:00"),
    ("UTC", "*/20 59 23 * * *", "2026-12-31 23:58:00"),
    ("Europe/Berlin", "0 * * * *", "2026-03-28 23:30:00"),
    ("Europe/Berlin", "0 * * * *", "2026-10-24 22:30:00"),
    ("Europe/Berlin", "*/30 1-3 * * *", "2026-10-24 22:00:00"),
    ("Europe/Berlin", "15 3 * * *", "2026-03-28 11:00:00"),
    ("Europe/Berlin", "0 12 * * *", "2026-03-27 00:00:00"),
    ("Europe/Berlin", "0 12 * * *", "2026-10-23 00:00:00"),
    ("Europe/Berlin", "45 4 * * 0", "2026-03-20 00:00:00"),
    ("Europe/Berlin", "0 0 * * *", "2026-10-20 00:00:00"),
]


def croniter_form(pattern):
    fields = pattern.split()
    if len(fields) == 6:
        fields = fields[1:] + fields[:1]
    return " ".join(fields)


def main():
    for zone, pattern, start in CASES:
        tz = pytz.timezone(zone)
        # Start times are UTC.
        begin = datetime.strptime(start, "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc).astimezone(tz)
        it = croniter(croniter_form(pattern), begin)
        out = [str(int(it.get_next(datetime).timestamp())) for _ in range(8)]
        print(f"{zone}|{pattern}|{int(begin.timestamp())}|{','.join(out)}")


if __name__ == "__main__":
    main()
