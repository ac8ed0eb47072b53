// Putting a meeting invitation that came by mail into one of the user's own calendars: which
// offer its card shows (Add to calendar, Update in your calendar, or neither) and which calendars
// the Add to calendar menu lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/content/calendar/card/card.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/invitations/added_copies.h"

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

// Where the account's added copy of an invitation lives: its event row, what a write or answer
// covers (the whole event, or the invitation's occurrence of a repeating copy) and the object's
// remote id.
struct CopyTarget {
  model::EventId event;
  rsvp::Scope scope;
  std::string remote_id;
  bool operator==(const CopyTarget&) const = default;
};
// None when the account has no copy of `uid` or the copy's event is gone.
Result<std::optional<CopyTarget>> copy_target(store::Connection& conn,
                                              vorel::model::AccountId account, std::string_view uid,
                                              const std::optional<model::Moment>& recurrence_id,
                                              model::Zone here);

// The copy's written versions once `invitation` was written over it: a whole-event invitation
// leaves only its own version; an occurrence's replaces that occurrence's entry.
std::vector<store::added::WrittenVersion> written_after(
    std::vector<store::added::WrittenVersion> written, const invitation::Invitation& invitation,
    model::Zone here);

}  // namespace vorel::calendar::add
