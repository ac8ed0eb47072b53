// A series' occurrences in a window of time: DTSTART, RDATEs and rule instances in the series'
// own clock, less EXDATEs, shaped by overrides, with the work bounded whatever a calendar sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::recur {

// Bounds on one series' expansion.
inline constexpr std::size_t kMaxOccurrences = 5000;
inline constexpr int64_t kMaxSteps = 50000;
// Raised whenever the expansion places occurrences differently, so that occurrences stored by an
// earlier one are placed again: 1 when a series given with an end took its real length.
inline constexpr int64_t kExpansionVersion = 1;

struct Occurrence {
  std::optional<std::size_t> event;  // the override that shaped it, by position; none: the master
  model::Span span;
  bool operator==(const Occurrence&) const = default;
};

struct Window {
  model::Instant start;
  model::Instant end;
};

// The wall-time frame in which a series' rules run.
struct Clock {
  int64_t time = 0;  // nanoseconds of the day of the master's start; 0 when all-day
  model::WallTime start;
  model::Zone zone;  // floating for an all-day master
  model::Zone here;
  bool all_day = false;

  static Clock of(const model::Span& master, model::Zone here);
  // The wall time of an RDATE, a start or a recurrence id in this clock.
  model::WallTime clock_wall(const model::Moment& moment) const;
  // The template moved to a wall start; none when the moved span cannot be formed.
  std::optional<model::Span> place(const model::Span& templ, const model::WallTime& start) const;
  // DTSTART, then each RDATE.
  std::vector<model::WallTime> starts(const std::vector<model::Moment>& rdates) const;
};

struct Candidate {
  model::WallTime wall;
  tz::MomentKey key;
  model::Instant at;
  std::optional<model::Local> end;  // an RDATE period's own end
};

struct Following {
  tz::MomentKey key;
  std::size_t event = 0;
  int64_t shift = 0;  // nanoseconds
};

// The occurrences of `master` with its overrides `events` that overlap the window, in time order,
// at most kMaxOccurrences of them. Never fails: rules it cannot use are logged and skipped.
std::vector<Occurrence> expand(const model::EventData& master,
                               const std::vector<model::EventData>& events, Window window,
                               model::Zone here);

// End instant minus start instant, in nanoseconds; 0 when not positive.
int64_t length(const model::Span& span, model::Zone here);
bool overlaps(const model::Span& span, Window window, model::Zone here);
// The start and end instants (all-day days from midnight in `here`).
std::pair<model::Instant, model::Instant> placed(const model::Span& span, model::Zone here);
model::Instant midnight(model::Date date, model::Zone zone);

// A timed span moved so that it starts at `start` (read in `start_zone`), keeping the template's
// real length: a change of the clocks inside an occurrence neither stretches nor shortens it (a
// one-hour meeting lasts an hour on the night the clocks change), and a start skipped by a change
// moves forward with its end. Used by the expansion and by the placement of single occurrences
// alike. A series whose end comes from a DURATION (`lasting`) lasts that from each start instead:
// its days on the calendar, its hours, minutes and seconds in real time. The end is given in its
// template's zone, or in UTC when it falls in the repeated hour of a change, where that zone's
// wall time would read as the first pass. None outside the dates' range.
std::optional<model::Span::Timed> move_timed(const model::Span::Timed& templ,
                                             const model::WallTime& start, model::Zone start_zone,
                                             model::Zone here,
                                             std::optional<model::Length> lasting = std::nullopt);

}  // namespace vorel::calendar::recur
