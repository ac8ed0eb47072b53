// The mail/calendar switch at the top of both sidebars. While mail shows, the Calendar button
// carries a dot from five minutes before the next online meeting until its end; clicking it then
// opens that meeting in calendar mode. It follows the calendar model's half-minute clock.
#pragma once

#include <QWidget>

#include <optional>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class SegmentButton;

class ModeSwitcher : public QWidget {
 public:
  ModeSwitcher(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);

  // The meeting that earns the dot now, if any.
  std::optional<client::NextMeetingRecord> meetingSoon() const;
  // What a click on a button does.
  void choose(app::AppMode mode);
  // The button of a mode: each has its own tooltip, accessible name, value and identifier.
  SegmentButton* button(app::AppMode mode) const;

 private:
  void refresh();
  void paintButton(QPainter& painter, const SegmentButton& button, app::AppMode mode) const;

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  SegmentButton* mail_ = nullptr;
  SegmentButton* calendar_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
