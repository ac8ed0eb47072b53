#include "core/base/text/escapes.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/base/text/unicode.h"

namespace vorel::text {

namespace {

struct Entity {
  std::string_view name;  // with its ";" unless it is one of the old names read without one
  char32_t first, second;
};

constexpr Entity kEntities[] = {
#include "core/base/text/entities.inc"
};

// The longest name ("CounterClockwiseContourIntegral;") and the longest old one ("middot").
constexpr std::size_t kLongestName = 33;
constexpr std::size_t kLongestOld = 6;

const Entity* find_entity(std::string_view name) {
  const auto* found =
      std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                       [](const Entity& e, std::string_view n) { return e.name < n; });
  return found != std::end(kEntities) && found->name == name ? found : nullptr;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int escaped_byte(std::string_view s, std::size_t at, char lead) {
  if (at + 2 >= s.size() || s[at] != lead) return -1;
  const int high = hex_value(s[at + 1]), low = hex_value(s[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

int percent_byte(std::string_view s, std::size_t at) { return escaped_byte(s, at, '%'); }

std::optional<char32_t> hex_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
    if (value > 0x10FFFF) return std::nullopt;
  }
  return static_cast<char32_t>(value);
}

bool scalar_value(char32_t c) { return c > 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

std::optional<CssEscape> css_escape(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size() || s[at] != '\\') return std::nullopt;
  const char next = s[at + 1];
  if (next == '\n' || next == '\r') return std::nullopt;
  if (hex_value(next) < 0) {
    char32_t c = 0;
    const std::size_t n = std::max<std::size_t>(1, decode(s, at + 1, c));
    return CssEscape{c, 1 + n};
  }
  std::size_t end = at + 1;
  while (end < s.size() && end - at - 1 < 6 && hex_value(s[end]) >= 0) ++end;
  const auto value = hex_number(s.substr(at + 1, end - at - 1));
  const char32_t c = value && scalar_value(*value) ? *value : 0xFFFD;
  if (end + 1 < s.size() && s.substr(end, 2) == "\r\n")
    end += 2;
  else if (end < s.size() &&
           (s[end] == ' ' || s[end] == '\t' || s[end] == '\n' || s[end] == '\r' || s[end] == '\f'))
    ++end;
  return CssEscape{c, end - at};
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const int byte = percent_byte(s, i); byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<char32_t> numeric_reference(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  if (hex) {
    const auto value = hex_number(digits);
    if (!value || !scalar_value(*value)) return std::nullopt;
    return value;
  }
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (!scalar_value(value)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<Reference> reference(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size() || s[at] != '&') return std::nullopt;
  const std::string_view rest = s.substr(at + 1);
  if (rest[0] == '#') {
    // Leading zeros may be as many as they like.
    std::size_t semi = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X') ? 2 : 1;
    const bool hex = semi == 2;
    const std::size_t digits = semi;
    while (semi < rest.size() && rest[semi] == '0') ++semi;
    const std::size_t zeros = semi - digits;
    while (semi < rest.size() &&
           (hex ? hex_value(rest[semi]) >= 0 : rest[semi] >= '0' && rest[semi] <= '9'))
      ++semi;
    // HTML reads the digits without their ";" too ("&#60" is "<").
    if (semi == digits) return std::nullopt;
    const bool closed = semi < rest.size() && rest[semi] == ';';
    const std::string_view number = rest.substr(digits + zeros, semi - digits - zeros);
    auto value = numeric_reference(std::string(hex ? "#x" : "#") +
                                   std::string(number.empty() ? "0" : number));
    if (!value) return std::nullopt;
    // Numbers of the C1 controls are read as windows-1252's characters, as HTML reads them.
    static constexpr char32_t kC1[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    if (*value >= 0x80 && *value <= 0x9F) value = kC1[*value - 0x80];
    return Reference{*value, 0, semi + (closed ? 2 : 1)};
  }
  std::size_t n = 0;
  while (n < rest.size() && n < kLongestName && ascii_alnum(rest[n])) ++n;
  if (n == 0) return std::nullopt;
  if (n < rest.size() && rest[n] == ';')
    if (const Entity* e = find_entity(rest.substr(0, n + 1)))
      return Reference{e->first, e->second, n + 2};
  for (std::size_t k = std::min(n, kLongestOld); k > 0; --k)
    if (const Entity* e = find_entity(rest.substr(0, k)))
      return Reference{e->first, e->second, k + 1};
  return std::nullopt;
}

}  // namespace vorel::text
