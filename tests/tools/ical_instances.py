#!/usr/bin/env python3
"""Expands the events of one iCalendar object with python3-dateutil, as an oracle independent of
Vorel's own expansion. Usage: ical_instances.py FILE FROM TO, the bounds as UTC times
"YYYYMMDDTHHMMSSZ". Prints the start of each instance that begins in [FROM, TO) as a UTC time of
that form, one a line, in order: the master's rule and RDATEs less its EXDATEs, each occurrence
an override names replaced by the override's own start (dropped when it is cancelled), and an
override naming no occurrence of the rule standing on its own. Handles the UTC and floating
(taken as UTC) times a test writes. Exits 2 when dateutil cannot be imported."""
import sys

try:
    from dateutil import rrule
except ImportError as e:
    print("python3-dateutil is missing: %s" % e, file=sys.stderr)
    sys.exit(2)
from datetime import datetime, timezone


def lines_of(text):
    out = []
    for line in text.replace("\r\n", "\n").split("\n"):
        if line[:1] in (" ", "\t") and out:
            out[-1] += line[1:]
        elif line:
            out.append(line)
    return out


def when(value):
    value = value.rstrip("Z")
    form = "%Y%m%dT%H%M%S" if "T" in value else "%Y%m%d"
    return datetime.strptime(value, form).replace(tzinfo=timezone.utc)


def events(text):
    out, current = [], None
    for line in lines_of(text):
        name, _, value = line.partition(":")
        key = name.split(";")[0].upper()
        if line == "BEGIN:VEVENT":
            current = {"rules": [], "rdates": [], "exdates": []}
        elif line == "END:VEVENT":
            out.append(current)
            current = None
        elif current is None:
            continue
        elif key == "DTSTART":
            current["start"] = when(value)
        elif key == "RECURRENCE-ID":
            current["id"] = when(value)
        elif key == "RRULE":
            current["rules"].append(value)
        elif key in ("RDATE", "EXDATE"):
            current[key.lower() + "s"] += [when(v) for v in value.split(",")]
        elif key == "STATUS":
            current["status"] = value.upper()
    return out


def instances(text, low, high):
    found = events(text)
    master = next((e for e in found if "id" not in e), None)
    overrides = {e["id"]: e for e in found if "id" in e}
    starts = []
    if master is not None:
        dates = rrule.rruleset()
        for rule in master["rules"]:
            dates.rrule(rrule.rrulestr(rule, dtstart=master["start"]))
        if not master["rules"]:
            dates.rdate(master["start"])
        for d in master["rdates"]:
            dates.rdate(d)
        for d in master["exdates"]:
            dates.exdate(d)
        # Overrides may move an occurrence from outside the window into it.
        for d in dates.between(datetime.min.replace(tzinfo=timezone.utc), high, inc=True):
            o = overrides.pop(d, None)
            if o is None:
                starts.append(d)
            elif o.get("status") != "CANCELLED":
                starts.append(o["start"])
    starts += [o["start"] for o in overrides.values() if o.get("status") != "CANCELLED"]
    return sorted(s for s in starts if low <= s < high)


with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for s in instances(text, when(sys.argv[2]), when(sys.argv[3])):
    print(s.strftime("%Y%m%dT%H%M%SZ"))
