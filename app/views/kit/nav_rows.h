// Sidebar rows the main window's and the settings window's sidebars share: a clickable row with
// a symbol, a title and a count, and a group heading that may fold its group.
#pragma once

#include <QMenu>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/state/theme/theme_store.h"

class QScrollArea;

namespace vorel::views {

// A sidebar's scrolling list: no frame, no scroll bars, the sidebar's colour showing through;
// `rows` becomes its content.
QScrollArea* sidebarScroll(QWidget* parent, QWidget* rows);

// One clickable navigation row; highlighted on hover and while selected. `menu`, when given,
// fills its context menu.
class NavRow : public QWidget {
 public:
  NavRow(const app::ThemeStore& theme, QString icon, QString title, int64_t count, bool selected,
         int indent, std::function<void()> action, std::function<void(QMenu&)> menu,
         QWidget* parent);

  const QString& title() const { return title_; }
  bool selected() const { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool event(QEvent* event) override;

 private:
  const app::ThemeStore& theme_;
  QString icon_, title_;
  int64_t count_;
  bool selected_;
  int indent_;
  std::function<void()> action_;
  std::function<void(QMenu&)> menu_;
};

// A group heading; with `toggle` it collapses and expands its group.
class GroupLabel : public QWidget {
 public:
  GroupLabel(const app::ThemeStore& theme, QString title, std::optional<bool> collapsed,
             int64_t count, std::function<void()> toggle, QWidget* parent);
  // Turns the chevron from where it pointed before a toggle (0° right, 90° down) to where the
  // label's state points it, on the toggle's ease-out.
  void turnFrom(double degrees);
  // Where the chevron points now, in degrees.
  double chevronTurn() const { return turn_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  bool event(QEvent* event) override;

 private:
  const app::ThemeStore& theme_;
  QString title_;
  std::optional<bool> collapsed_;
  int64_t count_;
  std::function<void()> toggle_;
  double turn_ = 0;
};

}  // namespace vorel::views
