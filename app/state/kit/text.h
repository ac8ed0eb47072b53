// Text helpers the front end shares: trimming the blanks around what the user typed, and case
// mapping for matching. Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vorel::app {

// The text without any of `blanks` (ASCII characters; spaces and tabs unless told) at either end.
std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t");
// Lower-cases ASCII letters only, for keys, addresses and content types.
std::string asciiLower(std::string_view text);
// Full Unicode lower-casing (root locale), for matching what the user types against titles.
std::string lowered(std::string_view text);

}  // namespace vorel::app
