/*
 * Builds the sidebar's scrolling list and paints its rows and group headings by hand, from values
 * fixed when each widget is constructed. A mouse press and the press handed to accessibleButton
 * end in the same callback; neither widget changes its own selection or fold, so showing a new
 * state takes a new widget. Hover events only ask for a repaint, and the paint code then looks up
 * whether the pointer is over the widget. The one value that moves is the chevron's angle, which
 * turnFrom animates and paintEvent reads.
 */
#include "app/views/kit/nav_rows.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include "app/views/kit/button_access.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

// The scroll area takes ownership of `rows`. Hiding the bars leaves wheel scrolling working, and
// the resizable setting makes the content follow the sidebar's width.
QScrollArea* sidebarScroll(QWidget* parent, QWidget* rows) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The second selector reaches `rows` through the viewport; its child steps stop there, so
  // widgets inside `rows` keep their own backgrounds.
  scroll->setStyleSheet(
      "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  scroll->setWidget(rows);
  return scroll;
}

NavRow::NavRow(const app::ThemeStore& theme, QString icon, QString title, int64_t count,
               bool selected, int indent, std::function<void()> action,
               std::function<void(QMenu&)> menu, QWidget* parent)
    : QWidget(parent),
      theme_(theme),
      icon_(std::move(icon)),
      title_(std::move(title)),
      count_(count),
      selected_(selected),
      indent_(indent),
      action_(std::move(action)),
      menu_(std::move(menu)) {
  setFixedHeight(28);
  // Makes Qt send the hover events that event() turns into repaints; without it the highlight
  // would not follow the pointer.
  setAttribute(Qt::WA_Hover);
  setObjectName(title_);
  // A button to assistive technology, named by its title, its badge as its value.
  accessibleButton(
      this, [this] { return count_ >= 1 ? QString::number(count_) : QString(); },
      [this] {
        if (action_) action_();
      });
  setAccessibleName(title_);
}

// Lays out from both edges inwards, and the title gets what is left. At width 220 and indent 0, an
// icon moves x from 10 to 36, a count 14 wide moves `right` from 210 to 192, and the title is
// elided to 156.
void NavRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool hover = underMouse();
  if (selected_ || hover) {
    QPainterPath path;
    path.addRoundedRect(rect(), 7, 7);
    painter.fillPath(path,
                     tokenColor(theme_, selected_ ? &ThemeTokens::fill : &ThemeTokens::hover));
  }
  double x = indent_ + 10;
  if (!icon_.isEmpty()) {
    painter.setFont(uiFont(13));
    painter.setPen(tokenColor(theme_, selected_ ? &ThemeTokens::accent : &ThemeTokens::text3));
    painter.drawText(QRectF(x, 0, 16, height()), Qt::AlignCenter, icon_);
    x += 16 + 10;
  }
  double right = width() - 10;
  if (count_ >= 1) {
    // Digits of one width, so the counts down the sidebar line up by their last digit.
    painter.setFont(monoFont(12));
    const QString count = QString::number(count_);
    // Measured on this device, and never clipped: a count cut to its first digit reads as
    // another number.
    const double w = QFontMetricsF(painter.font(), this).horizontalAdvance(count);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    painter.drawText(QRectF(right - w, 0, w, height()),
                     Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip, count);
    right -= w + 4;
  }
  const QFont font = uiFont(13, selected_ ? QFont::Medium : QFont::Normal);
  painter.setFont(font);
  painter.setPen(tokenColor(theme_, selected_ ? &ThemeTokens::text : &ThemeTokens::text2));
  painter.drawText(QRectF(x, 0, right - x, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(font).elidedText(title_, Qt::ElideRight, right - x));
}

void NavRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && action_) action_();
}

// The menu is filled afresh for each request, so its entries can reflect the present state; if the
// callback adds nothing, no empty popup appears.
void NavRow::contextMenuEvent(QContextMenuEvent* event) {
  if (!menu_) return;
  QMenu menu(this);
  menu_(menu);
  if (!menu.isEmpty()) menu.exec(event->globalPos());
}

bool NavRow::event(QEvent* event) {
  if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
  return QWidget::event(event);
}

// The chevron starts at its resting angle: 90 when expanded, 0 when collapsed or when there is no
// fold state. An empty `collapsed` makes a plain heading, without tooltip, button role or chevron.
GroupLabel::GroupLabel(const app::ThemeStore& theme, QString title, std::optional<bool> collapsed,
                       int64_t count, std::function<void()> toggle, QWidget* parent)
    : QWidget(parent),
      theme_(theme),
      title_(std::move(title)),
      collapsed_(collapsed),
      count_(count),
      toggle_(std::move(toggle)),
      turn_(collapsed.value_or(true) ? 0 : 90) {
  // Space above, text line and space below, 38 in all; paintEvent places its line at 18 with
  // height 14, so the two must change together.
  setFixedHeight(18 + 14 + 6);
  setObjectName(title_);
  setAttribute(Qt::WA_Hover);
  if (collapsed_) {
    setToolTip((*collapsed_ ? "Show " : "Hide ") + title_.toLower());
    // The collapsing label is a button; its value says which way it stands.
    accessibleButton(
        this, [this] { return *collapsed_ ? QString("collapsed") : QString("expanded"); },
        [this] {
          if (toggle_) toggle_();
        });
  }
  setAccessibleName(title_);
}

void GroupLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QFont font = uiFont(11, QFont::DemiBold);
  painter.setFont(font);
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  const QRectF line(10, 18, width() - 20, 14);
  painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, title_);
  if (!collapsed_) return;
  // A collapsed group shows its chevron all the time, an expanded one only under the pointer. For
  // a title 60 wide the centre lies at x = 10 + 60 + 5 + 4 = 79, y = 25.
  if (*collapsed_ || underMouse()) {
    const double x = 10 + QFontMetricsF(font).horizontalAdvance(title_) + 5 + 4;
    const double y = line.center().y();
    // Pointing right, turned about its centre: down while expanded.
    QPainterPath chevron;
    chevron.moveTo(-1.5, -3);
    chevron.lineTo(1.5, 0);
    chevron.lineTo(-1.5, 3);
    // The count below is drawn in the widget's own coordinates, so the shift and the turn must be
    // undone first.
    painter.save();
    painter.translate(x, y);
    painter.rotate(turn_);
    painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::text3), 1.5, Qt::SolidLine, Qt::RoundCap,
                        Qt::RoundJoin));
    painter.drawPath(chevron);
    painter.restore();
  }
  if (*collapsed_ && count_ >= 1) {
    painter.setFont(monoFont(11));
    painter.drawText(line, Qt::AlignRight | Qt::AlignVCenter, QString::number(count_));
  }
}

// The label already holds its new state, so only the old angle is passed in: an expanded label
// given 0 runs from 0 to 90 in 150 ms. Passing another label's chevronTurn() carries on from an
// unfinished turn.
void GroupLabel::turnFrom(double degrees) {
  if (!collapsed_) return;
  animate(this, "turn", degrees, *collapsed_ ? 0 : 90, easedMotion(0.15, QEasingCurve::OutQuad),
          [this](double turn) {
            turn_ = turn;
            update();
          });
}

// `collapsed_` stays as it is here; the callback has to bring about the new state.
void GroupLabel::mousePressEvent(QMouseEvent*) {
  if (toggle_) toggle_();
}

bool GroupLabel::event(QEvent* event) {
  if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
  return QWidget::event(event);
}

}  // namespace vorel::views
