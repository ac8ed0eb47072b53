// Compose in the main window over a fake core on virtual time: `c` and `r` open the compose
// view in the reader column, recipients take the core's suggestions by keys, the body's styles
// reach the draft's markup by chord and by the Format menu, and Escape brings the reader back.
// Screenshots of the window with compose open go to build/screenshots/.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/ai/write_bar.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/recipient_field.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/reader/reader_column.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/menus.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/spin.h"

namespace vorel::views {
namespace {

using client::ComposeData;
using client::PersonInfo;
using client::TextSpan;

// Bodies are lines in which "**" turns bold on and off.
class ComposeWindowCore : public testing::MailCore {
 public:
  ComposeWindowCore() : MailCore(40) {}

  ComposeData newCompose() override {
    ComposeData c;
    c.accountId = 1;
    return c;
  }
  void replyCompose(int64_t, client::ReplyMode, int32_t,
                    std::function<void(client::Outcome<ComposeData>)> done) override {
    ComposeData c;
    c.accountId = 1;
    c.to = "Ada Lovelace <someone0@example.org>";
    c.subject = "Re: Quarterly numbers for the board";
    c.body =
        "\n\n-- \nAnn Lee\n\nOn Tue 14 Dec 2026 at 16:02, Ada Lovelace wrote:\n> Here are the "
        "figures we talked about, with the changes to the second table";
    c.replyingTo = kFirstId;
    done(c);
  }
  std::vector<TextSpan> bodySpans(std::string body) override {
    std::vector<TextSpan> spans;
    bool bold = false;
    std::string run;
    const auto flush = [&] {
      if (!run.empty()) spans.push_back(TextSpan{run, bold});
      run.clear();
    };
    for (size_t i = 0; i < body.size(); ++i) {
      if (body.compare(i, 2, "**") == 0) {
        flush();
        bold = !bold;
        ++i;
      } else if (body[i] == '\n') {
        flush();
        spans.push_back(TextSpan{"\n"});
      } else {
        run += body[i];
      }
    }
    flush();
    return spans;
  }
  std::string bodyMarkdown(std::vector<TextSpan> spans) override {
    std::string out;
    for (const auto& span : spans) out += span.bold ? "**" + span.text + "**" : span.text;
    return out;
  }
  std::vector<PersonInfo> suggestAddresses(std::string typed, std::optional<int64_t>,
                                           std::string) override {
    std::vector<PersonInfo> found;
    if (typed.empty()) return found;
    for (const auto& person : people) {
      std::string name = person.name;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.starts_with(typed) || person.address.starts_with(typed)) found.push_back(person);
    }
    return found;
  }
  std::string fileIconSvg(std::string, std::string, std::string) override { return {}; }
  int64_t saveDraft(ComposeData compose) override {
    saves.push_back(compose);
    return 41;
  }
  int64_t send(ComposeData compose, std::optional<int64_t>, std::optional<int64_t>) override {
    sends.push_back(compose);
    return 77;
  }

  std::vector<PersonInfo> people = {{"Grace Hopper", "grace@example.org"},
                                    {"Greta Garbo", "greta@example.net"},
                                    {"Alan Turing", "alan@example.com"}};
  std::vector<ComposeData> saves;
  std::vector<ComposeData> sends;
};

class ComposeInWindow : public app::testing::AppFixture {
 protected:
  void SetUp() override { core = &start(std::make_shared<ComposeWindowCore>()); }
  void TearDown() override {
    menus.reset();
    window.reset();
    theme.reset();
  }

  void show(app::ThemeMode mode = app::ThemeMode::light) {
    menus.reset();
    window.reset();
    theme = std::make_unique<app::ThemeStore>(defaults, mode);
    window = std::make_unique<MainWindow>(model(), *theme);
    // The Format menu's keys are the editor's too: both must leave them working.
    menus = std::make_unique<Menus>(*window->menuBar(), &model(), nullptr, ShellActions{}, *theme);
    window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window->show();
    QApplication::setActiveWindow(window.get());
    settle();
  }
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    time.runUntilIdle();
  }
  // Ctrl+K as the window system delivers it: under X11 a real key event from the X server, whose
  // key bindings are the desktop's; offscreen a key sent to the focused widget.
  void paletteChord() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      press(Qt::Key_K, Qt::ControlModifier);
      return;
    }
    const QStringList keys = {"windowfocus", "--sync", QString::number(window->winId()), "key",
                              "ctrl+k"};
    ASSERT_EQ(QProcess::execute("xdotool", keys), 0) << "xdotool is needed under X11";
    EXPECT_TRUE(
        vorel::testing::spinUntil([this] { return model().palette.get().has_value(); }, 10'000));
    settle();
  }
  // A key as the desktop delivers it: through the shortcuts, then to the focused widget.
  void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QTest::keyClick(target, key, mods);
    settle();
  }
  void type(const QString& text) {
    QTest::keyClicks(QApplication::focusWidget(), text);
    settle();
  }
  ComposeView* compose() const {
    return dynamic_cast<ComposeView*>(window->findChild<QWidget*>("composeView"));
  }
  const ComposeData& draft() { return *model().composer().compose().get(); }
  QAction* formatItem(const std::string& title) const {
    for (const auto& item : menus->items())
      if (item.menu == "Format" && item.action->text().toStdString() == title) return item.action;
    return nullptr;
  }

  ComposeWindowCore* core = nullptr;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Menus> menus;
};

TEST_F(ComposeInWindow, NewMessageTakesASuggestionBoldTextAndEscapeBringsTheReaderBack) {
  show();
  model().reader().open(testing::MailCore::kFirstId);
  settle();
  ASSERT_EQ(window->readerColumn()->content(), ReaderColumn::Content::reader);
  window->listView()->setFocus();
  settle();

  press(Qt::Key_C);
  ASSERT_TRUE(model().composer().compose().get());
  ASSERT_EQ(window->readerColumn()->content(), ReaderColumn::Content::compose);
  ComposeView* view = compose();
  ASSERT_TRUE(view && view->isVisible());
  RecipientField* to = view->recipientField(ComposeView::Field::to);
  ASSERT_EQ(QApplication::focusWidget(), to->edit());

  // Typing in To shows the core's people; Down and Return take one without sending or closing.
  type("gr");
  ASSERT_TRUE(to->listVisible());
  EXPECT_EQ(to->suggestions(), (std::vector<PersonInfo>{core->people[0], core->people[1]}));
  press(Qt::Key_Down);
  press(Qt::Key_Return);
  EXPECT_EQ(draft().to, "Greta Garbo <greta@example.net>, ");
  EXPECT_EQ(to->text().toStdString(), draft().to);
  EXPECT_TRUE(core->sends.empty());
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(QApplication::focusWidget(), to->edit());
  // Escape first hides the list and keeps compose open.
  type("a");
  ASSERT_TRUE(to->listVisible());
  press(Qt::Key_Escape);
  EXPECT_FALSE(to->listVisible());
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(draft().to, "Greta Garbo <greta@example.net>, a");

  // Ctrl+B in the body, and the Format menu's Bold, reach the draft's markup.
  view->bodyEditor()->setFocus();
  settle();
  ASSERT_EQ(QApplication::focusWidget(), view->bodyEditor());
  press(Qt::Key_B, Qt::ControlModifier);
  type("Hi");
  press(Qt::Key_B, Qt::ControlModifier);
  type(" all");
  EXPECT_EQ(draft().body, "**Hi** all");
  view->bodyEditor()->selectAll();
  QAction* bold = formatItem("Bold");
  ASSERT_TRUE(bold);
  bold->trigger();
  settle();
  EXPECT_EQ(draft().body, "**Hi all**");

  press(Qt::Key_Escape);
  EXPECT_FALSE(model().composer().compose().get());
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(core->saves[0].body, "**Hi all**");
  EXPECT_EQ(core->saves[0].to, "Greta Garbo <greta@example.net>, a");
  EXPECT_EQ(window->readerColumn()->content(), ReaderColumn::Content::reader);
  EXPECT_FALSE(window->readerColumn()->bar()->isHidden());
  EXPECT_FALSE(compose());
  EXPECT_FALSE(ComposeView::messageBody());
  EXPECT_EQ(QApplication::focusWidget(), window->listView());
}

// A reply opened while a new message is left open, the list having the keyboard, takes the
// keyboard in a view of its own: what is typed goes into the reply, not to the list's commands,
// and its undo never brings the other message's words back.
TEST_F(ComposeInWindow, AReplyOverAMessageLeftOpenTakesTheKeyboard) {
  show();
  model().reader().open(testing::MailCore::kFirstId);
  settle();
  window->listView()->setFocus();
  settle();
  press(Qt::Key_C);
  ComposeView* first = compose();
  ASSERT_TRUE(first);
  QTest::mouseClick(first->bodyEditor()->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
  settle();
  ASSERT_EQ(QApplication::focusWidget(), first->bodyEditor());
  type("hello there");

  // Another conversation, by a click: the message stays open, unsent, the list has the keys.
  auto* list = static_cast<QAbstractItemView*>(window->listView());
  const QRect row = list->visualRect(list->model()->index(2, 0));
  ASSERT_FALSE(row.isEmpty());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  settle();
  ASSERT_TRUE(model().composer().compose().get());
  ASSERT_EQ(QApplication::focusWidget(), window->listView());
  const auto selected = model().list().selectedThreadID.get();
  ASSERT_TRUE(selected);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    press(Qt::Key_R);
    ComposeView* reply = compose();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply, first);
    ASSERT_EQ(draft().subject, "Re: Quarterly numbers for the board");
    EXPECT_EQ(QApplication::focusWidget(), reply->bodyEditor());
    type("jes");
    EXPECT_TRUE(draft().body.starts_with("jes")) << draft().body;
    EXPECT_EQ(model().list().selectedThreadID.get(), selected);
    EXPECT_FALSE(model().palette.get());
    for (int undo = 0; undo < 4; ++undo) press(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(draft().body.find("hello there"), std::string::npos) << draft().body;
    // The list again, and a second reply over the first.
    window->listView()->setFocus();
    settle();
    first = reply;
  }
  ASSERT_FALSE(core->saves.empty());
  EXPECT_EQ(core->saves.front().body, "hello there");
}

// The palette opened while writing hands the keyboard back to the field it was in, so typing
// goes on there and Tab does not jump into the recipients.
TEST_F(ComposeInWindow, ThePaletteGivesTheKeyboardBackToTheFieldItWasIn) {
  show();
  window->listView()->setFocus();
  settle();
  press(Qt::Key_C);
  ComposeView* view = compose();
  ASSERT_TRUE(view);
  RecipientField* to = view->recipientField(ComposeView::Field::to);
  ASSERT_EQ(QApplication::focusWidget(), to->edit());
  type("ann@example.org");
  ASSERT_FALSE(to->listVisible());
  // Ctrl+K is the palette's in a text field too, where a desktop may bind it to deleting the rest
  // of the line; the field keeps its text and its cursor.
  to->edit()->setCursorPosition(3);
  paletteChord();
  ASSERT_EQ(model().palette.get(), app::PaletteMode::commands);
  press(Qt::Key_Escape);
  EXPECT_FALSE(model().palette.get());
  EXPECT_EQ(QApplication::focusWidget(), to->edit());
  EXPECT_EQ(to->edit()->text(), "ann@example.org");
  EXPECT_EQ(to->edit()->cursorPosition(), 3);
  EXPECT_FALSE(to->edit()->hasSelectedText());
  to->edit()->end(false);

  view->bodyEditor()->setFocus();
  settle();
  type("Hi");
  paletteChord();
  ASSERT_TRUE(model().palette.get());
  press(Qt::Key_Escape);
  EXPECT_EQ(QApplication::focusWidget(), view->bodyEditor());
  type(" all");
  EXPECT_EQ(draft().body.substr(0, 6), "Hi all");
  EXPECT_EQ(draft().to.substr(0, 15), "ann@example.org");
}

// The toolbar's chords act while the palette is open over the draft: the palette's own modes
// switch it, and writing with AI, sending and discarding close it and act on the draft.
TEST_F(ComposeInWindow, TheToolbarsChordsWorkWhileThePaletteIsOpen) {
  show();
  window->listView()->setFocus();
  settle();
  press(Qt::Key_C);
  ASSERT_TRUE(compose());
  type("ann@example.org");
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::optional<app::PaletteMode> palette;
  } modes[] = {
      {Qt::Key_Semicolon, Qt::ControlModifier, app::PaletteMode::snippets},
      {Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier, app::PaletteMode::remind},
      {Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier, app::PaletteMode::sendLater},
      {Qt::Key_J, Qt::ControlModifier, std::nullopt},
  };
  for (const auto& m : modes) {
    paletteChord();
    ASSERT_EQ(model().palette.get(), app::PaletteMode::commands);
    press(m.key, m.mods);
    EXPECT_EQ(model().palette.get(), m.palette) << m.key;
    if (m.palette) press(Qt::Key_Escape);
  }
  // Ctrl+J opened the writing bar, which has the keyboard.
  ASSERT_TRUE(compose()->writeBar());
  EXPECT_EQ(QApplication::focusWidget(), compose()->writeBar()->field());
  press(Qt::Key_Escape);
  ASSERT_FALSE(compose()->writeBar());

  paletteChord();
  ASSERT_TRUE(model().palette.get());
  press(Qt::Key_Return, Qt::ControlModifier);
  EXPECT_FALSE(model().palette.get());
  ASSERT_EQ(core->sends.size(), 1u);
  EXPECT_EQ(core->sends[0].to, "ann@example.org");
  EXPECT_FALSE(model().composer().compose().get());

  window->listView()->setFocus();
  settle();
  press(Qt::Key_C);
  ASSERT_TRUE(model().composer().compose().get());
  paletteChord();
  ASSERT_TRUE(model().palette.get());
  press(Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(model().palette.get());
  EXPECT_FALSE(model().composer().compose().get());
  EXPECT_EQ(core->sends.size(), 1u);
}

TEST_F(ComposeInWindow, ScreenshotsOfANewMessageAndAReplyWithSuggestions) {
  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    const QString suffix = mode == app::ThemeMode::light ? "light" : "dark";
    show(mode);
    model().reader().open(testing::MailCore::kFirstId);
    settle();
    model().composer().startCompose();
    settle();
    ASSERT_TRUE(compose());
    EXPECT_TRUE(testing::writeScreenshot(*window, "window-compose-new-" + suffix));
    model().composer().discardCompose();
    settle();

    model().reader().open(testing::MailCore::kFirstId);
    settle();
    window->listView()->setFocus();
    press(Qt::Key_R);
    ComposeView* view = compose();
    ASSERT_TRUE(view);
    EXPECT_EQ(QApplication::focusWidget(), view->bodyEditor());
    RecipientField* to = view->recipientField(ComposeView::Field::to);
    to->setFocus();
    to->edit()->end(false);
    settle();
    type(", gr");
    ASSERT_TRUE(to->listVisible());
    EXPECT_TRUE(testing::writeScreenshot(*window, "window-compose-reply-suggestions-" + suffix));
    model().composer().discardCompose();
    settle();
  }
}

}  // namespace
}  // namespace vorel::views
