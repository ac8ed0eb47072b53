// The look of one timed occurrence on the hour canvas: a rounded block in its calendar's
// colours, dimmed when past, declined or cancelled, hatched when tentative, outlined when free,
// ringed when selected, with up to three lines of text cut to fit. And the line builder the
// calendar's drawn views share.
#pragma once

#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"

namespace vorel::views {

// The labels of the hour column: its hours, and the all-day strip's name beside it.
const QFont& hourLabelFont();

namespace event_style {

const QFont& titleFont();
const QFont& timeFont();
const QFont& subFont();
// The title font's ascent rounded up: every line of a block sits on it.
double ascent();

// Runs of text, each in its font, drawn in a row from `baseline` in the painter's pen colour;
// when wider than `width` the row is cut at its end with "…" in the first run's font. Gives the
// drawn width.
using Runs = std::vector<std::pair<QString, QFont>>;
double drawLine(QPainter& painter, QPointF baseline, const Runs& runs, double width);
// The width `drawLine` would draw.
double lineWidth(const Runs& runs, double width);

// Whether an occurrence is drawn faint: declined or cancelled (0.45), else ended by `now` (0.55).
double opacity(const app::CalEvent& event, int64_t now);
bool struckThrough(const app::CalEvent& event);
bool tentative(const app::CalEvent& event);

// The selection ring: a rounded rectangle stroked 2 points wide in the accent, never dimmed.
void paintRing(QPainter& painter, const QRectF& rect, double radius, const app::ThemeStore& theme);

// Paints one block in `rect` (view coordinates).
void paintBlock(QPainter& painter, const app::CalEvent& event, const QRectF& rect, int64_t now,
                const std::optional<std::string>& selectedID, const app::ThemeStore& theme,
                const app::CalendarZone& zone);

// The block's text lines.
void drawText(QPainter& painter, const app::CalEvent& event, const QRectF& rect,
              const app::ThemeStore& theme, const app::CalendarZone& zone);

}  // namespace event_style
}  // namespace vorel::views
