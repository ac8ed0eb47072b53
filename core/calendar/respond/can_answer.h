// Whether the user can answer an event from its detail card through its calendar.
#pragma once

#include <string_view>

#include "core/calendar/model/calendar.h"
#include "core/calendar/model/event.h"

namespace vorel::calendar::respond {

// An invitation from someone else (an organizer other than `address`, the account's own address)
// to the user (an attendee marked as the user), in a calendar the user owns (for Google, only the
// one named by the address) and that Vorel answers through: Microsoft 365, Google or CalDAV.
bool can_answer(std::string_view address, const model::Calendar& calendar,
                const model::EventData& event);

}  // namespace vorel::calendar::respond
