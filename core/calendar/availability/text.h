// The words finding a time puts into mail: the user's free stretches as lines of a message, and
// the line of a reply that proposes one slot. Days and times on the given zone's clock.
#pragma once

#include <span>
#include <string>

#include "core/calendar/availability/free.h"
#include "core/calendar/model/time.h"

namespace vorel::calendar::availability {

// The zone's abbreviation in force at `at` ("CET", "CEST", "+0530"), as the system's zone
// database names it; the offset as "+hhmm" when the database gives none.
std::string zone_abbreviation(model::Instant at, model::Zone zone);

// One line per local day that holds a stretch, in time order, joined by line breaks:
// "Tue 10 Nov (CET): 10:00 to 11:30, 14:00 to 16:00".
std::string availability_text(std::span<const Interval> free, model::Zone zone);

// "Would Tuesday 10 November, 14:00 to 14:30 (CET) work for you?"; an end on another day is
// written with its own day.
std::string proposal_line(model::Instant start, model::Instant end, model::Zone zone);

}  // namespace vorel::calendar::availability
