#!/usr/bin/env python3
"""Prints generated series with EXDATEs, RDATEs and moved occurrences, and the occurrences that
python-recurring-ical-events gives them over three years.

Each case is a block of lines:

  S zone start end rule          the master (wall times in zone)
  X moment ...                   EXDATEs ('-' for none)
  R moment ...                   RDATEs ('-' for none)
  O recurrence-id start end      one line per override, wall times in zone
  = start,end start,end ...      unix seconds of every occurrence in the window, sorted

UNTIL is given in UTC: the oracle reads a floating UNTIL as UTC, the calendar in the series' zone.
A moment is a wall time and a zone, "20240501T090000@Europe/Amsterdam", or a date "20240501".

With the argument "cancelled" the masters are cancelled, each series has at least one moved
occurrence, and the occurrences listed are those that are not cancelled.
"""
import random
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import icalendar
import recurring_ical_events
from dateutil.rrule import rrulestr

WINDOW = (datetime(2024, 1, 1, tzinfo=timezone.utc), datetime(2027, 1, 1, tzinfo=timezone.utc))
ZONES = ["America/New_York", "Europe/Amsterdam", "Australia/Sydney", "UTC"]
CASES = 150
CANCELLED_CASES = 30


def text(wall):
    return wall.strftime("%Y%m%dT%H%M%S")


def main():
    cancelled = sys.argv[1:] == ["cancelled"]
    rng = random.Random(1215)
    out = []
    for _ in range(CANCELLED_CASES if cancelled else CASES):
        zone = rng.choice(ZONES)
        tz = ZoneInfo(zone)
        start = datetime(2024, rng.randint(1, 12), rng.randint(1, 28),
                         rng.choice([9, 13, 18]), rng.choice([0, 30]))
        end = start + timedelta(minutes=rng.choice([30, 60, 90]))
        rule = rng.choice(["FREQ=DAILY;COUNT=20", "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=15",
                           "FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=10", "FREQ=WEEKLY;INTERVAL=2",
                           "FREQ=DAILY;INTERVAL=3;UNTIL=" + text(
                               (start + timedelta(days=60)).replace(tzinfo=tz).astimezone(
                                   timezone.utc)) + "Z"])
        aware = start.replace(tzinfo=tz)
        walls = [w.replace(tzinfo=None) for w in rrulestr(rule, dtstart=aware).between(
            aware, aware + timedelta(days=400), inc=True)]
        walls = walls[:40]
        other = ZoneInfo(rng.choice(ZONES))
        exdates, rdates, overrides = [], [], []
        for wall in rng.sample(walls, min(len(walls), rng.randint(0, 3))):
            if rng.random() < 0.5:
                exdates.append((wall, zone))
            else:  # the same instant written in another zone
                seen = wall.replace(tzinfo=tz).astimezone(other).replace(tzinfo=None)
                exdates.append((seen, str(other.key)))
        for _ in range(rng.randint(0, 2)):
            if rng.random() < 0.3 and walls:
                rdates.append(rng.choice(walls))
            else:
                rdates.append(start + timedelta(days=rng.randint(1, 300), hours=rng.randint(-2, 5)))
        taken = {e[0] for e in exdates if e[1] == zone}
        for wall in rng.sample(walls, min(len(walls), rng.randint(1 if cancelled else 0, 3))):
            if wall in taken:
                continue
            moved = wall + timedelta(hours=rng.randint(-3, 26))
            overrides.append((wall, moved, moved + timedelta(minutes=rng.choice([15, 60, 120]))))
            taken.add(wall)

        cal = icalendar.Calendar()
        cal.add("prodid", "-//oracle//EN")
        cal.add("version", "2.0")
        master = icalendar.Event()
        master.add("uid", "series")
        master.add("dtstart", start.replace(tzinfo=tz))
        master.add("dtend", end.replace(tzinfo=tz))
        master.add("rrule", icalendar.vRecur.from_ical(rule))
        if cancelled:
            master.add("status", "CANCELLED")
        for wall, name in exdates:
            master.add("exdate", [wall.replace(tzinfo=ZoneInfo(name))])
        for wall in rdates:
            master.add("rdate", [wall.replace(tzinfo=tz)])
        cal.add_component(master)
        for rid, s, e in overrides:
            ev = icalendar.Event()
            ev.add("uid", "series")
            ev.add("recurrence-id", rid.replace(tzinfo=tz))
            ev.add("dtstart", s.replace(tzinfo=tz))
            ev.add("dtend", e.replace(tzinfo=tz))
            cal.add_component(ev)
        found = recurring_ical_events.of(cal).between(*WINDOW)
        pairs = sorted((int(ev["DTSTART"].dt.timestamp()), int(ev["DTEND"].dt.timestamp()))
                       for ev in found if ev.get("STATUS") != "CANCELLED")

        out.append("S %s %s %s %s" % (zone, text(start), text(end), rule))
        out.append("X " + (" ".join("%s@%s" % (text(w), n) for w, n in exdates) or "-"))
        out.append("R " + (" ".join("%s@%s" % (text(w), zone) for w in rdates) or "-"))
        for rid, s, e in overrides:
            out.append("O %s %s %s" % (text(rid), text(s), text(e)))
        out.append("= " + " ".join("%d,%d" % p for p in pairs))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
