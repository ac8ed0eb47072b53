// The today panel beside mail: "Today" with the date, the up-next block (the meeting or event on
// now or next today, with Join), today's grid, and the panel's keys. It reads the calendar model
// and keeps no state; the one-day grid is installed by whoever builds the week grid.
#pragma once

#include <QWidget>

#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLabel;
class QVBoxLayout;

namespace vorel::views {

class JoinButton;

class DayPanel : public QWidget {
 public:
  DayPanel(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);

  static constexpr int kWidth = 300;

  // Puts today's grid between the header and the footer.
  void setGrid(QWidget* grid);
  // What the up-next block shows now: label, title, detail; empty when there is no block.
  std::vector<QString> upNextTexts() const;
  JoinButton* joinButton() const { return join_; }
  QString dateText() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  QVBoxLayout* column_;
  QWidget* header_;
  QLabel* date_;
  QWidget* block_;
  QLabel* label_;
  QLabel* title_;
  QLabel* detail_;
  JoinButton* join_;
  QWidget* grid_;
  QWidget* footer_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
