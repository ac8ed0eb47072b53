// The versions of one meeting that the user's mail and calendars hold, judged against the mail
// shown: whether it comes from the organizer (or, for a counter-proposal, from an invited guest),
// whether a later version overtakes it, and which version came before it. These belong with the
// rest of the judging of versions (core/data/calendar/update) but read stored mails, which only
// this layer can parse, so they live beside the finder.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/blobs/blobs.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"

namespace vorel::calendar::update {

// What is known of the message being judged.
struct UpdateContext {
  store::Connection& connection;
  const blobs::Blobs& blobs;
  std::string sender;                  // the message's From address
  std::vector<std::string> addresses;  // the user's own
  vorel::model::AccountId account;
  vorel::model::MessageId message;
  model::Zone zone;  // places floating times
};

// How far a meeting has been revised: SEQUENCE, then DTSTAMP; no stamp is below every stamp.
struct Version {
  int64_t sequence = 0;
  std::optional<model::Instant> stamp;
  auto operator<=>(const Version&) const = default;
};

// One other mail of the meeting: its method, every VEVENT of the meeting it carries (none when
// it is known from its stored row alone) and its version.
struct VersionMail {
  invitation::Method method = invitation::Method::Request;
  std::vector<model::EventData> events;
  Version version;
  bool operator==(const VersionMail&) const = default;
};

// What a card shows of the mail's place among the versions.
struct History {
  std::vector<model::EventData> previous;   // the version before it; empty when none
  bool not_from_organizer = false;          // a request, addition or cancellation from elsewhere
  bool not_from_guest = false;              // a counter-proposal from no invited guest
  std::optional<invitation::Method> newer;  // a later version: CANCEL, or REQUEST or ADD
  bool operator==(const History&) const = default;
};

inline constexpr int64_t kNoNewest = std::numeric_limits<int64_t>::max();
// At most this many stored mails are read for one question.
inline constexpr std::size_t kMaxVersionMails = 20;

// The other requests, additions and cancellations of the meeting (of `recurrence_id`'s occurrence
// when given) that its organizer sent, newest first; those above `newest` only by their rows.
Result<std::vector<VersionMail>> mails(const UpdateContext& context,
                                       const std::optional<std::string>& organizer,
                                       std::string_view uid,
                                       const std::optional<model::Moment>& recurrence_id,
                                       int64_t newest);

// Whether a counter-proposal comes from a guest the organizer invited.
Result<bool> from_guest(const UpdateContext& context, const std::optional<std::string>& organizer,
                        const invitation::Invitation& invitation);

// The occurrence as the newest version of the series placed it, else as the user's calendar
// copy does.
Result<std::optional<model::EventData>> occurrence_before(
    const UpdateContext& context, const std::optional<std::string>& organizer, std::string_view uid,
    const model::Moment& recurrence_id);

// The history of the invitation shown.
Result<History> history(const UpdateContext& context, const invitation::Invitation& invitation);

}  // namespace vorel::calendar::update
