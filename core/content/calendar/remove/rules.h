// Whether Vorel may take a cancelled meeting out of the user's calendar, and the words of every
// refusal and result. A refusal is an error whose text is a whole sentence for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"

namespace vorel::calendar::remove {

// How removing a meeting at its provider ended.
struct Deleted {
  bool operator==(const Deleted&) const = default;
};
struct Rewritten {  // the object written back without the cancelled occurrence
  bool operator==(const Rewritten&) const = default;
};
struct AlreadyGone {
  bool operator==(const AlreadyGone&) const = default;
};
struct Changed {  // the provider's copy changed since Vorel read it
  bool operator==(const Changed&) const = default;
};
using Deletion = std::variant<Deleted, Rewritten, AlreadyGone, Changed>;

// True for a CalDAV calendar (edited as iCalendar text), false for Microsoft 365 and Google;
// a refusal for calendars Vorel cannot write.
Result<bool> route(model::CalendarSource source);

// The refusal for a copy Vorel added to `calendar`, if any.
std::optional<Error> added_copy(const model::Calendar& calendar);

// The refusal for any other copy: a shared calendar, a meeting without organizer or organized by
// the user, or a copy that does not list the user as a guest.
std::optional<Error> guest_copy(const model::Calendar& calendar, std::string_view address,
                                const model::EventData& event,
                                const std::vector<std::string>& addresses);

// The remote id of the account's added copy of `uid` when it lives in `calendar`.
Result<std::optional<std::string>> added_to(store::Connection& conn,
                                            vorel::model::AccountId account, std::string_view uid,
                                            model::CalendarId calendar);

// Why Vorel will not remove the user's copy of the cancelled meeting (or occurrence), if it
// will not; a store error as the outer error.
Result<std::optional<Error>> refusal(store::Connection& conn, std::string_view uid,
                                     const std::optional<model::Moment>& recurrence_id,
                                     vorel::model::AccountId account, model::Zone zone);

// The text that reports a finished removal; `day` names a cancelled occurrence.
std::string said(const model::Calendar& calendar, const Deletion& outcome,
                 const std::optional<std::string>& day);

}  // namespace vorel::calendar::remove
