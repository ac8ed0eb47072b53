/*
 * Trims a colour text, checks its form and keeps its first seven characters.
 */
#include "core/calendar/sources/webcal.h"

#include <algorithm>

#include "core/text/unicode.h"

namespace vorel::calendar::sources::webcal {

std::optional<std::string> hex_color(std::string_view text) {
  text = text::trim(text);
  if (text.size() < 7 || text.front() != '#') return std::nullopt;
  // Everything after "#" is checked, even what is cut off later, so "#112233zz" gives none.
  const auto digits = text.substr(1);
  if (!std::ranges::all_of(digits, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return std::nullopt;
  return std::string(text.substr(0, 7));
}

}  // namespace vorel::calendar::sources::webcal
