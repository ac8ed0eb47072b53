/*
 * Paints a named symbol over the whole of a small fixed square, looking up its tint in the theme
 * on each paint.
 */
#include "app/views/compose/parts/symbol_icon.h"

#include <QPainter>

#include <utility>

#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

using app::ThemeTokens;

Symbol::Symbol(const app::ThemeStore& theme, std::string name, app::Token tint, double side,
               QWidget* parent)
    : QWidget(parent), theme_(theme), name_(std::move(name)), tint_(tint) {
  // The cast drops any fraction, so a side of 13.5 gives a 13 by 13 widget.
  setFixedSize(static_cast<int>(side), static_cast<int>(side));
}

void Symbol::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintSymbol(painter, QRectF(rect()), name_, tokenColor(theme_, tint_));
}

}  // namespace vorel::views
