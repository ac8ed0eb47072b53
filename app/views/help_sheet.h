// The keyboard shortcut sheet: every mail and calendar command with its keys, straight from the
// command tables. A click anywhere on it, or Escape, closes it.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "app/state/app_model.h"
#include "app/state/theme_store.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class HelpSheet : public QWidget {
 public:
  HelpSheet(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);

  struct Row {
    std::vector<std::string> caps;
    std::string title;
  };
  // The two grids' cells, in order.
  static std::vector<Row> mailRows();
  static std::vector<Row> calendarRows();

  // The panel's width; the widget adds room for its shadow around it.
  static constexpr int kWidth = 600;
  static constexpr int kShadow = 36;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  int panelHeight() const;
  app::AppModel& model_;
  const app::ThemeStore& theme_;
  platform::Signal::Connection redraw_;
};

}  // namespace vorel::views
