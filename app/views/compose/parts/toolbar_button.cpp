/*
 * Draws a toolbar button as a symbol with an optional boxed key hint, on a tinted background while
 * the mouse is over it. Switching the hint changes the size, tooltip and painting together. The
 * same paddings appear in the size methods and in the painting, so a change to one needs the
 * others.
 */
#include "app/views/compose/parts/toolbar_button.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

using app::ThemeTokens;

ToolbarButton::ToolbarButton(const app::ThemeStore& theme, std::string icon, const QString& title,
                             const std::string& key, QWidget* parent)
    : QAbstractButton(parent),
      theme_(theme),
      icon_(std::move(icon)),
      title_(title),
      key_(qs(capText(key))) {
  setToolTip(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  setFixedSize(sizeHint());
}

// The width without a hint: 7 + 12.5 + 7 is 26.5, rounded up to 27.
QSize ToolbarButton::bareSize() const {
  return QSize(static_cast<int>(std::ceil(7 + 12.5 + 7)), 28);
}

QSize ToolbarButton::sizeHint() const {
  if (!showsKey_) return bareSize();
  const double box = keyBox();
  return QSize(static_cast<int>(std::ceil(7 + 12.5 + 7 + box + 7)), 28);
}

// Measures as if the hint were shown, whatever the flag says. With the smallest key box, 33.5 + 16
// is 49.5, so the button is 50 wide.
QSize ToolbarButton::fullSize() const {
  return QSize(static_cast<int>(std::ceil(7 + 12.5 + 7 + keyBox() + 7)), 28);
}

void ToolbarButton::setShowsKey(bool shows) {
  if (shows == showsKey_) return;
  showsKey_ = shows;
  // A hint that is not drawn is still told on hover.
  setToolTip(shows ? title_ : title_ + "  " + key_);
  setFixedSize(sizeHint());
  update();
}

void ToolbarButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(theme_, &ThemeTokens::hover));
    painter.drawPath(continuousRect(QRectF(rect()), 7));
  }
  paintSymbol(painter, QRectF(7, (height() - 13.5) / 2, 13.5, 13.5), icon_,
              tokenColor(theme_, &ThemeTokens::text2));
  if (!showsKey_) return;
  const double box = keyBox();
  // Starts where the bare button's content ends, at 26.5, and is centred vertically: 6 above and
  // below in a height of 28.
  const QRectF hint(7 + 12.5 + 7, (height() - 16) / 2.0, box, 16);
  painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(continuousRect(hint.adjusted(0.5, 0.5, -0.5, -0.5), 3.5));
  painter.setFont(uiFont(10.5, QFont::Medium));
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  painter.drawText(hint, Qt::AlignCenter, key_);
}

// The background depends on whether the mouse is over the button, so entering and leaving each ask
// for a repaint.
void ToolbarButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  update();
}

void ToolbarButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  update();
}

double ToolbarButton::keyBox() const {
  // At least 16 square; a longer shortcut widens it with a little room at the sides.
  const double text = QFontMetricsF(uiFont(10.5, QFont::Medium)).horizontalAdvance(key_);
  // Text 8 wide gives 13 and so the minimum of 16; text 20.3 wide gives 25.3, rounded up to 26.
  return std::max(16.0, std::ceil(text + 5));
}

}  // namespace vorel::views
