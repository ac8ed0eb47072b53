// What the views share (this folder): drawing helpers over the theme.
//
// Small drawing helpers the shell's widgets share: theme colours as QColors, the UI font at a
// size in points (device-independent pixels), and key caps.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <string>
#include <string_view>

#include "app/state/theme/theme.h"
#include "app/state/theme/theme_store.h"

namespace vorel::views {

QColor qcolor(app::Color color, double alpha = 1);
QColor tokenColor(const app::ThemeStore& theme, app::Token token, double alpha = 1);

// `preferred` drawn on the `surface` token, or `fallback` where the palette makes the two
// nearly the same colour (a fainter rule on a raised panel, a fill on a raised panel).
QColor standOut(const app::ThemeStore& theme, app::Token surface, app::Token preferred,
                app::Token fallback);

// The desktop's UI font at `points` device-independent pixels.
QFont uiFont(double points, QFont::Weight weight = QFont::Normal);

// A key cap's outer size, and drawing it with its top-left corner at `at`.
QSizeF keyCapSize(const app::KeyCapLook& look);
void paintKeyCap(QPainter& painter, QPointF at, const app::KeyCapLook& look,
                 const app::ThemeStore& theme);

}  // namespace vorel::views

namespace vorel::views {

// What a key cap shows here: the command key of the tables is Ctrl on this desktop.
std::string capText(std::string_view key);

// Gives a widget's text (labels, fields, buttons) the colour.
void tintText(QWidget* widget, const QColor& colour);

// A rounded panel on a soft shadow: black at `shadowAlpha`, spread over `blur` and moved `dy`
// down.
void paintPanel(QPainter& painter, const QRectF& panel, double radius, const QColor& fill,
                double shadowAlpha, double blur, double dy);

}  // namespace vorel::views

namespace vorel::views {

// A colour as a style sheet writes it.
QString css(const QColor& color);

// The system red, a little lighter on dark surfaces so it stays readable.
QColor failureRed(const app::ThemeStore& theme);

// A small turning arc while something runs; it turns only while shown.
class Spinner : public QWidget {
 public:
  Spinner(const app::ThemeStore& theme, QWidget* parent);

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace vorel::views
