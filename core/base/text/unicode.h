// Small Unicode text helpers shared by the core: White_Space trimming and splitting, and case
// mapping. Texts are UTF-8; invalid bytes are kept as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::text {

// One UTF-8 sequence as read at some position of a text.
struct Utf8Char {
  // The code point; U+FFFD when the bytes there form no sequence at all.
  char32_t value = 0xFFFD;
  // The bytes read: the sequence's length, or 1 when they form none.
  std::size_t length = 1;
  // Well-formed: no overlong form, surrogate or code point past U+10FFFF. A sequence that is
  // whole but not well-formed keeps the value its bits carry and its full length.
  bool valid = false;
};

// Reads the UTF-8 sequence at s[i] (i < s.size()). A byte that cannot start a sequence, and a
// sequence cut short by the text's end or by a byte that does not continue it, read as U+FFFD of
// length 1.
Utf8Char decode_utf8(std::string_view s, std::size_t i);
// decode_utf8's value into out and its length as the result.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out);
// Appends the code point's UTF-8 bytes. A surrogate is written as its three bytes; c must be at
// most U+10FFFF.
void append_utf8(std::string& out, char32_t c);
// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or code points past
// U+10FFFF.
bool valid_utf8(std::string_view s);
// The longest start of s that is at most limit bytes and does not end inside a sequence.
std::string_view cut_utf8(std::string_view s, std::size_t limit);
// The bytes as UTF-8, each malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the code points of Unicode's White_Space property.
bool is_space(char32_t c);
// The text without White_Space at either end.
std::string_view trim(std::string_view s);
// The text with every `from` replaced by `to`, left to right, without rescanning; unchanged
// for an empty `from`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::string_view trim_end(std::string_view s);
std::string_view trim_start(std::string_view s);
// The six ASCII blanks: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// The text without any of the given ASCII characters at either end, or at its start or end only,
// for protocol fields whose blanks are ASCII alone.
std::string_view trim_ascii(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view trim_ascii_start(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view trim_ascii_end(std::string_view s, std::string_view chars = kAsciiSpace);
// The runs of text between White_Space; empty pieces never appear.
std::vector<std::string_view> split_space(std::string_view s);
// Full Unicode lower-casing (ICU, root locale).
std::string to_lower(std::string_view s);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
// Upper-cases ASCII letters only.
std::string ascii_upper(std::string_view s);
// A signed decimal: an optional "+" or "-", then one or more ASCII digits and nothing else,
// within 64 bits; none otherwise.
std::optional<int64_t> parse_i64(std::string_view s);

// The text in double quotes with quotes, backslashes and control characters escaped, for error
// messages that must show an invisible character ("a\tb" becomes "\"a\\tb\""). A byte that is
// not part of well-formed UTF-8 shows as "\x{e9}", so the message itself stays valid text.
std::string debug_quoted(std::string_view s);

// Words a peer sent (a server's refusal, its farewell), safe to show and to log: each malformed
// sequence becomes U+FFFD, and control characters and the marks that reorder text (U+202E and
// its kin) are written as "\u{1b}", so none of them colours, moves or reverses what is around.
std::string peer_words(std::string_view s);

// Compares ignoring the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vorel::text
