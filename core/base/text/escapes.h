// Decoding of the escapes outside text is written with: hexadecimal digits, percent escapes and
// HTML's character references. One reading of each, shared by every part that meets them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::text {

// The value of a hexadecimal digit in either case, or -1.
int hex_value(char c);
// The byte "%HH" at s[at] stands for, or -1 when no such escape stands there.
int percent_byte(std::string_view s, std::size_t at);
// The same for another lead than "%", as quoted-printable's "=3C".
int escaped_byte(std::string_view s, std::size_t at, char lead);
// The number the hexadecimal digits write, or none when there are none, one is no digit, or the
// number passes U+10FFFF.
std::optional<char32_t> hex_number(std::string_view digits);
// Whether c is a Unicode scalar value: above zero, no surrogate, at most U+10FFFF.
bool scalar_value(char32_t c);

// A CSS escape read from a text: the character it stands for and the bytes it takes from its
// backslash on.
struct CssEscape {
  char32_t value = 0;
  std::size_t length = 0;
};
// The CSS escape at s[at], which must be "\\": up to six hexadecimal digits and the one blank
// that belongs to them ("\\3c "; a number that is no scalar value stands for U+FFFD), or any other
// character as itself ("\\/"). None at the text's end or before a line break.
std::optional<CssEscape> css_escape(std::string_view s, std::size_t at);
// The bytes with each "%HH" as the byte it stands for; anything else, a lone "%" among it, stays.
// The result may not be UTF-8.
std::string percent_decode(std::string_view s);

// A character reference read from a text: the one or two characters it stands for and the bytes
// it takes from its "&" on.
struct Reference {
  char32_t first = 0;
  char32_t second = 0;  // 0 unless the reference stands for two characters
  std::size_t length = 0;
};

// The numeric reference in `body`, the text between "&" and ";" ("#60", "#x3C"): its code point,
// or none when the digits are missing, not digits, or name no Unicode scalar value (zero,
// surrogates, past U+10FFFF).
std::optional<char32_t> numeric_reference(std::string_view body);
// The character reference at s[at], which must be "&", as HTML reads it: a numeric one with or
// without its ";" (the numbers of C1 controls read as windows-1252's characters), or a name HTML
// knows with its ";", or one of the old names HTML still reads without one ("&lt" before any
// character). None when no reference stands there.
std::optional<Reference> reference(std::string_view s, std::size_t at);

}  // namespace vorel::text
