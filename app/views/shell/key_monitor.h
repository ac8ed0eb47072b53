// The main window's key monitor: an application-wide event filter that turns each key press
// into the state's KeyPress and lets the key router decide whether the list or the calendar
// takes it, before the focused widget sees it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/state/shell/commands/key_router.h"

class QKeyEvent;

namespace vorel::app {
class AppModel;
}

namespace vorel::views {

// The state's view of a Qt key press. Ctrl is the command modifier.
app::KeyPress keyPress(const QKeyEvent& event);

class KeyMonitor : public QObject {
 public:
  // `sheetOpen` says whether a sheet covers the main window now. A dimmed card holds the keyboard
  // itself, so nothing beneath one has it to send keys here.
  KeyMonitor(QWidget* mainWindow, app::AppModel& model, const app::KeyRouter& router,
             std::function<bool()> sheetOpen);
  ~KeyMonitor() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  app::AppModel& model_;
  const app::KeyRouter& router_;
  std::function<bool()> sheetOpen_;
};

}  // namespace vorel::views
