// The list column's sort button: the list's sort key with an arrow for its direction; a click
// opens "Date", "Sender" and "Subject" and the two directions of the current key. Each list
// keeps its own sort (AppModel::setSort).
#pragma once

#include <QWidget>

#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QMenu;

namespace vorel::views {

class SortMenu : public QWidget {
 public:
  SortMenu(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);

  // The label as drawn ("Date"), and the menu the next click opens, built for the current sort.
  QString label() const;
  QMenu* makeMenu();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void open();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
