/*
 * Draws the current sort as its title with an arrow, and turns a left click into a popup of sort
 * choices. Nothing about the sort is stored here: painting, sizing and the menu each read it from
 * the list model when they run. A chosen action calls setSort() on that model, whose change
 * notices then resize and repaint the button.
 */
#include "app/views/mail_list/sort_menu.h"

#include <QActionGroup>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "app/state/mail_list/list_header.h"
#include "app/state/mail_list/list_model.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/shell/menus.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

constexpr double kArrow = 9.5;
constexpr double kArrowGap = 4;

QFont menuFont() { return uiFont(12); }

}  // namespace

SortMenu::SortMenu(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setToolTip("Sort conversations");
  setAccessibleName("Sort conversations");
  // The list keeps the keyboard; the menu is the mouse's way to a sort.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The fixed size policy makes layouts take sizeHint() as it is, and that depends on the label,
  // so a new sort needs a new geometry as well as a repaint.
  auto changed = [this] {
    updateGeometry();
    update();
  };
  // Each source keeps its own sort, and a new sort is a new list revision.
  connections_.push_back(model_.list().source().observe(changed));
  connections_.push_back(model_.list().listRevision.observe(changed));
  connections_.push_back(theme_.onRedraw(changed));
}

QString SortMenu::label() const {
  return QString::fromStdString(app::sortTitle(model_.list().sort().key));
}

// Rounds up so that the arrow is not cut: a label 30.2 wide gives 30.2 + 4 + 9.5 = 43.7, so 44.
QSize SortMenu::sizeHint() const {
  const double text = QFontMetricsF(menuFont()).horizontalAdvance(label());
  // A plain button: the label alone, with no padding of its own.
  return {static_cast<int>(std::ceil(text + kArrowGap + kArrow)), 24};
}

void SortMenu::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // No fill under the pointer: the pointing hand says it is a button.
  const QColor colour = tokenColor(theme_, &ThemeTokens::text3);
  const QString text = label();
  const double width = QFontMetricsF(menuFont()).horizontalAdvance(text);
  p.setFont(menuFont());
  p.setPen(colour);
  p.drawText(QRectF(0, 0, width + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text);
  const bool up = model_.list().sort().reversed;
  // Starts where the measured label ends, so it must use the same font as sizeHint(); at height 24
  // the arrow's top is (24 - 9.5) / 2 = 7.25.
  paintSymbol(p, QRectF(width + kArrowGap, (height() - kArrow) / 2.0, kArrow, kArrow),
              up ? "arrow.up" : "arrow.down", colour);
}

QMenu* SortMenu::makeMenu() {
  auto* menu = new QMenu(this);
  // The menu deletes itself once closed, so a caller must not keep the pointer beyond that. A menu
  // that is never shown lives until this button is destroyed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(menuStyleSheet(theme_));
  menu->setToolTipsVisible(true);
  const app::SortMenuItems items = app::sortMenu(model_.list().sort());
  auto add = [this, menu](const app::SortItem& item, QActionGroup* group) {
    QAction* action = menu->addAction(QString::fromStdString(item.title));
    action->setCheckable(true);
    action->setChecked(item.checked);
    if (group) group->addAction(action);
    // Copied because items is gone by the time the user triggers the action.
    const client::ListSort choice = item.choice;
    connect(action, &QAction::triggered, this, [this, choice] { model_.list().setSort(choice); });
  };
  for (const auto& item : items.keys) add(item, nullptr);
  menu->addSeparator();
  // The group keeps one direction checked at a time; being a child of the menu, it is deleted with
  // it.
  auto* direction = new QActionGroup(menu);
  direction->setExclusive(true);
  for (const auto& item : items.direction) add(item, direction);
  return menu;
}

void SortMenu::open() {
  QMenu* menu = makeMenu();
  // popup() returns at once, so the choice arrives later through the actions' triggered signals.
  menu->popup(mapToGlobal(QPoint(0, height() + 2)));
}

void SortMenu::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) open();
}

void SortMenu::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter || event->key() == Qt::Key_Down) {
    open();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace vorel::views
