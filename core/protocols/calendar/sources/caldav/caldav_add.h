// The objects of invitation copies in a CalDAV calendar: their resource names, their text made
// from the invitation's own (every line kept but METHOD and other meetings' events), updates
// that carry only changed occurrences, and the checks of a stored copy against the server's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error/error.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/protocols/calendar/sources/source.h"

namespace vorel::calendar::sources::caldav {

namespace add {

// "vorel-{}.ics" with the SHA-256 of the UID in lower-case hex: the same meeting always gets
// the same name, so a second add meets the first copy instead of making another.
std::string resource_name(std::string_view uid);

// The invitation's text without METHOD and without events of other UIDs, with the user's
// answer or the quiet marks. Fails with "The invitation has no calendar to add." and "the
// invitation has no event {}".
Result<std::string> resource(const NewCopy& copy, model::Zone here);

// The server's object with each override the copy names replaced by the invitation's (placed
// after the master); the master and the other overrides as the server had them. Fails with
// "Your calendar's copy has no series to update." and "The update has no occurrence to write."
Result<std::string> with_occurrences(std::string_view current, const NewCopy& copy,
                                     model::Zone here);

// The copy's answer written into the text (for one occurrence when given); without an answer,
// or when the user is not on the guest list, the text marked so that the server sends no
// scheduling mail for the user's private copy.
Result<std::string> answered(std::string_view text, const NewCopy& copy,
                             const std::optional<model::Moment>& recurrence_id, model::Zone here);

}  // namespace add

// Whether the object still holds the stored event's version: an event of its UID and
// recurrence id with the same SEQUENCE and STATUS. Text that does not read is not.
bool same_version(const model::EventData& stored, std::string_view text, model::Zone here);

// The stored object (as UTF-8) and its version, when both are known.
std::optional<std::pair<std::string, std::string>> cached(const rsvp::Stored& item);

}  // namespace vorel::calendar::sources::caldav
