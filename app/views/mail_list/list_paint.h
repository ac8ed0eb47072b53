// Drawing helpers of the message list and the palette: theme colours as QColors, the UI font at a
// size in points, key caps, theme swatches and the symbol icons the rows carry.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QScrollBar>
#include <QSizeF>
#include <string_view>

#include "app/state/theme/theme.h"
#include "app/state/theme/theme_store.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

// The three-dot preview of a palette, vertically centred in `box` from its left edge.
void paintSwatch(QPainter& painter, const QRectF& box, const app::ThemeSwatchLook& look,
                 const app::ThemeStore& theme);

// Draws the icon standing for a symbol name of the command tables ("archivebox", "star.fill"),
// tinted, fitted and centred in `box`. False when there is no icon for the name; nothing is
// drawn then.
bool paintSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& tint);

// A slim scroller in the theme's colours, instead of the desktop style's trough and arrows.
void styleScrollBar(QScrollBar& bar, const app::ThemeStore& theme);

}  // namespace vorel::views
