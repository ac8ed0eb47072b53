/*
 * Turns the colour text of a calendar into the colours its events are painted in. The text is
 * parsed to a base colour, the base is moved toward the theme's text colour until it meets a
 * contrast target, and each use is derived from that strong colour. The overload taking a
 * ThemeStore keeps results in a static cache and works one out again when the palette or
 * appearance has changed since the entry was last asked for.
 */
#include "app/views/calendar/calendar_colours.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

std::optional<app::Color> calendarColourValue(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
    // Leading zeros cost nothing: "000000001" is read, "100000000" is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // Only the low 24 bits are a colour; eight digits keep their last six.
  return static_cast<app::Color>(value & 0xFFFFFF);
}

app::Color calendarColour(std::optional<app::Color> base, CalendarUse use,
                          const app::ThemeTokens& tokens, bool dark) {
  const app::Color background = tokens.bg;
  const app::Color ink = tokens.text;
  const app::Color strong =
      app::approach(base.value_or(tokens.text3), ink, background, app::atLeast(3));
  switch (use) {
    case CalendarUse::bar:
      return strong;
    case CalendarUse::fill:
      return app::mix(background, strong, dark ? 0.2 : 0.16);
    case CalendarUse::allDay:
      return app::mix(background, strong, dark ? 0.28 : 0.22);
    case CalendarUse::text:
      // Starts from the strong colour, not the base, and asks for the stricter 4.5, as text needs
      // more contrast than a bar.
      return app::approach(strong, ink, background, app::atLeast(4.5));
  }
  return strong;
}

namespace {

// Forms part of the cache key, so each use needs a name of its own; two uses sharing one would
// share a colour.
const char* useName(CalendarUse use) {
  switch (use) {
    case CalendarUse::bar:
      return "bar";
    case CalendarUse::fill:
      return "fill";
    case CalendarUse::allDay:
      return "allDay";
    case CalendarUse::text:
      return "text";
  }
  return "";
}

// One calendar colour and use, with what it came to in the palette it was last asked in.
struct Cached {
  std::optional<app::Color> base;
  app::Color bg = 0, text = 0, text3 = 0;
  bool dark = false;
  bool resolved = false;
  app::Color value = 0;
};

}  // namespace

QColor calendarColour(const app::ThemeStore& theme, const std::optional<std::string>& text,
                      CalendarUse use) {
  // Main thread only, like every view; it grows by one entry per calendar colour and use.
  static std::unordered_map<std::string, Cached> cache;
  // A missing colour is filed under "-". A calendar whose text really is "-" may share that entry,
  // as it parses to no colour too.
  const std::string key = (text ? *text : std::string("-")) + "/" + useName(use);
  auto [entry, added] = cache.try_emplace(key);
  Cached& c = entry->second;
  // Parsed once, when the entry is made. Text that cannot be read leaves `base` empty and is
  // painted like a missing colour.
  if (added && text) c.base = calendarColourValue(*text);
  const auto& tokens = theme.tokens();
  const bool dark = theme.appearance().get() == app::ThemeMode::dark;
  // Compares the inputs calendarColour() reads besides the base and use. If it comes to read
  // another token, that token must be stored and compared here, or old colours survive a theme
  // change.
  if (!c.resolved || c.bg != tokens.bg || c.text != tokens.text || c.text3 != tokens.text3 ||
      c.dark != dark) {
    c.value = calendarColour(c.base, use, tokens, dark);
    c.bg = tokens.bg;
    c.text = tokens.text;
    c.text3 = tokens.text3;
    c.dark = dark;
    c.resolved = true;
  }
  return qcolor(c.value);
}

QColor offHoursColour(const app::ThemeStore& theme) {
  const auto& tokens = theme.tokens();
  return qcolor(app::mix(tokens.bg, tokens.side, 0.5));
}

}  // namespace vorel::views
