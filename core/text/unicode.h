// Small Unicode text helpers shared by the core: White_Space trimming and splitting, and case
// mapping. Texts are UTF-8; invalid bytes are kept as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::text {

// Decodes the UTF-8 code point at s[i] into out and returns its length in bytes; a malformed
// byte decodes as U+FFFD of length 1.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out);
// Appends the code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t c);
// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or code points past
// U+10FFFF.
bool valid_utf8(std::string_view s);
// The bytes as UTF-8, each malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the code points of Unicode's White_Space property.
bool is_space(char32_t c);
// The text without White_Space at either end.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim_start(std::string_view s);
// The runs of text between White_Space; empty pieces never appear.
std::vector<std::string_view> split_space(std::string_view s);
// Full Unicode lower-casing (ICU, root locale).
std::string to_lower(std::string_view s);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
// A signed decimal: an optional "+" or "-", then one or more ASCII digits and nothing else,
// within 64 bits; none otherwise.
std::optional<int64_t> parse_i64(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters escaped, for error
// messages that must show an invisible character ("a\tb" becomes "\"a\\tb\""). A byte that is
// not part of well-formed UTF-8 shows as "\x{e9}", so the message itself stays valid text.
std::string debug_quoted(std::string_view s);

// Compares ignoring the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vorel::text
