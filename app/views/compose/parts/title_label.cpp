/*
 * A label that shortens its text to the width it has, and a widget that paints a line along its
 * bottom edge. Painting and the tooltip share one shortening step, so the tooltip appears exactly
 * when the drawn text differs from the full one.
 */
#include "app/views/compose/parts/title_label.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "app/views/kit/plain_tip.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

// A minimum width of 0 lets a layout squeeze the title below its text's width; the height stays
// the label's own.
QSize TitleLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

QString TitleLabel::shownText() const {
  return QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, width());
}

void TitleLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

bool TitleLabel::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QLabel::event(event);
  if (shownText() != text()) {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plainTip(text()), this);
  } else {
    QToolTip::hideText();
  }
  // Marks the event as handled, so the label's default tooltip does not run as well.
  return true;
}

Underlined::Underlined(const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {}

void Underlined::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(QRectF(0, height() - 1, width(), 1),
                          tokenColor(theme_, &ThemeTokens::line2));
}

}  // namespace vorel::views
