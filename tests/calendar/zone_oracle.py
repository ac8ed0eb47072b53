#!/usr/bin/env python3
"""Prints, for each wall time below, the unix seconds at which Python's zoneinfo puts it.

One line per case: zone, wall time, seconds. fold=0 asks for the first of two instants in a fold
and, in a gap, the offset in force before the change, which is the calendar's own rule; the C++
test holds the same table and runs this script to compare.
"""
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

CASES = [
    ("America/New_York", "2024-03-10T02:30:00"),  # gap
    ("America/New_York", "2024-11-03T01:30:00"),  # fold
    ("America/New_York", "2024-07-01T12:00:00"),
    ("America/New_York", "1850-06-01T12:00:00"),  # local mean time
    ("America/New_York", "2100-07-04T12:00:00"),  # beyond the listed transitions
    ("Australia/Lord_Howe", "2024-10-06T02:15:00"),  # half-hour gap
    ("Australia/Lord_Howe", "2024-04-07T01:45:00"),  # half-hour fold
    ("Australia/Lord_Howe", "2024-01-15T12:00:00"),
    ("Europe/Amsterdam", "2026-03-29T02:30:00"),
    ("Europe/Amsterdam", "2026-10-25T02:30:00"),
    ("Europe/Amsterdam", "1000-01-01T00:00:00"),
    ("Europe/London", "1970-01-01T00:00:00"),  # British Standard Time, +1 all year
    ("Europe/Dublin", "2024-01-15T12:00:00"),  # winter is the negative offset
    ("Europe/Berlin", "2400-03-26T02:30:00"),
    ("Australia/Sydney", "2025-04-06T02:30:00"),
    ("Australia/Sydney", "2025-10-05T02:30:00"),
    ("America/Sao_Paulo", "2018-11-04T00:30:00"),  # a gap at midnight
    ("America/Sao_Paulo", "2019-02-16T23:30:00"),
    ("Pacific/Auckland", "2024-09-29T02:30:00"),
    ("Pacific/Chatham", "2024-04-07T02:50:00"),
    ("Pacific/Apia", "2011-12-30T12:00:00"),  # a whole day skipped
    ("Asia/Kolkata", "2024-06-01T09:00:00"),
    ("Asia/Kathmandu", "1986-01-01T00:10:00"),
    ("Asia/Tehran", "2021-03-22T00:30:00"),
    ("Africa/Casablanca", "2024-03-20T12:00:00"),
    ("Antarctica/Troll", "2024-03-31T01:30:00"),
    ("America/St_Johns", "2024-11-03T01:30:00"),
    ("Etc/GMT-9", "2024-01-01T00:00:00"),
    ("Pacific/Kiritimati", "9999-12-31T10:00:00"),
    ("America/Santiago", "2050-09-04T00:30:00"),
]


def main():
    for zone, wall in CASES:
        local = datetime.fromisoformat(wall).replace(tzinfo=ZoneInfo(zone), fold=0)
        seconds = int(local.astimezone(timezone.utc).timestamp())
        print(zone, wall, seconds)


if __name__ == "__main__":
    main()
