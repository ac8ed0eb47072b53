// The menu bar: the application menu (About, Check for Updates…, Settings…, Quit), File (New
// Message), Format, Conversation and Go. Each item reads a little of the model for its title and
// whether it is enabled and runs one operation, the mail commands through AppModel::run; the
// shortcuts are those of the command tables with Ctrl for ⌘. Without a model (start-up failed)
// the items that need one are disabled or do nothing.
#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QAction;
class QMenu;
class QMenuBar;

namespace vorel::app {
class AppModel;
}

namespace vorel::views {

class UpdateChecker;

// What the menus and the tray item do to the application itself.
struct ShellActions {
  std::function<void()> openMain;      // shows the main window again and brings it forward
  std::function<void()> openSettings;  // the settings window
  std::function<void()> about;
  std::function<void()> quit;
};

// What the Format menu acts on: the focused rich-text editor implements it; with any other
// widget focused the items do nothing.
class FormatTarget {
 public:
  enum class Style { bold, italic, strikethrough };
  virtual ~FormatTarget() = default;
  virtual void toggle(Style style) = 0;
  virtual void addLink() = 0;
};

// A shortcut of the command tables ("⌘U", "⇧⌘J") as this desktop's key sequence, Ctrl for ⌘.
QKeySequence tableShortcut(std::string_view keys);

// The menus and the tray item's style sheet from the theme.
QString menuStyleSheet(const app::ThemeStore& theme);

class Menus : public QObject {
 public:
  // `model` and `updater` may be null.
  Menus(QMenuBar& bar, app::AppModel* model, UpdateChecker* updater, ShellActions shell,
        const app::ThemeStore& theme);
  ~Menus() override;

  struct Item {
    std::string menu;
    QAction* action;
  };
  // Every item that is not a separator, in menu order.
  std::vector<Item> items() const;
  QMenu* menu(std::string_view title) const;
  // Titles and enabled states from the model as it is now.
  void refresh();

 private:
  struct Row;
  void add(QMenu* menu, Row row);
  void restyle();

  QMenuBar& bar_;
  app::AppModel* model_;
  UpdateChecker* updater_;
  ShellActions shell_;
  const app::ThemeStore& theme_;
  std::vector<QMenu*> menus_;
  std::vector<std::pair<QAction*, std::function<void(QAction*)>>> refreshers_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
