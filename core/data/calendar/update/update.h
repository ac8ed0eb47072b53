// Judging one version of a meeting against the others: whether a mail comes from the meeting's
// organizer, who organizes it, and whether an answer given to one version still holds for a later
// one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"

namespace vorel::calendar::update {

// Senders that deliver invitation mail for their users' meetings: Google Calendar's and iCloud's.
inline constexpr std::string_view kServiceSenders[] = {"calendar-notification@google.com",
                                                       "noreply@email.apple.com"};

// Whether two addresses are the same: trimmed, ASCII case ignored.
bool same_address(std::string_view a, std::string_view b);

// Whether a mail naming `named` as organizer, sent by `sender`, comes from the meeting's
// organizer (`organizer`, when known): the organizer itself, a calendar service sending for it, or
// the user sending their own meeting from another of `addresses`. Addresses are compared trimmed
// and without regard to ASCII case.
bool sent_by(const std::vector<std::string>& addresses, const std::optional<std::string>& organizer,
             std::string_view named, std::string_view sender);

// Who organizes the meeting `uid` for the account: the organizer kept with the copy the user
// added, else the one of the user's calendar copy, else the organizer named by the oldest request
// mail that its organizer sent. None when nothing tells.
Result<std::optional<std::string>> organizer(store::Connection& conn,
                                             vorel::model::AccountId account,
                                             const std::vector<std::string>& addresses,
                                             std::string_view uid);

// The attendee that proposes a new time: the one whose address is the sender's, else the first.
const model::Attendee* proposer(const model::EventData& event, std::string_view sender);

// What places an event's occurrences and nothing else, as the store keeps it with invitations
// and answers to compare later versions with.
model::EventData timing_of(const model::EventData& event);

// Whether two versions take the same time and repeat the same way.
bool same_time(const model::EventData& a, const model::EventData& b, model::Zone zone);

// Whether an answer to `answered` holds for `current`: by SEQUENCE when the numbers are
// comparable and the answered one is not older, else when the time did not change.
bool answer_holds(const model::EventData& answered, bool comparable,
                  const model::EventData& current, model::Zone zone);

// The same for whole series, and for the occurrence shown when one is given: an occurrence the
// answered series did not have is not answered.
bool holds(const std::vector<model::EventData>& answered, bool comparable,
           const std::vector<model::EventData>& current,
           const std::optional<model::Moment>& occurrence, model::Zone zone);

}  // namespace vorel::calendar::update
