// The reader view: the open conversation's page in the reader column.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>

#include "app/state/app_model.h"
#include "app/state/theme_store.h"
#include "platform/observe/observe.h"

// Declares a widget that holds one subject label, fills it from a conversation passed to show, and
// recolours it through a theme subscription.
class QLabel;

namespace vorel::views {

class ReaderView : public QWidget {
 public:
  ReaderView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent = nullptr);
  // Hides the QWidget::show() that takes no arguments: make a ReaderView visible with
  // setVisible(true).
  void show(const client::ThreadView& thread);
  std::function<void(int64_t messageId, uint32_t index)> onAttachment;
  std::function<void(int64_t messageId)> onSaveAll;
  std::function<void()> onUnsubscribe;

 private:
  app::ThemeStore& theme_;
  QLabel* subject_;
  platform::Signal::Connection redraw_;
};

}  // namespace vorel::views
