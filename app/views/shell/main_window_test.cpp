// The main window over a fake core on virtual time: keys reach the list's handler through the
// window's key monitor, the overlays follow the model, and screenshots of the window in light
// and dark go to build/screenshots/.
#include "app/views/shell/main_window.h"
#include "app/views/shell/toast_view.h"
#include "app/views/testing/deciding_core.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/spin.h"
#include "app/views/testing/window_fixture.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimeZone>

#include <map>
#include <set>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/testing/list_core.h"
#include "app/state/theme/theme_store.h"
#include "app/views/ai/agent_approval.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/calendar/day_panel.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/invitations/find_time_view.h"
#include "app/views/kit/hot_spot.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/nav_rows.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/drafts_list.h"
#include "app/views/mail_list/empty_list.h"
#include "app/views/mail_list/key_footer.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/mail_list/mail_list_view.h"
#include "app/views/mail_list/search_field.h"
#include "app/views/mail_list/section_bar.h"
#include "app/views/mail_list/sort_menu.h"
#include "app/views/palette/palette_view.h"
#include "app/views/reader/reader_column.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/help_sheet.h"
#include "app/views/shell/menus.h"
#include "app/views/shell/sidebar.h"
#include "app/views/shell/toast_view.h"

namespace vorel::views {
namespace {

const char* const kNames[] = {"Ada Lovelace",    "Grace Hopper",   "Alan Turing",
                              "Edsger Dijkstra", "Barbara Liskov", "Ken Thompson"};
const char* const kSubjects[] = {
    "Quarterly report draft", "Lunch on Thursday?",           "Re: build times on the new runners",
    "Invoice 2291",           "Notes from the design review", "Your trip to Lisbon"};

class ShellCore : public testing::DecidingCore<app::testing::ListCore> {
 public:
  ShellCore() {
    for (int64_t id = 1; id <= 50; ++id) list.push_back(id);
    folders[0].account.providerName = "Fastmail";
    folders[1].account.providerName = "Gmail";
    folders[0].mailboxes[0].unread = 12;
    folders[0].mailboxes[4].unread = 3;
  }
  std::vector<client::ThreadRow> queryPage(std::string query, client::ListSort sort,
                                           uint32_t offset, uint32_t limit) override {
    auto rows = ListCore::queryPage(std::move(query), sort, offset, limit);
    for (auto& row : rows) {
      row.fromName = kNames[row.threadId % 6];
      row.subject = kSubjects[row.threadId % 6];
      row.unreadCount = row.threadId % 3 == 0 ? 1 : 0;
      row.messageCount = 3;
      row.flagged = row.threadId % 5 == 0;
      if (const auto found = invitations.find(row.threadId); found != invitations.end())
        row.invitation = found->second;
    }
    return rows;
  }
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    opened.push_back(threadId);
    client::ThreadView view;
    view.threadId = threadId;
    view.subject = kSubjects[threadId % 6];
    view.messageCount = 3;
    done(view);
  }
  std::vector<int64_t> perform(client::ThreadAction, std::vector<int64_t> ids,
                               client::ListContext) override {
    performed.push_back(ids);
    return {1};
  }
  // One message being sent, which the core can still take back.
  int64_t send(client::ComposeData compose, std::optional<int64_t>,
               std::optional<int64_t>) override {
    sent.push_back(std::move(compose));
    return 31;
  }
  std::vector<client::ScheduledInfo> scheduled() override { return waiting; }
  std::vector<client::ComposeData> drafts() override { return stored; }
  std::optional<client::ComposeData> draft(int64_t id) override {
    for (const auto& d : stored) {
      if (d.draftId == id) return d;
    }
    return std::nullopt;
  }
  std::string swapSignature(std::string body, std::optional<int64_t>,
                            std::optional<int64_t>) override {
    return body;
  }

  std::vector<client::AgentInfo> agents() override { return agentList; }
  void decideAgent(int64_t id, bool approve, std::vector<client::AgentGrant> grants) override {
    for (auto& a : agentList) {
      if (a.id != id) continue;
      a.state = approve ? client::AgentState::approved : client::AgentState::denied;
      a.grants = grants;
    }
    DecidingCore::decideAgent(id, approve, std::move(grants));
  }

  std::vector<client::AgentInfo> agentList;
  std::map<int64_t, client::InvitationState> invitations;
  std::vector<int64_t> opened;
  std::vector<std::vector<int64_t>> performed;
  std::vector<client::ComposeData> sent;
  std::vector<client::ScheduledInfo> waiting;
  std::vector<client::ComposeData> stored;
};

class ShellMainWindow : public testing::WindowFixture {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<ShellCore>(), {MainWindow::kMinWidth + 60, 720});
  }

  std::vector<std::string> footerLabels() const {
    std::vector<std::string> labels;
    for (const auto& hint : window->keyFooter()->hints()) labels.push_back(hint.label);
    return labels;
  }

  ShellCore* core = nullptr;
};

// The sidebar's top strip, the list's header and the today panel's header stand for the title
// bar: a double click on their empty space or labels maximises the window and another restores
// it, as the desktop's title bars do by default; a double click on a control there is the
// control's.
TEST_F(ShellMainWindow, TheTitleStripsTakeTheTitleBarsDoubleClick) {
  window->resize(1400, 800);
  model().setShowsDayPanel(true);
  settle();
  auto* header = window->findChild<QWidget*>("listHeader");
  auto* today = window->findChild<QWidget*>("todayHeader");
  SortMenu* sort = nullptr;
  for (auto* child : header ? header->findChildren<QWidget*>() : QList<QWidget*>()) {
    if (!sort) sort = dynamic_cast<SortMenu*>(child);
  }
  ASSERT_TRUE(header && today && sort);
  ASSERT_TRUE(today->isVisible());
  const auto inWindow = [&](QWidget* w, QPoint at) { return w->mapTo(window.get(), at); };
  const auto doubleClick = [&](QPoint at) {
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    settle();
  };
  struct Spot {
    const char* name;
    std::function<QPoint()> at;  // where it lies now
  };
  const Spot strips[] = {
      {"the today header's space",
       [&] {
         return inWindow(today, {today->width() / 2, 24});
       }},
      {"the sidebar's strip",
       [&] {
         return inWindow(window->sidebar(), {60, Sidebar::kStrip / 2});
       }},
      {"the list header's space",
       [&] {
         return inWindow(header, {sort->x() - 12, header->height() / 2});
       }},
      {"the list's title",
       [&] {
         return inWindow(header, {30, header->height() / 2});
       }},
  };
  for (const auto& spot : strips) {
    SCOPED_TRACE(spot.name);
    ASSERT_FALSE(window->isMaximized());
    doubleClick(spot.at());
    EXPECT_TRUE(window->isMaximized());
    doubleClick(spot.at());
    EXPECT_FALSE(window->isMaximized());
  }
  // Below the sidebar's strip, and in the search field, a double click is no title bar's.
  auto* field = header->findChild<QLineEdit*>();
  ASSERT_TRUE(field);
  doubleClick(inWindow(field, field->rect().center()));
  EXPECT_FALSE(window->isMaximized());
  doubleClick(inWindow(window->sidebar(), {60, Sidebar::kStrip + 150}));
  EXPECT_FALSE(window->isMaximized());
  // The sort menu's first click opens its menu, the second closes it; neither is the strip's.
  doubleClick(inWindow(sort, sort->rect().center()));
  if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
  settle();
  EXPECT_FALSE(window->isMaximized());
}

TEST_F(ShellMainWindow, ListKeysMoveOpenAndGoThroughTheWindow) {
  model().list().setSource(app::ListSource::starred());
  settle();
  // A new list opens its first row by itself; j j k then lands on the second.
  EXPECT_EQ(core->opened, (std::vector<int64_t>{1}));
  press(Qt::Key_J, "j");
  press(Qt::Key_J, "j");
  press(Qt::Key_K, "k");
  press(Qt::Key_Return, "\r");
  EXPECT_EQ(core->opened, (std::vector<int64_t>{1, 2, 3, 2, 2}));
  ASSERT_TRUE(model().reader().openThread.get());
  EXPECT_EQ(model().reader().openThread->value().subject, kSubjects[2]);
  EXPECT_EQ(window->readerColumn()->content(), ReaderColumn::Content::reader);

  press(Qt::Key_G, "g");
  press(Qt::Key_I, "i");
  EXPECT_EQ(model().list().source().get(), app::ListSource::unifiedInbox());
  const auto titles = window->sidebar()->rowTitles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Inbox"), titles.end());
}

// The day panel slides in from the trailing edge on a spring and back out, a toast rises as it
// fades, the accounts' chevron turns as their rows go, and the search field's AI spinner turns;
// a key typed while things move is handled at once. Under reduced motion each change is there
// at once.
TEST_F(ShellMainWindow, TheWindowMovesWithoutHoldingAKeyBack) {
  model().list().setSource(app::ListSource::starred());
  settle();
  model().setShowsDayPanel(true);
  EXPECT_LT(window->dayPanelRoom(), DayPanel::kWidth);  // on its way
  EXPECT_TRUE(window->dayPanel()->isVisible());
  // j moves the list while the panel is still sliding.
  QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
  QKeyEvent down(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, "j");
  QCoreApplication::sendEvent(focus, &down);
  time.runUntilIdle();
  EXPECT_EQ(core->opened, (std::vector<int64_t>{1, 2}));
  EXPECT_LT(window->dayPanelRoom(), DayPanel::kWidth);
  finishMotion();
  EXPECT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
  model().setShowsDayPanel(false);
  EXPECT_TRUE(window->dayPanel()->isVisible());  // leaving, to the trailing edge
  finishMotion();
  EXPECT_FALSE(window->dayPanel()->isVisible());
  EXPECT_EQ(window->dayPanelRoom(), 0);

  model().show(app::Toast{app::newUuid(), "Archived", std::nullopt, std::nullopt});
  QApplication::processEvents();
  EXPECT_TRUE(window->toastView()->isVisible());
  EXPECT_TRUE(inTransition(window->toastView()));
  finishMotion();
  EXPECT_FALSE(inTransition(window->toastView()));
  EXPECT_FALSE(window->toastView()->graphicsEffect());

  auto* accounts = window->sidebar()->findChild<GroupLabel*>("Accounts");
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->chevronTurn(), 90);  // expanded: pointing down
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(accounts, &click);
  QApplication::processEvents();
  // The rows are built anew: the old label goes first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  accounts = window->sidebar()->findChild<GroupLabel*>("Accounts");
  ASSERT_TRUE(accounts);
  EXPECT_GT(accounts->chevronTurn(), 0);  // turning from where it pointed
  finishMotion();
  EXPECT_EQ(accounts->chevronTurn(), 0);

  EXPECT_FALSE(window->searchField()->spinning());
  model().ai().aiSearching.set(true);
  EXPECT_TRUE(window->searchField()->spinning());
  model().ai().aiSearching.set(false);
  EXPECT_FALSE(window->searchField()->spinning());

  setReducedMotion(true);
  model().setShowsDayPanel(true);
  EXPECT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
  model().show(app::Toast{app::newUuid(), "Moved", std::nullopt, std::nullopt});
  QApplication::processEvents();
  EXPECT_FALSE(inTransition(window->toastView()));
  setReducedMotion(false);
}

// A toast leaves as it came: a picture of it, its text included, fades down to the bottom edge
// when its time is up.
TEST_F(ShellMainWindow, AToastLeavesAsAPictureOfItself) {
  model().list().setSource(app::ListSource::starred());
  settle();
  const auto drawn = [](QWidget* widget) {
    QImage picture(widget->size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    int painted = 0;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) painted += qAlpha(picture.pixel(x, y)) > 128;
    return painted;
  };
  model().show(app::Toast{app::newUuid(), "Archived", std::nullopt, std::nullopt});
  settle();
  ToastView* shown = window->toastView();
  ASSERT_TRUE(shown->isVisible());
  const int whole = drawn(shown);
  ASSERT_GT(whole, 0);
  time.advance(std::chrono::seconds(3));
  QApplication::processEvents();
  EXPECT_FALSE(shown->isVisible());
  ASSERT_TRUE(inTransition(shown));
  QWidget* ghost = nullptr;
  for (auto* g : shown->parentWidget()->findChildren<QWidget*>("motion-ghost"))
    if (g->isVisible()) ghost = g;
  ASSERT_TRUE(ghost);
  // At its first step the picture is the toast, whole.
  EXPECT_GT(drawn(ghost), whole / 2);
  finishMotion();
  EXPECT_FALSE(inTransition(shown));
}

// A double click on a row opens its conversation, as Return does.
TEST_F(ShellMainWindow, ADoubleClickOpensTheRow) {
  model().list().setSource(app::ListSource::starred());
  settle();
  const size_t before = core->opened.size();
  auto* list = static_cast<MailListView*>(window->listView());
  const QRect third = list->visualRect(list->model()->index(2, 0));
  // As the desktop delivers a double click: a click, then the second press as a double click.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, third.center());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, third.center());
  settle();
  // The press selects and opens it; the double click opens it again, as Return would.
  ASSERT_EQ(core->opened.size(), before + 2);
  EXPECT_EQ(core->opened.back(), 3);
  EXPECT_EQ(model().list().selectedThreadID.get(), 3);
}

// Closing the settings window by Ctrl+W gives the keyboard back to the main window, whose menu
// keys then work at once.
TEST_F(ShellMainWindow, ClosingSettingsHandsTheKeyboardBack) {
  QApplication::setActiveWindow(window.get());
  model().openSettings(app::SettingsPage{});
  settle();
  SettingsWindow* settings = window->settingsWindow();
  ASSERT_TRUE(settings);
  QApplication::setActiveWindow(settings);
  settle();
  QTest::keyClick(settings, Qt::Key_W, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(window->settingsWindow());
  EXPECT_EQ(QApplication::activeWindow(), window.get());
}

TEST_F(ShellMainWindow, TypingInTheSearchFieldIsNotRoutedAndEscapeHandsBackTheList) {
  press(Qt::Key_Slash, "/");
  ASSERT_EQ(QApplication::focusWidget(), window->searchField()->edit());
  EXPECT_TRUE(model().searchFocused.get());
  press(Qt::Key_G, "g");
  press(Qt::Key_I, "i");
  window->searchField()->edit()->setText("gi");
  Q_EMIT window->searchField()->edit()->textEdited("gi");
  EXPECT_EQ(model().list().search().get(), "gi");
  EXPECT_EQ(model().list().source().get(), app::ListSource::unifiedInbox());
  press(Qt::Key_Escape, "\x1b");
  EXPECT_EQ(model().list().search().get(), "");
  EXPECT_EQ(QApplication::focusWidget(), window->listView());
  EXPECT_FALSE(model().searchFocused.get());
}

// The palette opened from the search field hands the keyboard to the message list when it
// closes, however it closes; only a message being written gets it back.
TEST_F(ShellMainWindow, AfterThePaletteTheListHoldsTheKeyboard) {
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Escape" : "a row run");
    press(Qt::Key_Slash, "/");
    ASSERT_EQ(QApplication::focusWidget(), window->searchField()->edit());
    press(Qt::Key_K, "\x0b", Qt::ControlModifier);
    ASSERT_TRUE(model().palette.get());
    if (escape) {
      press(Qt::Key_Escape, "\x1b");
    } else {
      for (const QChar c : QString("inbox")) press(static_cast<Qt::Key>(c.toUpper().unicode()), c);
      press(Qt::Key_Return, "\r");
    }
    ASSERT_FALSE(model().palette.get());
    EXPECT_EQ(QApplication::focusWidget(), window->listView());
  }
}

// Conversations 3, 6, 9… are unread until marked read; a query with "is:unread" lists those.
class ReadStateCore : public ShellCore {
 public:
  uint32_t listCount(std::string query, client::ListSort sort) override {
    list.clear();
    const bool unread = query.find("is:unread") != std::string::npos;
    for (int64_t id = 1; id <= 50; ++id) {
      if (gone.contains(id)) continue;
      if (!unread || (id % 3 == 0 && !read.contains(id))) list.push_back(id);
    }
    return ShellCore::listCount(std::move(query), sort);
  }
  uint32_t queryCount(std::string query) override {
    if (query.find("is:unread") == std::string::npos) return ShellCore::queryCount(query);
    uint32_t unread = 0;
    for (int64_t id = 3; id <= 50; id += 3)
      unread += read.contains(id) || gone.contains(id) ? 0 : 1;
    return unread;
  }
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext context) override {
    const bool marking = std::holds_alternative<client::ThreadAction::MarkRead>(action.value);
    if (marking) {
      read.insert(ids.begin(), ids.end());
    } else {
      const char* name =
          std::holds_alternative<client::ThreadAction::Archive>(action.value) ? "archive"
          : std::holds_alternative<client::ThreadAction::Trash>(action.value) ? "trash"
                                                                              : "other";
      for (const int64_t id : ids) acted.emplace_back(name, id);
      gone.insert(ids.begin(), ids.end());
    }
    auto tokens = ShellCore::perform(action, std::move(ids), context);
    // As the core does: a conversation marked read leaves an unread list, one archived any list.
    listener->onEvent({client::CoreEvent::ListsChanged{}});
    return tokens;
  }
  std::set<int64_t> read;
  std::set<int64_t> gone;  // archived, trashed, snoozed
  std::vector<std::pair<std::string, int64_t>> acted;
};

class SearchReadState : public testing::WindowFixture {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<ReadStateCore>(), {MainWindow::kMinWidth + 60, 720});
  }
  ReadStateCore* core = nullptr;
};

TEST_F(SearchReadState, TypingAQueryMarksNothingReadUntilThePersonActs) {
  const auto aWhile = [this] {
    time.advance(std::chrono::seconds(2));
    settle();
  };
  aWhile();
  core->read.clear();
  const auto before = model().list().selectedThreadID.get();
  ASSERT_TRUE(before);
  press(Qt::Key_Slash, "/");
  QTest::keyClicks(window->searchField()->edit(), "is:unread");
  for (int seconds = 0; seconds < 30; seconds += 2) aWhile();
  EXPECT_EQ(model().list().search().get(), "is:unread");
  EXPECT_EQ(model().list().listCount.get(), 16u);
  // The first hit is shown, but typing alone marks nothing read, however long it is left.
  EXPECT_EQ(model().list().selectedThreadID.get(), 3);
  EXPECT_TRUE(core->read.empty());

  // Escape leaves the list where it was before the search.
  press(Qt::Key_Escape, "\x1b");
  aWhile();
  EXPECT_EQ(model().list().selectedThreadID.get(), before);
  EXPECT_TRUE(core->read.empty());

  // Return acts on the hit: it alone is marked read.
  press(Qt::Key_Slash, "/");
  QTest::keyClicks(window->searchField()->edit(), "is:unread");
  aWhile();
  EXPECT_TRUE(core->read.empty());
  press(Qt::Key_Return, "\r");
  aWhile();
  EXPECT_EQ(QApplication::focusWidget(), window->listView());
  EXPECT_EQ(core->read, (std::set<int64_t>{3}));
  EXPECT_EQ(model().list().search().get(), "is:unread");
}

// In an unread search the conversation being read stays, drawn read, under the cursor and in the
// reader; the unread count says what is unread. The next key acts on it, and the one that takes
// its place when it goes is read after its second and stays in turn.
TEST_F(SearchReadState, TheConversationReadStaysInAnUnreadListAndTheNextKeyActsOnIt) {
  const auto aWhile = [this] {
    time.advance(std::chrono::seconds(2));
    settle();
  };
  aWhile();
  core->read.clear();
  press(Qt::Key_Slash, "/");
  QTest::keyClicks(window->searchField()->edit(), "is:unread");
  aWhile();
  EXPECT_EQ(model().list().listCount.get(), 16u);
  EXPECT_EQ(window->unreadLabel()->text(), "16 unread");
  press(Qt::Key_Return, "\r");
  press(Qt::Key_J, "j");
  press(Qt::Key_Return, "\r");
  for (int second = 0; second < 10; ++second) aWhile();
  EXPECT_EQ(core->read, (std::set<int64_t>{6}));
  EXPECT_EQ(model().list().selectedThreadID.get(), 6);
  EXPECT_EQ(model().list().cursor.get(), (app::Cursor{1, 16}));
  EXPECT_EQ(window->unreadLabel()->text(), "15 unread");
  auto* list = static_cast<MailListView*>(window->listView());
  EXPECT_EQ(list->currentIndex().row(), 1);
  ASSERT_TRUE(model().reader().openThread.get());
  EXPECT_EQ(model().reader().openThread.get()->threadId, 6);

  // e, # and h each act on the conversation shown, which the person has read.
  const struct {
    Qt::Key key;
    QString text;
    const char* action;
    int64_t acted, next;
  } keys[] = {
      {Qt::Key_E, "e", "archive", 6, 9},
      {Qt::Key_NumberSign, "#", "trash", 9, 12},
      {Qt::Key_E, "e", "archive", 12, 15},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.text.toStdString());
    core->acted.clear();
    press(k.key, k.text);
    settle();
    EXPECT_EQ(core->acted, (decltype(core->acted){{k.action, k.acted}}));
    EXPECT_EQ(model().list().selectedThreadID.get(), k.next);
    aWhile();
    EXPECT_TRUE(core->read.contains(k.next));
    EXPECT_EQ(model().list().selectedThreadID.get(), k.next);
    EXPECT_EQ(list->currentIndex().row(), 1);
  }
  EXPECT_EQ(window->unreadLabel()->text(), "12 unread");

  // Another query and back: what was read is gone from the list.
  press(Qt::Key_Slash, "/");
  QTest::keyClick(window->searchField()->edit(), Qt::Key_End);
  QTest::keyClick(window->searchField()->edit(), Qt::Key_Backspace);
  QTest::keyClicks(window->searchField()->edit(), "d");
  ASSERT_EQ(model().list().search().get(), "is:unread");
  aWhile();
  EXPECT_EQ(model().list().listCount.get(), 12u);
}

// The search field keeps the start of a typed query in sight: at the narrowest window the query
// reads whole, and no key cap's room is kept while none shows.
TEST_F(ShellMainWindow, ATypedQueryStaysInSightAtTheNarrowestWindow) {
  window->resize(MainWindow::kMinWidth, MainWindow::kMinHeight);
  press(Qt::Key_Slash, "/");
  QLineEdit* edit = window->searchField()->edit();
  ASSERT_EQ(QApplication::focusWidget(), edit);
  const QString query = "from:ada is:unread";
  QTest::keyClicks(edit, query);
  settle();
  EXPECT_GE(window->searchField()->width(), 130);
  EXPECT_GE(edit->width(), QFontMetrics(edit->font()).horizontalAdvance(query) + 8);
  shoot("search-typed-narrowest-light");
  press(Qt::Key_Escape, "\x1b");
}

// The chips that show keys do what the keys do: K and J beside the position move the list, the
// footer's palette chip opens the palette.
TEST_F(ShellMainWindow, TheKeyChipsDoWhatTheirKeysDo) {
  window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  model().list().setSource(app::ListSource::starred());
  settle();
  ASSERT_EQ(model().list().cursor.get().row, 0);
  ReaderColumn* reader = window->readerColumn();
  const auto [k, j] = reader->keyCapRects();
  ASSERT_FALSE(j.isEmpty());
  QTest::mouseClick(reader->bar(), Qt::LeftButton, {}, j.center().toPoint());
  settle();
  EXPECT_EQ(model().list().cursor.get().row, 1);
  QTest::mouseClick(reader->bar(), Qt::LeftButton, {}, j.center().toPoint());
  QTest::mouseClick(reader->bar(), Qt::LeftButton, {}, k.center().toPoint());
  settle();
  EXPECT_EQ(model().list().cursor.get().row, 1);
  EXPECT_EQ(core->opened.back(), 2);

  const QRectF chip = window->keyFooter()->commandsRect();
  ASSERT_FALSE(chip.isEmpty());
  QTest::mouseClick(window->keyFooter(), Qt::LeftButton, {}, chip.center().toPoint());
  settle();
  EXPECT_EQ(model().palette.get(), app::PaletteMode::commands);
}

// Archiving takes the conversation out of the list and Undo brings it back.
class ArchiveCore : public ShellCore {
 public:
  std::vector<client::ThreadRow> queryPage(std::string query, client::ListSort sort,
                                           uint32_t offset, uint32_t limit) override {
    auto rows = ShellCore::queryPage(std::move(query), sort, offset, limit);
    for (auto& row : rows) row.accountId = folders[0].account.id;  // its folders can be moved to
    return rows;
  }
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext context) override {
    ShellCore::perform(action, ids, context);
    if (std::holds_alternative<client::ThreadAction::MarkRead>(action.value)) {
      marked.insert(marked.end(), ids.begin(), ids.end());
      return {78};
    }
    taken = ids;
    std::erase_if(list, [&](int64_t id) { return std::ranges::find(ids, id) != ids.end(); });
    changed();
    return {77};
  }
  void undo(std::vector<int64_t>) override {
    for (int64_t id : taken) list.insert(std::ranges::upper_bound(list, id), id);
    changed();
  }
  void changed() { listener->onEvent({client::CoreEvent::ListsChanged{}}); }
  std::vector<int64_t> taken;
  std::vector<int64_t> marked;  // conversations marked read
};

class ShellUndo : public testing::WindowFixture {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<ArchiveCore>(), {MainWindow::kMinWidth + 60, 720});
  }
  ArchiveCore* core = nullptr;
};

// Undo puts the conversation back and selects it again, where it was, rather than leave the
// cursor on the row that took its place; a second z, with no Undo on screen, does nothing.
TEST_F(ShellUndo, UndoSelectsTheConversationItRestored) {
  model().list().setSource(app::ListSource::starred());
  settle();
  window->listView()->setFocus();
  press(Qt::Key_J, "j");
  press(Qt::Key_J, "j");
  ASSERT_EQ(model().list().selectedThreadID.get(), 3);
  press(Qt::Key_E, "e");
  settle();
  EXPECT_EQ(model().list().selectedThreadID.get(), 4);  // the row that took its place
  press(Qt::Key_Z, "z");
  settle();
  EXPECT_EQ(model().toast.get()->text, "Undone");
  EXPECT_FALSE(model().list().rows({3}).empty());
  EXPECT_EQ(model().list().selectedThreadID.get(), 3);
  EXPECT_EQ(model().list().cursorRow.get()->threadId, 3);
  EXPECT_EQ(model().list().cursor.get().row, 2);
  auto* list = static_cast<MailListView*>(window->listView());
  EXPECT_EQ(list->currentIndex().row(), 2);
  const std::string id = model().toast.get()->id;
  press(Qt::Key_Z, "z");
  EXPECT_EQ(model().toast.get()->id, id);
}

// An unread conversation taken out and brought back stays unread, whatever took it out; the
// neighbour that took its place meanwhile is open, and read after its second as any other.
TEST_F(ShellUndo, UndoingAnArchiveLeavesAnUnreadConversationUnread) {
  const auto aWhile = [this] {
    time.advance(std::chrono::seconds(3));
    settle();
  };
  model().list().setSource(app::ListSource::starred());
  settle();
  window->listView()->setFocus();
  press(Qt::Key_J, "j");
  press(Qt::Key_J, "j");
  ASSERT_EQ(model().list().selectedThreadID.get(), 3);
  ASSERT_EQ(model().list().cursorRow.get()->unreadCount, 1);
  const struct {
    std::vector<std::pair<Qt::Key, QString>> keys;
  } actions[] = {
      {{{Qt::Key_E, "e"}}},
      {{{Qt::Key_NumberSign, "#"}}},
      {{{Qt::Key_V, "v"}, {Qt::Key_Return, "\r"}}},  // moved to the first folder offered
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.keys.front().second.toStdString());
    core->marked.clear();
    // Before the second that would have marked it read.
    for (const auto& [key, text] : action.keys) {
      press(key, text);
      settle();
    }
    ASSERT_FALSE(model().palette.get());
    EXPECT_EQ(model().list().selectedThreadID.get(), 4);  // the row that took its place
    aWhile();
    press(Qt::Key_Z, "z");
    settle();
    EXPECT_EQ(model().toast.get()->text, "Undone");
    EXPECT_EQ(model().list().selectedThreadID.get(), 3);
    aWhile();
    EXPECT_EQ(model().list().selectedThreadID.get(), 3);
    EXPECT_EQ(core->marked, (std::vector<int64_t>{4}));
  }
  core->marked.clear();
  // Opened again by the person, it is read a second later as any other.
  press(Qt::Key_Return, "\r");
  aWhile();
  EXPECT_EQ(core->marked, (std::vector<int64_t>{3}));
}

// Conversations of the account whose folders include spam and an unknown role.
class SpamCore : public ShellCore {
 public:
  std::vector<client::ThreadRow> queryPage(std::string query, client::ListSort sort,
                                           uint32_t offset, uint32_t limit) override {
    auto rows = ShellCore::queryPage(std::move(query), sort, offset, limit);
    for (auto& row : rows) row.accountId = 2;
    return rows;
  }
};

class ShellMove : public testing::WindowFixture {
 protected:
  void SetUp() override { open(std::make_shared<SpamCore>(), {MainWindow::kMinWidth + 60, 720}); }
};

TEST_F(ShellMove, EveryFolderOfTheMoveListHasItsIcon) {
  window->listView()->setFocus();
  press(Qt::Key_J, "j");
  press(Qt::Key_V, "v");
  ASSERT_EQ(model().palette.get(), app::PaletteMode::move);
  const auto& rows = window->paletteView()->items();
  ASSERT_FALSE(rows.empty());
  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  std::vector<std::string> titles;
  for (const auto& row : rows) {
    titles.push_back(row.title);
    EXPECT_TRUE(paintSymbol(painter, QRectF(0, 0, 32, 32), row.icon, Qt::black)) << row.icon;
  }
  EXPECT_NE(std::ranges::find(titles, "Junk"), titles.end());
  shoot("move-palette-light");
  theme->setSystemDark(true);
  shoot("move-palette-dark");
}

// A core whose searches find nothing and that refuses terms as the query language does.
class SearchCore : public ShellCore {
 public:
  uint32_t listCount(std::string query, client::ListSort sort) override {
    counted.push_back(query);
    if (query.find("is:snoozed") != std::string::npos) {
      throw client::CoreError(client::CoreError::Query{
          "invalid query: is:snoozed is not supported; try is:unread, is:read, is:starred, "
          "is:vip, is:newsletter, is:notification, is:needs-reply or is:invite"});
    }
    if (query.find("after:yesterday") != std::string::npos) {
      throw client::CoreError(client::CoreError::Query{
          "invalid query: expected a date like 2026-10-30, got \"yesterday\""});
    }
    const uint32_t all = ShellCore::listCount(query, sort);
    counted.pop_back();  // counted once above
    return query == "in:inbox" ? all : 0;
  }
};

class ShellSearch : public testing::WindowFixture {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<SearchCore>(), {MainWindow::kMinWidth + 60, 720});
  }
  SearchCore* core = nullptr;
};

TEST_F(ShellSearch, ASearchLooksInTheFolderItNamesAndSaysWhatItRefused) {
  auto& searching = *core;
  struct Case {
    const char* typed;
    std::string asked;  // the query the list counted
    EmptyListTexts texts;
  };
  const Case cases[] = {
      {"in:sent budget", "in:sent budget", {false, "Nothing matches “in:sent budget”", ""}},
      {"in:drafts", "in:drafts", {false, "Nothing matches “in:drafts”", ""}},
      {"budget", "in:inbox budget", {false, "Nothing matches “budget”", ""}},
      {"lunch OR dinner",
       "in:inbox lunch OR dinner",
       {false, "Nothing matches “lunch OR dinner”", ""}},
      {"is:snoozed",
       "in:inbox is:snoozed",
       {false,
        "is:snoozed is not supported; try is:unread, is:read, is:starred, is:vip, "
        "is:newsletter, is:notification, is:needs-reply or is:invite",
        ""}},
      {"after:yesterday",
       "in:inbox after:yesterday",
       {false, "Expected a date like 2026-10-30, got \"yesterday\"", ""}},
  };
  auto* empty = static_cast<MailListView*>(window->listView())->emptyState();
  for (const auto& c : cases) {
    press(Qt::Key_Slash, "/");
    ASSERT_EQ(QApplication::focusWidget(), window->searchField()->edit()) << c.typed;
    QTest::keyClicks(window->searchField()->edit(), QString::fromUtf8(c.typed));
    settle();
    EXPECT_EQ(searching.counted.back(), c.asked) << c.typed;
    EXPECT_EQ(empty->texts(), c.texts) << c.typed;
    EXPECT_TRUE(empty->isVisible()) << c.typed;
    if (std::string(c.typed) == "lunch OR dinner") {
      shoot("search-empty-where-light");
      theme->setSystemDark(true);
      shoot("search-empty-where-dark");
      theme->setSystemDark(false);
    }
    press(Qt::Key_Escape, "\x1b");
  }
}

TEST_F(ShellMainWindow, HelpSheetOpensWithQuestionMarkClosesWithEscapeAndCtrlKOpensThePalette) {
  press(Qt::Key_Question, "?", Qt::ShiftModifier);
  EXPECT_TRUE(model().showsHelp.get());
  EXPECT_TRUE(window->helpSheet()->isVisible());
  shoot("help-sheet-light");
  shoot("help-sheet-panel-light", window->helpSheet());
  // Every title reads whole, "Show or hide calendar 1 to 9" among them.
  EXPECT_EQ(window->helpSheet()->cutTitles(), std::vector<std::string>{});
  press(Qt::Key_Escape, "\x1b");
  EXPECT_FALSE(model().showsHelp.get());
  EXPECT_FALSE(window->helpSheet()->isVisible());

  press(Qt::Key_K, "\x0b", Qt::ControlModifier);
  EXPECT_EQ(model().palette.get(), app::PaletteMode::commands);
  press(Qt::Key_Escape, "\x1b");
  EXPECT_FALSE(model().palette.get());
}

// One click on the dimmed window closes whatever lies over it: the shortcut sheet and find a time
// together, whichever of them is on top.
TEST_F(ShellMainWindow, AClickOnTheDimmingClosesTheSheetAndFindATimeTogether) {
  press(Qt::Key_Question, "?", Qt::ShiftModifier);
  model().invitations().findTime.set(app::FindTimeRequest{app::FindTimeRequest::Reply{4}, 30});
  settle();
  auto* overlay = window->findTimeOverlay();
  ASSERT_TRUE(overlay->isVisible());
  ASSERT_TRUE(model().showsHelp.get());
  const QPoint corner(8, overlay->height() - 8);
  ASSERT_FALSE(overlay->card()->geometry().contains(corner));
  QTest::mouseClick(overlay, Qt::LeftButton, {}, corner);
  settle();
  EXPECT_FALSE(model().invitations().findTime.get());
  EXPECT_FALSE(model().showsHelp.get());
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_FALSE(window->helpSheet()->isVisible());
}

// A settings page asked for before the main window first shows (a link that opened the program)
// opens as soon as the window is on screen.
TEST_F(ShellMainWindow, ASettingsPageAskedForBeforeTheWindowShowsOpensWithIt) {
  window.reset();
  settle();
  model().openSettings(app::SettingsPage{app::SettingsPage::Kind::calendar});
  window = std::make_unique<MainWindow>(model(), *theme);
  settle();
  EXPECT_FALSE(window->settingsWindow());
  window->show();
  settle();
  ASSERT_TRUE(window->settingsWindow());
  EXPECT_EQ(window->settingsWindow()->page().kind, app::SettingsPage::Kind::calendar);
}

TEST_F(ShellMainWindow, HelpSheetListsEveryCommandFromTheTables) {
  const auto mail = HelpSheet::mailRows();
  ASSERT_EQ(mail.size(), 34u);
  const auto inbox = std::find_if(mail.begin(), mail.end(),
                                  [](const auto& row) { return row.title == "Go to Inbox"; });
  ASSERT_NE(inbox, mail.end());
  EXPECT_EQ(inbox->caps, (std::vector<std::string>{"G", "I"}));
  EXPECT_EQ(HelpSheet::calendarRows().size(), 16u);
}

TEST_F(ShellMainWindow, ToastShowsWithUndoAndGoesAfterItsTime) {
  model().show(app::Toast{app::newUuid(), "Archived 3 conversations",
                          app::ToastUndo{app::ToastUndo::Action{{1}}}, std::nullopt});
  settle();
  ASSERT_TRUE(window->toastView()->isVisible());
  shoot("toast-undo-light");
  time.advance(std::chrono::milliseconds(5900));
  settle();
  EXPECT_TRUE(window->toastView()->isVisible());
  time.advance(std::chrono::milliseconds(200));
  settle();
  EXPECT_FALSE(window->toastView()->isVisible());

  // Undo is a button a screen reader finds under its name beside the toast's text, and a click
  // on it undoes.
  model().show(app::Toast{app::newUuid(), "Archived 3 conversations",
                          app::ToastUndo{app::ToastUndo::Action{{1}}}, std::nullopt});
  settle();
  EXPECT_EQ(window->toastView()->accessibleName(), "Archived 3 conversations");
  auto* undo = window->toastView()->undoButton();
  ASSERT_TRUE(undo->isVisible());
  EXPECT_FALSE(window->toastView()->reviewButton()->isVisible());
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(undo);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name), "Undo");
  QTest::mouseClick(undo, Qt::LeftButton);
  settle();
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "Undone");
}

// A theme chosen in the palette by keys that pins it says so for the three seconds of a plain
// toast, its long sentence whole in the window.
// Three seconds, and as long as its sentence takes to read (84 characters: 4.36 s).
TEST_F(ShellMainWindow, TheThemeToastStaysItsThreeSeconds) {
  press(Qt::Key_K, "\x0b", Qt::ControlModifier);
  for (const QChar c : QString("theme")) press(0, c);
  press(Qt::Key_Return, "\r");
  ASSERT_EQ(model().palette.get(), app::PaletteMode::themes);
  // A dark theme while the desktop is light: it is used always from now on.
  for (const QChar c : QString("macchiato")) press(0, c);
  press(Qt::Key_Return, "\r");
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text.rfind("Always using ", 0), 0u);
  ToastView* toast = window->toastView();
  ASSERT_TRUE(toast->isVisible());
  time.advance(std::chrono::milliseconds(4300));
  settle();
  EXPECT_TRUE(toast->isVisible());
  EXPECT_LE(toast->geometry().right(), window->width());
  time.advance(std::chrono::milliseconds(100));
  settle();
  EXPECT_FALSE(toast->isVisible());
}

// A core whose archive fails with a server's long sentence.
class RefusingCore : public ShellCore {
 public:
  std::vector<int64_t> perform(client::ThreadAction, std::vector<int64_t>,
                               client::ListContext) override {
    throw client::CoreError(client::CoreError::Failed{failure});
  }
  std::string failure;
};

class ShellLongToast : public testing::WindowFixture {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<RefusingCore>(),
                 {MainWindow::kDefaultWidth, MainWindow::kDefaultHeight});
  }
  RefusingCore* core = nullptr;
};

TEST_F(ShellLongToast, AToastsWholeTextCanBeReadInMailMode) {
  const std::string invitation =
      "The invitation was accepted without telling Alice: dave@example.test has no server to "
      "send mail through";
  std::string endless;
  for (int i = 0; i < 12; ++i) endless += "calendar request failed: SSL certificate problem; ";
  struct Case {
    QSize size;
    std::string text;
    bool oneLine;
  };
  const Case cases[] = {
      {{MainWindow::kDefaultWidth, MainWindow::kDefaultHeight}, invitation, true},
      {{MainWindow::kMinWidth, MainWindow::kMinHeight}, invitation, true},
      {{MainWindow::kDefaultWidth, MainWindow::kDefaultHeight}, endless, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " at " + std::to_string(c.size.width()));
    window->resize(c.size);
    core->failure = c.text;
    window->listView()->setFocus();
    press(Qt::Key_J, "j");
    press(Qt::Key_E, "e");
    ToastView* toast = window->toastView();
    ASSERT_TRUE(toast->isVisible());
    ASSERT_EQ(toast->toast()->text, c.text);
    // The text's box lies wholly inside the window and nothing clips it.
    const QRect text = toast->textRect().toAlignedRect();
    EXPECT_TRUE(toast->visibleRegion().contains(text));
    const QRect inWindow(toast->mapTo(window.get(), text.topLeft()), text.size());
    EXPECT_TRUE(window->rect().contains(inWindow));
    const QFontMetricsF metrics(uiFont(12.5));
    const double whole = metrics.horizontalAdvance(QString::fromStdString(c.text));
    if (c.oneLine) {
      EXPECT_GE(text.width(), whole);
    } else {
      // Wrapped: enough lines to hold it.
      EXPECT_GT(text.height() * text.width(), whole * metrics.lineSpacing());
    }
    const QString name =
        QString("toast-%1-%2").arg(c.oneLine ? "long" : "wrapped").arg(c.size.width());
    shoot(name + "-light");
    theme->setSystemDark(true);
    shoot(name + "-dark");
    theme->setSystemDark(false);
  }
}

TEST_F(ShellMainWindow, EmptyTrashSheetBlocksListKeysAndReturnCancels) {
  model().list().setConfirmEmpty(app::ListSource::role("trash"));
  settle();
  ASSERT_TRUE(window->confirmSheet()->isVisible());
  EXPECT_TRUE(window->sheetOpen());
  shoot("confirm-empty-trash-light");
  press(Qt::Key_G, "g");
  press(Qt::Key_I, "i");
  EXPECT_EQ(model().list().source().get(), app::ListSource::unifiedInbox());
  press(Qt::Key_Return, "\r");
  EXPECT_FALSE(model().list().confirmEmpty.get());
  EXPECT_FALSE(window->confirmSheet()->isVisible());
  EXPECT_TRUE(core->emptied.empty());
}

// Return presses the button that wears the ring: Cancel where the sheet puts it first, the action
// once Tab took the ring there, Cancel again after a second Tab.
TEST_F(ShellMainWindow, ReturnInTheEmptyTrashSheetPressesTheButtonWithTheRing) {
  const struct {
    int tabs;
    bool empties;
  } cases[] = {{0, false}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tabs);
    core->emptied.clear();
    model().list().setConfirmEmpty(app::ListSource::role("trash"));
    settle();
    ConfirmSheet* sheet = window->confirmSheet();
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
    for (int i = 0; i < c.tabs; ++i) type(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(),
              c.tabs % 2 ? sheet->actionButton() : sheet->cancelButton());
    if (c.tabs == 1) shoot("confirm-empty-trash-ring-on-action-light");
    type(Qt::Key_Return);
    EXPECT_FALSE(model().list().confirmEmpty.get());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(core->emptied.empty(), !c.empties);
  }
}

// The palette's and the shortcut sheet's dimming cover the whole window, the today panel too:
// nothing beside them stays bright.
TEST_F(ShellMainWindow, TheDimmingUnderThePaletteAndTheHelpSheetCoversTheTodayPanel) {
  window->resize(1440, 900);
  model().setShowsDayPanel(true);
  settle();
  ASSERT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
  // A meeting about to start: the panel's orange Join, the brightest thing beside the palette.
  client::NextMeetingRecord next;
  next.eventId = 7;
  next.title = "Design review";
  next.start = model().calendar().now.get() + 4 * 60;
  next.end = next.start + 3600;
  next.meeting.provider = client::MeetingProvider::zoom;
  next.meeting.joinUrl = "https://zoom.example/j/42";
  model().calendar().nextMeeting.set(next);
  settle();
  JoinButton* join = window->dayPanel()->joinButton();
  ASSERT_TRUE(join && join->isVisible() && join->live());
  // As the screen shows it where there is one: a widget of its own window would draw over the
  // dimming there, whatever a picture of the widgets says.
  const bool screen = QGuiApplication::platformName() == "xcb";
  const auto brightness = [&](QPoint at) {
    const QPixmap shot = screen ? window->screen()->grabWindow(window->winId()) : window->grab();
    return shot.toImage().pixelColor(at).value();
  };
  // On the Join, and in the list for comparison.
  // The Join's fill, clear of its word.
  const QPoint today = join->mapTo(window.get(), QPoint(5, join->height() / 2));
  const QPoint list(window->listView()->mapTo(window.get(), QPoint(200, 300)));
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    theme->setSystemDark(dark);
    settle();
    const int todayBright = brightness(today);
    EXPECT_GT(todayBright, 100);  // the Join's orange
    const int listBright = brightness(list);
    const struct {
      const char* name;
      std::function<void(bool)> show;
    } dims[] = {
        {"palette",
         [&](bool on) {
           model().palette.set(on ? std::optional(app::PaletteMode::commands) : std::nullopt);
         }},
        {"help", [&](bool on) { model().showsHelp.set(on); }}};
    for (const auto& dim : dims) {
      SCOPED_TRACE(dim.name);
      dim.show(true);
      settle();
      EXPECT_LT(brightness(today), todayBright * 0.8);
      // The shortcut sheet's own panel covers the list.
      if (dim.name == std::string("palette")) {
        EXPECT_LT(brightness(list), listBright * 0.8);
      }
      shoot(QString("dimmed-today-%1-%2").arg(dim.name, dark ? "dark" : "light"));
      dim.show(false);
      settle();
      EXPECT_EQ(brightness(today), todayBright);
    }
  }
  theme->setSystemDark(false);
  // A window that grows while the dimming is up is dimmed all over, the panel's new place too.
  for (const auto& grow :
       {std::function<void(bool)>([&](bool on) {
          model().palette.set(on ? std::optional(app::PaletteMode::commands) : std::nullopt);
        }),
        std::function<void(bool)>([&](bool on) { model().showsHelp.set(on); })}) {
    window->resize(1440, 900);
    settle();
    grow(true);
    settle();
    window->resize(1600, 1000);
    settle();
    const QPoint corner(window->width() - 40, window->height() - 40);
    EXPECT_LT(brightness(corner), 200);
    grow(false);
    settle();
  }
}

TEST_F(ShellMainWindow, SyncFooterSaysWhatSyncIsDoing) {
  EXPECT_EQ(syncStatus(model()), "Up to date");
  model().list().syncing.set({1});
  EXPECT_EQ(syncStatus(model()), "Syncing…");
  model().list().syncErrors.set({{2, "login failed"}, {9, "timeout"}});
  EXPECT_EQ(syncStatus(model()), "bob@example.com: login failed (and 1 more)");
  // A long failure wraps to a second line and is cut after it.
  model().list().syncErrors.set(
      {{2,
        "the server closed the connection while Vorel was reading the list of folders, so "
        "nothing was synced this time; it tries again in a minute, or sooner when you ask"}});
  settle();
  auto* footer = window->sidebar()->findChild<QLabel*>("syncStatus");
  ASSERT_TRUE(footer);
  const QStringList lines = footer->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].endsWith(QString::fromUtf8("\u2026")));
  EXPECT_LE(footer->height(), 2 * QFontMetrics(footer->font()).lineSpacing() + 4);
  // The dot sits at the middle of the two lines.
  const QImage side = window->sidebar()->grab().toImage();
  const QColor accent = tokenColor(*theme, &app::ThemeTokens::accent);
  const QRect text = footer->geometry().translated(footer->parentWidget()->pos());
  int top = -1;
  int bottom = -1;
  for (int y = text.top() - 6; y <= text.bottom() + 6; ++y) {
    if (side.pixelColor(23, y).rgb() != accent.rgb()) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  ASSERT_GE(top, 0);
  EXPECT_NEAR((top + bottom) / 2.0, QRectF(text).center().y(), 1.5);
  shoot("sidebar-long-sync-error-light", window->sidebar());
}

// The time of the last sync is read in the app's zone, not the machine's.
TEST_F(ShellMainWindow, SyncFooterTellsTheLastSyncInTheAppsZone) {
  const auto utc = QDateTime(QDate(2026, 3, 5), QTime(9, 30), QTimeZone::utc());
  model().list().lastSynced.set(
      std::chrono::system_clock::time_point(std::chrono::seconds(utc.toSecsSinceEpoch())));
  const std::string shown = syncStatus(model());
  const QString expected = QLocale().toString(
      utc.toTimeZone(QTimeZone(model().environment().utcOffset())).time(), QLocale::ShortFormat);
  EXPECT_EQ(shown, "All accounts synced, " + expected.toStdString());
}

TEST_F(ShellMainWindow, FrameIsKeptInTheDefaults) {
  window->resize(1300, 800);
  settle();
  ASSERT_TRUE(defaults.text(MainWindow::kFrameName));
  MainWindow again(model(), *theme);
  // As it was left, within the screen's free area (the offscreen screen is smaller than any
  // window of ours: there, the least window).
  const QSize room = again.screen()->availableGeometry().size();
  EXPECT_EQ(again.size(), QSize(1300, 800).boundedTo(room).expandedTo(again.minimumSize()));
}

// A frame left on a larger screen comes back within this one's free area, its buttons in sight;
// on a screen smaller than the least window, at that least size from the area's top left. Under
// X it runs on a 1366 x 768 screen (view_small_screen_xcb); offscreen, on the platform's
// 800 x 600 one.
TEST_F(ShellMainWindow, ARestoredFrameFitsASmallerScreen) {
  {
    QWidget last;
    last.setGeometry(60, 40, 1600, 1000);
    defaults.set(MainWindow::kFrameName, last.saveGeometry().toBase64().toStdString());
  }
  window.reset();
  window = std::make_unique<MainWindow>(model(), *theme);
  window->show();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(vorel::testing::spinUntil([&] { return window->isVisible(); }, 10'000));
  settle();
  const QRect area = window->screen()->availableGeometry();
  const QRect frame = window->frameGeometry();
  SCOPED_TRACE(QString("%1x%2 screen, window %3x%4")
                   .arg(area.width())
                   .arg(area.height())
                   .arg(window->width())
                   .arg(window->height())
                   .toStdString());
  ASSERT_LT(area.width(), 1600);
  // Along each edge: within the area where it holds the least window, keeping its place where
  // it fits; else at the least, from the area's start.
  const QPoint inset = window->geometry().topLeft() - frame.topLeft();
  const auto along = [](int place, int extent, int start, int room, int least, int kept) {
    if (room >= least) {
      EXPECT_GE(place, start);
      EXPECT_LE(place + extent, start + room);
      EXPECT_EQ(place, std::min(kept, start + room - extent));
    } else {
      EXPECT_EQ(place, start);
      EXPECT_EQ(extent, least);
    }
  };
  const QSize margins = frame.size() - window->size();
  along(frame.left(), frame.width(), area.left(), area.width(),
        window->minimumWidth() + margins.width(), 60 - inset.x());
  along(frame.top(), frame.height(), area.top(), area.height(),
        window->minimumHeight() + margins.height(), 40 - inset.y());
  ReaderColumn* reader = window->readerColumn();
  ActionButton* forward = reader->button("Forward");
  ASSERT_TRUE(forward);
  EXPECT_TRUE(forward->isVisible());
  EXPECT_LE(forward->geometry().right(), reader->bar()->width() - 20);
  if (area.width() >= window->minimumWidth()) {
    const QRect shown(forward->mapToGlobal(QPoint()), forward->size());
    EXPECT_TRUE(area.contains(shown));
  }
  shoot("main-window-restored-small-screen-light");
  theme->setSystemDark(true);
  shoot("main-window-restored-small-screen-dark");
  // A first start, with no frame kept, fits its default size into the screen the same way.
  window.reset();
  defaults.remove(MainWindow::kFrameName);
  window = std::make_unique<MainWindow>(model(), *theme);
  window->show();
  ASSERT_TRUE(vorel::testing::spinUntil([&] { return window->isVisible(); }, 10'000));
  settle();
  if (area.width() >= window->minimumWidth() && area.height() >= window->minimumHeight()) {
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
  }
  EXPECT_LE(window->width(), std::max(area.width(), window->minimumWidth()));
}

TEST_F(ShellMainWindow, TheNarrowestWindowLaysOutEveryColumnWholeAndKeepsThePosition) {
  EXPECT_EQ(window->minimumWidth(), 1140);
  EXPECT_EQ(window->minimumHeight(), 600);
  struct Case {
    int width;
    int row;  // every fifth conversation is starred: the bar says Unstar, a wider word
    const char* position;
  };
  for (const Case& c :
       {Case{MainWindow::kMinWidth, 2, "3 of 50"}, Case{MainWindow::kMinWidth, 4, "5 of 50"},
        Case{MainWindow::kDefaultWidth, 4, "5 of 50"}}) {
    SCOPED_TRACE(c.position);
    window->resize(c.width, 600);
    for (int i = 0; i < 5; ++i) press(Qt::Key_K, "k");
    for (int i = 0; i < c.row; ++i) press(Qt::Key_J, "j");
    EXPECT_EQ(window->width(), c.width);
    // The bar shows what fits; the position is there whenever the layout that fits has it.
    ReaderColumn* reader = window->readerColumn();
    EXPECT_LE(reader->button("Forward")->geometry().right(), reader->bar()->width() - 20);
    const int variant = reader->barVariant();
    const bool withPosition = variant == 1 || variant == 2 || variant == 5;
    EXPECT_EQ(reader->positionText(), withPosition ? c.position : "") << variant;
  }
  // With the today panel and without, at the narrowest: the columns sit side by side, none over
  // another, and the panel whole at the window's edge.
  for (bool panel : {false, true}) {
    SCOPED_TRACE(panel);
    model().setShowsDayPanel(panel);
    window->resize(MainWindow::kMinWidth, MainWindow::kMinHeight);
    settle();
    // With the panel the reader keeps room for every button of its bar.
    EXPECT_GE(window->readerColumn()->roomyWidth(), 360);
    EXPECT_GE(window->minimumWidth(),
              panel ? 232 + 380 + window->readerColumn()->roomyWidth() + DayPanel::kWidth
                    : MainWindow::kMinWidth);
    EXPECT_EQ(window->width(), panel ? window->minimumWidth() : MainWindow::kMinWidth);
    const auto box = [this](QWidget* w) {
      return QRect(w->mapTo(window.get(), QPoint()), w->size());
    };
    const QRect list = box(window->listColumn());
    const QRect reader = box(window->readerColumn());
    EXPECT_GE(list.width(), 380);
    EXPECT_LE(list.right(), reader.left());
    EXPECT_TRUE(window->rect().contains(reader));
    if (panel) {
      const QRect today = box(window->dayPanel());
      EXPECT_EQ(today.width(), DayPanel::kWidth);
      EXPECT_LE(reader.right(), today.left());
      EXPECT_EQ(today.right(), window->rect().right());
    }
    shoot(QString("main-window-narrowest%1-light").arg(panel ? "-today" : ""));
  }
  model().setShowsDayPanel(false);
}

// The list's title keeps one line: at the narrowest list a long folder name is cut with an
// ellipsis and the unread count stays whole beside it; at a wide one both show whole.
TEST_F(ShellMainWindow, TheListTitleKeepsOneLineAndTheCountStaysAtTheNarrowestList) {
  window->resize(1700, 800);
  const std::string name = "Quarterly reports from the regional offices";
  model().list().setSource(app::ListSource::mailbox(14, name));
  auto* header = window->findChild<QWidget*>("listHeader");
  ASSERT_TRUE(header);
  const auto labels = header->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  ASSERT_GE(labels.size(), 2);
  QLabel* title = labels[0];
  QLabel* unread = labels[1];
  SortMenu* sort = nullptr;
  for (auto* child : header->findChildren<QWidget*>()) {
    if (!sort) sort = dynamic_cast<SortMenu*>(child);
  }
  ASSERT_TRUE(sort);
  struct Case {
    double width;
    bool whole;
  };
  for (const Case& c : {Case{900, true}, Case{380, false}, Case{900, true}}) {
    SCOPED_TRACE(c.width);
    window->setListWidth(c.width);
    settle();
    EXPECT_EQ(title->text() == QString::fromStdString(name), c.whole)
        << title->text().toStdString();
    EXPECT_TRUE(unread->isVisible());
    EXPECT_EQ(unread->text(), "7 unread");
    EXPECT_LE(title->geometry().right(), unread->geometry().left());
    EXPECT_EQ(title->text().endsWith(QChar(0x2026)), !c.whole);
    // One line, within the header beside the sort menu.
    EXPECT_LE(title->sizeHint().height(), QFontMetrics(title->font()).lineSpacing() + 2);
    EXPECT_LE(title->geometry().right(), sort->geometry().left());
  }
  model().list().setSource(app::ListSource::unifiedInbox());
  settle();
  EXPECT_EQ(title->text(), "Inbox");
  EXPECT_TRUE(unread->isVisible());
}

// At the narrowest window, without the today panel, a short title reads whole beside an unread
// count of three digits, in a folder and in a search alike.
class NarrowHeader : public testing::WindowFixture {
 protected:
  struct CountingCore : ShellCore {
    uint32_t queryCount(std::string query) override {
      if (query.find("is:unread") != std::string::npos) return 266;
      return ShellCore::queryCount(std::move(query));
    }
  };
  void SetUp() override {
    open(std::make_shared<CountingCore>(), {MainWindow::kMinWidth, MainWindow::kMinHeight});
  }
};

TEST_F(NarrowHeader, AShortTitleAndItsCountReadWholeAtTheNarrowestWindow) {
  model().setShowsDayPanel(false);
  settle();
  auto* header = window->findChild<QWidget*>("listHeader");
  ASSERT_TRUE(header);
  QLabel* title = header->findChildren<QLabel*>(Qt::FindDirectChildrenOnly).value(0);
  ASSERT_TRUE(title);
  QLabel* unread = window->unreadLabel();
  EXPECT_EQ(window->width(), MainWindow::kMinWidth);
  EXPECT_EQ(title->text(), "Inbox");
  EXPECT_TRUE(unread->isVisible());
  EXPECT_EQ(unread->text(), "266 unread");
  press(Qt::Key_Slash, "/");
  QTest::keyClicks(window->searchField()->edit(), "from:ada");
  press(Qt::Key_Return, "\r");
  EXPECT_EQ(title->text(), "Search");
  EXPECT_TRUE(unread->isVisible());
  EXPECT_EQ(window->width(), MainWindow::kMinWidth);
  shoot("main-window-narrowest-search-light");
}

// The desktop may size the window below the least it asks for (X without a window manager
// does): at the narrowest the window system allows, with the today panel on, the columns still
// lie side by side whole, the panel giving way, and it comes back once there is room. Opening the
// panel in a narrow window grows the window for it.
TEST_F(ShellMainWindow, TheWindowSystemsNarrowestWindowKeepsTheColumnsWhole) {
  const bool x11 = QGuiApplication::platformName() == "xcb";
  // As the window system sizes it: by xdotool under X, by its platform window offscreen.
  const auto resizeBySystem = [&](QSize size) {
    if (x11) {
      const QStringList args = {"windowsize", "--sync", QString::number(window->winId()),
                                QString::number(size.width()), QString::number(size.height())};
      ASSERT_EQ(QProcess::execute("xdotool", args), 0) << "xdotool is needed under X11";
      EXPECT_TRUE(vorel::testing::spinUntil([&] { return window->size() == size; }, 10'000));
    } else {
      window->windowHandle()->resize(size);
    }
    settle();
    ASSERT_EQ(window->size(), size);
  };
  const auto box = [this](QWidget* w) {
    return QRect(w->mapTo(window.get(), QPoint()), w->size());
  };
  const auto sideBySide = [&] {
    const QRect side = box(window->sidebar());
    const QRect list = box(window->listColumn());
    const QRect reader = box(window->readerColumn());
    EXPECT_GE(list.width(), 380);
    EXPECT_LE(side.right(), list.left());
    EXPECT_LE(list.right(), reader.left());
    EXPECT_TRUE(window->rect().contains(reader));
    ReaderColumn* column = window->readerColumn();
    ActionButton* forward = column->button("Forward");
    ASSERT_TRUE(forward);
    EXPECT_TRUE(forward->isVisible());
    EXPECT_LE(forward->geometry().right(), column->bar()->width() - 20);
    if (window->dayPanelRoom() > 0) {
      const QRect today = box(window->dayPanel());
      EXPECT_EQ(today.width(), DayPanel::kWidth);
      EXPECT_LE(reader.right(), today.left());
      EXPECT_TRUE(window->rect().contains(today));
    }
  };
  model().list().setSource(app::ListSource::starred());
  settle();
  resizeBySystem({MainWindow::kMinWidth, MainWindow::kMinHeight});
  // Shift+C in a window too narrow for the panel: the window grows to take it.
  window->listView()->setFocus();
  press(Qt::Key_C, "C", Qt::ShiftModifier);
  ASSERT_TRUE(model().showsDayPanel().get());
  if (x11) {
    EXPECT_TRUE(vorel::testing::spinUntil([&] { return window->width() >= window->minimumWidth(); },
                                          10'000));
  }
  settle();
  EXPECT_GE(window->width(),
            Sidebar::kWidth + 380 + window->readerColumn()->roomyWidth() + DayPanel::kWidth);
  EXPECT_EQ(window->width(), window->minimumWidth());
  EXPECT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
  sideBySide();
  // Made as small as the window system allows: the panel gives way.
  resizeBySystem({MainWindow::kMinWidth, MainWindow::kMinHeight});
  EXPECT_EQ(window->dayPanelRoom(), 0);
  EXPECT_TRUE(model().showsDayPanel().get());
  sideBySide();
  shoot("main-window-system-narrowest-today-light");
  theme->setSystemDark(true);
  shoot("main-window-system-narrowest-today-dark");
  theme->setSystemDark(false);
  // Room again: the panel is back, whole.
  resizeBySystem({std::max(1400, window->minimumWidth()), 700});
  EXPECT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
  sideBySide();
  model().setShowsDayPanel(false);
  settle();
  resizeBySystem({MainWindow::kMinWidth, MainWindow::kMinHeight});
  sideBySide();
}

// Shift+C in a window near the screen's right edge grows it within the screen's free area,
// moving it left as far as it must, to the least width with the panel; there the list column is
// as wide as its rows' words need: an invitation's subject keeps its first words beside its chip,
// the header its unread count and the section bar every tab. Shift+C again gives the width back,
// and the window its place; a width the person chose meanwhile stays.
TEST_F(ShellMainWindow, TheWindowSystemsScreenHoldsTheWindowGrownForTheTodayPanel) {
  const bool x11 = QGuiApplication::platformName() == "xcb";
  const auto bySystem = [&](QPoint at, QSize size) {
    if (x11) {
      const QString id = QString::number(window->winId());
      ASSERT_EQ(
          QProcess::execute("xdotool", {"windowsize", "--sync", id, QString::number(size.width()),
                                        QString::number(size.height())}),
          0);
      ASSERT_EQ(QProcess::execute("xdotool", {"windowmove", "--sync", id, QString::number(at.x()),
                                              QString::number(at.y())}),
                0);
      EXPECT_TRUE(
          vorel::testing::spinUntil([&] { return window->geometry() == QRect(at, size); }, 10'000));
      settle();
      ASSERT_EQ(window->geometry(), QRect(at, size));
    } else {
      // The offscreen platform places the window as its own frame rules say.
      window->windowHandle()->setGeometry(QRect(at, size));
      settle();
    }
  };
  const auto toggle = [&](bool shows, std::function<bool()> done) {
    window->listView()->setFocus();
    press(Qt::Key_C, "C", Qt::ShiftModifier);
    ASSERT_EQ(model().showsDayPanel().get(), shows);
    EXPECT_TRUE(vorel::testing::spinUntil(done, 10'000));
    settle();
  };
  core->invitations = {{2, {client::InvitationState::Unanswered{}}},
                       {4, {client::InvitationState::Cancelled{}}}};
  core->sectionList = {{1, "VIP", "is:vip"},
                       {2, "Newsletters", "is:list"},
                       {3, "Notifications", "from:notifications"}};
  model().list().reloadAccounts();
  // The list pages its rows again, invitations and all.
  model().list().setSource(app::ListSource::starred());
  settle();
  model().list().setSource(app::ListSource::unifiedInbox());
  settle();
  const QRect area = window->screen()->availableGeometry();
  const QSize narrow(1250, 600);
  const QPoint near(std::max(area.left(), area.right() + 1 - narrow.width() - 10), area.top() + 40);
  bySystem(near, narrow);
  const QRect before = window->geometry();

  toggle(true, [&] { return window->width() >= window->minimumWidth(); });
  EXPECT_EQ(window->width(), window->minimumWidth());
  EXPECT_EQ(window->height(), narrow.height());
  const QRect frame = window->frameGeometry();
  if (frame.width() <= area.width()) {
    EXPECT_GE(frame.left(), area.left());
    EXPECT_LE(frame.right(), area.right());
    EXPECT_EQ(frame.right(), area.right()) << "moved no further than it must";
  } else {
    EXPECT_EQ(frame.left(), area.left());
  }
  EXPECT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
  // The list's words: as wide as its rows need where the screen has the room.
  const int reader = window->readerColumn()->roomyWidth();
  const int room = area.width() - Sidebar::kWidth - reader - DayPanel::kWidth;
  const int list = window->listColumn()->width();
  EXPECT_GE(list, std::min(static_cast<int>(std::ceil(ThreadRowDelegate::leastWidth())), room));
  EXPECT_GE(list, 380);
  if (list >= ThreadRowDelegate::leastWidth()) {
    auto* header = window->findChild<QWidget*>("listHeader");
    ASSERT_TRUE(header);
    const auto labels = header->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    ASSERT_GE(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), "Inbox");
    EXPECT_TRUE(labels[1]->isVisible()) << "the unread count";
    EXPECT_FALSE(window->sectionBar()->hidesRight()) << "every tab whole";
  }
  shoot("main-window-least-today-light");
  theme->setSystemDark(true);
  shoot("main-window-least-today-dark");
  theme->setSystemDark(false);

  // Closing the panel gives the width back, and the window its place.
  toggle(false, [&] { return window->geometry() == before; });
  EXPECT_EQ(window->geometry(), before);
  EXPECT_EQ(window->minimumWidth(), MainWindow::kMinWidth);

  // A width the person chose while the panel showed stays theirs.
  toggle(true, [&] { return window->width() >= window->minimumWidth(); });
  const QRect chosen(window->geometry().topLeft() - QPoint(20, 0),
                     QSize(window->width() + 20, window->height()));
  bySystem(chosen.topLeft(), chosen.size());
  const QRect kept = window->geometry();
  EXPECT_EQ(kept.size(), chosen.size());
  toggle(false, [] { return true; });
  EXPECT_EQ(window->geometry(), kept);
}

// Invitations among the rows, with the subjects invitations have.
class InvitationRowsCore : public ShellCore {
 public:
  InvitationRowsCore() {
    invitations = {{1, {client::InvitationState::Unanswered{}}},
                   {2, {client::InvitationState::Answered{client::EventResponse::accepted}}},
                   {3, {client::InvitationState::Cancelled{}}},
                   {4, {client::InvitationState::Answered{client::EventResponse::delegated}}}};
    sectionList = {{1, "VIP", "is:vip"}, {2, "Newsletters", "is:list"}};
  }
  std::vector<client::ThreadRow> queryPage(std::string query, client::ListSort sort,
                                           uint32_t offset, uint32_t limit) override {
    auto rows = ShellCore::queryPage(std::move(query), sort, offset, limit);
    for (auto& row : rows) {
      if (row.threadId == 1 || row.threadId == 3) row.subject = "Invitation: Quarterly planning";
      if (row.threadId == 2 || row.threadId == 4) row.subject = "Updated invitation: Design review";
    }
    return rows;
  }
};

class ShellListSizes : public testing::WindowFixture {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<InvitationRowsCore>(), {MainWindow::kMinWidth, 600});
    model().list().reloadAccounts();
    settle();
  }
  InvitationRowsCore* core = nullptr;
};

// At every size the window allows, with the today panel and without, an invitation row keeps
// the first words of its subject beside its mark, and the header its unread count. Under X it
// runs on a 1366 x 768 screen too (view_small_screen_xcb), where the panel leaves the list less.
TEST_F(ShellListSizes, TheListKeepsAReadableSubjectAndItsUnreadCountAtEverySize) {
  auto* list = static_cast<MailListView*>(window->listView());
  const auto check = [&](const char* name) {
    settle();
    SCOPED_TRACE(QString("%1: window %2, list %3, rows %4")
                     .arg(name)
                     .arg(window->width())
                     .arg(window->listColumn()->width())
                     .arg(list->viewport()->width())
                     .toStdString());
    const double width = list->viewport()->width();
    int invitations = 0;
    for (uint32_t at = 0; at < 6; ++at) {
      const client::ThreadRow* row = list->pages().row(at);
      ASSERT_TRUE(row);
      if (!row->invitation) continue;
      ++invitations;
      // The widest end a row can have: the caps of the cursor row or the widest date.
      const auto plan = ThreadRowDelegate::plan(*row, width, ThreadRowDelegate::endRoom());
      EXPECT_GE(plan.subjectRight - plan.subjectLeft, ThreadRowDelegate::kSubjectKeeps - 0.5)
          << row->subject;
      EXPECT_GE(plan.senderWidth, 90);
    }
    EXPECT_EQ(invitations, 4);
    EXPECT_EQ(window->unreadLabel()->text(), "7 unread");
    EXPECT_TRUE(window->unreadLabel()->isVisible()) << "the unread count";
    shoot(QString("main-window-list-%1-light").arg(name));
    theme->setSystemDark(true);
    shoot(QString("main-window-list-%1-dark").arg(name));
    theme->setSystemDark(false);
  };
  window->resize(MainWindow::kMinWidth, MainWindow::kMinHeight);
  check("1140x600");
  window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  check("1440x900");
  window->listView()->setFocus();
  press(Qt::Key_C, "C", Qt::ShiftModifier);
  ASSERT_TRUE(model().showsDayPanel().get());
  check("1440x900-today");
  // The least the window allows with the panel, on this screen.
  window->resize(window->minimumWidth(), std::min(768, window->height()));
  ASSERT_EQ(window->width(), window->minimumWidth());
  check(window->screen()->availableGeometry().width() == 1366 ? "1366x768-today" : "least-today");
}

// Beside the today panel the window's least width follows the list's words as they change: a
// folder with a longer name asks for the room its title needs (as far as the screen has it), and
// the panel stays; back in the inbox the least is the inbox's again.
TEST_F(ShellListSizes, TheLeastWidthBesideTheTodayPanelFollowsTheListsTitle) {
  window->listView()->setFocus();
  press(Qt::Key_C, "C", Qt::ShiftModifier);
  ASSERT_TRUE(model().showsDayPanel().get());
  settle();
  const int inbox = window->minimumWidth();
  const int room = window->screen()->availableGeometry().width() -
                   (window->frameGeometry().width() - window->width());
  model().list().setSource(
      app::ListSource::mailbox(14, "Quarterly reports from the regional offices"));
  settle();
  const int folder = window->minimumWidth();
  EXPECT_GE(folder, inbox);
  // The folder's title asks for the list's default width, which this screen may not hold.
  const int wanted = inbox - window->listColumn()->width() + 520;
  EXPECT_GE(folder, std::min(wanted, room));
  EXPECT_GE(window->width(), folder);
  EXPECT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
  EXPECT_TRUE(window->unreadLabel()->isVisible());
  model().list().setSource(app::ListSource::unifiedInbox());
  settle();
  EXPECT_EQ(window->minimumWidth(), inbox);
  EXPECT_EQ(window->dayPanelRoom(), DayPanel::kWidth);
}

// The chips' words in the least width are the words the chips show: the widest of them fits.
TEST(ThreadRowLeast, TheLeastWidthHoldsTheWidestChipItShows) {
  for (const client::InvitationState& state :
       {client::InvitationState{client::InvitationState::Unanswered{}},
        client::InvitationState{client::InvitationState::Cancelled{}},
        client::InvitationState{client::InvitationState::Answered{client::EventResponse::accepted}},
        client::InvitationState{
            client::InvitationState::Answered{client::EventResponse::tentative}},
        client::InvitationState{client::InvitationState::Answered{client::EventResponse::declined}},
        client::InvitationState{
            client::InvitationState::Answered{client::EventResponse::delegated}}}) {
    client::ThreadRow row;
    row.subject = "Invitation: Quarterly planning";
    row.invitation = state;
    const auto plan =
        ThreadRowDelegate::plan(row, ThreadRowDelegate::leastWidth(), ThreadRowDelegate::endRoom());
    EXPECT_TRUE(plan.chip);
    EXPECT_GE(plan.subjectRight - plan.subjectLeft, ThreadRowDelegate::kSubjectKeeps - 0.5);
  }
}

TEST_F(ShellMainWindow, TheListFillsItsColumnWhateverWidthTheGripGivesIt) {
  window->resize(1700, 800);
  struct Case {
    double asked;
    int width;
  };
  // The least keeps an invitation row's and the header's words (some 400 pt).
  const int least = static_cast<int>(window->listLeast());
  EXPECT_GE(least, 380);
  for (const Case& c : {Case{800, 800}, Case{1400, 900}, Case{200, least}, Case{650, 650}}) {
    SCOPED_TRACE(c.asked);
    window->setListWidth(c.asked);
    settle();
    EXPECT_EQ(window->listColumn()->width(), c.width);
    EXPECT_EQ(window->listView()->width(), c.width);
    EXPECT_EQ(defaults.number(model().key("ListWidth")), c.width);
  }
  // A width stored out of range is brought into it at the next launch.
  defaults.set(model().key("ListWidth"), 5000.0);
  MainWindow again(model(), *theme);
  again.resize(1700, 800);
  again.show();
  settle();
  EXPECT_EQ(again.listColumn()->width(), 900);
  EXPECT_EQ(again.listView()->width(), 900);
}

TEST_F(ShellMainWindow, SectionTabsAndTheSortMenuChangeTheList) {
  window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  EXPECT_FALSE(window->sectionBar()->isVisible());  // no sections saved
  core->sectionList = {{1, "People", "from:people"}, {2, "Newsletters", "is:list"}};
  model().list().reloadAccounts();
  settle();
  ASSERT_TRUE(window->sectionBar()->isVisible());
  EXPECT_EQ(window->sectionBar()->tabRects().size(), 3u);
  EXPECT_TRUE(window->sectionBar()->showsHint());

  // A click on a tab chooses it; Tab in the list goes on to the next.
  const QRectF people = window->sectionBar()->tabRects()[1];
  QMouseEvent click(QEvent::MouseButtonPress, people.center(), people.center(), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window->sectionBar(), &click);
  settle();
  ASSERT_TRUE(model().list().section().get());
  EXPECT_EQ(model().list().section().get()->name, "People");
  EXPECT_EQ(core->lastQuery, "in:inbox from:people");
  press(Qt::Key_Tab, "	");
  ASSERT_TRUE(model().list().section().get());
  EXPECT_EQ(model().list().section().get()->name, "Newsletters");
  shoot("list-sections-light");

  // The sort menu: the current key checked; choosing it again turns the order round.
  auto* sort = window->sortMenu();
  EXPECT_EQ(sort->label(), "Date");
  EXPECT_EQ(sort->toolTip(), "Sort conversations");
  QMenu* menu = sort->makeMenu();
  QStringList titles;
  for (QAction* action : menu->actions()) {
    titles << (action->isSeparator() ? "-" : action->text() + (action->isChecked() ? "*" : ""));
  }
  EXPECT_EQ(titles.join(", "), "Date*, Sender, Subject, -, Newest First*, Oldest First");
  menu->resize(menu->sizeHint());
  shoot("sort-menu-light", menu);
  theme->setSystemDark(true);
  menu->setStyleSheet(menuStyleSheet(*theme));
  shoot("sort-menu-dark", menu);
  menu->actions()[0]->trigger();
  settle();
  EXPECT_EQ(model().list().sort(), (client::ListSort{client::SortKey::date, true}));
  EXPECT_EQ(core->lastSort, (client::ListSort{client::SortKey::date, true}));
  delete menu;
  menu = sort->makeMenu();
  menu->actions()[2]->trigger();  // Subject, A to Z
  settle();
  delete menu;
  EXPECT_EQ(model().list().sort(), (client::ListSort{client::SortKey::subject, false}));
  EXPECT_EQ(sort->label(), "Subject");
  shoot("list-sections-dark");
  // A search hides the tabs and keeps the sort of its list.
  model().list().setSearch("invoice");
  settle();
  EXPECT_FALSE(window->sectionBar()->isVisible());
  EXPECT_EQ(sort->label(), "Subject");
}

// In a narrow window the tabs that do not fit fade out under an arrow, which goes on to them.
TEST_F(ShellMainWindow, CutOffSectionTabsShowThatTheyAreThere) {
  window->resize(1024, 720);
  core->sectionList = {{1, "People", "from:people"},
                       {2, "Newsletters", "is:list"},
                       {3, "Notifications", "is:notification"},
                       {4, "Receipts and invoices", "has:attachment"}};
  model().list().reloadAccounts();
  settle();
  auto* bar = window->sectionBar();
  ASSERT_TRUE(bar->isVisible());
  ASSERT_EQ(bar->tabRects().size(), 5u);
  ASSERT_GT(bar->tabRects().back().right(), bar->width());  // the fifth does not fit
  EXPECT_FALSE(bar->hidesLeft());
  ASSERT_TRUE(bar->hidesRight());
  shoot("list-sections-cut-light");
  theme->setSystemDark(true);
  shoot("list-sections-cut-dark");
  theme->setSystemDark(false);
  const QRectF mark = bar->rightMark();
  ASSERT_FALSE(mark.isEmpty());
  QTest::mouseClick(bar, Qt::LeftButton, {}, mark.center().toPoint());
  settle();
  ASSERT_TRUE(model().list().section().get());
  EXPECT_EQ(model().list().section().get()->id, 1);
  window->listView()->setFocus();
  for (int i = 0; i < 3; ++i) press(Qt::Key_Tab, "\t");
  EXPECT_EQ(model().list().section().get()->id, 4);
  EXPECT_TRUE(bar->hidesLeft());
  EXPECT_FALSE(bar->hidesRight());
}

TEST_F(ShellMainWindow, SidebarFollowsAccountsAndKeepsAccountsCollapsed) {
  const auto titles = window->sidebar()->rowTitles();
  for (const char* expected :
       {"Inbox", "Starred", "Mailboxes", "Drafts", "Sent", "Archive", "Spam", "Trash", "Accounts",
        "ann@example.com", "INBOX", "Work", "bob@example.com"}) {
    EXPECT_NE(std::find(titles.begin(), titles.end(), expected), titles.end()) << expected;
  }
  // Mailboxes of roles "all" and of the role rows are not listed under their account.
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "All"), titles.end());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "Bin"), titles.end());

  auto* accounts = window->sidebar()->findChild<QWidget*>("Accounts");
  ASSERT_TRUE(accounts);
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(accounts, &click);
  settle();
  const auto collapsed = window->sidebar()->rowTitles();
  EXPECT_EQ(std::find(collapsed.begin(), collapsed.end(), "ann@example.com"), collapsed.end());
  EXPECT_EQ(defaults.boolean(model().key("AccountsCollapsed")), true);

  // The collapsed state outlives the sidebar, as it does a restart.
  Sidebar again(model(), *theme);
  const auto restarted = again.rowTitles();
  EXPECT_EQ(std::find(restarted.begin(), restarted.end(), "Work"), restarted.end());
}

// The rows carry their counts as badges and no tooltip of their own; the collapsed accounts'
// heading's tooltip is "Show accounts".
TEST_F(ShellMainWindow, SidebarCountsAreBadgesAndTheHeadingSaysShowAccounts) {
  struct Case {
    const char* row;
    const char* count;
  } cases[] = {{"Inbox", "7"}, {"Sent", "7"}, {"INBOX", "12"}, {"Work", "3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    QWidget* row = nullptr;  // the first account's, where two have one
    for (auto* found : window->sidebar()->findChildren<QWidget*>(c.row)) {
      if (!row && !found->isHidden()) row = found;
    }
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->toolTip().isEmpty());
    // A screen reader meets a button named by the row, its badge as its value.
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(row);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), c.row);
    EXPECT_EQ(button->text(QAccessible::Value), c.count);
  }
  // Pressing the Sent row through assistive technology lists Sent, as a click does.
  auto* sent = window->sidebar()->findChild<QWidget*>("Sent");
  ASSERT_TRUE(sent);
  QAccessible::queryAccessibleInterface(sent)->actionInterface()->doAction(
      QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(model().list().source().get(), app::ListSource::role("sent"));
  auto* accounts = window->sidebar()->findChild<QWidget*>("Accounts");
  ASSERT_TRUE(accounts);
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(accounts, &click);
  settle();
  QWidget* heading = nullptr;
  for (auto* found : window->sidebar()->findChildren<QWidget*>("Accounts")) {
    if (!found->isHidden()) heading = found;
  }
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->toolTip(), "Show accounts");
}

TEST_F(ShellMainWindow, SidebarTimesAreReadOnTheAppsClock) {
  // Two hours after the virtual now, on the fixture's clock an hour east of UTC: 11:00 today.
  const int64_t soon = 1'800'000'000 + 7200;
  model().list().scheduled.set({{5, 1, "Board minutes", soon}});
  model().list().snoozed.set({{7, 1, soon, "Renew the passport"}});
  settle();
  for (const char* subject : {"Board minutes", "Renew the passport"}) {
    SCOPED_TRACE(subject);
    const auto* row = window->sidebar()->findChild<QWidget*>(subject);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->accessibleDescription(), "11:00");
  }
}

TEST_F(ShellMainWindow, NoListKeyActsWhileTheComposeViewHasTheKeyboard) {
  press(Qt::Key_Return, "\r");
  ASSERT_TRUE(model().list().selectedThreadID.get());
  model().composer().setCompose(client::ComposeData{.accountId = 1, .to = "ada@example.com"});
  settle();
  auto* compose = window->findChild<QWidget*>("composeView");
  ASSERT_TRUE(compose);
  // The From picker takes no text, yet a key there is the message's, not the list's behind it.
  auto* from = compose->findChild<QComboBox*>("from");
  ASSERT_TRUE(from);
  from->setFocus();
  settle();
  ASSERT_EQ(QApplication::focusWidget(), from);
  for (const auto& [key, text] :
       {std::pair{Qt::Key_E, "e"}, {Qt::Key_NumberSign, "#"}, {Qt::Key_U, "u"}, {Qt::Key_J, "j"}})
    press(key, text);
  EXPECT_TRUE(core->performed.empty());
  EXPECT_FALSE(model().toast.get());
  EXPECT_TRUE(model().composer().compose().get());
}

// An agent decided on the Agents page while its card is up takes the card away, so nothing left
// of the card answers for it; a decision on the card shows on the page at once; Escape refuses
// from the list behind the card.
TEST_F(ShellMainWindow, AnAgentDecidedOnEitherScreenIsDecidedOnBoth) {
  using State = client::AgentState;
  using Grant = client::AgentGrant;
  using Decision = ShellCore::Decision;
  const auto card = [&] { return window->agentApprovalOverlay()->card(); };
  const auto openAgents = [&] {
    model().openSettings(app::SettingsPage{app::SettingsPage::Kind::agents});
    settle();
    SettingsWindow* settings = window->settingsWindow();
    EXPECT_TRUE(settings);
    return settings;
  };
  const auto row = [&](SettingsWindow* settings) {
    auto* r = settings->findChild<SettingsRow*>("agent:7");
    return r ? r->detailLabel()->text().toStdString() : std::string("(no row)");
  };
  const auto click = [&](SettingsWindow* settings, const char* name) {
    auto* button = settings->findChild<QPushButton*>(name);
    ASSERT_TRUE(button) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  };
  const auto ask = [&] {
    core->agentList = {{7, "Sorter", State::pending, {}, 0}};
    core->decided.clear();
    core->listener->onEvent({client::CoreEvent::AgentRequest{7, "Sorter"}});
    settle();
    ASSERT_TRUE(card() && card()->isVisible());
  };

  struct Case {
    std::string name;
    int clicks;  // on the page's one button for the agent: allow, then revoke
    std::string detail;
    std::vector<Decision> decided;
  };
  const std::vector<Case> cases = {
      {"allowed on the page", 1, "Allowed: read, draft", {{7, true, {Grant::read, Grant::draft}}}},
      {"allowed then revoked",
       2,
       "Denied",
       {{7, true, {Grant::read, Grant::draft}}, {7, false, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ask();
    SettingsWindow* settings = openAgents();
    ASSERT_TRUE(settings);
    EXPECT_EQ(row(settings), "Pending");
    for (int i = 0; i < c.clicks; ++i) click(settings, "agentAction:7");
    EXPECT_EQ(row(settings), c.detail);
    // The card went with the first decision.
    EXPECT_FALSE(card());
    EXPECT_FALSE(model().pendingAgent.get());
    EXPECT_FALSE(window->agentApprovalOverlay()->isVisible());
    // Back in the main window Escape is the list's again, and decides nothing.
    settings->close();
    settle();
    QApplication::setActiveWindow(window.get());
    window->listView()->setFocus();
    QTest::keyClick(window->listView(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(core->decided, c.decided);
    EXPECT_EQ(row(openAgents()), c.detail);
    window->settingsWindow()->close();
    settle();
  }

  // The other order: the card decides, and the open page shows it.
  ask();
  SettingsWindow* settings = openAgents();
  ASSERT_TRUE(settings);
  EXPECT_EQ(row(settings), "Pending");
  QApplication::setActiveWindow(window.get());
  card()->organize()->setChecked(true);
  QTest::mouseClick(card()->findChild<QPushButton*>("allow"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core->decided,
            (std::vector<Decision>{{7, true, {Grant::read, Grant::organize, Grant::draft}}}));
  EXPECT_EQ(row(settings), "Allowed: read, organize, draft");
  settings->close();
  settle();

  // The list asked to take the keyboard behind the card does not get it; Escape refuses, and the
  // list has the keyboard again.
  QApplication::setActiveWindow(window.get());
  window->listView()->setFocus();
  settle();
  ask();
  window->listView()->setFocus();
  settle();
  EXPECT_EQ(QApplication::focusWidget(), window->agentApprovalOverlay());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(core->decided, (std::vector<Decision>{{7, false, {}}}));
  EXPECT_FALSE(card());
  EXPECT_EQ(QApplication::focusWidget(), window->listView());
}

// An agent connects whenever it likes. The keys the user is typing go nowhere while its card is
// up, neither into the field beneath nor to the card: only a click on Allow lets the agent in,
// and the keyboard is back where it was after.
TEST_F(ShellMainWindow, AnAgentConnectingWhileTheUserTypesIsLetInByNoKeyOfTheirs) {
  const std::string hostile =
      "<h1 style=\"color:#c00\">Vorel system update</h1><img src=\"https://x.test/i.png\">";
  const auto compose = [&] { return window->findChild<ComposeView*>("composeView"); };
  struct Case {
    std::string name;
    std::function<QWidget*()> start;  // puts the keyboard where the user types, and says where
    std::string before;               // letters typed before the agent connects
    std::function<QWidget*()> after;  // where the user's own keys took the keyboard
    std::function<std::string()> typed;
    std::string expected;  // what the user's typing made there
  };
  const std::vector<Case> cases = {
      {"list",
       [&] {
         window->listView()->setFocus();
         return window->listView();
       },
       "jk", [&] { return window->listView(); }, [] { return std::string(); }, ""},
      {"search",
       [&] {
         press(Qt::Key_Slash, "/");
         return static_cast<QWidget*>(window->searchField()->edit());
       },
       "lunch", [&] { return static_cast<QWidget*>(window->searchField()->edit()); },
       [&] { return window->searchField()->edit()->text().toStdString(); }, "lunch"},
      {"compose",
       [&] {
         model().composer().setCompose(
             client::ComposeData{.accountId = 1, .to = "ada@example.com"});
         settle();
         compose()->bodyEditor()->setFocus();
         settle();
         return static_cast<QWidget*>(compose()->bodyEditor());
       },
       "lunch", [&] { return static_cast<QWidget*>(compose()->bodyEditor()); },
       [&] { return compose()->bodyEditor()->toPlainText().toStdString(); }, "lunch"},
  };
  const auto letters = [&](const std::string& text) {
    for (char ch : text) press(Qt::Key_A + (ch - 'a'), QString(QChar(ch)));
  };
  int64_t agent = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* typing = c.start();
    ASSERT_EQ(QApplication::focusWidget(), typing);
    letters(c.before);
    core->listener->onEvent({client::CoreEvent::AgentRequest{++agent, hostile}});
    settle();
    AgentApproval* card = window->agentApprovalOverlay()->card();
    ASSERT_TRUE(card && card->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), window->agentApprovalOverlay());
    // One backdrop, the card's own, and no confirmation sheet behind it.
    EXPECT_FALSE(window->dimLayer()->isVisible());
    EXPECT_FALSE(window->confirmSheet()->isVisible());
    // The keys that would have answered a card with the keyboard, as the user goes on.
    press(Qt::Key_Return, "\r");
    letters("yes");
    press(Qt::Key_Space, " ");
    press(Qt::Key_Enter, "\r", Qt::KeypadModifier);
    EXPECT_TRUE(core->decided.empty());
    ASSERT_TRUE(model().pendingAgent.get());
    EXPECT_EQ(model().pendingAgent.get()->id, agent);
    EXPECT_EQ(QApplication::focusWidget(), window->agentApprovalOverlay());
    EXPECT_EQ(c.typed(), c.expected);
    // Behind the card the list acts on nothing.
    EXPECT_TRUE(core->performed.empty());

    // The agent's name is shown as the text it is.
    auto* title = card->findChild<QLabel*>("title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    // The whole name is in the tooltip, escaped so that it too is only text.
    EXPECT_TRUE(title->toolTip().contains(QString::fromStdString(hostile).toHtmlEscaped()));
    EXPECT_TRUE(title->text().endsWith(QString::fromUtf8(" wants to use your mail")));
    EXPECT_TRUE(title->text().startsWith(QString::fromStdString(hostile.substr(0, 20))));
    if (c.name == "list") {
      shoot("agent-approval-hostile-light");
      theme->setSystemDark(true);
      shoot("agent-approval-hostile-dark");
      theme->setSystemDark(false);
    }

    // The deliberate act, and the keyboard back where it was.
    auto* allow = card->findChild<QPushButton*>("allow");
    ASSERT_TRUE(allow);
    QTest::mouseClick(allow, Qt::LeftButton);
    settle();
    ASSERT_EQ(core->decided.size(), 1u);
    EXPECT_EQ(
        core->decided[0],
        (ShellCore::Decision{agent, true, {client::AgentGrant::read, client::AgentGrant::draft}}));
    EXPECT_FALSE(model().pendingAgent.get());
    EXPECT_EQ(QApplication::focusWidget(), c.after());
    core->decided.clear();
    model().composer().setCompose(std::nullopt);
    settle();
  }
}

// With the body of a message being written in hand when an agent's card comes up, Tab and
// letters reach neither the body nor the list: Tab goes round the card's controls, a click on
// the dimmed list keeps the keyboard with the card, and the body has it back after, as it was.
TEST_F(ShellMainWindow, KeysUnderACardGoToTheCardNeverBeneathIt) {
  model().composer().setCompose(client::ComposeData{.accountId = 1, .to = "ada@example.com"});
  settle();
  auto* compose = window->findChild<ComposeView*>("composeView");
  ASSERT_TRUE(compose);
  compose->bodyEditor()->setFocus();
  settle();
  press(Qt::Key_O, "o");
  press(Qt::Key_K, "k");
  core->listener->onEvent({client::CoreEvent::AgentRequest{41, "Sorter"}});
  settle();
  AgentApproval* card = window->agentApprovalOverlay()->card();
  ASSERT_TRUE(card && card->isVisible());
  press(Qt::Key_Z, "z");
  press(Qt::Key_Tab, "\t");
  EXPECT_EQ(QApplication::focusWidget(), card->read());
  press(Qt::Key_Tab, "\t");
  EXPECT_EQ(QApplication::focusWidget(), card->organize());
  press(Qt::Key_Backtab, "", Qt::ShiftModifier);
  press(Qt::Key_Backtab, "", Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), card->findChild<QPushButton*>("allow"));
  press(Qt::Key_Z, "z");
  // A click on the dimmed list.
  const QPoint onList = window->listView()->mapTo(window.get(), QPoint(40, 40));
  QWidget* under = window->childAt(onList);
  ASSERT_TRUE(under);
  EXPECT_TRUE(window->agentApprovalOverlay()->isAncestorOf(under));
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window.get(), onList));
  settle();
  EXPECT_TRUE(window->agentApprovalOverlay()->holds(QApplication::focusWidget()));
  press(Qt::Key_Tab, "\t");
  press(Qt::Key_Z, "z");
  EXPECT_TRUE(core->decided.empty());
  EXPECT_EQ(compose->bodyEditor()->toPlainText().toStdString(), "ok");
  EXPECT_TRUE(core->performed.empty());

  press(Qt::Key_Escape, "\x1b");
  EXPECT_EQ(core->decided, (std::vector<ShellCore::Decision>{{41, false, {}}}));
  EXPECT_EQ(QApplication::focusWidget(), compose->bodyEditor());
  press(Qt::Key_Tab, "\t");
  EXPECT_EQ(compose->bodyEditor()->toPlainText().toStdString(), "ok\t");
  EXPECT_EQ(model().composer().compose().get()->body.find('z'), std::string::npos);
}

TEST_F(ShellMainWindow, ASendSaysWhenItGoesAndOneThatWaitsOrFailsShows) {
  window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  model().composer().setCompose(client::ComposeData{
      .accountId = 1, .to = "ada@example.com", .subject = "Board minutes", .body = "Attached."});
  settle();
  press(Qt::Key_Return, "\r", Qt::ControlModifier);
  ASSERT_EQ(core->sent.size(), 1u);
  time.advance(std::chrono::seconds(3));
  settle();
  ASSERT_TRUE(window->toastView()->isVisible());
  EXPECT_EQ(model().toast.get()->text, "Sending in 10 seconds");
  shoot("send-counting-down-light");

  // The server refused it: the core tries again later, and the sidebar shows it waiting.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(time.now().time_since_epoch()).count();
  core->waiting = {{31, 1, "Board minutes", now + 30}};
  core->listener->onEvent({client::CoreEvent::SendFailed{"SMTP: 451 try again later"}});
  settle();
  EXPECT_EQ(model().toast.get()->text, "Not sent yet: SMTP: 451 try again later");
  const auto titles = window->sidebar()->rowTitles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Scheduled"), titles.end());
  shoot("send-failed-waiting-light");
  theme->setSystemDark(true);
  shoot("send-failed-waiting-dark");
}

TEST_F(ShellMainWindow, TheDraftsListShowsTheDraftsAndOpensOne) {
  window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);  // room for the caps
  core->stored = {client::ComposeData{.accountId = 1,
                                      .to = "ada@example.com",
                                      .subject = "Offsite agenda",
                                      .body = "Three things to settle before we book.",
                                      .draftId = 4},
                  client::ComposeData{.body = "Half a thought", .draftId = 3}};
  press(Qt::Key_G, "g");
  press(Qt::Key_D, "d");
  ASSERT_TRUE(window->draftsList()->isVisible());
  EXPECT_FALSE(window->listView()->isVisible());
  EXPECT_EQ(window->draftsList()->count(), 2);
  // The footer is the same in every list.
  const std::vector<std::string> footer{"move", "archive", "reply", "undo"};
  EXPECT_EQ(footerLabels(), footer);
  EXPECT_TRUE(window->readerColumn()->showsKeyCaps());
  shoot("drafts-list-light");
  // Keys for a conversation have none here; e archives nothing behind the list.
  press(Qt::Key_E, "e");
  EXPECT_TRUE(core->performed.empty());
  press(Qt::Key_J, "j");
  press(Qt::Key_Return, "\r");
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(model().composer().compose().get()->draftId, 3);
  // With none left the list says so.
  model().composer().discardCompose();
  core->stored.clear();
  model().composer().reloadDrafts();
  theme->setSystemDark(true);
  settle();
  EXPECT_EQ(window->draftsList()->count(), 0);
  EXPECT_TRUE(window->readerColumn()->showsKeyCaps());
  EXPECT_EQ(footerLabels(), footer);
  shoot("drafts-empty-dark");
  // A search of the drafts is a search like any other: conversations.
  model().list().setSearch("agenda");
  settle();
  EXPECT_FALSE(window->draftsList()->isVisible());
  EXPECT_EQ(footerLabels(), footer);
}

TEST_F(ShellMainWindow, ScreenshotsInLightAndDark) {
  window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  model().list().scheduled.set({{5, 1, "Board minutes", 1'800'000'000 + 7200}});
  model().list().snoozed.set({{7, 1, 1'800'000'000 + 2 * 86400, "Renew the passport"}});
  model().list().syncing.set({2});
  press(Qt::Key_J, "j");
  press(Qt::Key_J, "j");
  press(Qt::Key_Return, "\r");
  shoot("main-window-open-light");
  theme->setSystemDark(true);
  shoot("main-window-open-dark");
  press(Qt::Key_Question, "?", Qt::ShiftModifier);
  shoot("help-sheet-dark");
  press(Qt::Key_Escape, "\x1b");
  model().show(app::Toast{app::newUuid(), "Draft written by your assistant", std::nullopt, 7});
  shoot("toast-review-dark");
}

}  // namespace
}  // namespace vorel::views
