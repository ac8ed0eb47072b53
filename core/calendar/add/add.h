// Putting a meeting invitation that came by mail into one of the user's own calendars: which
// offer its card shows (Add to calendar, Update in your calendar, or neither) and which calendars
// the Add to calendar menu lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/calendar/card/card.h"
#include "core/calendar/invitation/find.h"
#include "core/calendar/model/calendar.h"
#include "core/error/error.h"
#include "core/store/added.h"
#include "core/store/connection.h"

namespace vorel::calendar::add {

// One calendar of the Add to calendar menu.
struct Choice {
  std::string name;
  std::string account;  // the address of the calendar's account
  std::optional<std::string> color;
  model::CalendarId calendar_id;
  bool is_default = false;
  bool operator==(const Choice&) const = default;
};

// The calendars a meeting can be added to: writable, shown provider calendars of the mail
// accounts that do not hold the meeting already, and not the organizer's own; exactly one is the
// default (the last used, else a provider default, else the first).
Result<std::vector<Choice>> choices(store::Connection& conn, std::string_view uid,
                                    const std::optional<std::string>& organizer);

// Whether an invitation is newer than a version written into an added copy: a greater SEQUENCE,
// or the same with a later DTSTAMP.
bool newer(const invitation::Invitation& invitation, const store::added::WrittenVersion& version);

// What the card of one invitation offers.
struct Offers {
  std::optional<card::Adding> add;
  std::optional<card::Updating> update;
};
Result<Offers> offers(store::Connection& conn, const invitation::Invitation& invitation,
                      const card::Context& context);

}  // namespace vorel::calendar::add
