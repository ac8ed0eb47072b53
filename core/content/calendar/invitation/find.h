// Finding the meeting invitations a message carries: every VEVENT of its calendar parts, tagged
// with the iTIP method of its part, and the row form the calendar store keeps of them.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/invitation.h"
#include "core/base/model/invitation_method.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::invitation {

using Method = vorel::model::InvitationMethod;

std::string_view text(Method method);
// Exactly one of the eight upper-case texts; "unknown Method: <text>" otherwise.
Result<Method> method_from_text(std::string_view text);

// One VEVENT of a calendar part in a mail.
struct Invitation {
  model::EventData event;
  std::optional<model::Instant> stamp;  // DTSTAMP
  // Without DTSTART the event's span is a placeholder that must not be taken for its time.
  bool has_start = false;
  // False when the organizer refuses counter-proposals (X-MICROSOFT-DISALLOW-COUNTER:TRUE).
  bool takes_proposals = true;
  Method method = Method::Publish;

  // When the event is over, floating times placed in `zone`: the end of its span, the end of the
  // last occurrence of a series that ends, kLatestInstant for one that never does or whose end
  // lies past the work one expansion may do. None without a start.
  std::optional<model::Instant> ends(model::Zone zone) const;

  bool operator==(const Invitation&) const = default;
};

// What one message's calendar text may cost before any of it is kept. A part past the size is not
// read; invitations past the count are dropped (a real invitation holds a series and a few dozen
// changed occurrences); a series' end is found within recur::expand's own bounds.
inline constexpr std::size_t kMaxPartBytes = 2'097'152;
inline constexpr std::size_t kMaxInvitations = 1'000;

// A text/calendar or application/ics part, or an attachment named "*.ics".
bool is_calendar(GMimeObject* part);

// The invitations of a parsed message, in document order; the first VEVENT of each UID and
// recurrence id wins across parts. `addresses` mark the user's own attendees.
std::vector<Invitation> in_message(GMimeMessage* message,
                                   const std::vector<std::string>& addresses);
// The same from raw message bytes, S/MIME signed mail unwrapped first; nothing for bytes that are
// no message.
std::vector<Invitation> find(std::string_view raw, const std::vector<std::string>& addresses);
// A cheap byte scan: whether the message can hold a calendar part (S/MIME mail always can).
bool may_hold(std::string_view raw);

// The whole text of the first calendar part holding a VEVENT with that UID (no size limit).
std::optional<std::string> calendar_text(std::string_view raw, std::string_view uid);
// The whole text of the first calendar part of that method holding that UID and occurrence.
std::optional<std::string> part_text(std::string_view raw, Method method, std::string_view uid,
                                     const std::optional<model::Moment>& recurrence_id,
                                     model::Zone zone);

// Whether two recurrence ids name the same occurrence: none equals none; two times by their
// instants (floating ones in `zone`), else by their dates.
bool same_occurrence(const std::optional<model::Moment>& a, const std::optional<model::Moment>& b,
                     model::Zone zone);
// When a span ends: a timed end's instant, an all-day span's exclusive end date at midnight.
model::Instant end_of(const model::Span& span, model::Zone zone);

// The rows the calendar store keeps for these invitations, ends and timings placed in `zone`.
std::vector<vorel::model::Invitation> rows(std::span<const Invitation> found, model::Zone zone);

}  // namespace vorel::calendar::invitation
