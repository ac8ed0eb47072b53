// The reader column in the main window over a fake core: the action bar acts on the open or the
// selected conversations and fits its layout to the column, the content follows the model, and
// the reader's attachment, Save All and unsubscribe requests go through the model safely.
#include "app/views/reader/reader_column.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/reader/reader_view.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/toast_view.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

using Content = ReaderColumn::Content;
namespace fs = std::filesystem;

// Stands in for the core and keeps a record of what the column asked for. Replies, attachments,
// saves and unsubscribes are answered inside the call itself, while opening and acting on
// conversations still go on to MailCore, so its mailbox changes as it does in other tests.
class ColumnCore : public testing::MailCore {
 public:
  // The tests write the same 120 out again where they place the cursor or rebuild the list, so a
  // change here has to be carried to them.
  ColumnCore() : MailCore(120) {}
  void openThread(int64_t threadId, std::string css, int32_t offset,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    // A listed id fails before MailCore sees the request, so a test can make one row unopenable
    // and leave its neighbours working.
    if (unopenable.contains(threadId)) {
      return done(std::unexpected(client::CoreError(client::CoreError::NotFound{"gone"})));
    }
    MailCore::openThread(threadId, std::move(css), offset, std::move(done));
  }
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> threadIds,
                               client::ListContext context) override {
    // The index is taken first because the action is moved away in the last line; the ids are
    // copied into the record for the same reason.
    const size_t kind = action.value.index();
    // MarkRead is passed on but not recorded, so a conversation being marked read along the way
    // can't upset a test that expects exactly one entry after a click.
    if (!std::holds_alternative<client::ThreadAction::MarkRead>(action.value)) {
      performed.emplace_back(kind, threadIds);
    }
    return MailCore::perform(std::move(action), std::move(threadIds), context);
  }
  // The empty ComposeData counts as a success, which is enough for the model to open a draft.
  void replyCompose(int64_t threadId, client::ReplyMode mode, int32_t,
                    std::function<void(client::Outcome<client::ComposeData>)> done) override {
    replies.emplace_back(threadId, mode);
    done(client::ComposeData{});
  }
  void attachment(int64_t, uint32_t,
                  std::function<void(client::Outcome<client::AttachmentData>)> done) override {
    // The ids are ignored and the answer is whatever the field holds at that moment, so a test
    // sets it before it asks for the attachment.
    done(file);
  }
  void saveAttachments(
      int64_t message, std::string directory,
      std::function<void(client::Outcome<std::vector<std::string>>)> done) override {
    saved.emplace_back(message, directory);
    // Reports success with no file names and writes nothing, so the chosen folder need not exist
    // on the machine that runs the test.
    done(std::vector<std::string>{});
  }
  void unsubscribe(int64_t threadId,
                   std::function<void(client::Outcome<client::UnsubscribeResult>)> done) override {
    unsubscribed.push_back(threadId);
    done(client::UnsubscribeResult{client::UnsubscribeResult::NotAList{}});
  }

  // The kind is the index of the action's alternative in its variant, to be compared with what
  // kindOf gives.
  std::vector<std::pair<size_t, std::vector<int64_t>>> performed;  // action kind, ids
  std::vector<std::pair<int64_t, client::ReplyMode>> replies;
  client::AttachmentData file;
  std::vector<std::pair<int64_t, std::string>> saved;
  std::vector<int64_t> unsubscribed;
  std::set<int64_t> unopenable;
};

// Reduces an action to which alternative it holds. Two actions of the same kind compare equal
// whatever they carry.
size_t kindOf(client::ThreadAction action) { return action.value.index(); }

// Runs the whole main window over ColumnCore and reaches the column through it, so clicks, toasts
// and sheets pass through the real model. The hooks that would leave the application, opening a
// file and choosing a folder, only record or answer at once.
class ReaderColumnView : public app::testing::AppFixture {
 protected:
  app::AppEnvironment environment() override {
    auto env = AppFixture::environment();
    // Attachments are written below this folder, where the tests look for them and which
    // QTemporaryDir removes afterwards.
    env.temporaryFolder = temp.path().toStdString();
    env.openFile = [this](const std::string& path) { opened.push_back(path); };
    // Answers before it returns, as if the folder had been picked at once; the counter shows how
    // often the panel was asked for.
    env.chooseFolder = [this](std::function<void(std::optional<std::string>)> chosen) {
      ++folderPanels;
      chosen("/home/ann/Invoices");
    };
    return env;
  }
  // The order matters: model() is used only after start() has been given the core, and the window
  // takes references to both the model and the theme store, so it is made last.
  void SetUp() override {
    core = &start(std::make_shared<ColumnCore>());
    theme = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    window = std::make_unique<MainWindow>(model(), *theme);
    window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window->show();
    settle();
    column = window->readerColumn();
  }
  // The window goes first because its widgets hold references to the theme store.
  void TearDown() override {
    window.reset();
    theme.reset();
  }
  // Handling Qt's events can queue new work on the fixture's clock, and that work can come from
  // the first run too, so the clock is run again after the events.
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    time.runUntilIdle();
  }
  // Presses a button by its title as the bar has it now. A failed ASSERT leaves only this helper,
  // not the test that called it, so callers still check what was recorded.
  void click(const std::string& title) {
    ActionButton* button = column->button(title);
    ASSERT_TRUE(button) << title;
    ASSERT_FALSE(button->isHidden()) << title;
    button->click();
    settle();
  }
  std::vector<std::string> buttons() const {
    std::vector<std::string> titles;
    for (auto* b : column->shownButtons()) titles.push_back(b->title());
    return titles;
  }
  std::string toastText() {
    return model().toast.get() ? model().toast->value().text : std::string();
  }
  void shoot(const QString& name) {
    settle();
    testing::writeScreenshot(*column, name);
  }

  QTemporaryDir temp;
  std::vector<std::string> opened;
  int folderPanels = 0;
  // Not owned here: it points at the core that was handed to start().
  ColumnCore* core = nullptr;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<MainWindow> window;
  // Belongs to the window, so it must not be used once TearDown has reset that.
  ReaderColumn* column = nullptr;
};

TEST_F(ReaderColumnView, BarActsOnTheOpenConversation) {
  model().reader().open(testing::MailCore::kFirstId + 3);
  settle();
  ASSERT_EQ(column->content(), Content::reader);
  EXPECT_EQ(buttons(),
            (std::vector<std::string>{"Archive", "Trash", "Unread", "Star", "Reply", "Forward"}));
  using A = client::ThreadAction;
  struct Case {
    const char* button;
    client::ThreadAction action;
    const char* toast;
  };
  // Every case expects the same id, so the conversation has to stay open in the reader after
  // Archive and Trash for the later clicks to act on it.
  const Case cases[] = {
      {"Archive", {A::Archive{}}, "Archived"},
      {"Trash", {A::Trash{}}, "Moved to Trash"},
      {"Unread", {A::MarkUnread{}}, "Marked unread"},
      {"Star", {A::Flag{}}, "Starred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // Emptied for each case, so the count of one below speaks of this click alone.
    core->performed.clear();
    click(c.button);
    ASSERT_EQ(core->performed.size(), 1u);
    EXPECT_EQ(core->performed[0].first, kindOf(c.action));
    EXPECT_EQ(core->performed[0].second, std::vector<int64_t>{testing::MailCore::kFirstId + 3});
    EXPECT_EQ(toastText(), c.toast);
  }

  // The star follows the row under the cursor, and decides again at the click.
  auto row = testing::MailCore::rowFor(testing::MailCore::kFirstId + 3);
  row.flagged = true;
  model().list().cursorRow.set(row);
  settle();
  ActionButton* star = column->button("Unstar");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->icon(), "star.fill");
  // "Star" draws the outline, "Unstar" the filled star: the outline inks far fewer pixels.
  auto ink = [](const char* symbol) {
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    EXPECT_TRUE(paintSymbol(painter, QRectF(0, 0, 32, 32), symbol, Qt::black)) << symbol;
    // Painting has to be finished before the pixels are read.
    painter.end();
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Only pixels more than half opaque count, which keeps the faint edges of smoothed lines out
      // of the sum.
      for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 128;
    }
    return inked;
  };
  // Asks that the outline ink less than two thirds of what the filled star does: with 320 pixels
  // filled, 200 pass (600 < 640) and 220 do not (660).
  EXPECT_LT(ink("star") * 3, ink("star.fill") * 2);
  core->performed.clear();
  click("Unstar");
  EXPECT_EQ(core->performed.at(0).first, kindOf({A::Unflag{}}));
  EXPECT_EQ(toastText(), "Unstarred");

  click("Reply");
  // The draft from Reply may have hidden the bar by now, yet the click gets through: isHidden()
  // speaks of the button's own state, not of its parent's.
  click("Forward");
  EXPECT_EQ(core->replies, (std::vector<std::pair<int64_t, client::ReplyMode>>{
                               {testing::MailCore::kFirstId + 3, client::ReplyMode::reply},
                               {testing::MailCore::kFirstId + 3, client::ReplyMode::forward}}));
  // A draft takes the bar's and the reader's place.
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(column->content(), Content::compose);
  EXPECT_TRUE(column->bar()->isHidden());
  // A guarded pointer, because closing the draft may delete the view; it then reads as null, and
  // the last check accepts either a deleted or a hidden view.
  QPointer<QWidget> compose = column->findChild<QWidget*>("composeView");
  ASSERT_TRUE(compose);
  EXPECT_TRUE(compose->isVisible());
  model().composer().setCompose(std::nullopt);
  settle();
  EXPECT_FALSE(column->bar()->isHidden());
  EXPECT_TRUE(!compose || compose->isHidden());
}

TEST_F(ReaderColumnView, TwoOrMoreSelectedShowThePaneAndTheBarActsOnAllOfThem) {
  // The ids are not all neighbours, so acting on a range from first to last would give a different
  // list than the one expected below.
  const std::vector<int64_t> ids{testing::MailCore::kFirstId + 1, testing::MailCore::kFirstId + 2,
                                 testing::MailCore::kFirstId + 5};
  model().list().select(ids);
  settle();
  EXPECT_EQ(column->content(), Content::selection);
  EXPECT_EQ(column->selectionText(), "3 conversations selected");
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Archive", "Trash", "Unread", "Star"}));
  EXPECT_EQ(column->positionText(), "");
  theme->setSystemDark(false);
  shoot("reader-column-selection-light");
  theme->setSystemDark(true);
  shoot("reader-column-selection-dark");

  click("Archive");
  ASSERT_EQ(core->archived.size(), 1u);
  EXPECT_EQ(core->archived[0], ids);
  EXPECT_EQ(toastText(), "Archived: 3 conversations");
}

TEST_F(ReaderColumnView, EmptyStateAndPositionFollowTheListCursor) {
  model().reader().closeThread();
  settle();
  EXPECT_EQ(column->content(), Content::empty);
  EXPECT_EQ(column->emptyText(), "Nothing here");
  EXPECT_TRUE(buttons().empty());
  EXPECT_EQ(column->positionText(), "");
  // The caps stay as the bar's hints, rows or none.
  EXPECT_TRUE(column->showsKeyCaps());
  shoot("reader-column-empty-light");
  theme->setSystemDark(true);
  shoot("reader-column-empty-dark");

  // Rows but nothing open: no text, the position only.
  model().list().cursor.assign(app::Cursor{0, 120});
  settle();
  EXPECT_EQ(column->emptyText(), "");
  EXPECT_EQ(column->positionText(), "1 of 120");
  EXPECT_TRUE(column->showsKeyCaps());
  EXPECT_TRUE(buttons().empty());
}

TEST_F(ReaderColumnView, BarDropsItsPartsInOrderAsTheColumnNarrows) {
  model().reader().open(testing::MailCore::kFirstId);
  model().list().cursor.assign(app::Cursor{0, 120});
  settle();
  struct Expected {
    bool titles, replyTitles, position, caps;
  };
  // Reply's and Forward's titles go first, then the position, then the caps; then every title
  // goes while the position and the caps come back; last only the buttons stay.
  const Expected variants[] = {{true, true, true, true},   {true, false, true, true},
                               {true, false, false, true}, {true, false, false, false},
                               {false, false, true, true}, {false, false, false, false}};
  std::vector<int> seen;
  // The step has to stay smaller than the range of widths any variant covers, or the sweep would
  // jump over that variant and the list of those seen would come up short.
  for (int width = 1400; width >= 150; width -= 5) {
    // The bar is resized by itself and read back without running the event loop, so it must choose
    // its variant during the resize.
    column->bar()->resize(width, ReaderColumn::kBarHeight);
    const int variant = column->barVariant();
    ASSERT_GE(variant, 1);
    ASSERT_LE(variant, 6);
    // Only changes are noted. A variant that came back at a narrower width would appear twice and
    // fail the comparison at the end.
    if (seen.empty() || seen.back() != variant) seen.push_back(variant);
    const auto& e = variants[variant - 1];
    SCOPED_TRACE(width);
    EXPECT_EQ(column->button("Archive")->showsTitle(), e.titles);
    EXPECT_EQ(column->button("Reply")->showsTitle(), e.replyTitles);
    EXPECT_EQ(column->positionText().isEmpty(), !e.position);
    EXPECT_EQ(column->showsKeyCaps(), e.caps);
    EXPECT_TRUE(column->button("Archive")->showsKey());
    // Whatever shows fits: the last button ends before the right margin.
    if (variant < 6) {
      EXPECT_LE(column->button("Forward")->geometry().right(), width - 20);
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The key hint box of one character is 16 by 16 and the tooltip names the action.
  EXPECT_EQ(column->button("Archive")->keyBoxSize(), QSizeF(16, 16));
  EXPECT_EQ(column->button("Archive")->toolTip(), "Archive");
}

// The position is measured as it reads, never truncated: wherever the variant has it, it shows
// whole, and a short position leaves room that the widest one at that count would not.
TEST_F(ReaderColumnView, ThePositionIsMeasuredAsItReads) {
  model().reader().open(testing::MailCore::kFirstId);
  settle();
  struct Case {
    int64_t count;
    std::vector<int64_t> rows;  // zero-based
  };
  // The rows sit at the ends and where the number gains a digit: row 8 reads "9" and row 9 reads
  // "10", row 98 reads "99" and row 99 reads "100".
  const Case cases[] = {{12, {0, 8, 9, 11}},
                        {120, {0, 8, 9, 98, 99, 119}},
                        {2843, {0, 8, 9, 99, 999, 2842}},
                        {28430, {0, 8, 9, 999, 9999, 28429}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // The least width that shows every title with the position, at each row.
    std::vector<int> fullFrom(c.rows.size(), 0);
    // Goes down one pixel at a time, since positions of different length may differ by only a few
    // pixels in the room they need.
    for (int width = 1400; width >= 300; width -= 1) {
      SCOPED_TRACE(width);
      column->bar()->resize(width, ReaderColumn::kBarHeight);
      for (size_t i = 0; i < c.rows.size(); ++i) {
        // The bar follows the cursor as it moves, without waiting for the event loop.
        model().list().cursor.assign(app::Cursor{c.rows[i], c.count});
        const int variant = column->barVariant();
        // These are the variants that carry the position in the table of the test above; a change
        // to one has to be made in both.
        const bool withPosition = variant == 1 || variant == 2 || variant == 5;
        const QString expected = QString("%1 of %2").arg(c.rows[i] + 1).arg(c.count);
        EXPECT_EQ(column->positionText(), withPosition ? expected : QString()) << c.rows[i];
        // Overwritten as the width shrinks, so what remains is the least width at which variant 1
        // was seen, or 0 if it never was.
        if (variant == 1) fullFrom[i] = width;
      }
    }
    // A position with fewer digits needs no more room than a longer one.
    for (size_t i = 1; i < c.rows.size(); ++i) {
      EXPECT_LE(fullFrom[i - 1], fullFrom[i]);
    }
    // With 12 rows the shortest and longest positions differ by a single digit, so a strict gain
    // is asked only from 120 up, where "1 of 120" is two digits shorter than "120 of 120". It also
    // fails if variant 1 was never reached, as both ends would be 0.
    if (c.count >= 120) {
      EXPECT_LT(fullFrom.front(), fullFrom.back());
    }
  }
}

TEST_F(ReaderColumnView, OpenConversationScreenshots) {
  model().reader().open(testing::MailCore::kFirstId + 1);
  model().list().cursor.assign(app::Cursor{1, 120});
  window->resize(1600, MainWindow::kDefaultHeight);
  settle();
  EXPECT_EQ(column->barVariant(), 1);
  EXPECT_EQ(column->positionText(), "2 of 120");
  shoot("reader-column-open-light");
  theme->setSystemDark(true);
  shoot("reader-column-open-dark");
}

TEST_F(ReaderColumnView, AttachmentsAskFirstAndNeverHandOverPrograms) {
  model().reader().open(testing::MailCore::kFirstId);
  settle();
  ReaderView* reader = column->readerView();
  ASSERT_TRUE(reader->onAttachment);

  // Programs, scripts and launchers are refused with a message, without a sheet.
  const std::string entry = "[Desktop Entry]\nType=Application\nExec=/bin/sh\n";
  // The second entry has the first one's bytes under a PDF's name and type, so its refusal has to
  // come from the content. The last has neither an extension nor a telling type.
  const client::AttachmentData refused[] = {
      {"invoice.desktop", "application/x-desktop",
       std::vector<uint8_t>(entry.begin(), entry.end())},
      {"invoice.pdf", "application/pdf", std::vector<uint8_t>(entry.begin(), entry.end())},
      {"setup.sh", "application/octet-stream", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h'}},
      {"tool", "application/octet-stream", {0x7f, 'E', 'L', 'F', 2, 1, 1, 0}},
  };
  for (const auto& file : refused) {
    SCOPED_TRACE(file.name);
    core->file = file;
    reader->onAttachment(777, 1);
    settle();
    EXPECT_FALSE(window->sheetOpen());
    // The search starts at the closing quote after the file's name, so one check serves every
    // case.
    EXPECT_NE(toastText().find("\u201d could run as a program"), std::string::npos) << toastText();
  }
  EXPECT_TRUE(opened.empty());

  // A PDF asks first; the yes writes it 0600 into a 0700 folder and hands it to the desktop. A
  // link planted at its name is not followed.
  const fs::path folder = fs::path(temp.path().toStdString()) / "attachments" / "777-2";
  // Made beforehand with the default permissions, so the 0700 check below also covers folders that
  // already existed.
  fs::create_directories(folder);
  const fs::path target = fs::path(temp.path().toStdString()) / "elsewhere.pdf";
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the link is made.
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder / "report.pdf");
  core->file = {"report.pdf", "application/pdf", {'%', 'P', 'D', 'F', '-', '1', '.', '7'}};
  reader->onAttachment(777, 2);
  settle();
  ASSERT_TRUE(window->sheetOpen());
  ASSERT_TRUE(window->confirmSheet()->isVisible());
  EXPECT_TRUE(opened.empty());
  testing::writeScreenshot(*window, "reader-column-attachment-sheet-light");
  window->confirmSheet()->confirm();
  settle();
  EXPECT_FALSE(window->sheetOpen());
  EXPECT_EQ(opened, std::vector<std::string>{(folder / "report.pdf").string()});
  struct stat file {};
  // lstat does not follow links, so a link left in place would show up as one and fail the regular
  // file check.
  ASSERT_EQ(::lstat((folder / "report.pdf").c_str(), &file), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  // The mask keeps the set-id and sticky bits too, so the mode has to be exactly 0600.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  for (const auto& dir : {folder.parent_path(), folder}) {
    struct stat info {};
    ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
  }
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  // Cancel writes nothing.
  core->file = {"other.pdf", "application/pdf", {'%', 'P', 'D', 'F'}};
  reader->onAttachment(777, 3);
  settle();
  window->confirmSheet()->cancel();
  settle();
  EXPECT_FALSE(window->sheetOpen());
  EXPECT_FALSE(fs::exists(folder.parent_path() / "777-3"));
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(ReaderColumnView, SaveAllAndUnsubscribeGoThroughTheModel) {
  model().reader().open(testing::MailCore::kFirstId + 4);
  settle();
  ReaderView* reader = column->readerView();
  reader->onSaveAll(991);
  settle();
  EXPECT_EQ(folderPanels, 1);
  EXPECT_EQ(core->saved,
            (std::vector<std::pair<int64_t, std::string>>{{991, "/home/ann/Invoices"}}));
  // No id is passed: the conversation to unsubscribe from is the one open in the reader.
  reader->onUnsubscribe();
  settle();
  EXPECT_EQ(core->unsubscribed, std::vector<int64_t>{testing::MailCore::kFirstId + 4});
  EXPECT_EQ(toastText(), "This conversation has no unsubscribe link");
}

TEST_F(ReaderColumnView, AConversationArchivedWhileOpenGivesWayToTheNextUnlessThatFailsToOpen) {
  struct Case {
    const char* what;
    bool nextOpens;  // whether the row that takes its place can be opened
  };
  for (const Case& c :
       {Case{"the next row opens", true}, Case{"the next row fails to open", false}}) {
    SCOPED_TRACE(c.what);
    const int64_t id = testing::MailCore::kFirstId + 7;
    const int64_t next = id + 1;
    // Both cases share one window and core, and the first takes the id out of the list, so the
    // list is built afresh for each.
    core->list = {};
    for (int64_t i = 0; i < 120; ++i) core->list.push_back(testing::MailCore::kFirstId + i);
    core->unopenable = c.nextOpens ? std::set<int64_t>{} : std::set<int64_t>{next};
    model().handle({client::CoreEvent::ListsChanged{}});
    // Walked to in the list, so the list's cursor is on it.
    window->listView()->setFocus();
    // Walks by key towards the id from wherever the cursor is: seven presses of J from the first
    // row, or one of K from the row after it, where the first case ends. No selection counts as 0
    // and goes forward. The limit of 20 stops a walk that gets nowhere, and the asserts after it
    // then fail.
    for (int i = 0; i < 20 && model().list().selectedThreadID.get() != id; ++i) {
      // No widget may have the focus when the platform does not activate the window; the key then
      // goes to the window itself.
      QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
      const bool forward = model().list().selectedThreadID.get().value_or(0) < id;
      QKeyEvent down(QEvent::KeyPress, forward ? Qt::Key_J : Qt::Key_K, Qt::NoModifier,
                     forward ? "j" : "k");
      QCoreApplication::sendEvent(target, &down);
      settle();
    }
    ASSERT_EQ(column->content(), Content::reader);
    ASSERT_EQ(model().reader().openThread->value().threadId, id);
    // Archived elsewhere: the core's list no longer has it.
    core->list.erase(std::find(core->list.begin(), core->list.end(), id));
    model().handle({client::CoreEvent::ListsChanged{}});
    settle();
    const auto& open = model().reader().openThread.get();
    ASSERT_TRUE(open);
    EXPECT_EQ(column->content(), Content::reader);
    if (c.nextOpens) {
      EXPECT_EQ(open->threadId, next);
    } else {
      // A failed open keeps the view it had and says why in the sidebar's footer.
      EXPECT_EQ(open->threadId, id);
      EXPECT_TRUE(model().list().lastError.get());
    }
  }
}

}  // namespace
}  // namespace vorel::views
