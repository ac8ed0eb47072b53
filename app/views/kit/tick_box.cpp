/*
 * Lets QCheckBox paint first, then strokes a white tick over the indicator while checked, so the
 * mark lies on top of the styled box.
 */
#include "app/views/kit/tick_box.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>

namespace vorel::views {

void TickBox::paintEvent(QPaintEvent* event) {
  QCheckBox::paintEvent(event);
  if (!isChecked()) return;
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  // White on the accent the checked box is filled with, in either theme.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const double w = box.width();
  const double h = box.height();
  QPainterPath tick;
  // Points are fractions of the box, so the tick scales with it: a 20 by 20 box gives (5, 10.4),
  // (8.6, 14), (15.2, 6.4).
  tick.moveTo(box.left() + w * 0.25, box.top() + h * 0.52);
  tick.lineTo(box.left() + w * 0.43, box.top() + h * 0.70);
  tick.lineTo(box.left() + w * 0.76, box.top() + h * 0.32);
  p.drawPath(tick);
}

}  // namespace vorel::views
