// Marking a meeting's events so that a CalDAV server sends no scheduling mail for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorel::calendar::remove {

// The text with every ORGANIZER line of the UID's events given SCHEDULE-AGENT=CLIENT (RFC 6638
// 7.1: in an attendee's copy the server then sends the organizer no reply or cancellation for
// the user's changes); none when every one had it already. Other lines are written back as they
// were read.
std::optional<std::string> quiet(std::string_view text, std::string_view uid);

}  // namespace vorel::calendar::remove
