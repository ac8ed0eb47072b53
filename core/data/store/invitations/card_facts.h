// The few reads an invitation card makes that no other part of the store needs: whether any
// calendar is shown, whether a calendar holds a meeting, and whether the user ever wrote to an
// address. Each runs inside the caller's read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::cards {

// Whether any calendar is shown.
Result<bool> any_calendar_shown(Connection& conn);

// Whether the calendar holds an event with the UID.
Result<bool> holds_uid(Connection& conn, ::vorel::calendar::model::CalendarId calendar,
                       std::string_view uid);

// The addresses of a stored To or Cc text ("Ann <ann@x.org>, bob@y.org").
using AddressesOf = std::function<std::vector<std::string>(std::string_view)>;

// Whether the user answered mail from the address, or sent mail to exactly that address (ASCII
// case ignored) from one of the accounts. False for a text without a letter or digit.
Result<bool> has_written_to(Connection& conn, std::string_view address,
                            const AddressesOf& addresses_of);

}  // namespace vorel::store::cards
