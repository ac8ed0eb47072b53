// Zone abbreviations, for texts that name the zone beside a time ("14:00 (CEST)"). Kept apart
// from tz.h, which nearly every calendar file includes, since only mail texts need them.
#pragma once

#include <string>

#include "core/data/calendar/model/time.h"

namespace vorel::calendar::tz {

// The zone's abbreviation at `at` as its zone file or rule names it ("CET", "CEST", "-03");
// empty for floating.
std::string abbreviation(model::Instant at, model::Zone zone);

}  // namespace vorel::calendar::tz
