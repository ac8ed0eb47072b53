// The tray item, this desktop's menu-bar item: an envelope, with a badge and the count while
// unread mail waits in the inbox (or, from an hour before the next online meeting until its end,
// the meeting and its countdown), and a menu to open the main window, join the next meeting or
// show it in the calendar, sync, check for updates and quit. It stays for as
// long as the app runs, also with no window open. Where the desktop has no tray, the item is not
// shown and nothing else changes.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/views/shell/menus.h"
#include "platform/observe/observe.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vorel::views {

class Tray : public QObject {
 public:
  // `model` and `updater` may be null.
  Tray(app::AppModel* model, UpdateChecker* updater, ShellActions shell,
       const app::ThemeStore& theme, QObject* parent = nullptr);
  ~Tray() override;

  QMenu* menu() const { return menu_; }
  // The desktop shows the item.
  bool shown() const;
  // What the label shows: the symbol's name ("envelope", "envelope.badge") and the text beside
  // it, here in the badge and the tooltip.
  std::string symbol() const { return symbol_; }
  QString text() const { return text_; }
  QString toolTip() const;
  // The label's meeting text: from an hour before the meeting until its end.
  static std::optional<QString> soon(const client::NextMeetingRecord& next, int64_t now,
                                     const app::CalendarZone& zone);
  // Every menu item on show that is not a separator.
  std::vector<QAction*> items() const;
  // Shows a notice from the tray item, where there is one; false when there is none.
  bool showMessage(const QString& title, const QString& text);

  void refresh();

  // The envelope, with a badge holding `count` when above 0, at `size` pixels.
  static QIcon envelope(int64_t count, const QColor& ink, const QColor& badge, int size = 32);

 private:
  app::AppModel* model_;
  UpdateChecker* updater_;
  ShellActions shell_;
  const app::ThemeStore& theme_;
  QMenu* menu_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  QAction* meetingRule_ = nullptr;
  QAction* meetingLine_ = nullptr;
  QAction* join_ = nullptr;
  QAction* show_ = nullptr;
  bool meetingShown_ = false;
  QAction* sync_ = nullptr;
  QAction* updates_ = nullptr;
  std::string symbol_ = "envelope";
  QString text_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
