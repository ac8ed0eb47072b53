// Readers of Microsoft Graph's free/busy ("getSchedule") and working-hours replies. Plain
// functions over parsed JSON; the requests are GraphCalendar's.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/data/calendar/availability/schedule.h"
#include "core/data/calendar/availability/working_hours.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::sources::graph::freebusy {

using json = nlohmann::json;

// At most this many people go into one "getSchedule" request.
inline constexpr size_t kGroup = 20;

// The request body for these addresses over [start, end).
json request(const std::vector<std::string>& addresses, model::Instant start, model::Instant end);
// One schedule per address, in the order asked: the reply's schedule whose "scheduleId" is the
// address (ASCII case ignored), read; "Microsoft gave no answer" when there is none.
std::vector<availability::Schedule> schedules(const json& reply,
                                              const std::vector<std::string>& addresses);
// A busy block of one schedule item; none for free time or what cannot be read.
std::optional<availability::Busy> busy(const json& item);
// Whether Graph knows nothing of the person's time (an all-"4" view, or an "unknown" item).
bool no_data(const json& schedule);
// Why a schedule's "error" leaves the person unknown.
availability::Unknown unknown(const json& error);
// The mailbox's working hours; none without a day list or readable times. A zone Graph names
// that is not known gives `fallback`.
std::optional<availability::WorkingHours> working_hours(const json& reply, model::Zone fallback);

}  // namespace vorel::calendar::sources::graph::freebusy
