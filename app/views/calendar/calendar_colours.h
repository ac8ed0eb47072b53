// A calendar's own "#rrggbb" colour as the calendar views paint it: moved toward the theme's
// text until it stands out from the background, then blended into fills, always in the palette
// and appearance in force. And the shading of the hours outside the working day.
#pragma once

#include <QColor>

#include <optional>
#include <string>
#include <string_view>

#include "app/state/theme/theme.h"
#include "app/state/theme/theme_store.h"

namespace vorel::views {

// What a calendar colour is painted as: an event's strong bar, the tint behind it, an all-day
// bar, and text on those tints.
enum class CalendarUse { bar, fill, allDay, text };

// The colour a calendar's text stands for: "#"s at either end dropped, the rest read as hex up
// to 32 bits (a leading "+" allowed). None for no text, an empty rest or anything else.
std::optional<app::Color> calendarColourValue(std::string_view text);

// The colour for `use` of a calendar colour (none: the theme's faintest text) in one palette.
app::Color calendarColour(std::optional<app::Color> base, CalendarUse use,
                          const app::ThemeTokens& tokens, bool dark);

// The same for the palette and appearance the windows are drawn in; worked out once per
// calendar colour, use and palette.
QColor calendarColour(const app::ThemeStore& theme, const std::optional<std::string>& text,
                      CalendarUse use);

// Hours outside the working day, weekends and the days of other months: half way from the
// background to the sidebar's colour.
QColor offHoursColour(const app::ThemeStore& theme);

}  // namespace vorel::views
