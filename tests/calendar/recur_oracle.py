#!/usr/bin/env python3
"""Prints a table of repeat rules and, for each, the start instants python-dateutil gives them.

The C++ test expands the same series and compares. Each case is two lines:

  T|D zone dtstart rule
  unix seconds of every start in the window, separated by blanks ('-' for none)

T is a timed series in `zone`; D an all-day one, its days placed in `zone`. DTSTART always counts
as a start. An UNTIL with "Z" is read as the wall time it shows in the series' zone, a date UNTIL
as that date at 23:59:59, as the calendar reads them; dateutil is given that wall time.
"""
import random
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr

WINDOW_START = datetime(2024, 1, 1, tzinfo=timezone.utc)
WINDOW_END = datetime(2027, 1, 1, tzinfo=timezone.utc)
ZONES = ["America/New_York", "Europe/Amsterdam", "Australia/Sydney", "UTC", "Asia/Kolkata",
         "Europe/London", "Pacific/Auckland", "America/Sao_Paulo"]
DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]
FREQS = ["YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"]
RULES = 600
MAX_IN_WINDOW = 3000


def instant(wall, zone):
    return int(wall.replace(tzinfo=ZoneInfo(zone), fold=0).timestamp())


def pick(rng, values, low, high):
    return sorted(rng.sample(values, rng.randint(low, high)))


def make_rule(rng, freq, all_day):
    parts = ["FREQ=" + freq]
    sub_daily = freq in ("HOURLY", "MINUTELY", "SECONDLY")
    if rng.random() < 0.3:
        parts.append("INTERVAL=%d" % rng.choice([2, 3, 4] if not sub_daily else [2, 5, 7, 15, 90]))
    if rng.random() < 0.15:
        parts.append("WKST=" + rng.choice(["SU", "TU", "MO"]))
    plain_days = rng.random() < 0.5
    if freq == "YEARLY":
        mix = rng.choice(["month", "monthday", "nthday", "yearday", "weekno", "plain", "easter"])
        if mix == "month":
            parts.append("BYMONTH=" + ",".join(map(str, pick(rng, range(1, 13), 1, 3))))
        elif mix == "monthday":
            parts.append("BYMONTH=" + ",".join(map(str, pick(rng, range(1, 13), 1, 2))))
            parts.append("BYMONTHDAY=" + ",".join(map(str, pick(rng, [1, 13, 15, 28, 29, 30, 31, -1, -2], 1, 2))))
        elif mix == "nthday":
            n = rng.choice([1, 2, -1, 3, 20, -10])
            if abs(n) > 4:
                parts.append("BYDAY=%d%s" % (n, rng.choice(DAYS)))
            else:
                parts.append("BYMONTH=" + ",".join(map(str, pick(rng, range(1, 13), 1, 2))))
                parts.append("BYDAY=%d%s" % (n, rng.choice(DAYS)))
        elif mix == "yearday":
            parts.append("BYYEARDAY=" + ",".join(map(str, pick(rng, [1, 100, 200, 365, 366, -1, -306], 1, 3))))
        elif mix == "weekno":
            parts.append("BYWEEKNO=" + ",".join(map(str, pick(rng, [1, 2, 20, 52, 53, -1], 1, 2))))
            if rng.random() < 0.6:
                parts.append("BYDAY=" + ",".join(pick(rng, DAYS, 1, 2)))
        elif mix == "plain":
            parts.append("BYMONTH=" + ",".join(map(str, pick(rng, range(1, 13), 1, 2))))
            parts.append("BYDAY=" + ",".join(pick(rng, DAYS, 1, 2)))
            if rng.random() < 0.5:
                parts.append("BYSETPOS=" + rng.choice(["1", "-1", "2,-2"]))
        else:
            pass  # DTSTART's month and day
    elif freq == "MONTHLY":
        mix = rng.choice(["monthday", "nthday", "plain_setpos", "none", "month"])
        if mix == "monthday":
            parts.append("BYMONTHDAY=" + ",".join(map(str, pick(rng, [1, 10, 15, 29, 30, 31, -1, -3], 1, 3))))
        elif mix == "nthday":
            parts.append("BYDAY=" + ",".join("%d%s" % (rng.choice([1, 2, 3, 4, -1, -2, 5]), d)
                                             for d in pick(rng, DAYS, 1, 2)))
        elif mix == "plain_setpos":
            parts.append("BYDAY=" + ",".join(pick(rng, DAYS, 1, 5)))
            parts.append("BYSETPOS=" + rng.choice(["1", "-1", "2", "1,-1", "3"]))
        elif mix == "month":
            parts.append("BYMONTH=" + ",".join(map(str, pick(rng, range(1, 13), 2, 6))))
            if rng.random() < 0.5:
                parts.append("BYMONTHDAY=" + rng.choice(["13", "-1"]))
                parts.append("BYDAY=" + rng.choice(["FR", "MO,TU"]))
    elif freq == "WEEKLY":
        if rng.random() < 0.75:
            parts.append("BYDAY=" + ",".join(pick(rng, DAYS, 1, 4)))
            if rng.random() < 0.2:
                parts.append("BYSETPOS=" + rng.choice(["1", "-1"]))
        if rng.random() < 0.2:
            parts.append("BYMONTH=" + ",".join(map(str, pick(rng, range(1, 13), 2, 6))))
    elif freq == "DAILY":
        r = rng.random()
        if r < 0.25:
            parts.append("BYDAY=" + ",".join(pick(rng, DAYS, 1, 5)))
        elif r < 0.45:
            parts.append("BYMONTH=" + ",".join(map(str, pick(rng, range(1, 13), 1, 4))))
        elif r < 0.6:
            parts.append("BYMONTHDAY=" + ",".join(map(str, pick(rng, [1, 15, 31, -1], 1, 2))))
    if not all_day:
        if freq in ("YEARLY", "MONTHLY", "WEEKLY", "DAILY") and rng.random() < 0.2:
            parts.append("BYHOUR=" + ",".join(map(str, pick(rng, [1, 2, 3, 9, 12, 18, 23], 1, 2))))
            if rng.random() < 0.5:
                parts.append("BYMINUTE=" + ",".join(map(str, pick(rng, [0, 15, 30, 45], 1, 2))))
        if freq == "HOURLY":
            r = rng.random()
            if r < 0.4:
                parts.append("BYHOUR=" + ",".join(map(str, pick(rng, range(24), 1, 3))))
            elif r < 0.6:
                parts.append("BYDAY=" + ",".join(pick(rng, DAYS, 1, 2)))
                parts.append("BYHOUR=" + ",".join(map(str, pick(rng, range(24), 1, 3))))
            if rng.random() < 0.3:
                parts.append("BYMINUTE=" + ",".join(map(str, pick(rng, [0, 15, 30, 45], 1, 2))))
        if freq == "MINUTELY":
            r = rng.random()
            if r < 0.4:
                parts.append("BYHOUR=" + ",".join(map(str, pick(rng, range(24), 1, 2))))
                parts.append("BYMINUTE=" + ",".join(map(str, pick(rng, range(0, 60, 5), 1, 3))))
            elif r < 0.7:
                parts.append("BYMINUTE=" + ",".join(map(str, pick(rng, range(60), 1, 4))))
        if freq == "SECONDLY":
            parts.append("BYHOUR=" + ",".join(map(str, pick(rng, range(24), 1, 2))))
            parts.append("BYMINUTE=" + ",".join(map(str, pick(rng, range(0, 60, 10), 1, 2))))
            if rng.random() < 0.5:
                parts.append("BYSECOND=" + ",".join(map(str, pick(rng, range(0, 60, 5), 1, 3))))
    return parts


def main():
    rng = random.Random(20261215)
    out = []
    made = 0
    while made < RULES:
        all_day = rng.random() < 0.15
        freq = rng.choice(FREQS[:4] if all_day else FREQS[:4] * 3 + FREQS[4:])
        zone = rng.choice(ZONES)
        sub_daily = freq in ("HOURLY", "MINUTELY", "SECONDLY")
        if not sub_daily and rng.random() < 0.25:
            start = datetime(rng.choice([2015, 2019, 2022, 2023]), rng.randint(1, 12), rng.randint(1, 28))
        else:
            start = datetime(2024, 1, 2) + timedelta(days=rng.randint(0, 800))
        if not all_day:
            hour, minute = rng.choice([(9, 0), (2, 30), (1, 30), (23, 15), (0, 0), (12, 45), (17, 5)])
            start = start.replace(hour=hour, minute=minute, second=rng.choice([0, 0, 0, 30]))
        parts = make_rule(rng, freq, all_day)
        until = None
        limit = rng.random()
        if limit < 0.3 or (sub_daily and limit < 0.65):
            parts.append("COUNT=%d" % rng.choice([1, 3, 10, 52, 200, 700]))
        elif limit < 0.65 or sub_daily:
            span = timedelta(days=rng.choice([1, 5, 40, 400, 900]) if sub_daily else rng.randint(20, 1200))
            end = start + span
            form = rng.choice(["date", "floating", "utc"])
            if form == "date":
                parts.append(end.strftime("UNTIL=%Y%m%d"))
                until = datetime(end.year, end.month, end.day, 23, 59, 59)
            elif form == "floating" and not all_day:
                parts.append(end.strftime("UNTIL=%Y%m%dT%H%M%S"))
                until = end
            else:
                utc = end.replace(tzinfo=timezone.utc)
                parts.append(utc.strftime("UNTIL=%Y%m%dT%H%M%SZ"))
                until = utc.astimezone(ZoneInfo(zone)).replace(tzinfo=None)
            if all_day:
                until = until.replace(hour=23, minute=59, second=59)
        text = ";".join(parts)
        plain = ";".join(p for p in parts if not p.startswith("UNTIL="))
        try:
            rule = rrulestr(plain, dtstart=start)
        except ValueError:
            continue
        if until is not None:
            rule = rule.replace(until=until)
        window_end = WINDOW_END.replace(tzinfo=None) + timedelta(days=2)
        walls = [start]
        steps = 0
        try:
            for wall in rule:
                steps += 1
                if wall > window_end or steps > 40000:
                    break
                walls.append(wall)
        except ValueError:
            continue  # dateutil finds no instance at this interval
        if steps > 40000:
            continue
        lo, hi = int(WINDOW_START.timestamp()), int(WINDOW_END.timestamp())
        seconds = sorted({instant(w, zone) for w in walls})
        seconds = [s for s in seconds if lo <= s < hi]
        if len(seconds) > MAX_IN_WINDOW:
            continue
        if all_day:
            out.append("D %s %s %s" % (zone, start.strftime("%Y%m%d"), text))
        else:
            out.append("T %s %s %s" % (zone, start.strftime("%Y%m%dT%H%M%S"), text))
        out.append(" ".join(map(str, seconds)) if seconds else "-")
        made += 1
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
