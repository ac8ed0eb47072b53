// Subscribed iCalendar feeds, and the colour reading they share with the CalDAV listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorel::calendar::sources::webcal {

// A colour as servers and feeds write it, reduced to "#RRGGBB" in the case given: a trailing
// alpha pair is dropped. None unless it is "#" and at least six hexadecimal digits.
std::optional<std::string> hex_color(std::string_view text);

}  // namespace vorel::calendar::sources::webcal
