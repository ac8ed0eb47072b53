// The keyboard shortcut sheet: every mail and calendar command with its keys, straight from the
// command tables. A click anywhere on it, or Escape, closes it.
#pragma once

#include <QWidget>

#include <algorithm>

#include <string>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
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

  // The panel's width in two columns; the widget adds room for its shadow around it.
  static constexpr int kWidth = 600;
  static constexpr int kWideWidth = 880;
  static constexpr int kShadow = 36;
  static constexpr int kTop = 110;

  // Sizes and places the sheet in `room` (its parent's rectangle): 110 pt from the top in two
  // columns when that fits, else in three, higher up, and scrolled when even that is too tall.
  void place(const QRect& room);
  int columns() const { return columns_; }
  // The panel as shown, and how far its content can scroll (0: it all fits).
  QRectF panel() const;
  int scrollRange() const { return std::max(0, panelHeight(columns_) - visible_); }
  // The titles the last paint had to cut to fit their cells.
  const std::vector<std::string>& cutTitles() const { return cut_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  int panelHeight(int columns) const;
  int panelWidth() const { return columns_ == 2 ? kWidth : kWideWidth; }
  int columns_ = 2;
  int visible_ = 0;  // the panel's height on screen
  double scroll_ = 0;
  std::vector<std::string> cut_;
  app::AppModel& model_;
  const app::ThemeStore& theme_;
  platform::Signal::Connection redraw_;
};

}  // namespace vorel::views
