/*
 * Paints key hints from the left and one more at the right end, which is also clickable.
 * paintEvent lays them out while drawing; commandsRect repeats the same arithmetic so the mouse
 * handlers know where the right-hand hint stands. The margins and gaps in both must change
 * together, or clicks miss what is drawn.
 */
#include "app/views/mail_list/key_footer.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <utility>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

KeyFooter::KeyFooter(const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {
  setFixedHeight(34);
  // Without tracking, Qt sends move events only while a button is held, and the hand cursor would
  // not show on hover.
  setMouseTracking(true);
  redraw_ = theme_.onRedraw([this] { update(); });
}

const std::vector<KeyFooter::Hint>& KeyFooter::hints() const {
  static const std::vector<Hint> hints = {
      {{"J", "K"}, "move"}, {{"E"}, "archive"}, {{"R"}, "reply"}, {{"Z"}, "undo"}};
  return hints;
}

namespace {

double hintWidth(const std::vector<std::string>& keys, const QString& label, bool focused) {
  const QFontMetricsF metrics(uiFont(11.5));
  double x = 0;
  // The 5 after the last cap also sets it off from the label; the hint lambda in paintEvent steps
  // the same way.
  for (const auto& key : keys) x += keyCapSize(app::keyCap(key, focused)).width() + 5;
  return x + metrics.horizontalAdvance(label);
}

}  // namespace

QRectF KeyFooter::commandsRect() const {
  double x = 20;
  bool first = true;
  for (const auto& h : hints()) {
    if (!std::exchange(first, false)) x += 14;
    x += hintWidth(h.keys, QString::fromStdString(h.label), false);
  }
  const double w = hintWidth({capText("⌘K")}, "commands", true);
  // With the left hints ending at 250 and this one 90 wide, a width of 400 starts it at 290, past
  // 264, so it fits. At 370 it would start at 260; the empty rectangle returned then contains no
  // point, so clicks and hover pass it by.
  if (width() - 20 - w < x + 14) return {};
  return QRectF(width() - 20 - w, 0, w, height());
}

void KeyFooter::mousePressEvent(QMouseEvent* event) {
  // onCommands may be unset, and calling an empty std::function throws.
  if (event->button() == Qt::LeftButton && onCommands &&
      commandsRect().contains(event->position())) {
    onCommands();
    return;
  }
  QWidget::mousePressEvent(event);
}

void KeyFooter::mouseMoveEvent(QMouseEvent* event) {
  const bool over = onCommands && commandsRect().contains(event->position());
  setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QWidget::mouseMoveEvent(event);
}

void KeyFooter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(QRectF(0, 0, width(), 1), tokenColor(theme_, &ThemeTokens::line2));
  const QFont font = uiFont(11.5);
  const QFontMetricsF metrics(font);
  painter.setFont(font);
  const double middle = height() / 2.0;
  auto hint = [&](double x, const std::vector<std::string>& keys, const QString& label,
                  bool focused, bool draw) {
    for (const auto& key : keys) {
      const auto look = app::keyCap(key, focused);
      const QSizeF size = keyCapSize(look);
      if (draw) paintKeyCap(painter, QPointF(x, middle - size.height() / 2), look, theme_);
      x += size.width() + 5;
    }
    if (draw) {
      // paintKeyCap shares this painter, so the label sets its own font and pen again.
      painter.setFont(font);
      painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
      painter.drawText(QRectF(x, 0, metrics.horizontalAdvance(label) + 1, height()),
                       Qt::AlignLeft | Qt::AlignVCenter, label);
    }
    return x + metrics.horizontalAdvance(label);
  };
  double x = 20;
  bool first = true;
  for (const auto& h : hints()) {
    if (!std::exchange(first, false)) x += 14;
    x = hint(x, h.keys, QString::fromStdString(h.label), false, true);
  }
  // In a narrow column the palette's hint is left out whole rather than drawn over the others.
  const std::vector<std::string> palette{capText("⌘K")};
  // Measured from 0 without drawing, the end that comes back is the width.
  const double width = hint(0, palette, "commands", true, false);
  if (this->width() - 20 - width >= x + 14)
    hint(this->width() - 20 - width, palette, "commands", true, true);
}

}  // namespace vorel::views
