// The sheet shown the first time calendar mode opens while no calendar is on: what calendar mode
// needs, a way to the calendar settings, and Done. However it closes, the intro is marked done.
#pragma once

#include <QDialog>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"

namespace vorel::views {

class CalendarIntroSheet : public QDialog {
 public:
  CalendarIntroSheet(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);

  static constexpr int kWidth = 560;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
};

}  // namespace vorel::views
