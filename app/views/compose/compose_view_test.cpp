// The compose view over a fake core on virtual time: the fields take the keyboard in order,
// chords send, schedule and open the palette, Undo brings a sent message back, attachments show
// as chips with the core's file icons, and snippets go into the body where the cursor is.
// Screenshots of a new message and a reply go to build/screenshots/.
#include "app/views/compose/compose_view.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QToolTip>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/palette/palette.h"
#include "app/state/theme/theme_store.h"
#include "app/views/compose/parts/send_button.h"
#include "app/views/compose/parts/title_label.h"
#include "app/views/compose/parts/toolbar_button.h"
#include "app/views/compose/recipient_field.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

using client::ComposeData;
using client::ComposeFile;
using client::TextSpan;
using std::chrono::seconds;

// Fills in just the id, address and provider; the other fields keep AccountInfo's defaults. The
// provider matters: the synthetic account cannot send, so it is left out of the sender picker.
client::AccountInfo account(int64_t id, std::string address, client::AccountProvider provider) {
  client::AccountInfo info;
  info.id = id;
  info.address = std::move(address);
  info.provider = provider;
  return info;
}

// The compose calls a view makes, recorded; bodies are plain lines, with "**" for bold.
class ComposeViewCore : public app::testing::QuietCore {
 public:
  // One call to send as the view's model made it. An empty sendAt is a plain send, a value is the
  // time in whole seconds for which the message was scheduled.
  struct Send {
    ComposeData compose;
    std::optional<int64_t> sendAt;
  };
  // The arguments of one fileIconSvg call, kept so a test can check the outline color the chips
  // asked for.
  struct Icon {
    std::string name, mimeType, outline;
  };

  std::vector<client::AccountInfo> accounts() override { return senders; }
  std::vector<client::MailboxInfo> mailboxes(int64_t) override { return {}; }
  // The blank message behind startCompose. It belongs to account 1, which the default senders list
  // as an account that can send.
  ComposeData newCompose() override {
    ComposeData c;
    c.accountId = 1;
    return c;
  }
  // Splits the body at newlines: the text of a line becomes one span and the newline a span of its
  // own. "**Hi**\n\nyes" gives bold "Hi", "\n", "\n", plain "yes". An empty line adds no text span
  // but keeps its newline, so blank lines survive the trip into the editor and back.
  std::vector<TextSpan> bodySpans(std::string body) override {
    std::vector<TextSpan> spans;
    size_t start = 0;
    while (true) {
      const size_t end = body.find('\n', start);
      // On the last line end is npos, and passing npos as the count takes the rest of the string;
      // otherwise the count is the length up to the newline.
      std::string line = body.substr(start, end == std::string::npos ? end : end - start);
      // More than four characters are required so that the markers enclose something: "****" stays
      // plain text, while "**a**" becomes a bold "a".
      const bool bold = line.size() > 4 && line.starts_with("**") && line.ends_with("**");
      if (bold) line = line.substr(2, line.size() - 4);
      if (!line.empty()) spans.push_back(TextSpan{line, bold});
      if (end == std::string::npos) break;
      spans.push_back(TextSpan{"\n"});
      start = end + 1;
    }
    return spans;
  }
  // The reverse of bodySpans: newline spans come out as they are and bold spans get their markers
  // back. Only whole bold lines make the round trip; a bold word inside a line is written as "a
  // **b** c", which bodySpans reads as plain text.
  std::string bodyMarkdown(std::vector<TextSpan> spans) override {
    std::string out;
    for (const auto& span : spans) out += span.bold ? "**" + span.text + "**" : span.text;
    return out;
  }
  // Records the request before choosing an answer, so refused icons count too. The octet-stream
  // type gets text that is no SVG, which drives the chip to its plain page; other types get a
  // small page stroked in the outline color.
  std::string fileIconSvg(std::string name, std::string mimeType, std::string outline) override {
    icons.push_back({name, mimeType, outline});
    if (mimeType == "application/octet-stream") return "not a picture";
    return "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='24'><path d='M2 1h11l5 "
           "5v17H2z' fill='none' stroke='" +
           outline + "'/><rect x='2' y='14' width='16' height='6' fill='#d05050'/></svg>";
  }
  // Records what was typed and suggests nobody, so no suggestion can change what the tests type
  // into the address fields.
  std::vector<client::PersonInfo> suggestAddresses(std::string typed, std::optional<int64_t>,
                                                   std::string) override {
    suggested.push_back(typed);
    return {};
  }
  // A single snippet, so a palette in snippets mode has just this one to choose. Its body has no
  // trailing space or newline, which makes the exact insertion point visible in the tests.
  std::vector<client::SnippetInfo> snippets() override { return {{1, "Thanks", "Thanks, Ann"}}; }
  std::string expandSnippet(std::string body, std::string) override { return body; }
  // Appends a marker with the new account's id and removes nothing, so a test can see that a swap
  // ran and for which account: switching to account 1 adds "\n-- 1". With swapFails set it throws
  // before returning a body.
  std::string swapSignature(std::string body, std::optional<int64_t>,
                            std::optional<int64_t> to) override {
    if (swapFails) throw client::CoreError(client::CoreError::NotFound{"not found: signature"});
    return body + "\n-- " + std::to_string(to.value_or(0));
  }
  // A draft that already has an id keeps it; a first save gets 41. The whole message is recorded
  // either way, so saves counts calls and not distinct drafts.
  int64_t saveDraft(ComposeData compose) override {
    saves.push_back(compose);
    return compose.draftId.value_or(41);
  }
  void discardDraft(int64_t draftId) override { discards.push_back(draftId); }
  // Records the message with its time and returns 77, the token that Undo must later hand to
  // cancelSend.
  int64_t send(ComposeData compose, std::optional<int64_t> sendAt,
               std::optional<int64_t>) override {
    sends.push_back({std::move(compose), sendAt});
    return 77;
  }
  // Returns the last message sent, whatever the token, and nothing if none was sent; the token is
  // checked through cancels. The message stays in sends, so a later send makes the count 2 and not
  // 1 again.
  std::optional<ComposeData> cancelSend(int64_t token) override {
    cancels.push_back(token);
    if (sends.empty()) return std::nullopt;
    return sends.back().compose;
  }

  // One account that can send and one that cannot. With a single possible sender the view hides
  // its sender row; tests that change this list call reloadAccounts to make the model read it
  // again.
  std::vector<client::AccountInfo> senders = {
      account(1, "ann@example.com", client::AccountProvider::fastmail),
      account(9, "sample@example.org", client::AccountProvider::synthetic)};
  bool swapFails = false;
  std::vector<Icon> icons;
  std::vector<std::string> suggested;
  std::vector<ComposeData> saves;
  std::vector<int64_t> discards;
  std::vector<Send> sends;
  std::vector<int64_t> cancels;
};

// A reply with Cc, a signature and a quoted original. Tests call it again for the expected value,
// so it must return equal data on each call.
ComposeData reply() {
  ComposeData c;
  c.accountId = 1;
  c.to = "Grace Hopper <grace@example.org>";
  c.cc = "team@example.org";
  c.subject = "Re: Notes from the design review";
  c.body =
      "Thanks, I'll bring the numbers on Thursday.\n\n-- \nAnn Lee\nExample Ltd\n\nOn Tue 14 "
      "Dec 2026 at 16:02, Grace Hopper wrote:\n> Could you bring the numbers for the second "
      "table?\n> The review moved to Thursday at ten.";
  c.inReplyTo = "<review@example.org>";
  c.replyingTo = 4711;
  return c;
}

class ComposeViewFixture : public app::testing::AppFixture {
 protected:
  // The pointer keeps the fake's own type, so tests can change its answers and read its records
  // while the app uses it through the core interface.
  void SetUp() override { core = &start(std::make_shared<ComposeViewCore>()); }
  // The view holds on to the theme it was built with, so the window that owns the view has to go
  // before the theme.
  void TearDown() override {
    window.reset();
    theme.reset();
  }

  // A window holding the view at a reader column's size.
  // The reader column of a window at its default size is 688 wide.
  ComposeView& show(app::ThemeMode mode = app::ThemeMode::light, int width = 688) {
    // A second call in the same test replaces the window. The old one goes first because its view
    // still refers to the theme that the next line replaces; references to the earlier view are
    // dead after this.
    window.reset();
    theme = std::make_unique<app::ThemeStore>(defaults, mode);
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new ComposeView(model(), *theme, window.get());
    // The chooser reads chosen when it is asked, not now, so a test can set the files after show.
    // An empty list is the answer of a cancelled chooser.
    view->setFileChooser([this](QWidget*) { return chosen; });
    layout->addWidget(view);
    window->resize(width, 620);
    window->show();
    // QApplication::focusWidget answers only for an active window, and both press and the focus
    // checks depend on it.
    QApplication::setActiveWindow(window.get());
    settle();
    return *view;
  }
  // Runs the waiting tasks, then Qt's events, then the tasks those events may have queued. Without
  // the second run a check could see the model or the fields half updated.
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    time.runUntilIdle();
  }
  // Sends the key to the widget with the focus, or to the window if there is none. The target is
  // fixed before the press, so the release goes to the same widget even when the press, such as
  // Tab, moved the focus. It settles afterwards, so callers can check results at once.
  void press(int key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(target, &up);
    settle();
  }
  // Presses one key per character. All but the space use Key_A, since the editors insert the
  // event's text and not its key code; this suits plain letters and punctuation, while Return and
  // Tab need press.
  void type(const std::string& text) {
    for (char c : text) press(c == ' ' ? Qt::Key_Space : Qt::Key_A, QString(QChar(c)));
  }
  // Reads the body from the model and not from the editor, so a match shows that an edit got
  // through. "(closed)" stands for no open message, which keeps a failed expectation readable
  // instead of dereferencing nothing.
  std::string body() const {
    return model_->composer().compose().get() ? model_->composer().compose().get()->body
                                              : "(closed)";
  }
  std::string toastText() const {
    return model_->toast.get() ? model_->toast.get()->text : std::string("(no toast)");
  }
  // The virtual clock in whole seconds, rounded down, the unit of sendAt. It moves only as the
  // test's virtual time does, so now() + 7200 is two hours ahead and can be compared exactly.
  int64_t now() const { return std::chrono::floor<seconds>(time.now().time_since_epoch()).count(); }
  void shoot(const QString& name) {
    settle();
    EXPECT_TRUE(testing::writeScreenshot(*window, name));
  }

  ComposeViewCore* core = nullptr;
  // Declared before window, so that the members' own destruction, which runs in reverse, also
  // takes the window first.
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<QWidget> window;
  // Owned by window through Qt's parent link, also after a test takes it out of the layout. It is
  // valid only until the next show or TearDown.
  ComposeView* view = nullptr;
  // What the file chooser will return the next time the view asks.
  std::vector<std::string> chosen;
};

using ComposeViewFields = ComposeViewFixture;

// The toolbar's reminder (bell) and send-later (clock) buttons sit side by side: their pictures
// must differ.
TEST(ComposeToolbarIcons, TheBellAndTheClockTellApart) {
  // Paints one symbol in black on a transparent square, so two pictures can differ only by their
  // shapes. The inner check makes sure the symbol was really drawn, as an empty picture would also
  // differ from a drawn one.
  const auto picture = [](std::string_view symbol) {
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    EXPECT_TRUE(paintSymbol(painter, QRectF(0, 0, 32, 32), symbol, Qt::black)) << symbol;
    // The painter has to let go of the image before the image is returned.
    painter.end();
    return image;
  };
  EXPECT_NE(picture("bell"), picture("clock"));
}

TEST_F(ComposeViewFields, ANewMessageStartsInToAndTabWalksTheFieldsInOrder) {
  auto& v = show();
  model().composer().startCompose();
  settle();
  // With no subject the title falls back to this text; once "hi" is typed below, the title follows
  // the subject.
  EXPECT_EQ(v.titleLabel()->text(), "New message");
  EXPECT_FALSE(v.senderRow()->isVisible());  // the synthetic account sends nothing
  EXPECT_FALSE(v.ccRows()->isVisible());
  ASSERT_EQ(QApplication::focusWidget(), v.recipientField(ComposeView::Field::to)->edit());
  EXPECT_EQ(core->suggested, std::vector<std::string>{""});  // the warm-up

  type("bo");
  EXPECT_EQ(model().composer().compose().get()->to, "bo");
  // Cc and Bcc are still hidden, so Tab must skip them and land in the subject.
  press(Qt::Key_Tab, "\t");
  ASSERT_EQ(QApplication::focusWidget(), v.subjectField());
  type("hi");
  EXPECT_EQ(v.titleLabel()->text(), "hi");
  press(Qt::Key_Tab, "\t");
  ASSERT_EQ(QApplication::focusWidget(), v.bodyEditor());
  type("yes");
  EXPECT_EQ(body(), "yes");

  // With Cc and Bcc shown the walk goes through them; a screen reader names each field as its
  // row's label does.
  const auto spoken = [] {
    auto* focus = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
    return focus ? focus->text(QAccessible::Name).toStdString() : std::string();
  };
  // Showing the rows also moves the focus into Cc and hides the button, so the second walk starts
  // from there.
  v.ccButton()->click();
  settle();
  ASSERT_EQ(QApplication::focusWidget(), v.recipientField(ComposeView::Field::cc)->edit());
  EXPECT_EQ(spoken(), "Cc");
  EXPECT_FALSE(v.ccButton()->isVisible());
  press(Qt::Key_Tab, "\t");
  EXPECT_EQ(QApplication::focusWidget(), v.recipientField(ComposeView::Field::bcc)->edit());
  EXPECT_EQ(spoken(), "Bcc");
  press(Qt::Key_Tab, "\t");
  EXPECT_EQ(QApplication::focusWidget(), v.subjectField());
  EXPECT_EQ(spoken(), "Subject");
  press(Qt::Key_Tab, "\t");
  EXPECT_EQ(QApplication::focusWidget(), v.bodyEditor());

  // The edits are saved once, 3 s after the last.
  EXPECT_TRUE(core->saves.empty());
  // Typing and settling left the virtual clock short of the save delay, hence no save until here.
  // The one save holds the last state of all fields, not one save per keystroke.
  time.advance(seconds(3));
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(core->saves[0].subject, "hi");
  EXPECT_EQ(core->saves[0].body, "yes");
}

TEST_F(ComposeViewFields, AReplyStartsInTheBodyWithCcShownAndTheSenderSwapsItsSignature) {
  // The second account that can send is what brings up the sender row. The core now lists three
  // accounts, yet the picker shows two, because the synthetic one is left out.
  core->senders.push_back(account(2, "ann@work.example", client::AccountProvider::google));
  model().list().reloadAccounts();
  settle();
  auto& v = show();
  model().composer().setCompose(reply());
  settle();
  EXPECT_EQ(QApplication::focusWidget(), v.bodyEditor());
  EXPECT_TRUE(v.ccRows()->isVisible());
  ASSERT_TRUE(v.senderRow()->isVisible());
  ASSERT_EQ(v.senderPicker()->count(), 2);
  EXPECT_EQ(v.senderPicker()->currentText(), "ann@example.com");
  EXPECT_EQ(v.bodyEditor()->toPlainText().toStdString(), reply().body);

  // A signature that cannot be loaded leaves the body as it is, also in the saved draft.
  core->swapFails = true;
  v.senderPicker()->setCurrentIndex(1);
  // QComboBox emits activated only for a person's choice, not for setCurrentIndex, so the test
  // emits it by hand. The account changes to 2 even though the signature swap fails.
  Q_EMIT v.senderPicker()->activated(1);
  settle();
  EXPECT_EQ(model().composer().compose().get()->accountId, 2);
  EXPECT_EQ(body(), reply().body);
  time.advance(seconds(3));
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(core->saves[0].body, reply().body);

  core->swapFails = false;
  // Back to the first account with the swap working. The index in the signal decides: entry 0 is
  // account 1, so the fake appends "\n-- 1", and both the model and the editor must show it.
  Q_EMIT v.senderPicker()->activated(0);
  settle();
  EXPECT_EQ(body(), reply().body + "\n-- 1");
  EXPECT_EQ(v.bodyEditor()->toPlainText().toStdString(), reply().body + "\n-- 1");
}

// Texts too long for their field open showing their beginning: a reply's addresses and
// subject, and a forward's subject when the draft turns from the reply into it.
TEST_F(ComposeViewFields, LongFieldsOpenShowingTheirBeginning) {
  // Narrow enough that the long addresses and subject below cannot fit their fields.
  auto& v = show(app::ThemeMode::light, 420);
  ComposeData first = reply();
  first.to =
      "Ada Okafor <ada.okafor@example.com>, Grace Hopper <grace@example.org>, Edsger Dijkstra "
      "<edsger@example.org>, Barbara Liskov <barbara@example.org>, Ken Thompson <ken@example.org>";
  first.cc =
      "Barbara Liskov <barbara@example.org>, Ken Thompson <ken@example.org>, team@example.org";
  first.subject =
      "Re: Lunch on Thursday? The new place by the station, or the old one by the river, whichever "
      "has a table for six at one";
  // Keeps the reply's other data but empties the recipients and lengthens the subject. Both drafts
  // go into the same open view, so this also covers refilling fields that already held text.
  ComposeData forward = first;
  forward.to = "";
  forward.cc = "";
  forward.subject = "Fwd: " + first.subject;
  for (const ComposeData& d : {first, forward}) {
    SCOPED_TRACE(d.subject);
    model().composer().setCompose(d);
    settle();
    for (auto field : {ComposeView::Field::to, ComposeView::Field::cc}) {
      QLineEdit* edit = v.recipientField(field)->edit();
      // QLineEdit scrolls to keep its cursor visible, so a cursor at 0 means the beginning of the
      // text is on show.
      EXPECT_EQ(edit->cursorPosition(), 0) << edit->text().toStdString();
    }
    EXPECT_EQ(v.subjectField()->cursorPosition(), 0);
    if (d.to == first.to) shoot("compose-long-fields-light");
  }
  // Typing in the subject keeps the cursor where the person put it.
  v.subjectField()->setFocus();
  v.subjectField()->end(false);
  settle();
  // Each key goes to the model and may come back to the field. If that set the cursor to 0 as
  // opening does, the "x" would land in front of the text instead of at its end.
  type(" x");
  EXPECT_EQ(v.subjectField()->cursorPosition(), v.subjectField()->text().size());
}

TEST_F(ComposeViewFields, AnEmptyLineTypedAfterTheGreetingStays) {
  auto& v = show();
  model().composer().startCompose();
  settle();
  // A new message starts in the To field, so the body has to be given the focus before typing.
  v.bodyEditor()->setFocus();
  settle();
  type("Hi,");
  press(Qt::Key_Return, "\r");
  // The second Return leaves an empty line with nothing after it yet. It must outlive the updates
  // between editor and model that each key sets off, before any text follows.
  press(Qt::Key_Return, "\r");
  type("See you.");
  EXPECT_EQ(v.bodyEditor()->toPlainText().toStdString(), "Hi,\n\nSee you.");
  EXPECT_EQ(body(), "Hi,\n\nSee you.");
}

using ComposeViewSending = ComposeViewFixture;

TEST_F(ComposeViewSending, CtrlReturnSendsAndUndoBringsTheMessageBack) {
  auto& v = show();
  model().composer().setCompose(reply());
  settle();
  // A reply starts in the body, so the chord is pressed where a person would be writing, and the
  // editor must not take it as a new line.
  press(Qt::Key_Return, "\r", Qt::ControlModifier);
  ASSERT_EQ(core->sends.size(), 1u);
  EXPECT_EQ(core->sends[0].compose, reply());
  EXPECT_EQ(core->sends[0].sendAt, std::nullopt);
  EXPECT_FALSE(model().composer().compose().get());
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(toastText(), "Sending in 10 seconds");
  ASSERT_TRUE(model().toast.get()->undo);
  EXPECT_TRUE(std::holds_alternative<app::ToastUndo::Send>(model().toast.get()->undo->value));

  // The window of the sent message writes once more as its fields go: the message stays sent,
  // and closing afterwards neither saves it as a draft nor sends it again.
  Q_EMIT v.subjectField()->textEdited("late");
  v.bodyEditor()->insertPlainText("late");
  settle();
  EXPECT_FALSE(model().composer().compose().get());
  v.escape();
  // Five seconds are past the 3 s save delay, so a stray draft save would show up, and still
  // inside the 10 s in which the message can be taken back.
  time.advance(seconds(5));
  EXPECT_EQ(core->sends.size(), 1u);
  EXPECT_TRUE(core->saves.empty());
  EXPECT_TRUE(core->discards.empty());

  // Undo cancels with the token 77 from send, and the message that comes back refills the fields.
  // The "late" texts are gone, and the focus is in the body as for any reply.
  model().undo();  // the toast's Undo
  settle();
  EXPECT_EQ(core->cancels, std::vector<int64_t>{77});
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(*model().composer().compose().get(), reply());
  EXPECT_EQ(toastText(), "Sending cancelled");
  EXPECT_EQ(v.subjectField()->text().toStdString(), reply().subject);
  EXPECT_EQ(v.bodyEditor()->toPlainText().toStdString(), reply().body);
  EXPECT_EQ(QApplication::focusWidget(), v.bodyEditor());
}

TEST_F(ComposeViewSending, SendLaterQueuesForTheTimeAndEscapeKeepsAReopenedSchedule) {
  auto& v = show();
  model().composer().setCompose(reply());
  settle();
  // The chord only opens the palette in its send-later mode; nothing is sent until a time is
  // chosen.
  press(Qt::Key_L, "L", Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_EQ(model().palette.get(), app::PaletteMode::sendLater);
  // The palette's choice.
  model().palette.set(std::nullopt);
  // Two hours ahead. The label is passed as ready text and shows up unchanged in the toast; it is
  // not worked out from the time.
  model().composer().sendCompose(now() + 7200, "Thu 10:00");
  ASSERT_EQ(core->sends.size(), 1u);
  EXPECT_EQ(core->sends[0].sendAt, now() + 7200);
  EXPECT_EQ(toastText(), "Scheduled for Thu 10:00");

  // Taken back from the scheduled list: the line says when, Escape sends it for then.
  const int64_t at = now() + 7200;
  // 77 is the token the fake's send returned. Reopening goes through cancelSend, which gives back
  // the message sent above.
  model().composer().editScheduled(client::ScheduledInfo{77, 1, reply().subject, at});
  settle();
  ASSERT_TRUE(v.scheduleLine()->isVisible());
  EXPECT_EQ(v.scheduleText()->text().toStdString(),
            "Scheduled for " + model().composer().composeSchedule.get()->label +
                ". Esc keeps it scheduled.");
  v.bodyEditor()->setFocus();
  press(Qt::Key_Escape, "\x1b");
  // Escape sent the reopened message again for the time it had. The count is 2 because the fake
  // keeps the first send in its list after cancelling it.
  ASSERT_EQ(core->sends.size(), 2u);
  EXPECT_EQ(core->sends[1].sendAt, at);
  EXPECT_FALSE(model().composer().compose().get());

  // × drops the time: Escape then keeps the message as a draft.
  model().composer().editScheduled(client::ScheduledInfo{77, 1, reply().subject, at});
  settle();
  v.scheduleDismiss()->click();
  settle();
  EXPECT_FALSE(v.scheduleLine()->isVisible());
  v.subjectField()->setFocus();
  press(Qt::Key_Escape, "\x1b");
  EXPECT_EQ(core->sends.size(), 2u);
  // The first save of the whole test: the earlier Escape queued the message again without also
  // leaving a draft.
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(toastText(), "Saved to Drafts");
  EXPECT_FALSE(model().composer().compose().get());
}

TEST_F(ComposeViewSending, TheOtherChordsOpenThePaletteAndDiscard) {
  auto& v = show();
  model().composer().setCompose(reply());
  settle();
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    app::PaletteMode mode;
  };
  for (const Case c :
       {Case{Qt::Key_Semicolon, Qt::ControlModifier, app::PaletteMode::snippets},
        Case{Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier, app::PaletteMode::remind}}) {
    // Each round puts the focus back in the body, so every chord is pressed from the editor,
    // whatever the palette did to the focus before.
    v.bodyEditor()->setFocus();
    press(c.key, "", c.mods);
    EXPECT_EQ(model().palette.get(), c.mode);
    // Escape with the palette open only closes it.
    v.escape();
    EXPECT_FALSE(model().palette.get());
    EXPECT_TRUE(model().composer().compose().get());
  }
  // Ctrl+Backspace stays the text fields' delete-a-word.
  v.bodyEditor()->setFocus();
  // Without Shift the message must stay open; the same key with Shift, two lines on, discards it.
  press(Qt::Key_Backspace, "", Qt::ControlModifier);
  ASSERT_TRUE(model().composer().compose().get());
  press(Qt::Key_Backspace, "", Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(model().composer().compose().get());
  EXPECT_TRUE(core->discards.empty());   // never saved: nothing to delete
  EXPECT_EQ(toastText(), "(no toast)");  // discarding says nothing
}

using ComposeViewAttachments = ComposeViewFixture;

TEST_F(ComposeViewAttachments, ChosenFilesBecomeChipsWithTheCoresIconsAndGoOneByOne) {
  auto& v = show();
  model().composer().setCompose(reply());
  settle();
  // The same file appears twice on purpose: duplicates are kept, so removing a chip has to go by
  // its position and not by its path.
  chosen = {"/tmp/q3/report.pdf", "/tmp/q3/notes", "/tmp/q3/report.pdf"};
  v.toolbarButton("Attach")->click();
  settle();
  // The type comes from the file name. "notes" has no extension and falls to octet-stream, for
  // which the fake core returns no picture.
  const std::vector<ComposeFile> files = {{"report.pdf", "application/pdf", "/tmp/q3/report.pdf"},
                                          {"notes", "application/octet-stream", "/tmp/q3/notes"},
                                          {"report.pdf", "application/pdf", "/tmp/q3/report.pdf"}};
  EXPECT_EQ(model().composer().compose().get()->attachments, files);
  ASSERT_EQ(v.chips().size(), 3u);
  shoot("compose-attachments-light");

  // Each chip's icon is the core's for its name and type, outlined in text3; a picture the core
  // could not draw gives a plain page.
  EXPECT_EQ(fileIconHex(QColor::fromRgbF(1.0f, 0.5f, 0.0f)), "#ff7f00");
  EXPECT_EQ(fileIconHex(QColor(0x12, 0xab, 0xfe)), "#12abfe");
  const std::string outline = fileIconHex(tokenColor(*theme, &app::ThemeTokens::text3));
  EXPECT_EQ(outline, tokenColor(*theme, &app::ThemeTokens::text3).name().toStdString());
  ASSERT_FALSE(core->icons.empty());
  for (const auto& icon : core->icons) EXPECT_EQ(icon.outline, outline);
  // One entry per chip in order: the two PDFs carry the core's drawing, "notes" the plain page.
  const std::vector<bool> drawn = {true, false, true};
  for (size_t i = 0; i < 3; ++i) {
    auto* icon = v.chips()[i]->findChild<QWidget*>("fileIcon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->property("drawnByCore").toBool(), drawn[i]) << i;
    EXPECT_EQ(v.chips()[i]->findChild<QLabel*>("fileName")->text().toStdString(), files[i].name);
  }

  // Cancelling the chooser changes nothing.
  chosen.clear();
  v.attach();
  EXPECT_EQ(model().composer().compose().get()->attachments.size(), 3u);

  // Takes out the middle file; both copies of the report must remain, in their order.
  v.chips()[1]->findChild<QAbstractButton*>("removeAttachment")->click();
  settle();
  EXPECT_EQ(model().composer().compose().get()->attachments,
            (std::vector<ComposeFile>{files[0], files[2]}));
  ASSERT_EQ(v.chips().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The chips are asked for anew on each pass, as the strip changes with every removal. The
    // first pass must take only one of the two equal files, or the second would find no chip to
    // click.
    v.chips()[0]->findChild<QAbstractButton*>("removeAttachment")->click();
    settle();
  }
  EXPECT_TRUE(model().composer().compose().get()->attachments.empty());
  EXPECT_FALSE(v.findChild<QWidget*>("attachmentStrip")->isVisible());
}

using ComposeViewSnippets = ComposeViewFixture;

TEST_F(ComposeViewSnippets, PickingTheSameSnippetAgainKeepsWhatWasTypedAfterIt) {
  auto& v = show();
  ComposeData c = reply();
  // The trailing newline puts the end of the text on an empty second line, where the first snippet
  // should land.
  c.body = "Hi Grace,\n";
  model().composer().setCompose(c);
  settle();
  v.bodyEditor()->moveCursor(QTextCursor::End);
  // Does what a person does with the palette: opens it on snippets, takes the only entry and lets
  // the insertion settle. The palette gets the plain function insertIntoMessageBody and no view,
  // so that function has to find the open editor itself.
  const auto pick = [this] {
    model().palette.set(app::PaletteMode::snippets);
    app::Palette palette(model(), app::PaletteMode::snippets,
                         app::PaletteServices{nullptr, insertIntoMessageBody});
    palette.choose();
    settle();
  };
  pick();
  EXPECT_EQ(body(), "Hi Grace,\nThanks, Ann");
  ASSERT_EQ(QApplication::focusWidget(), v.bodyEditor());
  type(" and");
  pick();
  // The second copy goes in at the cursor, right behind " and", with no space added and the first
  // copy left alone. The " x" typed next shows that the cursor ends up behind the inserted text.
  EXPECT_EQ(body(), "Hi Grace,\nThanks, Ann andThanks, Ann");
  type(" x");
  EXPECT_EQ(body(), "Hi Grace,\nThanks, Ann andThanks, Ann x");
}

TEST_F(ComposeViewSnippets, ASnippetGoesNowhereWithoutAComposeView) {
  // show is not called here, so the message exists in the model alone. Choosing the snippet must
  // then leave the body as it was.
  model().composer().setCompose(reply());
  app::Palette palette(model(), app::PaletteMode::snippets,
                       app::PaletteServices{nullptr, insertIntoMessageBody});
  palette.choose();
  EXPECT_EQ(body(), reply().body);
}

TEST_F(ComposeViewSending, TheSampleAccountSaysWhereTheUserWritesThatItCannotSend) {
  // Only the synthetic account is left, so there is no account to switch to. The list is replaced
  // before show and reloaded, so the view opens in this state.
  core->senders = {account(9, "sample@example.org", client::AccountProvider::synthetic)};
  model().list().reloadAccounts();
  settle();
  auto& v = show();
  ComposeData fromSample = reply();
  fromSample.accountId = 9;
  model().composer().setCompose(fromSample);
  settle();
  ASSERT_TRUE(v.cannotSendLine()->isVisible());
  EXPECT_EQ(v.cannotSendText()->text().toStdString(),
            "The sample account can't send mail. Add an account to send from.");
  EXPECT_TRUE(v.cannotSendLine()->findChild<QAbstractButton*>("addAccount"));
  EXPECT_FALSE(v.senderRow()->isVisible());
  shoot("compose-cannot-send-light");
  // The refused send repeats the note as a toast and keeps the message open and unchanged, so
  // nothing written is lost.
  press(Qt::Key_Return, "\r", Qt::ControlModifier);
  EXPECT_TRUE(core->sends.empty());
  EXPECT_EQ(toastText(), "The sample account can't send mail. Add an account to send from.");
  EXPECT_EQ(model().composer().compose().get(), fromSample);

  // In the reader beside the today panel, at its narrowest, the sentence wraps and shows whole.
  for (int width : {688, 380}) {
    SCOPED_TRACE(width);
    window->resize(width, 620);
    settle();
    QLabel* text = v.cannotSendText();
    // Measures the room the sentence needs when wrapped at the label's present width. The height
    // of 1000 is only a generous bound, so the result is the real need, to compare with what the
    // label got.
    const QRect needed = text->fontMetrics().boundingRect(QRect(0, 0, text->width(), 1000),
                                                          Qt::TextWordWrap, text->text());
    EXPECT_LE(needed.height(), text->height());
    EXPECT_LE(needed.width(), text->width());
    EXPECT_LE(text->geometry().right(), v.cannotSendLine()->width());
    // One line wherever one line has room.
    EXPECT_EQ(needed.height() > text->fontMetrics().height() * 3 / 2,
              text->fontMetrics().horizontalAdvance(text->text()) > text->width());
    if (width == 380) shoot("compose-cannot-send-narrow-light");
  }

  // An account that can send takes the note away.
  core->senders.push_back(account(1, "ann@example.com", client::AccountProvider::fastmail));
  model().list().reloadAccounts();
  settle();
  EXPECT_FALSE(v.cannotSendLine()->isVisible());
}

// In the narrowest window's reader column the note keeps all its words, wrapping where it must,
// and Add Account… stays whole beside them.
TEST_F(ComposeViewSending, TheSampleNoteFitsTheNarrowestReaderColumn) {
  core->senders = {account(9, "sample@example.org", client::AccountProvider::synthetic)};
  model().list().reloadAccounts();
  settle();
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    auto& v = show(mode, 480);
    // The main window gives the reader column its width whatever the view would ask for.
    window->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // show already asked for this size, but the layout's least size could have kept the window
    // wider. With the constraint gone the width is set again, and the check below makes sure it
    // took.
    window->resize(480, 620);
    ComposeData fromSample = reply();
    fromSample.accountId = 9;
    model().composer().setCompose(fromSample);
    settle();
    ASSERT_EQ(v.width(), 480);
    QWidget* line = v.cannotSendLine();
    ASSERT_TRUE(line->isVisible());
    auto* add = line->findChild<QAbstractButton*>("addAccount");
    ASSERT_TRUE(add);
    QLabel* note = v.cannotSendText();
    EXPECT_GE(add->width(), add->sizeHint().width());
    EXPECT_LE(add->geometry().right(), line->width());
    // The note has to end before the button begins; with the button at its full hint width and
    // inside the line, neither can cover or cut the other.
    EXPECT_LE(note->geometry().right(), add->geometry().left());
    const QString words = "The sample account can't send mail. Add an account to send from.";
    EXPECT_EQ(note->text(), words);
    shoot(mode == app::ThemeMode::dark ? "compose-cannot-send-narrow-dark"
                                       : "compose-cannot-send-narrow-light");
  }
}

using ComposeViewLook = ComposeViewFixture;

// The toolbar keeps its size and the title gives way, cut at its end; only once the title is
// down to a word do the key hints go (this desktop's chords are long words), the icons and Send
// staying whole inside the column, the keys in the tooltips.
TEST_F(ComposeViewLook, TheTitleGivesWayBeforeTheKeyHints) {
  // Collects the view's buttons and keeps those that are ToolbarButtons, so Send and other buttons
  // are left out. It reads view when called, after show has set it.
  const auto toolbar = [this] {
    std::vector<ToolbarButton*> buttons;
    for (auto* button : view->findChildren<QAbstractButton*>())
      if (auto* tool = dynamic_cast<ToolbarButton*>(button)) buttons.push_back(tool);
    return buttons;
  };
  show(app::ThemeMode::light, 1400);
  auto draft = reply();
  draft.subject = "Re: The quarterly numbers for the board, with the second table redone";
  model().composer().setCompose(draft);
  settle();
  ASSERT_EQ(toolbar().size(), 6u);
  const QFontMetricsF metrics(view->titleLabel()->font());
  // The width of the full title text, taken from the font and not from the label, so it holds as
  // the measure when the label is later cut.
  const double whole = metrics.horizontalAdvance(view->titleLabel()->text());
  auto* send = view->findChild<QAbstractButton*>("send");
  // Send's width with plenty of room; it must stay the same at every width below.
  const int sendWidth = send->width();
  struct Case {
    int width;
    bool keys;
  };
  // From wide to narrow, on both sides of the point where the key hints go, which lies between
  // 1100 and 760.
  const Case cases[] = {{1400, true}, {1100, true}, {760, false}, {560, false}};
  // The view at exactly each width, as the reader column gives it, free of the test window's
  // least size.
  window->layout()->removeWidget(view);
  for (const auto& c : cases) {
    view->setGeometry(0, 0, c.width, 620);
    settle();
    for (auto* tool : toolbar()) {
      EXPECT_EQ(tool->showsKey(), c.keys) << c.width;
      // A key is told in one place: in the tooltip exactly when the button no longer shows it.
      EXPECT_EQ(tool->toolTip().contains("Ctrl+"), !c.keys) << c.width;
    }
    EXPECT_EQ(send->width(), sendWidth) << c.width;
    // Send's right edge in the view's coordinates, which has to leave a margin of 16 to the view's
    // edge.
    EXPECT_LE(send->mapTo(view, QPoint(send->width(), 0)).x(), view->width() - 16) << c.width;
    if (c.width == 1100) {
      // At 1100 the title is already cut while the keys still show, which proves the order in
      // which they give way.
      EXPECT_LT(view->titleLabel()->width(), whole);
    }
    EXPECT_GT(view->titleLabel()->width(), 0) << c.width;
  }
  EXPECT_TRUE(testing::writeScreenshot(*view, "compose-narrow-light"));
  model().composer().discardCompose();
}

// Beside the today panel (a reader column of under 400 pt, at the window's default size and at
// its least) a reply's title keeps its first words: Send's key hint goes after the toolbar's and
// is told in its tooltip, and the cut title is whole in its own.
TEST_F(ComposeViewLook, BesideTheTodayPanelAReplysTitleKeepsItsFirstWords) {
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    auto& v = show(mode, 900);
    model().composer().setCompose(reply());
    settle();
    auto* send = dynamic_cast<SendButton*>(v.sendButton());
    ASSERT_TRUE(send);
    auto* title = static_cast<TitleLabel*>(v.titleLabel());
    // The view stays a child of the window, so it remains shown and owned, but the layout no
    // longer overrides the sizes set below.
    window->layout()->removeWidget(&v);
    struct Case {
      int width;
      bool sendKey;
    };
    for (const Case c : {Case{900, true}, Case{560, true}, Case{391, false}}) {
      SCOPED_TRACE(c.width);
      v.setGeometry(0, 0, c.width, 620);
      settle();
      // With its key hint Send takes its full size; without it, the smaller size hint. The tooltip
      // names the keys only in the second case.
      EXPECT_EQ(send->width(), (c.sendKey ? send->fullSize() : send->sizeHint()).width());
      EXPECT_EQ(send->toolTip().contains("Ctrl+"), !c.sendKey);
      EXPECT_LE(send->mapTo(&v, QPoint(send->width(), 0)).x(), v.width() - 16);
      // "Re: Notes…" at the least: the reply mark and the first word whole.
      const QString shown = title->shownText();
      EXPECT_TRUE(shown.startsWith("Re: Notes")) << shown.toStdString();
      if (shown != title->text()) {
        EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
        // The help event is sent by hand, so the tooltip comes up without a pointer resting on the
        // title. It must give the whole subject, not the shortened text.
        QHelpEvent tip(QEvent::ToolTip, QPoint(4, 4), title->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(title, &tip);
        EXPECT_EQ(QToolTip::text(), "Re: Notes from the design review");
        // Hides the tooltip so the next width cannot pass on text left over from this one.
        QToolTip::hideText();
      }
      if (c.width == 391) {
        EXPECT_TRUE(testing::writeScreenshot(v, mode == app::ThemeMode::dark
                                                    ? "compose-beside-today-dark"
                                                    : "compose-beside-today-light"));
      }
    }
    model().composer().discardCompose();
    settle();
  }
}

TEST_F(ComposeViewLook, ScreenshotsOfANewMessageAndAReply) {
  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    const QString suffix = mode == app::ThemeMode::light ? "light" : "dark";
    // The reminder set for the reply in the light round would otherwise still be there when the
    // dark round pictures its new message.
    model().composer().composeReminder.set(std::nullopt);
    show(mode);
    model().composer().startCompose();
    settle();
    shoot("compose-new-" + suffix);

    model().composer().discardCompose();
    show(mode, 900);
    model().composer().setCompose(reply());
    // Set after setCompose, for the message now open. The time is one day ahead; the label is
    // fixed text, so the picture does not depend on the clock.
    model().composer().composeReminder.set(app::Reminder{now() + 86400, "Thu 16 Dec 09:00"});
    settle();
    EXPECT_EQ(view->titleLabel()->text().toStdString(), reply().subject);
    shoot("compose-reply-" + suffix);
    model().composer().discardCompose();
  }
}

}  // namespace
}  // namespace vorel::views
