// One event series (a master and its overrides, one UID in one calendar) placed in the occurrence
// window, and the questions about a series that several parts of the program share: which
// occurrences count as busy, the event of one occurrence, the occurrence to show, and which
// calendar's copy of a meeting held in several calendars to keep. Pure functions over values.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/calendar/recur/expand.h"

namespace vorel::calendar::series {

// How far the window reaches before and after the instant it is built around.
inline constexpr int64_t kHorizonBefore = 365 * 86400;  // seconds
inline constexpr int64_t kHorizonAfter = 730 * 86400;

// The window in which series are placed, with the zone that places floating and all-day times.
// Recomputed at each use; nothing keeps one.
struct Horizon {
  model::Instant start;
  model::Instant end;
  model::Zone zone;

  // Around the present instant, in the local zone.
  static Horizon now();
  static Horizon around(model::Instant at, model::Zone zone);

  recur::Window window() const { return recur::Window{start, end}; }
  bool operator==(const Horizon&) const = default;
};

// The occurrences of one series for the occurrence index. `overrides` are the rows with a
// recurrence id, in store order; an occurrence's `event` is a position in that list. Without a
// master (a calendar holding only some occurrences of a series) each override that is not
// cancelled is placed on its own.
std::vector<recur::Occurrence> place(const std::optional<model::EventData>& master,
                                     const std::vector<model::EventData>& overrides,
                                     const Horizon& horizon);
// The same with the master by address, none when null: a caller that holds it needs no copy.
std::vector<recur::Occurrence> place(const model::EventData* master,
                                     const std::vector<model::EventData>& overrides,
                                     const Horizon& horizon);

// Whether the event's occurrences count as busy time (the calendar's own switch aside).
bool busy(const model::EventData& event);

// The event of the occurrence that starts at `start` (its recurrence id): the override for it, or
// a copy of the master moved there without recurrence. `events` is the whole series in any order.
// Whether `start` really is an occurrence of the master's rule is not checked.
std::optional<model::EventData> occurrence(const std::vector<model::EventData>& events,
                                           const model::Moment& start, model::Zone here);

// Whether the series has an occurrence that starts at `start`: an override for it, or a start of
// the master's own dates (DTSTART, rule and RDATE, less EXDATE). A single event has only its
// start; without a master, only the overrides tell.
bool has_occurrence(const std::vector<model::EventData>& events, const model::Moment& start,
                    model::Zone here);

// The series' span moved to the occurrence starting at `start`: all-day spans take a date and keep
// their number of days, timed spans take a time and keep their length on the clock, as the
// expansion places them. None when the kinds differ or the result is out of range.
std::optional<model::Span> occurrence_span(const model::Span& series, const model::Moment& start,
                                           model::Zone here);

// The occurrence to show at instant `at`: the first that has not ended, else the last one.
std::optional<recur::Occurrence> shown_occurrence(const model::EventData& master,
                                                  const std::vector<model::EventData>& overrides,
                                                  model::Instant at, model::Zone here);

// The events grouped by UID, groups in the order their UIDs first appear, events in input order.
std::vector<std::pair<std::string, std::vector<model::EventData>>> group(
    std::vector<model::EventData> events);

// Which calendar's copy of a meeting to keep: the smallest rank wins.
struct CopyRank {
  bool not_native = true;   // not the copy of the provider that created the meeting
  bool not_default = true;  // not in the account's default calendar
  model::CalendarId calendar;
  auto operator<=>(const CopyRank&) const = default;
};

// Whether a copy in a calendar of `source` is the one the meeting's own provider keeps: Google
// for the UIDs Google gives, Microsoft 365 for Outlook Global Object IDs.
bool native(std::string_view uid, model::CalendarSource source);

CopyRank copy_rank(std::string_view uid, model::CalendarSource source, bool is_default,
                   model::CalendarId calendar);

}  // namespace vorel::calendar::series
