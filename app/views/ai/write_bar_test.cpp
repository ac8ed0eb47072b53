// The writing bar in the compose view over a fake core: Ctrl+J opens it, the text streams into
// the body above the signature, Escape takes it back, and screenshots in light and dark.
#include "app/views/ai/write_bar.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <cmath>

#include "app/state/compose/compose_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

// Runs the bar inside a real ComposeView over a fake core, with each test playing the part of the
// model. Starting the writer reaches draftMessage(), which records the instruction and keeps the
// listener; the test then calls onPhase(), onText() and onFinish() on it and checks the body, the
// buttons and the status. The listener is null until a write has started, so that must come first.
// settle() has to follow each step, since its effects may still be queued.
class BarTask final : public client::AiTaskApi {
 public:
  void cancel() override { ++cancels; }
  int cancels = 0;
};

class BarCore : public app::testing::QuietCore {
 public:
  client::AiSettingsInfo aiSettings() override {
    client::AiSettingsInfo s;
    // A provider that is already set up lets the bar start in the state that offers Write; the
    // label is the name the status line shows.
    s.provider = client::AiProvider::local;
    s.label = "Gemma 4 E2B";
    return s;
  }
  std::vector<client::LocalModelInfo> localModels() override { return {}; }
  std::shared_ptr<client::AiTaskApi> draftMessage(client::ComposeData, std::string instruction,
                                                  std::shared_ptr<client::AiListener> l) override {
    instructions.push_back(instruction);
    // Each new request replaces the listener and the task, so a test always speaks for the latest
    // one.
    listener = std::move(l);
    task = std::make_shared<BarTask>();
    return task;
  }
  std::string withWritten(std::string body, std::optional<int64_t>, std::string text) override {
    // Puts the text in place of everything before the signature: "Old\n\n-- \nAnna" with "Hi"
    // becomes "Hi\n\n-- \nAnna". A body with no signature is replaced whole.
    const size_t signature = body.find("\n\n-- ");
    return text + (signature == std::string::npos ? "" : body.substr(signature));
  }
  int64_t saveDraft(client::ComposeData compose) override {
    saved.push_back(compose.body);
    // Every save returns the same id, so tests tell saves apart by the bodies in saved.
    return 7;
  }
  std::vector<client::ComposeData> drafts() override { return {}; }
  std::vector<std::string> instructions;
  std::vector<std::string> saved;  // the bodies of the drafts saved, in order
  std::shared_ptr<client::AiListener> listener;
  std::shared_ptr<BarTask> task;
};

class WriteBarTest : public app::testing::AppFixture {
 protected:
  BarCore& open(const std::string& body = "\n\n-- \nAnna") {
    BarCore& core = start(std::make_shared<BarCore>());
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    client::ComposeData compose;
    compose.to = "Joost <joost@example.test>";
    compose.subject = "Dinner";
    compose.body = body;
    // The message must be in the model before the view is built on it.
    model().composer().setCompose(compose);
    view_ = std::make_unique<ComposeView>(model(), *theme_);
    view_->resize(760, 520);
    view_->show();
    settle();
    return core;
  }
  void settle() {
    // The fixture's queued work runs first, so that the Qt events it posts are handled in the same
    // call.
    time.runUntilIdle();
    QApplication::processEvents();
  }
  void shoot(const std::string& name) {
    for (bool dark : {false, true}) {
      theme_->setSystemDark(dark);
      settle();
      EXPECT_TRUE(testing::writeScreenshot(
          *view_, QString::fromStdString("write-bar-" + name + (dark ? "-dark" : "-light"))));
    }
    theme_->setSystemDark(false);
  }
  // Sends the key straight to one widget whatever has the focus; typeIn() goes through the window
  // and so depends on focus and shortcuts.
  void key(QWidget* to, Qt::Key k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(to, &press);
    settle();
  }
  std::string body() { return model().composer().compose().get()->body; }
  // A key typed into the compose window, as the desktop delivers it.
  void typeIn(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(view_->windowHandle(), k, mods);
    settle();
  }

  // Declared before view_ so that it is destroyed after it: the view is built on a reference to
  // this theme.
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<ComposeView> view_;
};

TEST_F(WriteBarTest, TheTextStreamsIntoTheBodyAndEscapeTakesItBack) {
  BarCore& core = open();
  view_->writeWithAI();
  settle();
  WriteBar* bar = view_->writeBar();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->field()->placeholderText(), "What should the email say? Rough notes are fine.");
  EXPECT_EQ(bar->buttonTitles(), std::vector<QString>{"Write"});
  shoot("asking");
  bar->field()->setText("say yes to saturday");
  // setText() does not emit textEdited, the signal that carries the words to the writer, so it is
  // emitted by hand.
  Q_EMIT bar->field()->textEdited(bar->field()->text());
  key(bar->field(), Qt::Key_Return);
  ASSERT_EQ(core.instructions, std::vector<std::string>{"say yes to saturday"});
  EXPECT_EQ(bar->statusText(), QString::fromUtf8("Starting Gemma 4 E2B…"));
  EXPECT_EQ(bar->buttonTitles(), std::vector<QString>{"Stop"});
  // The status row starts with the mini progress indicator while the answer is written.
  auto* spinner = bar->findChild<Spinner*>("spinner");
  ASSERT_TRUE(spinner);
  EXPECT_EQ(spinner->width(), Spinner::kMini);
  EXPECT_TRUE(spinner->isVisibleTo(bar));
  core.listener->onPhase(client::AiPhase::writing);
  core.listener->onText("Hoi Joost, zaterdag is");
  settle();
  // The unfinished text is already in the body, with the signature still below it.
  EXPECT_EQ(body(), "Hoi Joost, zaterdag is\n\n-- \nAnna");
  shoot("writing");
  // The outcome carries the whole text, and this one is longer than what was streamed, so the next
  // check shows that the final text wins.
  core.listener->onFinish(
      client::AiOutcome{client::AiOutcome::Done{"Hoi Joost, zaterdag is prima.", "Gemma 4 E2B"}});
  settle();
  EXPECT_EQ(body(), "Hoi Joost, zaterdag is prima.\n\n-- \nAnna");
  EXPECT_EQ(bar->buttonTitles(), (std::vector<QString>{"Keep", "Try Again", "Undo"}));
  // Each button names its key as this desktop writes it, after its title in smaller type.
  QStringList keys;
  for (auto* button : bar->findChildren<QAbstractButton*>()) {
    const QString key = button->property("key").toString();
    // The Choose a Model button has no key property and is passed over here.
    if (!button->isVisible() || key.isEmpty()) continue;
    keys << button->text() + "=" + key;
    // The margins, gap and font sizes are written out again rather than shared with the bar, so a
    // change to its layout fails here.
    const double width = 8 + QFontMetricsF(uiFont(12)).horizontalAdvance(button->text()) + 5 +
                         QFontMetricsF(uiFont(10.5)).horizontalAdvance(key) + 8;
    EXPECT_EQ(button->size(), QSize(static_cast<int>(std::ceil(width)), 22)) << key.toStdString();
  }
  EXPECT_EQ(keys, (QStringList{"Keep=↩", "Try Again=Ctrl+J", "Undo=esc"}));
  shoot("done");
  key(bar->field(), Qt::Key_Escape);
  EXPECT_EQ(body(), "\n\n-- \nAnna");
  EXPECT_FALSE(view_->writeBar());
}

// The answer takes the body's place as one step of the editor's history: Ctrl+Z in the body
// brings back the person's own words, streamed parts and all.
TEST_F(WriteBarTest, CtrlZInTheBodyBringsBackTheWordsTheAnswerReplaced) {
  BarCore& core = open("Ben, saturday works\n\n-- \nAnna");
  RichTextEditor* editor = view_->bodyEditor();
  // Taken from the editor rather than the compose body, so that the comparison at the end is
  // between two texts read the same way.
  const QString own = editor->toPlainText();
  view_->writeWithAI();
  settle();
  view_->writeBar()->press("Write");
  core.listener->onPhase(client::AiPhase::writing);
  core.listener->onText("Hi Ben,");
  settle();
  // Each onText() carries the whole text so far, not just the new piece.
  core.listener->onText("Hi Ben, Saturday works for me.");
  settle();
  core.listener->onFinish(
      client::AiOutcome{client::AiOutcome::Done{"Hi Ben, Saturday works for me.", "Gemma 4 E2B"}});
  settle();
  EXPECT_TRUE(editor->toPlainText().startsWith("Hi Ben, Saturday works for me."));
  editor->setFocus();
  // A single undo has to take back both streamed texts and the final one; if each were its own
  // step, "Hi Ben," or a later part would still be there.
  QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
  settle();
  EXPECT_EQ(editor->toPlainText(), own);
}

TEST_F(WriteBarTest, EditingAFinishedTextKeepsItAndClosesTheBar) {
  BarCore& core = open();
  view_->writeWithAI();
  settle();
  view_->writeBar()->press("Write");
  core.listener->onFinish(client::AiOutcome{client::AiOutcome::Done{"Yes.", "Gemma 4 E2B"}});
  settle();
  // Makes sure that finishing left the bar open, so its closing below is due to the edit.
  ASSERT_TRUE(view_->writeBar());
  auto edited = *model().composer().compose().get();
  edited.body = "Yes!\n\n-- \nAnna";
  model().composer().editCompose(edited);
  settle();
  EXPECT_FALSE(view_->writeBar());
  EXPECT_EQ(body(), "Yes!\n\n-- \nAnna");
}

// An answer that does not finish leaves the user's words in the body: a stream that breaks off
// puts them back at once, and one stopped halfway stays to be kept, with Escape taking it back in
// one step. No draft saved while the answer came, or after, holds the unfinished text.
TEST_F(WriteBarTest, AnAnswerThatBreaksOffGivesBackTheUsersWords) {
  const std::string words = "My own words, written by hand.\n\n-- \nAnna";
  // What the body holds in mid-stream: the half sentence above the signature.
  const std::string cut = "Hi Ben,\n\nCould we me\n\n-- \nAnna";
  const std::string broke =
      "OpenAI stopped answering: the answer broke off before it was finished.";
  BarCore& core = open(words);
  // The keys below are typed into the window and need a focused widget to land in, which takes an
  // active window.
  QApplication::setActiveWindow(view_.get());
  // Both rounds share one view and one core, so the words, the draft id and the list of saves are
  // reset at the start of each.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "broke off");
    auto fresh = *model().composer().compose().get();
    fresh.body = words;
    fresh.draftId = std::nullopt;
    model().composer().setCompose(fresh);
    core.saved.clear();
    settle();
    view_->bodyEditor()->setFocus();
    settle();
    typeIn(Qt::Key_J, Qt::ControlModifier);
    WriteBar* bar = view_->writeBar();
    ASSERT_TRUE(bar);
    EXPECT_EQ(QApplication::focusWidget(), bar->field());
    // Typed through the window, the letters reach the field as user edits, so no signal has to be
    // emitted by hand here.
    for (const char c : std::string("ask ben")) QTest::keyClick(view_->windowHandle(), c);
    typeIn(Qt::Key_Return);
    ASSERT_EQ(core.instructions.back(), "ask ben");
    core.listener->onPhase(client::AiPhase::writing);
    core.listener->onText("Hi Ben,\n\nCould we me");
    settle();
    EXPECT_EQ(body(), cut);
    // The autosave comes round while the answer is still coming.
    time.advance(std::chrono::seconds(4));
    settle();
    // A failure restores the user's words without any key being pressed, and the bar stays open
    // with the reason and Write on offer.
    if (!stopped) {
      core.listener->onFinish(client::AiOutcome{client::AiOutcome::Failed{broke}});
      settle();
      EXPECT_EQ(body(), words);
      EXPECT_EQ(bar->statusText().toStdString(), broke);
      EXPECT_EQ(bar->buttonTitles(), std::vector<QString>{"Write"});
      shoot("broken-off");
      typeIn(Qt::Key_Escape);
      EXPECT_FALSE(view_->writeBar());
    } else {
      typeIn(Qt::Key_Escape);  // Stop
      EXPECT_EQ(core.task->cancels, 1);
      // The fake task only counts the cancel, so the test must report the end itself.
      core.listener->onFinish(client::AiOutcome{client::AiOutcome::Cancelled{}});
      settle();
      // Stopping keeps the partial text and leaves the bar with the same buttons as a finished
      // answer, which is why the next Escape undoes instead of stopping.
      EXPECT_EQ(body(), cut);
      EXPECT_EQ(bar->buttonTitles(), (std::vector<QString>{"Keep", "Try Again", "Undo"}));
      EXPECT_EQ(bar->statusText().toStdString(),
                "Written by Gemma 4 E2B. Edit it like your own text, or change the instruction "
                "and press Return.");
      time.advance(std::chrono::seconds(4));
      settle();
      typeIn(Qt::Key_Escape);  // Undo, in one step
      EXPECT_FALSE(view_->writeBar());
    }
    EXPECT_EQ(body(), words);
    time.advance(std::chrono::seconds(4));
    settle();
    // Without this check the loop after it would pass even if nothing had been saved.
    EXPECT_FALSE(core.saved.empty());
    for (const auto& saved : core.saved) EXPECT_EQ(saved, words);
  }
}

// A long failure message takes two lines at most, cut with an ellipsis; the bar keeps it whole.
TEST_F(WriteBarTest, TheStatusTakesTwoLinesAtMost) {
  BarCore& core = open();
  view_->writeWithAI();
  settle();
  WriteBar* bar = view_->writeBar();
  bar->press("Write");
  std::string message = "The model could not be loaded:";
  // Thirty repeats of 52 characters make a message of nearly 1,600, far more than two lines hold
  // at this window width.
  for (int i = 0; i < 30; ++i) message += " the file on disk is not a model this build can read";
  core.listener->onFinish(client::AiOutcome{client::AiOutcome::Failed{message}});
  settle();
  // statusText() gives the whole message, while the label's own text, measured below, is the cut
  // one.
  EXPECT_EQ(bar->statusText().toStdString(), message);
  auto* status = bar->findChild<QLabel*>("status");
  ASSERT_TRUE(status);
  const QFontMetricsF metrics(status->font());
  // Wraps the label's text at its real width with practically no limit on height, so a third line
  // would show up as extra height. The spare pixel in the check allows for rounding.
  const QRectF drawn = metrics.boundingRect(QRectF(0, 0, status->contentsRect().width(), 1e6),
                                            Qt::TextWordWrap, status->text());
  EXPECT_LE(drawn.height(), 2 * metrics.lineSpacing() + 1) << status->text().toStdString();
  // The ellipsis shows that the message was cut, not merely that it happened to fit.
  EXPECT_TRUE(status->text().endsWith(QChar(0x2026))) << status->text().toStdString();
  EXPECT_LT(bar->height(), 120);
  shoot("long-failure");
}

}  // namespace
}  // namespace vorel::views
