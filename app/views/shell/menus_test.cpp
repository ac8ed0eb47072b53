// The menu bar and the tray item over a fake core on virtual time: every item runs its command,
// the shortcuts are the tables' with Ctrl for ⌘, items that need the model follow it (and do
// nothing without one), and screenshots of the window with a menu open in light and dark.
#include "app/views/shell/menus.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTest>

#include <map>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/testing/list_core.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/desktop/tray.h"
#include "app/views/desktop/update_checker.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

// Stands in for the client core: calls are counted or recorded instead of carried out, so a test
// can see whether a command got through. The list holds threads 1 to 30, which covers the ids the
// tests select or open.
class MenuCore : public app::testing::ListCore {
 public:
  MenuCore() {
    for (int64_t id = 1; id <= 30; ++id) list.push_back(id);
  }
  void syncNow() override { ++syncs; }
  client::ComposeData newCompose() override {
    ++composes;
    return {};
  }
  void unsubscribe(int64_t threadId,
                   std::function<void(client::Outcome<client::UnsubscribeResult>)>) override {
    unsubscribed.push_back(threadId);
  }
  // Answers the unread-inbox query alone; a differently worded query counts as zero, so a change
  // of the query text would make the tray test fail.
  uint32_t queryCount(std::string query) override {
    return query == "in:inbox is:unread" ? inboxUnread : 0;
  }
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    client::ThreadView view;
    view.threadId = threadId;
    view.subject = "Notes from the design review";
    view.messageCount = 2;
    done(view);
  }
  int syncs = 0;
  int composes = 0;
  uint32_t inboxUnread = 0;
  std::vector<int64_t> unsubscribed;
};

// A focused editor that takes the Format menu's styles.
class Editor : public QLineEdit, public FormatTarget {
 public:
  using QLineEdit::QLineEdit;
  void toggle(Style style) override { styles.push_back(style); }
  void addLink() override { ++links; }
  std::vector<Style> styles;
  int links = 0;
};

// Counts what the menus and the tray ask of the application, so Quit can be triggered without
// ending the test run. The callbacks capture `this`, so a Shell must stay in place and outlive
// whatever holds its actions.
struct Shell {
  int opened = 0, settings = 0, about = 0, quit = 0;
  ShellActions actions() {
    return {[this] { ++opened; }, [this] { ++settings; }, [this] { ++about; }, [this] { ++quit; }};
  }
};

// Builds a main window with its menus over MenuCore and virtual time. The model is started once
// per test, while build() can be called again for another theme and replaces the window, menus,
// updater and theme; model state carries over between builds.
class ShellMenus : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    core = &start(std::make_shared<MenuCore>());
    build(app::ThemeMode::light);
  }
  // Takes things down from the user to the used: the window goes first and deletes the Menus with
  // its menu bar, and then the updater and theme they point to can go. `menus` is cleared
  // beforehand because it would dangle.
  void build(app::ThemeMode mode) {
    menus = nullptr;
    window.reset();
    updater.reset();
    theme = std::make_unique<app::ThemeStore>(defaults, mode);
    UpdateCheckOptions options;
    // No request leaves the test: each fetch is counted and answered with status 500, so a check
    // shows up in feedReads.
    options.fetch = [this](const platform::HttpRequest&) {
      ++feedReads;
      return platform::HttpResponse{.status = 500};
    };
    updater = std::make_unique<UpdateChecker>(
        time, defaults, [](const UpdateNotice&) {}, [](const std::string&) {}, options);
    window = std::make_unique<MainWindow>(model(), *theme);
    // No delete is needed: Menus makes the menu bar its QObject parent, and the window owns the
    // bar.
    menus = new Menus(*window->menuBar(), &model(), updater.get(), shell.actions(), *theme);
    window->resize(MainWindow::kMinWidth + 60, 720);
    window->show();
    QApplication::setActiveWindow(window.get());
    settle();
  }
  void TearDown() override {
    window.reset();
    updater.reset();
    theme.reset();
  }
  // Qt events can queue new work on the virtual clock, so the clock is run again after them.
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    time.runUntilIdle();
  }
  // Looks an item up by the title it shows now, so an item whose title changes has to be asked for
  // by its current one. A miss records a failure and returns a placeholder action, which lets
  // callers use the result without a null check.
  QAction* item(const std::string& menu, const QString& title) {
    for (const auto& entry : menus->items()) {
      if (entry.menu == menu && entry.action->text() == title) return entry.action;
    }
    ADD_FAILURE() << "no item " << menu << " › " << title.toStdString();
    static QAction none(nullptr);
    return &none;
  }
  // Runs an item as a click would.
  void choose(const std::string& menu, const QString& title) {
    // Triggering skips aboutToShow, so the refresh a real opening would cause is made by hand.
    menus->refresh();
    QAction* action = item(menu, title);
    // A failed ASSERT leaves choose() alone, not the calling test, so the caller's own checks
    // still run after a disabled item.
    ASSERT_TRUE(action->isEnabled()) << title.toStdString();
    action->trigger();
    settle();
  }

  MenuCore* core = nullptr;
  Shell shell;
  int feedReads = 0;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<UpdateChecker> updater;
  std::unique_ptr<MainWindow> window;
  Menus* menus = nullptr;
};

// One table drives the test: its rows are first compared with the menus' own order, then run one
// after another on the same model. State carries over between rows, so a row must undo what would
// hinder later ones, and reordering rows can break expectations.
TEST_F(ShellMenus, EveryItemHasItsShortcutAndRunsItsCommand) {
  auto* editor = new Editor(window.get());
  editor->show();
  // `before` may be empty and brings the model into the state the item needs; `keys` is Qt's
  // portable text, empty for no shortcut; `check` runs after the work has settled.
  struct Row {
    std::string menu;
    QString title;
    QString keys;
    std::function<void()> before;
    std::function<void()> check;
  };
  using Style = FormatTarget::Style;
  const std::vector<Row> rows = {
      {"File", "New Message", "Ctrl+N", [&] { model().palette.set(app::PaletteMode::move); },
       [&] {
         EXPECT_EQ(shell.opened, 1);
         EXPECT_FALSE(model().palette.get());
         EXPECT_TRUE(model().composer().compose().get());
         // An open draft would disable Unsubscribe and Summarize further down.
         model().composer().setCompose(std::nullopt);
       }},
      {"File", "Quit", "Ctrl+Q", {}, [&] { EXPECT_EQ(shell.quit, 1); }},
      {"Edit", "Settings…", "Ctrl+,", {}, [&] { EXPECT_EQ(shell.settings, 1); }},
      {"Format", "Bold", "Ctrl+B", [&] { editor->setFocus(); },
       [&] { EXPECT_EQ(editor->styles, std::vector<Style>{Style::bold}); }},
      {"Format", "Italic", "Ctrl+I", [&] { editor->setFocus(); },
       [&] {
         EXPECT_EQ(editor->styles, (std::vector<Style>{Style::bold, Style::italic}));
       }},
      {"Format", "Strikethrough", "Ctrl+Shift+X", [&] { editor->setFocus(); },
       [&] { EXPECT_EQ(editor->styles.size(), 3u); }},
      {"Format", "Add Link…", "Ctrl+Shift+K", [&] { editor->setFocus(); },
       [&] { EXPECT_EQ(editor->links, 1); }},
      {"Conversation", "Unsubscribe", "Ctrl+U",
       [&] {
         window->listView()->setFocus();
         model().list().selectedThreadID.set(7);
       },
       [&] { EXPECT_EQ(core->unsubscribed, std::vector<int64_t>{7}); }},
      // The summary itself comes with the AI work; the item is there and enabled with an open
      // conversation.
      {"Conversation", "Summarize", "Ctrl+J", [&] { model().reader().open(3); }, [] {}},
      {"Go", "Mail", "Ctrl+1", [&] { model().setMode(app::AppMode::calendar); },
       [&] { EXPECT_EQ(model().mode().get(), app::AppMode::mail); }},
      {"Go",
       "Calendar",
       "Ctrl+2",
       {},
       [&] {
         EXPECT_EQ(model().mode().get(), app::AppMode::calendar);
         // The next row's item is enabled in mail mode only.
         model().setMode(app::AppMode::mail);
       }},
      {"Go",
       "Show Today Beside Mail",
       "",
       {},
       [&] {
         EXPECT_TRUE(model().showsDayPanel().get());
         // item() compares the text, so the title must have been refreshed before the new one can
         // be found.
         menus->refresh();
         EXPECT_EQ(item("Go", "Hide Today Beside Mail")->text(), "Hide Today Beside Mail");
       }},
      {"Go", "Join Next Meeting", "Ctrl+Shift+J", {}, [] {}},
      {"Go",
       "Command Palette",
       "Ctrl+K",
       {},
       [&] {
         EXPECT_EQ(model().palette.get(), app::PaletteMode::commands);
         model().palette.set(std::nullopt);
       }},
      {"Go",
       "Keyboard Shortcuts",
       "Ctrl+/",
       {},
       [&] {
         EXPECT_TRUE(model().showsHelp.get());
         model().showsHelp.set(false);
       }},
      {"Go", "Sync Now", "Ctrl+Shift+R", {}, [&] { EXPECT_EQ(core->syncs, 1); }},
      {"Help", "Check for Updates…", "", {}, [&] { EXPECT_EQ(feedReads, 1); }},
      {"Help", "About Vorel", "", {}, [&] { EXPECT_EQ(shell.about, 1); }},
  };
  // The table covers the menus whole, in their order.
  std::vector<std::string> listed, expected;
  // Compared before anything is triggered, while the two changing titles still read Summarize and
  // Show Today Beside Mail.
  for (const auto& entry : menus->items())
    listed.push_back(entry.menu + " › " + entry.action->text().toStdString());
  for (const auto& row : rows) expected.push_back(row.menu + " › " + row.title.toStdString());
  EXPECT_EQ(listed, expected);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.menu + " › " + row.title.toStdString());
    if (row.before) row.before();
    settle();
    EXPECT_EQ(item(row.menu, row.title)->shortcut().toString(), row.keys);
    choose(row.menu, row.title);
    time.runUntilIdle();
    row.check();
  }
}

// Samples both tables: a change to one of these four keys shows here. Qt writes the modifiers in
// its own order, so ⇧⌘J comes out as Ctrl+Shift+J.
TEST_F(ShellMenus, TheMailShortcutsAreTheCommandTables) {
  EXPECT_EQ(tableShortcut(app::keys(app::Command::unsubscribe)).toString(), "Ctrl+U");
  EXPECT_EQ(tableShortcut(app::keys(app::Command::summarize)).toString(), "Ctrl+J");
  EXPECT_EQ(tableShortcut(app::keys(app::CalendarCommand::joinNext)).toString(), "Ctrl+Shift+J");
  EXPECT_EQ(tableShortcut(app::keys(app::CalendarCommand::calendar)).toString(), "Ctrl+2");
}

TEST_F(ShellMenus, KeysReachTheItemsAndADraftKeepsThemFromItsCommands) {
  window->listView()->setFocus();
  QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  settle();
  EXPECT_EQ(core->syncs, 1);
  QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
  settle();
  EXPECT_EQ(core->composes, 1);
  ASSERT_TRUE(model().composer().compose().get());
  // With a draft open, Ctrl+N, Ctrl+U and Ctrl+J do not reach their commands.
  model().list().selectedThreadID.set(4);
  // With a thread selected and open, the draft alone holds the commands back, so the test cannot
  // pass for lack of a target.
  model().reader().open(4);
  settle();
  QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
  QTest::keyClick(window.get(), Qt::Key_U, Qt::ControlModifier);
  settle();
  EXPECT_EQ(core->composes, 1);
  EXPECT_TRUE(core->unsubscribed.empty());
  menus->refresh();
  EXPECT_FALSE(item("File", "New Message")->isEnabled());
  EXPECT_FALSE(item("Conversation", "Unsubscribe")->isEnabled());
  EXPECT_FALSE(item("Conversation", "Summarize")->isEnabled());
}

TEST_F(ShellMenus, FormatKeysReachTheEditorOfAnotherWindowAndNothingElse) {
  // Ctrl+B in the message list does nothing, as each Format item does there.
  window->listView()->setFocus();
  QTest::keyClick(window.get(), Qt::Key_B, Qt::ControlModifier);
  settle();
  EXPECT_EQ(core->syncs, 0);
  EXPECT_FALSE(model().toast.get());
  // choose() insists that the item is enabled, so this shows enabled Format items that find no
  // target and do nothing.
  for (const QString title : {"Italic", "Strikethrough", "Add Link…"}) {
    choose("Format", title);
    EXPECT_FALSE(model().toast.get()) << title.toStdString();
  }
  // In a window of its own, as the compose window is, the menu bar's keys still act.
  QWidget compose;
  // The menu bar belongs to the other window; the keys act here because add() gives its shortcuts
  // application-wide context.
  auto* editor = new Editor(&compose);
  compose.show();
  QApplication::setActiveWindow(&compose);
  editor->setFocus();
  settle();
  QTest::keyClick(editor, Qt::Key_B, Qt::ControlModifier);
  QTest::keyClick(editor, Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(editor, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  settle();
  EXPECT_EQ(editor->styles, (std::vector<FormatTarget::Style>{FormatTarget::Style::bold,
                                                              FormatTarget::Style::strikethrough}));
  EXPECT_EQ(editor->links, 1);
  EXPECT_FALSE(model().toast.get());
}

// The cases do not call refresh(), so they pass only if the observers set up by Menus bring the
// titles and states up to date.
TEST_F(ShellMenus, TitlesAndStatesFollowTheModel) {
  struct Case {
    const char* what;
    bool searchFocused;
    bool open;
    app::AppMode mode;
    QString conversation;
    bool conversationEnabled;
    bool dayPanelEnabled;
  } cases[] = {
      {"search focused, nothing open", true, false, app::AppMode::mail, "Search with AI", true,
       true},
      {"nothing focused or open", false, false, app::AppMode::mail, "Summarize", false, true},
      {"a conversation open", false, true, app::AppMode::mail, "Summarize", true, true},
      {"calendar mode", false, false, app::AppMode::calendar, "Summarize", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets all three inputs, so none depends on what the one before left behind.
    model().setMode(c.mode);
    if (c.open) {
      model().reader().open(5);
    } else {
      model().reader().openThread.set(std::nullopt);
    }
    model().searchFocused.set(c.searchFocused);
    settle();
    // Positions count from zero: Summarize is second in Conversation, and below, the day panel
    // item is third in Go. Going by position works whatever the title says at the moment.
    QAction* conversation = menus->menu("Conversation")->actions().at(1);
    EXPECT_EQ(conversation->text(), c.conversation);
    EXPECT_EQ(conversation->isEnabled(), c.conversationEnabled);
    EXPECT_EQ(menus->menu("Go")->actions().at(2)->isEnabled(), c.dayPanelEnabled);
  }
}

// Without a model or updater an item must be disabled or do nothing that needs one: the enabled
// ones are all triggered, and a missing null check would crash here.
TEST(ShellMenusWithoutModel, ItemsThatNeedTheModelAreOffAndTheRestDoNothing) {
  QMainWindow window;
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  Shell shell;
  // Declared after the window, so it is destroyed first and takes itself off the menu bar;
  // otherwise the bar would delete an object that lives on the stack.
  Menus menus(*window.menuBar(), nullptr, nullptr, shell.actions(), theme);
  std::map<QString, bool> enabled;
  for (const auto& entry : menus.items()) {
    enabled[entry.action->text()] = entry.action->isEnabled();
    if (entry.action->isEnabled()) entry.action->trigger();
  }
  for (const char* off :
       {"New Message", "Summarize", "Show Today Beside Mail", "Check for Updates…"})
    EXPECT_FALSE(enabled.at(off)) << off;
  for (const char* on : {"Unsubscribe", "Mail", "Calendar", "Join Next Meeting", "Command Palette",
                         "Keyboard Shortcuts", "Sync Now", "Settings…", "Bold"})
    EXPECT_TRUE(enabled.at(on)) << on;
  EXPECT_EQ(shell.quit, 1);
}

TEST_F(ShellMenus, TheTrayItemShowsUnreadMailAndItsMenuRuns) {
  Tray tray(&model(), updater.get(), shell.actions(), *theme);
  // Offscreen there is no tray: the item stays hidden and nothing else changes.
  EXPECT_EQ(tray.shown(), QSystemTrayIcon::isSystemTrayAvailable());
  if (!tray.shown()) {
    EXPECT_FALSE(tray.showMessage("Vorel", "hello"));
  }
  EXPECT_EQ(tray.symbol(), "envelope");
  EXPECT_EQ(tray.text(), "");
  EXPECT_EQ(tray.toolTip(), "Vorel");

  core->inboxUnread = 3;
  // Changing the fake's number tells the model nothing; the new list revision is what prompts a
  // fresh count.
  model().list().listRevision.set(model().list().listRevision.get() + 1);
  // The count arrives from the background.
  settle();
  EXPECT_EQ(tray.symbol(), "envelope.badge");
  EXPECT_EQ(tray.text(), "3");
  EXPECT_EQ(tray.toolTip(), "Vorel: 3 unread");

  std::vector<QString> titles;
  for (QAction* action : tray.items()) titles.push_back(action->text());
  EXPECT_EQ(titles,
            (std::vector<QString>{"Open Vorel", "Sync Now", "Check for Updates…", "Quit Vorel"}));
  for (QAction* action : tray.items()) {
    ASSERT_TRUE(action->isEnabled()) << action->text().toStdString();
    action->trigger();
  }
  settle();
  EXPECT_EQ(shell.opened, 1);
  EXPECT_EQ(core->syncs, 1);
  EXPECT_EQ(feedReads, 1);
  EXPECT_EQ(shell.quit, 1);
}

// Without a model there is no unread count and nothing to sync, yet opening the window still
// works, since that goes through ShellActions. The indexes follow the order Open, Sync, Check for
// Updates, Quit.
TEST(ShellTrayWithoutModel, ShowsTheEnvelopeAndADisabledSync) {
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::dark);
  Shell shell;
  Tray tray(nullptr, nullptr, shell.actions(), theme);
  EXPECT_EQ(tray.symbol(), "envelope");
  const auto items = tray.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0]->isEnabled());
  EXPECT_FALSE(items[1]->isEnabled());
  EXPECT_EQ(items[3]->text(), "Quit Vorel");
  items[0]->trigger();
  EXPECT_EQ(shell.opened, 1);
}

// The tray's meeting text: from an hour before the start until the end, with a long title cut
// to 23 characters as a person counts them and an ellipsis.
TEST(ShellTraySoon, ShowsTheMeetingFromAnHourBeforeWithItsTitleCutShort) {
  const auto zone = app::CalendarZone::fixed(0, 2);
  constexpr int64_t kNow = 1'800'000'000;
  // Counting code points would cut elsewhere: 25 of these are 50 code points, and the expected cut
  // keeps 23 characters, which is 46.
  const std::string accented = "e\u0301";  // two code points, one character
  std::string accentedTitle;
  for (int i = 0; i < 25; ++i) accentedTitle += accented;
  std::string accentedCut;
  for (int i = 0; i < 23; ++i) accentedCut += accented;
  struct Case {
    std::string title;
    int64_t start;
    int64_t end;
    std::optional<std::string> titleShown;  // none: no meeting text
  };
  // The first four cases sit on the edges of the time window: a start 3600 seconds away counts and
  // 3601 does not; an end one second ahead counts and an end equal to now does not. The rest test
  // the length: 24 characters stay whole, while 25 become 23 plus the ellipsis, 24 in all.
  const Case cases[] = {
      {"Standup", kNow + 3600, kNow + 5400, "Standup"},
      {"Standup", kNow + 3601, kNow + 5400, std::nullopt},
      {"Standup", kNow - 600, kNow + 1, "Standup"},
      {"Standup", kNow - 600, kNow, std::nullopt},
      {std::string(24, 'a'), kNow + 60, kNow + 600, std::string(24, 'a')},
      {std::string(25, 'b'), kNow + 60, kNow + 600, std::string(23, 'b') + "\u2026"},
      {accentedTitle, kNow + 60, kNow + 600, accentedCut + "\u2026"},
  };
  for (const auto& c : cases) {
    client::NextMeetingRecord next;
    next.title = c.title;
    next.start = c.start;
    next.end = c.end;
    const auto text = Tray::soon(next, kNow, zone);
    ASSERT_EQ(text.has_value(), c.titleShown.has_value()) << c.title << " " << c.start - kNow;
    if (!text) continue;
    const QString expected = QString::fromStdString(*c.titleShown) + " ";
    EXPECT_TRUE(text->startsWith(expected)) << text->toStdString();
    // What follows the title and a space must equal the countdown made from the same times, so its
    // wording is not pinned here.
    EXPECT_EQ(text->mid(expected.size()), meetingCountdown(c.start, c.end, kNow, zone));
  }
}

TEST_F(ShellMenus, ScreenshotsWithAMenuOpen) {
  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    build(mode);
    model().reader().open(2);
    settle();
    QMenu* go = menus->menu("Go");
    window->menuBar()->setActiveAction(go->menuAction());
    settle();
    ASSERT_TRUE(go->isVisible());
    // Index 5 counts the separator after Join Next Meeting, which sits at 4.
    go->setActiveAction(go->actions().at(5));  // Command Palette
    settle();
    // The open menu is a window of its own: drawn onto the main window's picture where it sits.
    QImage picture = window->grab().toImage();
    {
      // The painter lives in its own block so that it has finished with the image before the
      // picture is saved.
      QPainter painter(&picture);
      const QPoint at = go->pos() - window->mapToGlobal(QPoint(0, 0));
      painter.drawPixmap(at, go->grab());
    }
    const QString name =
        QString("menus-go-open-") + (mode == app::ThemeMode::dark ? "dark" : "light");
    QDir().mkpath(VOREL_SCREENSHOT_DIR);
    EXPECT_TRUE(picture.save(QString(VOREL_SCREENSHOT_DIR) + "/" + name + ".png"));
    go->hide();
    settle();

    // The tray item's menu, with unread mail waiting.
    core->inboxUnread = 3;
    model().list().listRevision.set(model().list().listRevision.get() + 1);
    // Created inside the loop, so it is gone before the next build() deletes the theme and updater
    // it was given.
    Tray tray(&model(), updater.get(), shell.actions(), *theme);
    tray.menu()->popup(QPoint(40, 40));
    settle();
    EXPECT_TRUE(tray.menu()->grab().save(QString(VOREL_SCREENSHOT_DIR) + "/tray-menu-" +
                                         (mode == app::ThemeMode::dark ? "dark" : "light") +
                                         ".png"));
    // The arguments do not depend on the theme, so both passes write the same icon to the same
    // file.
    EXPECT_TRUE(Tray::envelope(3, Qt::black, QColor(0xE8, 0x5A, 0x1E), 64)
                    .pixmap(64, 64)
                    .save(QString(VOREL_SCREENSHOT_DIR) + "/tray-icon-unread.png"));
    tray.menu()->hide();
  }
}

}  // namespace
}  // namespace vorel::views
