// Finding a time: the working days ahead, the busy times of everyone merged, the free stretches
// between them and the meeting slots that suit everyone known. Pure arithmetic on UTC instants;
// wall-clock steps and working hours are read in the working hours' zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/data/calendar/availability/schedule.h"
#include "core/data/calendar/availability/working_hours.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::availability {

// One working day: its local date and the UTC instants of its start and end.
struct Window {
  model::Date day;
  model::Instant start;
  model::Instant end;
  bool operator==(const Window&) const = default;
};

// A stretch of time, [first, second).
using Interval = std::pair<model::Instant, model::Instant>;

// One suggested meeting time, with the addresses of the people whose times are unknown.
struct Slot {
  model::Instant start;
  model::Instant end;
  std::vector<std::string> missing;
  bool operator==(const Slot&) const = default;
};

// The working days from the local date of `from` on, `count` of them that have not ended by
// `from`; none when the hours are empty, name no day, or name an unknown zone.
std::vector<Window> windows(const WorkingHours& hours, model::Instant from, uint32_t count);

// The blocks that hold time (working elsewhere does not), sorted, with overlapping and touching
// ones joined.
std::vector<Interval> merged(std::span<const Busy> busy);

// The free stretches of the working windows between sorted, merged intervals, none before `from`.
std::vector<Interval> gaps(std::span<const Interval> intervals, const WorkingHours& hours,
                           model::Instant from, uint32_t count);

// `t` moved to the next whole multiple of `step` minutes past the hour on the zone's clock;
// unchanged when it is on one.
model::Instant round_up(model::Instant t, uint32_t step, model::Zone zone);

// The user's free stretches, each starting on a half hour and at least `shortest` long.
std::vector<Interval> free_times(std::span<const Busy> busy, const WorkingHours& hours,
                                 model::Instant from, uint32_t count,
                                 std::chrono::nanoseconds shortest);

// Meeting slots of `length` free for the user and for everyone whose times are known, on
// quarter or half hours and at least an hour apart.
std::vector<Slot> suggest(std::span<const Busy> busy, std::span<const Schedule> schedules,
                          const WorkingHours& hours, std::chrono::nanoseconds length,
                          model::Instant from, uint32_t count);

// One sentence proposing the slot for a reply, in `zone`: "Would Tuesday 9 June, 14:00 to 15:00
// (CEST) work for you?"; an end on another day names its day.
std::string proposal_line(model::Instant start, model::Instant end, model::Zone zone);

// Free times as mail lines, one per local date of consecutive stretches:
// "Mon 8 Jun (CEST): 09:00 to 10:30, 14:00 to 17:00". Empty for none.
std::string availability_text(std::span<const Interval> intervals, model::Zone zone);

// The panel's words for why someone's times are unknown.
std::string reason(const Unknown& unknown);

}  // namespace vorel::calendar::availability
