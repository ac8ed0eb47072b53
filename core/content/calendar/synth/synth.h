// A large, reproducible calendar load: five local calendars "Synthetic 1" to "Synthetic 5"
// holding 20,000 items around a moment (300 repeating series, the first 100 with moved
// occurrences, and single events), drawn from a fixed-seed SplitMix64 generator and stored
// through the store's normal item writer, so they are stored and placed like synced events.
// For the sample data folder and the benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/store/db/store.h"

namespace vorel::calendar::synth {

inline constexpr uint64_t kSeed = 13246029;
inline constexpr uint64_t kItems = 20000;
inline constexpr uint64_t kSeries = 300;
inline constexpr uint64_t kWithOverrides = 100;
// The remote ids of the calendars begin with this.
inline constexpr std::string_view kCalendarPrefix = "synthetic-calendar-";

struct Built {
  uint64_t items = 0;
  uint64_t overrides = 0;
  int64_t occurrences = 0;
  bool operator==(const Built&) const = default;
};

// The draws of one run.
class Generator {
 public:
  uint64_t draw();
  double fraction();

 private:
  uint64_t state_ = kSeed;
};

// The window of a run: from a year before `now` to two years after it.
recur::Window window(model::Instant now);

model::EventData series(Generator& g, std::string uid, model::Instant now);
model::EventData single(Generator& g, std::string uid, model::Date first, int64_t days);
model::EventData dress(Generator& g, model::EventData event);
std::vector<model::EventData> overrides(Generator& g, const model::EventData& master,
                                        recur::Window window);

// Replaces the calendars of an earlier run by a new run's, in one write: all of it or nothing.
Result<Built> generate(const store::Store& store, model::Instant now);

// The first `count` items a run around `now` draws (more than a run stores go on with single
// events) as one iCalendar text: every item's VEVENTs together, a moved occurrence after its
// series, DTSTAMP at `now`. For the benchmarks that serve a calendar, one object per UID.
std::string ical_text(model::Instant now, uint64_t count);

// Whether the store holds the calendars of a run.
Result<bool> generated(const store::Store& store);

// The sample data folder's share: only the first calendar counts as busy, as a person's own
// calendar does beside a team's or a holiday calendar. All five together fill every working
// hour, so finding a time would find none.
Result<void> busy_only_first(const store::Store& store);

}  // namespace vorel::calendar::synth
