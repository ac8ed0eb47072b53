/*
 * Draws an event's block in the hour grid, with its text and selection ring, and holds the line
 * drawing and event styling that the all-day strip shares. A line of text is a list of runs, each
 * with its font: they are measured, cut with an ellipsis if too wide, and drawn one after another
 * on one baseline. Widths and laid-out texts are kept in static tables that nothing guards, so
 * this code must stay on the one thread that paints.
 */
#include "app/views/calendar/pages/event_block.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QPainterPath>
#include <QStaticText>

#include <algorithm>
#include <cmath>

#include "app/state/calendar/calendar_layout.h"
#include "app/views/calendar/calendar_colours.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

// Made on the first call and not at program start, since Qt's fonts need the application object to
// exist.
const QFont& hourLabelFont() {
  static const QFont font = monoFont(10.5, QFont::Medium);
  return font;
}

namespace event_style {

const QFont& titleFont() {
  static const QFont font = uiFont(11.5, QFont::DemiBold);
  return font;
}

const QFont& timeFont() {
  static const QFont font = monoFont(10.5, QFont::Medium);
  return font;
}

const QFont& subFont() {
  static const QFont font = uiFont(11);
  return font;
}

double ascent() {
  // Rounded up to a whole point, so title baselines stand a whole number of points below the
  // block's top.
  static const double value = std::ceil(QFontMetricsF(titleFont()).ascent());
  return value;
}

namespace {

// Text widths by font and text: the same titles, times and places come back on every page, and
// measuring shapes the text anew each time.
double advance(const QString& text, const QFont& font) {
  static QHash<QString, QHash<QString, double>> widths;
  auto& byText = widths[font.key()];
  if (const auto it = byText.constFind(text); it != byText.cend()) return *it;
  // A full table is emptied, which bounds the memory per font; texts still in use are measured
  // again as they come.
  if (byText.size() >= 8192) byText.clear();
  const double width = QFontMetricsF(font).horizontalAdvance(text);
  byText.insert(text, width);
  return width;
}

// Draws `text` in the painter's font with its baseline at `baseline`. The laid-out texts are kept
// by font and text, so a page drawn again shapes none of the texts it drew before.
void drawKept(QPainter& painter, QPointF baseline, const QString& text, const QFont& font) {
  struct Kept {
    QStaticText text;
    // Kept because drawStaticText places the top of the layout, while callers give a baseline.
    double ascent = 0;
  };
  static QHash<QString, QHash<QString, Kept>> kept;
  auto& byText = kept[font.key()];
  auto it = byText.find(text);
  if (it == byText.end()) {
    if (byText.size() >= 4096) byText.clear();
    Kept made{QStaticText(text), QFontMetricsF(font).ascent()};
    // Left to itself Qt guesses the format, and a title that looks like markup would be drawn as
    // rich text.
    made.text.setTextFormat(Qt::PlainText);
    made.text.setPerformanceHint(QStaticText::AggressiveCaching);
    it = byText.insert(text, made);
  }
  // The painter's current font must already be `font`, as drawLine sets it; the parameter itself
  // serves as the key and for the ascent.
  painter.drawStaticText(QPointF(baseline.x(), baseline.y() - it->ascent), it->text);
}

// The longest start of `text` no wider than `room` in `font`, surrogate pairs kept whole.
QString fitting(const QString& text, const QFont& font, double room) {
  const QFontMetricsF metrics(font);
  const QString ellipsis = QStringLiteral("…");
  // Qt's elision shapes the text once; what it keeps before its ellipsis fits in `room`.
  const QString elided =
      metrics.elidedText(text, Qt::ElideRight, room + metrics.horizontalAdvance(ellipsis));
  qsizetype low = 0;
  // The shortcut counts when elision left a true start of the text before its ellipsis. If the
  // text came back uncut because it fits the widened room, the search below finds the length.
  if (elided.endsWith(ellipsis) && elided.size() - 1 < text.size() &&
      text.startsWith(QStringView(elided).chopped(1))) {
    low = elided.size() - 1;
  } else {
    qsizetype high = text.size();
    while (low < high) {
      // Rounded up so the range shrinks each time: from low 0 and high 1, a middle of 0 that fits
      // would change neither.
      const qsizetype mid = (low + high + 1) / 2;
      if (metrics.horizontalAdvance(text.left(mid)) <= room) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
  }
  if (low > 0 && low < text.size() && text[low - 1].isHighSurrogate()) --low;
  return text.left(low);
}

// The runs as drawn: whole when they fit, else cut to leave room for the ellipsis.
Runs cut(const Runs& runs, double width, bool& truncated) {
  double total = 0;
  for (const auto& [text, font] : runs) total += advance(text, font);
  truncated = total > width;
  if (!truncated || runs.empty()) return runs;
  const QString ellipsis = QStringLiteral("…");
  // With a width of 100, an ellipsis of 10 and runs of 60 and 50, the total of 110 is too wide:
  // the first run leaves 90 - 60 = 30, the second is shortened to that, and any later run is
  // dropped.
  double room = width - advance(ellipsis, runs.front().second);
  Runs out;
  for (const auto& [text, font] : runs) {
    const double w = advance(text, font);
    if (w <= room) {
      out.emplace_back(text, font);
      room -= w;
      continue;
    }
    // The room is negative when the width cannot hold even the ellipsis, which is still added
    // below.
    out.emplace_back(fitting(text, font, std::max(room, 0.0)), font);
    break;
  }
  out.emplace_back(ellipsis, runs.front().second);
  return out;
}

}  // namespace

// Returns the width drawn, ellipsis included. It can exceed a `width` too small for the ellipsis,
// so callers that strike the text through cap it.
double drawLine(QPainter& painter, QPointF baseline, const Runs& runs, double width) {
  bool truncated = false;
  double x = baseline.x();
  for (const auto& [text, font] : cut(runs, width, truncated)) {
    painter.setFont(font);
    drawKept(painter, QPointF(x, baseline.y()), text, font);
    x += advance(text, font);
  }
  return x - baseline.x();
}

// Cuts the runs as drawLine does, so the result is the width drawLine would return.
double lineWidth(const Runs& runs, double width) {
  bool truncated = false;
  double total = 0;
  for (const auto& [text, font] : cut(runs, width, truncated)) total += advance(text, font);
  return total;
}

void paintRing(QPainter& painter, const QRectF& rect, double radius, const app::ThemeStore& theme) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath ring;
  ring.addRoundedRect(rect, radius, radius);
  // The 2-point pen is centred on the path. For a shape widened by 1.5, as paintBlock passes, the
  // ring covers 0.5 to 2.5 points outside the block.
  painter.strokePath(ring, QPen(tokenColor(theme, &app::ThemeTokens::accent), 2));
  painter.restore();
}

bool struckThrough(const app::CalEvent& event) {
  return event.record.myResponse == client::EventResponse::declined ||
         event.record.status == client::EventStatus::cancelled;
}

double opacity(const app::CalEvent& event, int64_t now) {
  // Tested first, so a declined event stays at 0.45 after it ends.
  if (struckThrough(event)) return 0.45;
  if (event.end && *event.end <= now) return 0.55;
  return 1;
}

bool tentative(const app::CalEvent& event) {
  return event.record.myResponse == client::EventResponse::tentative ||
         event.record.showAs == client::ShowAs::tentative ||
         event.record.status == client::EventStatus::tentative;
}

void paintBlock(QPainter& painter, const app::CalEvent& event, const QRectF& rect, int64_t now,
                const std::optional<std::string>& selectedID, const app::ThemeStore& theme,
                const app::CalendarZone& zone) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(opacity(event, now));
  QPainterPath shape;
  shape.addRoundedRect(rect, 6, 6);
  const auto& colour = event.record.color;
  const QColor bar = calendarColour(theme, colour, CalendarUse::bar);
  if (event.record.showAs != client::ShowAs::free) {
    painter.fillPath(shape, calendarColour(theme, colour, CalendarUse::fill));
    if (tentative(event)) {
      painter.save();
      painter.setClipPath(shape);
      QPainterPath stripes;
      const double h = rect.height();
      // A stripe runs down and to the left by the block's height, so starting points must go on
      // past the right edge to fill the lower right corner: in a block 100 wide and 40 high, the
      // one from 130 reaches the bottom at 90.
      for (double m = rect.left(); m < rect.right() + h; m += 10) {
        stripes.moveTo(m, rect.top());
        stripes.lineTo(m - h, rect.bottom());
      }
      painter.strokePath(stripes, QPen(tokenColor(theme, &app::ThemeTokens::bg), 3.5));
      painter.restore();
    }
    // The bar is the block's rounded shape cut to its first 3 points: a clip by a rectangle,
    // which costs far less than one by the shape.
    painter.save();
    painter.setClipRect(QRectF(rect.left(), rect.top(), 3, rect.height()), Qt::IntersectClip);
    painter.fillPath(shape, bar);
    painter.restore();
  } else {
    painter.fillPath(shape, tokenColor(theme, &app::ThemeTokens::bg));
    QPainterPath outline;
    // Half a point in, with the radius less by the same, keeps the one-point edge inside the
    // block.
    outline.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
    QColor edge = bar;
    edge.setAlphaF(0.6);
    painter.strokePath(outline, QPen(edge, 1));
  }
  drawText(painter, event, rect, theme, zone);
  painter.restore();
  // Drawn after the restore, so a faded event's ring keeps its full strength.
  if (selectedID && *selectedID == event.id) {
    paintRing(painter, rect.adjusted(-1.5, -1.5, 1.5, 1.5), 7.5, theme);
  }
}

void drawText(QPainter& painter, const app::CalEvent& event, const QRectF& rect,
              const app::ThemeStore& theme, const app::CalendarZone& zone) {
  // Seven points on the left, clear of the 3-point bar, and three on the right; a block under 24
  // points wide gets no text.
  const double width = rect.width() - 10;
  if (width < 14) return;
  const double left = rect.left() + 7;
  // Below 30 points there is one line, and the start time follows the title on it; a long title
  // can push the time out, since cut drops what comes after.
  const bool shortBlock = rect.height() < 30;
  const double inset = shortBlock ? 1 : 3;
  const QString title = event.record.title.empty() ? QStringLiteral("(no title)")
                                                   : QString::fromStdString(event.record.title);
  Runs first = {{title, titleFont()}};
  if (shortBlock && event.start) {
    first.emplace_back(
        QStringLiteral("  ") + QString::fromStdString(app::clockTime(*event.start, zone)),
        timeFont());
  }
  const QColor text = tokenColor(theme, &app::ThemeTokens::text);
  const QColor text2 = tokenColor(theme, &app::ThemeTokens::text2);
  const double baseline = rect.top() + inset + ascent();
  painter.setPen(text);
  const double drawn = drawLine(painter, QPointF(left, baseline), first, width);
  if (struckThrough(event)) {
    painter.fillRect(QRectF(left, baseline - 4, std::min(width, drawn), 1), text);
  }
  if (shortBlock) return;
  if (rect.top() + inset + 28 > rect.bottom() + 2) return;
  const QString range = event.start && event.end
                            ? QString::fromStdString(app::clockTime(*event.start, zone) + "–" +
                                                     app::clockTime(*event.end, zone))
                            : QStringLiteral("all day");
  painter.setPen(text2);
  drawLine(painter, QPointF(left, baseline + 14), {{range, timeFont()}}, width);
  const std::string sub = app::calendar_layout::subtitle(event);
  // The third line needs a height of 43: the inset of 3 and the 42 of the lines may pass the
  // bottom by 2.
  if (rect.top() + inset + 42 > rect.bottom() + 2 || sub.empty()) return;
  drawLine(painter, QPointF(left, baseline + 28), {{QString::fromStdString(sub), subFont()}},
           width);
}

}  // namespace event_style
}  // namespace vorel::views
