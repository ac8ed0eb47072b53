/*
 * Paints a chevron and a title as one button and turns the chevron through the shared animation
 * helper. open_ is set only in the constructor, so to show a toggle, build a button with the new
 * state and call turnFrom with the old one. theme_ is a reference and must outlive the button.
 */
#include "app/views/kit/disclosure.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {
namespace {

constexpr double kPad = 4;
constexpr double kChevron = 10;
constexpr double kGap = 6;

}  // namespace

DisclosureButton::DisclosureButton(const app::ThemeStore& theme, const QString& title, bool open,
                                   QWidget* parent)
    : QAbstractButton(parent), theme_(theme), open_(open), turn_(open ? 90 : 0) {
  setText(title);
  setFont(uiFont(13, QFont::DemiBold));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

// From closed to open, turn_ runs from 0 to 90; under reduced motion animate applies 90 at once. A
// second call replaces a turn under way, as both use the same key.
void DisclosureButton::turnFrom(bool wasOpen) {
  animate(this, "turn", wasOpen ? 90 : 0, open_ ? 90 : 0,
          easedMotion(0.15, QEasingCurve::InOutQuad), [this](double turn) {
            turn_ = turn;
            update();
          });
}

QSize DisclosureButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(
              std::ceil(kPad + kChevron + kGap + metrics.horizontalAdvance(text()) + kPad)),
          static_cast<int>(std::ceil(metrics.height() + 4))};
}

void DisclosureButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor colour = tokenColor(theme_, &app::ThemeTokens::text);
  // The chevron, pointing right, turned about its centre.
  painter.save();
  // Puts the origin at x = 4 + 5 = 9, mid-height; at 90° the tip (2, 0) lands on (0, 2), pointing
  // down.
  painter.translate(kPad + kChevron / 2, height() / 2.0);
  painter.rotate(turn_);
  QPainterPath chevron;
  chevron.moveTo(-2, -4);
  chevron.lineTo(2, 0);
  chevron.lineTo(-2, 4);
  painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(chevron);
  painter.restore();
  painter.setFont(font());
  painter.setPen(colour);
  painter.drawText(QRectF(kPad + kChevron + kGap, 0, width(), height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
  if (hasFocus()) {
    painter.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::accent), 1));
    painter.setBrush(Qt::NoBrush);
    // Half a pixel in, so the 1-wide pen stays inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
}

}  // namespace vorel::views
