#include "app/views/compose/parts/title_label.h"

#include <QFontMetricsF>
#include <QPainter>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

QSize TitleLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

void TitleLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, width()));
}

Underlined::Underlined(const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {}

void Underlined::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(QRectF(0, height() - 1, width(), 1),
                          tokenColor(theme_, &ThemeTokens::line2));
}

}  // namespace vorel::views
