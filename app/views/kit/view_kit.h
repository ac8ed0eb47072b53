// What the views share (this folder): drawing helpers over the theme.
//
// Small drawing helpers the shell's widgets share: theme colours as QColors, the UI font at a
// size in points (device-independent pixels), and key caps.
#pragma once

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// The desktop's fixed-width font at the same size: its digits are all of one width, so times
// and counts stand in columns.
QFont monoFont(double points, QFont::Weight weight = QFont::Normal);
// A theme font: the fixed-width font where it asks for monospaced digits.
QFont themeFont(const app::ThemeFont& font, QFont::Weight weight = QFont::Normal);

// A rounded rectangle with continuous corners: each corner eases out of its straight sides over
// a longer run than a circular one and keeps the circle of `radius` only at its middle, so the
// curvature never jumps. The radius is held to what the box's shorter side allows.
QPainterPath continuousRect(const QRectF& box, double radius);

// A key cap's outer size, and drawing it with its top-left corner at `at`.
QSizeF keyCapSize(const app::KeyCapLook& look);
void paintKeyCap(QPainter& painter, QPointF at, const app::KeyCapLook& look,
                 const app::ThemeStore& theme);

}  // namespace vorel::views

namespace vorel::views {

// What a key cap shows here: the command key of the tables is Ctrl on this desktop.
std::string capText(std::string_view key);

// Where `text` breaks into lines of `width` in `font`: at word boundaries, and inside a word too
// long for a line. Each pair is a line's start and length in `text`.
std::vector<std::pair<int, int>> lineBreaks(const QString& text, const QFont& font, double width);
// `text` wrapped to `width` in `font`, cut after its second line with an ellipsis.
QString twoLines(const QString& text, const QFont& font, double width);

// The widget under `root` named `name` that can take the keyboard back after `root`'s content was
// made again: enabled, and neither it nor a parent up to `root` hidden on purpose (a row let go
// of waits for its deletion so); one the event loop has not shown yet counts. None when none is.
QWidget* focusNamesake(QWidget* root, const QString& name);

// A strip that stands for the title bar: a press moves the widget's window, a double click does
// what the desktop's title bars do (maximise or restore, minimise, or nothing).
void moveWindowFrom(QWidget* widget);
void toggleMaximised(QWidget* widget);
void titleBarDoubleClicked(QWidget* widget);
// Makes `strip` a title strip where `within` holds (everywhere without it): the presses and
// double clicks its own controls do not take move or maximise the window.
void installTitleStrip(QWidget* strip, std::function<bool(QPointF at)> within = {});

// Gives a widget's text (labels, fields, buttons) the colour.
void tintText(QWidget* widget, const QColor& colour);

// A rounded panel on a soft shadow: black at `shadowAlpha`, spread over `blur` and moved `dy`
// down.
void paintPanel(QPainter& painter, const QRectF& panel, double radius, const QColor& fill,
                double shadowAlpha, double blur, double dy);

}  // namespace vorel::views

namespace vorel::views {

// A day, or a moment on the local clock, in the locale's form of a date template such as
// "EEE d MMM" (see app::templateText).
QString dateTemplate(const QDate& day, const char* pattern);
QString dateTemplate(const QDateTime& moment, const char* pattern);
// When something sleeping wakes, or a later day's meeting starts, seen from `now`, each moment
// at its own offset from UTC: "HH:mm" today, the locale's "EEE HH:mm" less than six days off,
// else the short date.
QString wakeText(int64_t at, int64_t now, const std::function<int32_t(int64_t unix)>& offsetAt);
// The locale's order and clock for a date template, as a QDateTimeEdit display format:
// "ddd, MMM d, h:mm AP" for "EEE d MMM j m" in American English, "ddd d MMM HH:mm" in British.
QString editFormat(const char* pattern);

// A colour as a style sheet writes it.
QString css(const QColor& color);

// The system red, a little lighter on dark surfaces so it stays readable.
QColor failureRed(const app::ThemeStore& theme);

class Turning;

// A turning arc while something runs; it turns only while shown. `side` is the small control
// size (16) or, with kMini, the mini one.
class Spinner : public QWidget {
 public:
  static constexpr int kSmall = 16;
  static constexpr int kMini = 10;
  Spinner(const app::ThemeStore& theme, QWidget* parent, int side = kSmall);
  bool turning() const;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  Turning* turning_;
};

// Draws a spinner's arc of `side` points at `at`, turned by `angle` degrees.
void paintSpinnerArc(QPainter& painter, QPointF at, double side, int angle, const QColor& colour);

// The dimmed window under every sheet, palette and card: black at `opacity` over the whole of
// its parent, following the parent's size for as long as it lives. It takes every click that
// reaches it; `onClick`, when set, is what such a click does (none: nothing).
//
// While it is up it holds the keyboard for what it dims for, its own children and the fronts
// named with dimFor(): a keyboard that is, or is sent, beneath it comes to the layer itself, and
// whatever had it gets it back when the layer goes. The layer itself is no control: a stray
// Return or Space on it answers nothing, and what it covers never sees them (they go up to the
// window, past it). Tab goes to its first control, Shift+Tab to its last, and round its
// controls, never beneath.
class DimLayer : public QWidget {
 public:
  static constexpr double kOpacity = 0.35;
  explicit DimLayer(QWidget* parent, double opacity = kOpacity);
  ~DimLayer() override;
  void setOpacity(double opacity);
  double opacity() const { return opacity_; }
  std::function<void()> onClick;
  // A widget over the layer that is not its child (the palette over the window's dimming) may
  // have the keyboard too.
  void dimFor(QWidget* front);
  // Whether `widget` is the layer's: inside it or one of its fronts.
  bool holds(const QWidget* widget) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  // Brings the keyboard to the layer unless the layer, or a layer over it, has it.
  void takeKeyboard();
  // Whether `widget` is this layer's or that of a layer over it.
  bool heldFromAbove(const QWidget* widget) const;

  double opacity_;
  std::vector<QPointer<QWidget>> fronts_;
  QPointer<QWidget> beneath_;  // what had the keyboard when the layer took it
  uint64_t shown_ = 0;         // when it last came up, in the order layers come up
};

}  // namespace vorel::views
