/*
 * Draws a small two-button control that switches between mail and calendar mode and marks the
 * calendar button while a meeting is near. Clicks go through choose() to the model, and the
 * model's observers come back through refresh(), so a mode changed elsewhere shows up the same
 * way. meetingSoon() is the one test behind the dot, the tooltip, the extra value and the jump to
 * the meeting, which keeps them in agreement.
 */
#include "app/views/shell/mode_switcher.h"

#include <QPainter>
#include <QPainterPath>

#include "app/state/calendar/calendar_model.h"
#include "app/views/kit/segment_button.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::AppMode;
using app::ThemeTokens;

// Two buttons of 26 and a gap of 2 make the widget 54 wide and put the calendar button at x = 28.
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
  // Around a centre at y = 11 the page runs from 6 to 17 and the two rings from 4.5 to 7.5, so
  // half of each sticks out above it.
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
  mail_ = new SegmentButton(
      "mode-mail",
      [this](QPainter& painter, const SegmentButton& b) { paintButton(painter, b, AppMode::mail); },
      this);
  calendar_ = new SegmentButton(
      "mode-calendar",
      [this](QPainter& painter, const SegmentButton& b) {
        paintButton(painter, b, AppMode::calendar);
      },
      this);
  mail_->setGeometry(0, 0, static_cast<int>(kButtonWidth), static_cast<int>(kSwitchHeight));
  calendar_->setGeometry(static_cast<int>(kButtonWidth + kButtonGap), 0,
                         static_cast<int>(kButtonWidth), static_cast<int>(kSwitchHeight));
  mail_->setAccessibleName("Mail");
  calendar_->setAccessibleName("Calendar");
  QObject::connect(mail_, &QAbstractButton::clicked, this, [this] { choose(AppMode::mail); });
  QObject::connect(calendar_, &QAbstractButton::clicked, this,
                   [this] { choose(AppMode::calendar); });
  auto again = [this] { refresh(); };
  connections_.push_back(model_.mode().observe(again));
  connections_.push_back(model_.calendar().nextMeeting.observe(again));
  connections_.push_back(model_.calendar().now.observe(again));
  connections_.push_back(theme_.onRedraw(again));
  refresh();
}

// Empty in calendar mode, so the hint shows in mail mode only. The window opens 300 seconds before
// the start and excludes the end: with start 1000 and end 1600, a time from 700 to 1599 counts.
std::optional<client::NextMeetingRecord> ModeSwitcher::meetingSoon() const {
  if (model_.mode().get() == AppMode::calendar) return std::nullopt;
  const auto& next = model_.calendar().nextMeeting.get();
  if (!next) return std::nullopt;
  const int64_t now = model_.calendar().now.get();
  if (next->start - 300 <= now && now < next->end) return next;
  return std::nullopt;
}

void ModeSwitcher::choose(AppMode mode) {
  // Must be read before setMode(): once the mode is calendar, meetingSoon() gives nothing and the
  // meeting would not be revealed.
  const auto soon = mode == AppMode::calendar ? meetingSoon() : std::nullopt;
  model_.setMode(mode);
  if (soon) {
    model_.calendar().reveal(soon->eventId, client::OccurrenceTime{client::OccurrenceTime::Timed{
                                                soon->start, soon->end}});
  }
}

SegmentButton* ModeSwitcher::button(AppMode mode) const {
  return mode == AppMode::mail ? mail_ : calendar_;
}

void ModeSwitcher::refresh() {
  const bool dot = meetingSoon().has_value();
  const AppMode mode = model_.mode().get();
  mail_->setSelected(mode == AppMode::mail);
  calendar_->setSelected(mode == AppMode::calendar);
  mail_->setToolTip("Mail Ctrl+1");
  calendar_->setToolTip(QString("Calendar Ctrl+2") + (dot ? ", a meeting is starting" : ""));
  calendar_->setExtraValue(dot ? "meeting starting" : "");
  // The dot and the theme colours can change while the selection stays the same, so both buttons
  // are repainted each time.
  mail_->update();
  calendar_->update();
}

void ModeSwitcher::paintButton(QPainter& painter, const SegmentButton& button, AppMode mode) const {
  const QRectF box(0, 0, kButtonWidth, kSwitchHeight);
  const bool selected = button.selected();
  if (selected) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(theme_, &ThemeTokens::fill));
    painter.drawRoundedRect(box, 6, 6);
  }
  QPen pen(tokenColor(theme_, selected ? &ThemeTokens::accent : &ThemeTokens::text3), 1.3);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Clears the brush the selected background may have set, which would otherwise fill the symbol's
  // outlines.
  painter.setBrush(Qt::NoBrush);
  if (mode == AppMode::mail) {
    drawEnvelope(painter, box.center());
  } else {
    drawCalendar(painter, box.center());
  }
  if (mode == AppMode::calendar && meetingSoon()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(theme_, &ThemeTokens::accent));
    // QRectF's right edge is x plus width, here 26, so the dot covers x 17 to 23 and y 3 to 9,
    // three points in from the top and right edges.
    painter.drawEllipse(QRectF(box.right() - 6 - 3, box.top() + 3, 6, 6));
  }
}

}  // namespace vorel::views
