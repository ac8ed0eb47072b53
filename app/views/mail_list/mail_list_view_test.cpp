#include "app/views/mail_list/mail_list_view.h"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "app/state/mail_list/list_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using testing::MailCore;

class MailListViewTest : public app::testing::AppFixture {
 protected:
  MailCore& startList(uint32_t threads = 1234) {
    MailCore& core = start(std::make_shared<MailCore>(threads));
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    return core;
  }

  // The list in a window of the list column's size.
  MailListView& show(int height = 600) {
    window_ = std::make_unique<QWidget>();
    auto* row = new QHBoxLayout(window_.get());
    row->setContentsMargins(0, 0, 0, 0);
    list_ = new MailListView(model(), *theme_, window_.get());
    row->addWidget(list_);
    window_->resize(520, height);
    window_->show();
    time.runUntilIdle();
    return *list_;
  }

  void type(QWidget& to, Qt::Key key, const QString& text = {},
            Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&to, &press);
    time.runUntilIdle();
  }

  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
  MailListView* list_ = nullptr;
};

// A screen reader reads a row as the row shows it: the sender with the VIP seal and the number of
// messages, the star and reply marks, subject, snippet, date, and the icons and answer by name.
TEST_F(MailListViewTest, ARowReadsAsItShows) {
  startList();
  MailListView& list = show();
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(&list);
  ASSERT_TRUE(table);
  auto spoken = [&](int row) {
    for (int i = 0; i < table->childCount(); ++i) {
      QAccessibleInterface* cell = table->child(i);
      auto* asCell = cell ? cell->tableCellInterface() : nullptr;
      if (asCell && asCell->rowIndex() == row) return cell->text(QAccessible::Name).toStdString();
    }
    return std::string();
  };
  const auto date = [&](int row) {
    return list.rows().dateText(testing::MailCore::rowFor(testing::MailCore::kFirstId + row).date);
  };
  const struct {
    int row;
    std::string text;
  } cases[] = {
      {0,
       "VIP, Ada Lovelace, Quarterly numbers for the board, Here are the figures we talked "
       "about, with the changes to the second table, " +
           date(0)},
      {1,
       "Grace Hopper, 12, Starred, Lunch on Thursday?, I found a new place near the station "
       "that does a good soup, " +
           date(1)},
      {2, "someone2@example.org, (no subject), " + date(2)},
      {3,
       "Linus Pauling, Needs your reply, Re: The build is green again, Thanks for looking "
       "into it so quickly, the flaky test was the clock, " +
           date(3)},
      {4,
       "Marie Curie, Invitation: design review, Please let me know whether the time works "
       "for you, " +
           date(4) + ", Invitation, Not answered"},
      {6,
       "VIP, Rosalind Franklin, Starred, Notes from today's call, Attached are the notes and the "
       "list of "
       "things we agreed to do, " +
           date(6) + ", Has attachments"},
  };
  for (const auto& c : cases) EXPECT_EQ(spoken(c.row), c.text) << c.row;
}

TEST_F(MailListViewTest, KeysMoveTheCursorAndOpenTheConversationsUnderIt) {
  MailCore& core = startList();
  MailListView& list = show();
  // The list opens on its first row.
  ASSERT_EQ(core.opened, (std::vector<int64_t>{5000}));

  type(list, Qt::Key_J, "j");
  type(list, Qt::Key_J, "j");
  type(list, Qt::Key_J, "J", Qt::ShiftModifier);  // upper case acts as lower
  type(list, Qt::Key_K, "k");
  EXPECT_EQ(core.opened, (std::vector<int64_t>{5000, 5001, 5002, 5003, 5002}));
  EXPECT_EQ(model().list().selectedThreadID.get(), 5002);
  EXPECT_EQ(model().list().cursor.get(), (app::Cursor{2, 1234}));
  ASSERT_TRUE(model().list().cursorRow.get());
  EXPECT_EQ(model().list().cursorRow.get()->threadId, 5002);
  EXPECT_EQ(list.currentIndex().row(), 2);
  EXPECT_EQ(list.selectionModel()->selectedRows().size(), 1);

  // k on the first row stays there; Return opens the row under the cursor again.
  for (int i = 0; i < 4; ++i) list.movePrevious();
  EXPECT_EQ(model().list().selectedThreadID.get(), 5000);
  core.opened.clear();
  type(list, Qt::Key_Return, "\r");
  EXPECT_EQ(core.opened, (std::vector<int64_t>{5000}));

  // The arrow keys are the list view's own, and reach the model the same way.
  type(list, Qt::Key_Down);
  EXPECT_EQ(model().list().selectedThreadID.get(), 5001);

  // Another list that holds the open conversation keeps it open on its new row; g i goes back
  // to the inbox.
  core.list = {6000, 6001, 5001, 6003};
  core.opened.clear();
  model().list().setSource(app::ListSource::starred());
  time.runUntilIdle();
  EXPECT_EQ(model().list().selectedThreadID.get(), 5001);
  EXPECT_EQ(list.currentIndex().row(), 2);
  type(list, Qt::Key_J, "j");
  EXPECT_EQ(core.opened, (std::vector<int64_t>{6003}));
  core.list = {5000, 6003, 5002};
  type(list, Qt::Key_G, "g");
  type(list, Qt::Key_I, "i");
  EXPECT_TRUE(model().list().source()->as<app::ListSource::UnifiedInbox>());
  EXPECT_EQ(model().list().selectedThreadID.get(), 6003);
  EXPECT_EQ(list.currentIndex().row(), 1);
}

// A double click on a row opens its conversation again; Space and the letters that are no command
// are left to the window: the list neither selects with them nor jumps to a row they start.
TEST_F(MailListViewTest, ADoubleClickOpensARowAndCharactersThatAreNoCommandAreNotTheLists) {
  MailCore& core = startList();
  MailListView& list = show();
  const QPoint third = list.visualRect(list.model()->index(3, 0)).center();
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, third);
  time.runUntilIdle();
  EXPECT_EQ(model().list().selectedThreadID.get(), 5003);
  core.opened.clear();
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, third);
  time.runUntilIdle();
  EXPECT_EQ(core.opened, (std::vector<int64_t>{5003}));

  core.opened.clear();
  core.offsets.clear();
  // "i" starts the subject of row 4 and "Q" the one of row 7; "x" and "1" start none, and a miss
  // must not read the pages off screen to learn it.
  const struct {
    Qt::Key key;
    QString text;
    Qt::KeyboardModifiers mods;
  } keys[] = {
      {Qt::Key_Space, " ", Qt::NoModifier}, {Qt::Key_Space, " ", Qt::ShiftModifier},
      {Qt::Key_I, "i", Qt::NoModifier},     {Qt::Key_Q, "Q", Qt::ShiftModifier},
      {Qt::Key_X, "x", Qt::NoModifier},     {Qt::Key_1, "1", Qt::NoModifier},
  };
  for (const auto& k : keys) {
    QKeyEvent press(QEvent::KeyPress, k.key, k.mods, k.text);
    QApplication::sendEvent(&list, &press);
    time.runUntilIdle();
    EXPECT_FALSE(press.isAccepted()) << k.text.toStdString();
    EXPECT_EQ(list.currentIndex().row(), 3) << k.text.toStdString();
  }
  EXPECT_TRUE(core.opened.empty());
  EXPECT_TRUE(core.offsets.empty());
  EXPECT_EQ(list.selectionModel()->selectedRows().size(), 1);
}

TEST_F(MailListViewTest, OnlyThePagesOnScreenAreFetched) {
  MailCore& core = startList();
  MailListView& list = show(600);
  const auto fetched = [&core] {
    auto offsets = core.offsets;
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    core.offsets.clear();
    return offsets;
  };
  // Fifteen rows show: the first page alone.
  EXPECT_EQ(fetched(), (std::vector<uint32_t>{0}));

  // Scrolling far down reads that page, nothing in between; rows across a page's end read both.
  struct Case {
    int top;
    std::vector<uint32_t> pages;
  };
  const Case cases[] = {{700, {700}}, {795, {800}}, {20, {}}};
  for (const auto& c : cases) {
    list.verticalScrollBar()->setValue(c.top * ThreadRowDelegate::kRowHeight);
    QApplication::processEvents();
    EXPECT_EQ(fetched(), c.pages) << c.top;
  }
}

// A change that leaves the list's count and order redraws the rows on screen in place: the
// scrolling, the selection and the open conversation stay. A change of count lays the list out
// again and brings the cursor row back into sight at the nearest edge, not the middle.
TEST_F(MailListViewTest, ARefreshUpdatesTheRowsOnScreenWithoutResettingTheList) {
  MailCore& core = startList();
  MailListView& list = show(600);
  for (int i = 0; i < 3; ++i) list.moveNext();
  list.verticalScrollBar()->setValue(2 * ThreadRowDelegate::kRowHeight);
  QApplication::processEvents();
  int resets = 0;
  QObject::connect(&list.rows(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  std::vector<std::pair<int, int>> changed;
  QObject::connect(&list.rows(), &QAbstractItemModel::dataChanged,
                   [&changed](const QModelIndex& from, const QModelIndex& to) {
                     changed.emplace_back(from.row(), to.row());
                   });

  std::swap(core.list[5], core.list[6]);  // same count, another row on screen
  core.opened.clear();
  model().handle(client::CoreEvent{client::CoreEvent::ListsChanged{}});
  time.runUntilIdle();
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, 2);
  EXPECT_GE(changed[0].second, 15);
  EXPECT_EQ(list.verticalScrollBar()->value(), 2 * ThreadRowDelegate::kRowHeight);
  EXPECT_EQ(list.currentIndex().row(), 3);
  EXPECT_EQ(list.model()->index(5, 0).data().toString(),
            QString::fromStdString(MailCore::rowFor(5006).subject));
  EXPECT_TRUE(core.opened.empty());

  // One more conversation at the top: the list is laid out again and the open one, now a row
  // lower and scrolled far out of sight, comes back at the top edge.
  list.verticalScrollBar()->setValue(400 * ThreadRowDelegate::kRowHeight);
  QApplication::processEvents();
  core.list.insert(core.list.begin(), 4999);
  model().handle(client::CoreEvent{client::CoreEvent::ListsChanged{}});
  time.runUntilIdle();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(list.currentIndex().row(), 4);
  EXPECT_EQ(model().list().selectedThreadID.get(), 5003);
  EXPECT_EQ(list.visualRect(list.currentIndex()).top(), 0);
}

// A list switched to that holds the open conversation shows it at the nearest edge, as when
// scrolled to by hand, rather than in the middle.
TEST_F(MailListViewTest, AnotherListShowsTheOpenConversationAtTheNearestEdge) {
  MailCore& core = startList(300);
  MailListView& list = show(600);
  for (int i = 0; i < 40; ++i) list.moveNext();
  ASSERT_EQ(model().list().selectedThreadID.get(), 5040);
  // Thirty rows fewer above it: its row now lies above what the list shows.
  core.list.erase(core.list.begin(), core.list.begin() + 30);
  model().list().setSource(app::ListSource::starred());
  time.runUntilIdle();
  EXPECT_EQ(model().list().selectedThreadID.get(), 5040);
  EXPECT_EQ(list.currentIndex().row(), 10);
  EXPECT_EQ(list.visualRect(list.currentIndex()).top(), 0);
}

TEST_F(MailListViewTest, SeveralSelectedRowsGoToTheModelAsASelection) {
  startList();
  MailListView& list = show();
  list.selectionModel()->select(
      QItemSelection(list.model()->index(3, 0), list.model()->index(5, 0)),
      QItemSelectionModel::ClearAndSelect);
  time.runUntilIdle();
  EXPECT_EQ(model().list().selectedThreads.get(), (std::vector<int64_t>{5003, 5004, 5005}));
  EXPECT_FALSE(model().list().selectedThreadID.get());
}

TEST_F(MailListViewTest, TheCursorRowStaysInSightWhenTheWindowShrinks) {
  startList();
  MailListView& list = show(600);
  for (int i = 0; i < 12; ++i) list.moveNext();
  const auto inSight = [&list] {
    return list.viewport()->rect().contains(list.visualRect(list.currentIndex()));
  };
  ASSERT_TRUE(inSight());
  window_->resize(520, 200);
  QApplication::processEvents();
  time.runUntilIdle();
  EXPECT_TRUE(inSight());
  // A row the user scrolled away from stays where it went.
  list.verticalScrollBar()->setValue(list.verticalScrollBar()->value() +
                                     40 * ThreadRowDelegate::kRowHeight);
  window_->resize(520, 400);
  QApplication::processEvents();
  time.runUntilIdle();
  EXPECT_FALSE(inSight());
}

// A row without icons ends its subject 8 pt before where the icons would stand: 18 pt before
// the date column, with nothing drawn in between.
TEST_F(MailListViewTest, ASubjectWithoutIconsStops18BeforeTheDate) {
  startList();
  MailListView& list = show(600);
  const QImage shot = list.viewport()->grab().toImage();
  const double scale = shot.devicePixelRatio();
  const QRect row = list.visualRect(list.model()->index(3, 0));  // a long snippet, no icons
  const QColor background = tokenColor(*theme_, &app::ThemeTokens::bg);
  const int dateLeft = row.right() + 1 - 20 - 52;
  const auto ink = [&](int from, int to) {
    int found = 0;
    for (int x = from; x < to; ++x)
      for (int y = row.top() + 8; y < row.bottom() - 8; ++y)
        if (shot.pixelColor(qRound(x * scale), qRound(y * scale)).rgb() != background.rgb())
          ++found;
    return found;
  };
  EXPECT_EQ(ink(dateLeft - 18, dateLeft), 0);
  EXPECT_GT(ink(dateLeft - 40, dateLeft - 18), 0);  // the cut snippet runs up to it
}

// A subject cut to its row's room is whole in the row's tooltip; a whole one has none.
TEST_F(MailListViewTest, ACutSubjectIsWholeInTheRowsTooltip) {
  startList();
  MailListView& list = show(600);
  const QModelIndex first = list.model()->index(0, 0);
  const auto tipAt = [&](int width) {
    window_->resize(width, 600);
    QApplication::processEvents();
    time.runUntilIdle();
    list.viewport()->repaint();
    // No tip left from before.
    QToolTip::hideText();
    EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::text().isEmpty(); }, 5000));
    const QPoint at = list.visualRect(first).center();
    QHelpEvent tip(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    QApplication::sendEvent(list.viewport(), &tip);
    return QToolTip::text();
  };
  const auto* rows = static_cast<const ThreadListModel*>(list.model());
  const QString subject = QString::fromStdString(rows->thread(0)->subject);
  EXPECT_EQ(tipAt(900), "");
  EXPECT_EQ(tipAt(300), subject);
  EXPECT_EQ(tipAt(900), "");
}

TEST_F(MailListViewTest, Screenshots) {
  startList();
  MailListView& list = show(560);
  list.moveNext();
  list.moveNext();  // row 2: unread rows above and below, starred and VIP ones around it
  for (const bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(*window_, dark ? "list-rows-dark" : "list-rows-light"));
  }
  // Several rows selected: no arrowhead, dates instead of key caps.
  list.selectionModel()->select(
      QItemSelection(list.model()->index(4, 0), list.model()->index(6, 0)),
      QItemSelectionModel::ClearAndSelect);
  theme_->setSystemDark(false);
  QApplication::processEvents();
  EXPECT_TRUE(testing::writeScreenshot(*window_, "list-several-light"));
}

// Automated runs: the first rows drawn are logged once with the launch time, and under
// "VorelScrollTest" the list is scrolled a screen at a time and the steps reported.
TEST_F(MailListViewTest, TheLaunchLineAndTheScrollReportAreWritten) {
  vorel::testing::TempDir data;
  std::optional<std::string> saved;
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  defaults = platform::MemoryDefaults(platform::TextMap{
      {"VorelTestData", "ListTiming"}, {"VorelTiming", "YES"}, {"VorelScrollTest", "YES"}});
  const auto folder = data / "Vorel/ListTiming";
  std::filesystem::create_directories(folder);
  const auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  startList(120);
  show(400);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return std::filesystem::exists(folder / "scrolltest.txt"); }, 10'000));
  const std::string timing = read(folder / "timing.txt");
  const auto launch = timing.find("launch to first rows drawn: ");
  ASSERT_NE(launch, std::string::npos) << timing;
  EXPECT_NE(timing.find(" ms (120 threads)\n", launch), std::string::npos) << timing;
  EXPECT_EQ(timing.find("launch to first rows drawn", launch + 1), std::string::npos)
      << "once only";
  const std::string report = read(folder / "scrolltest.txt");
  EXPECT_EQ(report.find("rows 120, steps "), 0u) << report;
  EXPECT_NE(report.find(", p95 "), std::string::npos) << report;
  if (saved) {
    setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace vorel::views
