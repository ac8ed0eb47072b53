#include "app/views/shell/mode_switcher.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/state/calendar/calendar_model.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::AppMode;
using app::ThemeTokens;

constexpr double kButtonWidth = 26;
constexpr double kSwitchHeight = 22;
constexpr double kButtonGap = 2;

// Stand-ins for the envelope and calendar symbols, drawn in 12 × 10 points around `c`.
void drawEnvelope(QPainter& painter, QPointF c) {
  const QRectF body(c.x() - 6.5, c.y() - 4.5, 13, 9);
  painter.drawRoundedRect(body, 1.5, 1.5);
  QPainterPath flap;
  flap.moveTo(body.left() + 1, body.top() + 1);
  flap.lineTo(c.x(), c.y() + 0.5);
  flap.lineTo(body.right() - 1, body.top() + 1);
  painter.drawPath(flap);
}

void drawCalendar(QPainter& painter, QPointF c) {
  const QRectF body(c.x() - 6, c.y() - 5, 12, 11);
  painter.drawRoundedRect(body, 2, 2);
  painter.drawLine(QPointF(body.left(), body.top() + 3.5), QPointF(body.right(), body.top() + 3.5));
  painter.drawLine(QPointF(c.x() - 3, body.top() - 1.5), QPointF(c.x() - 3, body.top() + 1.5));
  painter.drawLine(QPointF(c.x() + 3, body.top() - 1.5), QPointF(c.x() + 3, body.top() + 1.5));
}

}  // namespace

ModeSwitcher::ModeSwitcher(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setFixedSize(static_cast<int>(2 * kButtonWidth + kButtonGap), static_cast<int>(kSwitchHeight));
  setObjectName("modeSwitcher");
  auto again = [this] { refresh(); };
  connections_.push_back(model_.mode().observe(again));
  connections_.push_back(model_.calendar().nextMeeting.observe(again));
  connections_.push_back(model_.calendar().now.observe(again));
  connections_.push_back(theme_.onRedraw(again));
  refresh();
}

std::optional<client::NextMeetingRecord> ModeSwitcher::meetingSoon() const {
  if (model_.mode().get() == AppMode::calendar) return std::nullopt;
  const auto& next = model_.calendar().nextMeeting.get();
  if (!next) return std::nullopt;
  const int64_t now = model_.calendar().now.get();
  if (next->start - 300 <= now && now < next->end) return next;
  return std::nullopt;
}

void ModeSwitcher::choose(AppMode mode) {
  const auto soon = mode == AppMode::calendar ? meetingSoon() : std::nullopt;
  model_.setMode(mode);
  if (soon) {
    model_.calendar().reveal(soon->eventId, client::OccurrenceTime{client::OccurrenceTime::Timed{
                                                soon->start, soon->end}});
  }
}

std::optional<AppMode> ModeSwitcher::buttonAt(QPoint point) const {
  for (const AppMode mode : {AppMode::mail, AppMode::calendar}) {
    if (buttonRect(mode).contains(point)) return mode;
  }
  return std::nullopt;
}

QRectF ModeSwitcher::buttonRect(AppMode mode) const {
  return {mode == AppMode::mail ? 0 : kButtonWidth + kButtonGap, 0, kButtonWidth, kSwitchHeight};
}

void ModeSwitcher::refresh() {
  const bool dot = meetingSoon().has_value();
  setToolTip(model_.mode().get() == AppMode::mail
                 ? QString("Calendar Ctrl+2") + (dot ? ", a meeting is starting" : "")
                 : QString("Mail Ctrl+1"));
  setAccessibleName(model_.mode().get() == AppMode::mail ? "Mail" : "Calendar");
  setAccessibleDescription(dot ? "meeting starting" : "");
  update();
}

void ModeSwitcher::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool dot = meetingSoon().has_value();
  for (const AppMode mode : {AppMode::mail, AppMode::calendar}) {
    const QRectF box = buttonRect(mode);
    const bool selected = model_.mode().get() == mode;
    if (selected) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(tokenColor(theme_, &ThemeTokens::fill));
      painter.drawRoundedRect(box, 6, 6);
    }
    QPen pen(tokenColor(theme_, selected ? &ThemeTokens::accent : &ThemeTokens::text3), 1.3);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (mode == AppMode::mail) {
      drawEnvelope(painter, box.center());
    } else {
      drawCalendar(painter, box.center());
    }
    if (mode == AppMode::calendar && dot) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(tokenColor(theme_, &ThemeTokens::accent));
      painter.drawEllipse(QRectF(box.right() - 6 - 3, box.top() + 3, 6, 6));
    }
  }
}

void ModeSwitcher::mouseReleaseEvent(QMouseEvent* event) {
  if (const auto mode = buttonAt(event->position().toPoint())) choose(*mode);
}

}  // namespace vorel::views
