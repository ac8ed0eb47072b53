#!/usr/bin/python3
"""Prints the times of every VEVENT with a UID in the given iCalendar files, as python-icalendar
reads them, for the reader's comparison test.

One block per event: "EVENT <uid>", then "START", "END", "RID", "RDATE" and "EXDATE" lines, each
with "D:YYYY-MM-DD" (a date), "F:YYYY-MM-DDTHH:MM:SS" (a floating time) or "I:<unix seconds>".
Zones named by IANA or Windows names are read with zoneinfo (fold=0: the first instant of a fold,
the offset from before a gap); zones defined only by a VTIMEZONE with python-icalendar's own zone.
END is printed only when DTEND is of the same kind as DTSTART and not before it.
"""
import datetime
import sys
import zoneinfo

import icalendar
from icalendar.timezone_cache import _timezone_cache
from icalendar.windows_to_olson import WINDOWS_TO_OLSON

ZONES = zoneinfo.available_timezones()


def form(value, tzid):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            return "F:" + value.strftime("%Y-%m-%dT%H:%M:%S")
        name = tzid if tzid in ZONES else WINDOWS_TO_OLSON.get(tzid) if tzid else None
        if name in ZONES:
            value = value.replace(tzinfo=None).replace(tzinfo=zoneinfo.ZoneInfo(name), fold=0)
        return "I:%d" % int(value.timestamp())
    if isinstance(value, datetime.date):
        return "D:" + value.strftime("%Y-%m-%d")
    if isinstance(value, tuple):  # a period
        return form(value[0], tzid)
    return None


def times(prop):
    """The forms of a property that may hold several values (RDATE, EXDATE)."""
    out = []
    for item in prop if isinstance(prop, list) else [prop]:
        tzid = item.params.get("TZID") if hasattr(item, "params") else None
        for dt in getattr(item, "dts", []):
            f = form(dt.dt, tzid)
            if f:
                out.append(f)
    return out


def one(prop):
    if prop is None:
        return None
    if isinstance(prop, list):  # several properties of the name: the first counts
        prop = prop[0]
    tzid = prop.params.get("TZID")
    return form(prop.dt, tzid)


def main():
    for path in sys.argv[1:]:
        _timezone_cache.clear()
        with open(path, "rb") as f:
            data = f.read()
        print("FILE", path)
        try:
            cals = icalendar.Calendar.from_ical(data, multiple=True)
        except Exception as e:  # python-icalendar cannot read it: nothing to compare
            print("UNREADABLE", type(e).__name__)
            continue
        for cal in cals:
            for ev in cal.walk("VEVENT"):
                uid = ev.get("UID")
                if not uid:
                    continue
                print("EVENT", str(uid))
                start = ev.get("DTSTART")
                s = one(start)
                if s:
                    print("START", s)
                end = ev.get("DTEND")
                e = one(end)
                if s and e and s[0] == e[0] and (s[0] != "I" or int(e[2:]) >= int(s[2:])) and (
                        s[0] == "I" or e >= s):
                    print("END", e)
                rid = one(ev.get("RECURRENCE-ID"))
                if rid:
                    print("RID", rid)
                for name in ("RDATE", "EXDATE"):
                    if name in ev:
                        for f in times(ev[name]):
                            print(name, f)


if __name__ == "__main__":
    main()
