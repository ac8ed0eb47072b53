/*
 * Fills a window's menu bar with items that act on the app model, the shell callbacks, the update
 * checker or the focused editor, and keeps their titles and enabled states current. The
 * constructor describes the items as rows, and add() splits a row into a QAction and a refresher
 * that re-reads the state. refresh() runs those refreshers when a menu is about to show and when
 * an observed value changes, so shortcuts follow the state while the menus stay closed. Theme
 * redraws take a separate path through restyle(). The model, updater and theme are held without
 * ownership and must outlive the Menus object.
 */
#include "app/views/shell/menus.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include "app/state/compose/compose_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/views/desktop/update_checker.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

// add() takes a row apart: `run` goes to the triggered signal, `enabled` and `titleNow` to the
// refresher. `run` has to be set, because it is called without a check.
struct Menus::Row {
  QString title;
  QKeySequence key;
  std::function<void()> run;
  std::function<bool()> enabled;      // none: always
  std::function<QString()> titleNow;  // none: the title stands
};

// Modifiers and the key are collected apart, so the key ends up last wherever it stood. "⇧⌘J"
// gives text "Shift+Ctrl+" and key "J", which Qt reads as Ctrl+Shift+J. An empty input gives an
// empty sequence, which means no shortcut.
QKeySequence tableShortcut(std::string_view keys) {
  QString text;
  QString key;
  // The view need not end in a null byte, so its length goes along. Decoding from UTF-8 first
  // makes each of the three modifier signs a single QChar.
  const QString all = QString::fromUtf8(keys.data(), static_cast<qsizetype>(keys.size()));
  for (const QChar c : all) {
    if (c == QChar(0x2318)) {
      text += "Ctrl+";
    } else if (c == QChar(0x21E7)) {
      text += "Shift+";
    } else if (c == QChar(0x2325)) {
      text += "Alt+";
    } else {
      key += c.toUpper();
    }
  }
  return QKeySequence(text + key);
}

// The numbers in the sheet are places in the arg() list, and two serve twice: %2 colours the text
// of the bar and of the menus, %6 the menu border and the separators. A colour added or moved must
// be matched in both the sheet and the list.
QString menuStyleSheet(const app::ThemeStore& theme) {
  const auto c = [&theme](app::Token token) { return tokenColor(theme, token).name(); };
  return QString(
             "QMenuBar { background: %1; color: %2; border-bottom: 1px solid %3; padding: 2px 8px; "
             "}"
             "QMenuBar::item { background: transparent; padding: 4px 10px; border-radius: 5px; }"
             "QMenuBar::item:selected, QMenuBar::item:pressed { background: %4; }"
             "QMenu { background: %5; color: %2; border: 1px solid %6; padding: 5px 0; }"
             "QMenu::item { padding: 5px 28px 5px 14px; margin: 0 5px; border-radius: 5px; }"
             "QMenu::item:selected { background: %7; color: %8; }"
             "QMenu::item:disabled { color: %9; background: transparent; }"
             "QMenu::separator { height: 1px; background: %6; margin: 5px 12px; }")
      .arg(c(&ThemeTokens::side), c(&ThemeTokens::text), c(&ThemeTokens::line2),
           c(&ThemeTokens::fill), c(&ThemeTokens::raise), c(&ThemeTokens::line),
           c(&ThemeTokens::accent), "#ffffff", c(&ThemeTokens::text3));
}

Menus::Menus(QMenuBar& bar, app::AppModel* model, UpdateChecker* updater, ShellActions shell,
             const app::ThemeStore& theme)
    : QObject(&bar),
      bar_(bar),
      model_(model),
      updater_(updater),
      shell_(std::move(shell)),
      theme_(theme) {
  using app::CalendarCommand;
  using app::Command;
  auto* m = model_;
  // True without a model as well, so an item using it alone, such as Unsubscribe, stays enabled
  // then; rows that need a model add their own `m &&`.
  auto noDraft = [m] { return !m || !m->composer().compose().get(); };
  auto run = [m](Command command) {
    return [m, command] {
      if (m) m->run(command);
    };
  };
  // The Format items act on the text being written; anywhere else they do nothing.
  auto format = [](FormatTarget::Style style) {
    return [style] {
      // The focused widget is looked up when the item runs, not when the menu is built. The
      // dynamic_cast crosses from QWidget to the unrelated FormatTarget and gives null when
      // nothing is focused or the widget is no such editor.
      if (auto* target = dynamic_cast<FormatTarget*>(QApplication::focusWidget()))
        target->toggle(style);
    };
  };
  const QKeySequence none;

  // A desktop menu bar has no menu named after the application: quitting ends File, settings
  // live in Edit, and About closes Help.
  QMenu* file = bar_.addMenu("File");
  add(file, {"New Message", QKeySequence("Ctrl+N"),
             [this, m] {
               if (shell_.openMain) shell_.openMain();
               if (!m) return;
               m->palette.set(std::nullopt);
               m->run(Command::compose);
             },
             [m, noDraft] { return m && noDraft(); }});
  file->addSeparator();
  add(file, {"Quit", QKeySequence("Ctrl+Q"), [this] {
               if (shell_.quit) shell_.quit();
             }});

  QMenu* editMenu = bar_.addMenu("Edit");
  add(editMenu, {"Settings…", QKeySequence("Ctrl+,"), [this] {
                   if (shell_.openSettings) shell_.openSettings();
                 }});

  QMenu* formatMenu = bar_.addMenu("Format");
  add(formatMenu, {"Bold", QKeySequence("Ctrl+B"), format(FormatTarget::Style::bold)});
  add(formatMenu, {"Italic", QKeySequence("Ctrl+I"), format(FormatTarget::Style::italic)});
  add(formatMenu,
      {"Strikethrough", QKeySequence("Ctrl+Shift+X"), format(FormatTarget::Style::strikethrough)});
  formatMenu->addSeparator();
  add(formatMenu, {"Add Link…", QKeySequence("Ctrl+Shift+K"), [] {
                     if (auto* target = dynamic_cast<FormatTarget*>(QApplication::focusWidget()))
                       target->addLink();
                   }});

  QMenu* conversation = bar_.addMenu("Conversation");
  add(conversation, {"Unsubscribe", tableShortcut(app::keys(Command::unsubscribe)),
                     run(Command::unsubscribe), noDraft});
  // With the search field focused this is AI search, else a summary; the dispatch decides at the
  // moment it runs.
  add(conversation,
      {"Summarize", tableShortcut(app::keys(Command::summarize)), run(Command::summarize),
       [m, noDraft] {
         // Either source of work is enough: an open conversation to summarize or a focused search
         // field. A draft rules out both.
         return m && noDraft() && (m->reader().openThread.get() || m->searchFocused.get());
       },
       [m] {
         return m && m->searchFocused.get() ? QString("Search with AI") : QString("Summarize");
       }});

  QMenu* go = bar_.addMenu("Go");
  add(go, {"Mail", tableShortcut(app::keys(CalendarCommand::mail)), [m] {
             if (m) m->setMode(app::AppMode::mail);
           }});
  add(go, {"Calendar", tableShortcut(app::keys(CalendarCommand::calendar)), [m] {
             if (m) m->setMode(app::AppMode::calendar);
           }});
  add(go, {"Show Today Beside Mail", none,
           [m] {
             if (m) m->setShowsDayPanel(!m->showsDayPanel().get());
           },
           [m] { return m && m->mode().get() == app::AppMode::mail; },
           [m] {
             return m && m->showsDayPanel().get() ? QString("Hide Today Beside Mail")
                                                  : QString("Show Today Beside Mail");
           }});
  add(go, {"Join Next Meeting", tableShortcut(app::keys(CalendarCommand::joinNext)), [m] {
             if (m) m->joinNextMeeting();
           }});
  go->addSeparator();
  add(go, {"Command Palette", QKeySequence("Ctrl+K"), [m] {
             if (m) m->palette.set(app::PaletteMode::commands);
           }});
  add(go, {"Keyboard Shortcuts", QKeySequence("Ctrl+/"), run(Command::help)});
  go->addSeparator();
  add(go, {"Sync Now", QKeySequence("Ctrl+Shift+R"), [m] {
             if (m) m->core().syncNow();
           }});

  QMenu* help = bar_.addMenu("Help");
  add(help, {"Check for Updates…", none,
             [this] {
               if (updater_) updater_->check(true);
             },
             [this] { return updater_ && updater_->canCheck.get(); }});
  help->addSeparator();
  add(help, {"About Vorel", none, [this] {
               if (shell_.about) shell_.about();
             }});

  menus_ = {file, editMenu, formatMenu, conversation, go, help};
  for (QMenu* menu : menus_) {
    menu->setFont(uiFont(13));
    connect(menu, &QMenu::aboutToShow, this, [this] { refresh(); });
  }
  bar_.setFont(uiFont(13));

  // Qt does not fire the shortcut of a disabled action, so the enabled states have to be right
  // while the menus are closed too. A value newly read by an `enabled` or `titleNow` function
  // needs an observer here.
  auto again = [this] { refresh(); };
  if (m) {
    connections_.push_back(m->composer().compose().observe(again));
    connections_.push_back(m->searchFocused.observe(again));
    connections_.push_back(m->reader().openThread.observe(again));
    connections_.push_back(m->showsDayPanel().observe(again));
    connections_.push_back(m->mode().observe(again));
  }
  if (updater_) connections_.push_back(updater_->canCheck.observe(again));
  connections_.push_back(theme_.onRedraw([this] { restyle(); }));
  restyle();
  // add() leaves the enabled state alone, so this first pass sets the starting states.
  refresh();
}

Menus::~Menus() = default;

// The menu owns the action, and the refresher list keeps a plain pointer to it. The title and key
// are read first; then the three functions are moved out of the row, which is spent afterwards.
void Menus::add(QMenu* menu, Row row) {
  auto* action = menu->addAction(row.title);
  action->setShortcut(row.key);
  // The menu bar is the whole application's, as the desktop's global one would be: its keys
  // also work in the compose window.
  action->setShortcutContext(Qt::ApplicationShortcut);
  connect(action, &QAction::triggered, this, [run = std::move(row.run)] { run(); });
  refreshers_.emplace_back(
      action, [enabled = std::move(row.enabled), titleNow = std::move(row.titleNow)](QAction* a) {
        // A missing function must be tested first, since calling an empty std::function throws.
        a->setEnabled(!enabled || enabled());
        if (titleNow) a->setText(titleNow());
      });
}

void Menus::refresh() {
  for (auto& [action, apply] : refreshers_) apply(action);
}

void Menus::restyle() { bar_.setStyleSheet(menuStyleSheet(theme_)); }

std::vector<Menus::Item> Menus::items() const {
  std::vector<Item> all;
  for (QMenu* menu : menus_) {
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) all.push_back({menu->title().toStdString(), action});
    }
  }
  return all;
}

// Matches the whole title exactly and returns null when no menu has it.
QMenu* Menus::menu(std::string_view title) const {
  for (QMenu* menu : menus_) {
    if (menu->title().toStdString() == title) return menu;
  }
  return nullptr;
}

}  // namespace vorel::views
