/*
 * Two small self-painted buttons that take no focus from a click or Tab, so pressing one leaves
 * the keyboard where it was. Each fixes its size when built and reads its colour from the theme on
 * each paint.
 */
#include "app/views/compose/parts/plain_button.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

PlainButton::PlainButton(const app::ThemeStore& theme, const QString& text, QWidget* parent)
    : QAbstractButton(parent), theme_(theme) {
  setText(text);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setFont(uiFont(12));
  // Comes after the text and font because the size hint measures both; changing either later would
  // not resize the button.
  setFixedSize(sizeHint());
}

QSize PlainButton::sizeHint() const {
  return QSize(static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 4,
               24);
}

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  painter.drawText(rect(), Qt::AlignCenter, text());
}

CrossButton::CrossButton(const app::ThemeStore& theme, double points, QWidget* parent)
    : QAbstractButton(parent), theme_(theme), points_(points) {
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(18, 18);
}

void CrossButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(tokenColor(theme_, &ThemeTokens::text3), 1.6);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Half the cross's extent: 10 points give 3.6, so the strokes span 7.2 each way around the
  // centre (9, 9).
  const double arm = points_ * 0.36;
  const QPointF c = QRectF(rect()).center();
  painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
  painter.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
}

}  // namespace vorel::views
