/*
 * Draws the Send button by hand, with or without its key hint. One flag decides the size, the
 * tooltip and what is painted, and the button starts with the hint shown. The widths used for
 * measuring and for painting are separate sums over the same fonts and gaps, so they must be
 * changed together.
 */
#include "app/views/compose/parts/send_button.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

SendButton::SendButton(const app::ThemeStore& theme, QWidget* parent)
    : QAbstractButton(parent), theme_(theme), key_(qs(capText("⌘↩"))) {
  setText("Send");
  setToolTip("Send");
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(sizeHint());
}

QSize SendButton::sizeHint() const {
  if (showsKey_) return fullSize();
  const double word = QFontMetricsF(uiFont(12.5, QFont::Medium)).horizontalAdvance("Send");
  return QSize(static_cast<int>(std::ceil(12 + word + 12)), 28);
}

// Ignores the flag, so the room the hint needs can be asked for even while it is hidden.
QSize SendButton::fullSize() const {
  const double word = QFontMetricsF(uiFont(12.5, QFont::Medium)).horizontalAdvance("Send");
  const double key = QFontMetricsF(uiFont(11)).horizontalAdvance(key_);
  return QSize(static_cast<int>(std::ceil(12 + word + 8 + key + 12)), 28);
}

void SendButton::setShowsKey(bool shows) {
  if (shows == showsKey_) return;
  showsKey_ = shows;
  setToolTip(shows ? QString("Send") : "Send  " + key_);
  // The flag must already be changed here, since the size hint reads it; a fixed size does not
  // follow the hint by itself.
  setFixedSize(sizeHint());
  update();
}

void SendButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tokenColor(theme_, &ThemeTokens::text));
  painter.drawPath(continuousRect(QRectF(rect()), 7));
  const QColor ink = tokenColor(theme_, &ThemeTokens::bg);
  const QFont wordFont = uiFont(12.5, QFont::Medium);
  const double word = QFontMetricsF(wordFont).horizontalAdvance("Send");
  painter.setFont(wordFont);
  painter.setPen(ink);
  painter.drawText(QRectF(12, 0, word + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, "Send");
  if (!showsKey_) return;
  painter.setFont(uiFont(11));
  painter.setOpacity(0.75);
  // The width is the button's less the left offset of 12 + word + 8, so the box ends exactly at
  // the right edge.
  painter.drawText(QRectF(12 + word + 8, 0, width() - word - 20, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, key_);
}

}  // namespace vorel::views
