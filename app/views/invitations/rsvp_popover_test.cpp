// The card panels driven by keys only: a note with Accept for one occurrence, Decline for the
// whole series, a new time picked in find a time and proposed with Maybe, a guest's proposal
// declined, a meeting added to the calendar chosen with the arrows; screenshots in light and dark.
#include "app/views/invitations/rsvp_popover.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDateTimeEdit>
#include <QGraphicsEffect>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include "app/state/invitations/invitations.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/kit/hot_spot.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/reader/reader_view.h"
#include "app/views/testing/themed_shots.h"

namespace vorel::views {
namespace {

constexpr int64_t kCardStart = 1'800'021'600;  // Fri 15 Jan 2027 14:00 in the tests' zone

class RsvpCore : public app::testing::QuietCore {
 public:
  struct Sent {
    std::string what;
    int64_t message;
    client::InvitationAnswer answer;
    client::AnswerOptions options;
    int64_t start = 0;
    int64_t end = 0;
  };
  void openThread(int64_t id, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    client::ThreadView out = view;
    out.threadId = id;
    done(out);
  }
  void answerInvitation(int64_t message, client::InvitationAnswer answer,
                        client::AnswerOptions options,
                        std::function<void(client::Outcome<std::string>)> done) override {
    sent.push_back({"answer", message, answer, options});
    done(std::string("Answered."));
  }
  void proposeNewTime(int64_t message, client::InvitationAnswer answer, int64_t start, int64_t end,
                      std::string note,
                      std::function<void(client::Outcome<std::string>)> done) override {
    sent.push_back({"propose", message, answer, {note, true, true}, start, end});
    done(std::string("Proposed."));
  }
  void declineProposal(int64_t message,
                       std::function<void(client::Outcome<std::string>)> done) override {
    sent.push_back({"decline-proposal", message, client::InvitationAnswer::decline, {}});
    done(std::string("Declined Va's proposal. Vorel emailed Va."));
  }
  void addChoices(
      int64_t, std::function<void(client::Outcome<std::vector<client::AddChoice>>)> done) override {
    done(std::vector<client::AddChoice>{
        {1, "Home", "me@example.org", "#2f9e44", false},
        {2, "Work", "me@example.org", "#3366ff", true},
        {3, "Team", "work@example.org", std::nullopt, false},
        {4, "Quarterly planning and budget reviews for the whole department",
         "a.very.long.address.for.the.shared.calendars@example.org", "#c0504d", false}});
  }
  void addToCalendar(int64_t message, std::optional<int64_t> calendar,
                     std::function<void(client::Outcome<std::string>)> done) override {
    added.emplace_back(message, calendar);
    done(std::string("Added to Team."));
  }

  client::ThreadView view;
  std::vector<Sent> sent;
  std::vector<std::pair<int64_t, std::optional<int64_t>>> added;
};

class RsvpPopoverTest : public app::testing::AppFixture {
 protected:
  RsvpCore& open() {
    RsvpCore& core = start(std::make_shared<RsvpCore>());
    client::InvitationInfo card;
    card.messageId = 10;
    card.expanded = true;
    card.occurrenceDay = "Fri 15 Jan";
    card.organizer = "Vur";
    card.newTime = client::TimeSlot{kCardStart, kCardStart + 2700};
    core.view.invitations = {card};
    core.view.proposals = {client::ProposalInfo{12, "Va Verevuz", true}};
    model().reader().open(4);
    time.runUntilIdle();
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    window_ = std::make_unique<QWidget>();
    window_->setAutoFillBackground(true);
    window_->resize(520, 300);
    window_->show();
    return core;
  }
  RsvpPopover* popover(app::RsvpPanel::Kind kind) {
    model().invitations().rsvpPanel.set(app::RsvpPanel{kind, {}});
    delete shown_;
    shown_ = new RsvpPopover(model(), *theme_, kind, *model().invitations().activeInvitation(),
                             window_.get());
    shown_->move(20, 10);
    shown_->show();
    shown_->setFocus();
    QApplication::processEvents();
    return shown_;
  }
  void key(QWidget* to, Qt::Key k, const QString& text = {},
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, k, mods, text);
    QApplication::sendEvent(to, &press);
    time.runUntilIdle();
    QApplication::processEvents();
  }
  void type(QWidget* to, const QString& text) {
    for (const QChar c : text) key(to, Qt::Key_unknown, QString(c));
  }
  void shoot(const std::string& name) { testing::shootLightAndDark(*window_, *theme_, name); }

  std::unique_ptr<app::ThemeStore> theme_;
  // A reader showing the invitation's conversation, laid out: the header is laid out on the
  // loop's second turn, and the card's place on screen is under it.
  std::unique_ptr<ReaderView> showReader() {
    auto view = std::make_unique<ReaderView>(model(), *theme_);
    view->resize(640, 420);
    view->QWidget::show();
    view->show(*model().reader().openThread.get());
    for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
    return view;
  }

  std::unique_ptr<QWidget> window_;
  RsvpPopover* shown_ = nullptr;
};

// A card low in the reader gets its panel above it, one near the top below it; neither runs past
// the reader's edges.
TEST_F(RsvpPopoverTest, ThePanelStaysInsideTheReaderWhereverTheCardSits) {
  open();
  const auto reader = showReader();
  ReaderView& view = *reader;
  using Kind = app::RsvpPanel::Kind;
  struct Case {
    const char* what;
    Kind kind;
    app::PageRect card;
    bool above;
  } cases[] = {
      {"propose, card low", Kind::propose, {40, 300, 220, 28}, true},
      {"note, card low", Kind::note, {40, 300, 220, 28}, true},
      {"propose, card half out of sight", Kind::propose, {40, 340, 220, 28}, true},
      {"propose, card high", Kind::propose, {40, 20, 220, 28}, false},
      {"calendars, card at the right edge", Kind::calendars, {560, 300, 70, 28}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model().invitations().rsvpPanel.set(std::nullopt);
    model().invitations().rsvpPanel.set(app::RsvpPanel{c.kind, c.card});
    QApplication::processEvents();
    auto* popover = static_cast<RsvpPopover*>(view.popover());
    ASSERT_TRUE(popover);
    const int room = (popover->width() - popover->panelWidth()) / 2;
    const QRect panel = popover->geometry().adjusted(room, room, -room, -room);
    EXPECT_TRUE(view.rect().contains(panel))
        << panel.y() << "+" << panel.height() << " under a header of " << view.header()->height();
    const int cardTop = view.header()->height() + static_cast<int>(c.card.y);
    if (c.above) {
      EXPECT_LE(panel.bottom(), cardTop);
    } else {
      EXPECT_GE(panel.top(), cardTop + static_cast<int>(c.card.height));
    }
    if (c.kind == Kind::propose && c.above)
      testing::shootLightAndDark(view, *theme_, "reader-propose-above-card");
  }
}

// A panel grows from a little smaller as it fades in, and its field has the keys from the
// start; a closed panel leaves the keys at once while its picture fades. Each panel's width
// holds its padding.
TEST_F(RsvpPopoverTest, APanelGrowsInTakingTheKeysAtOnceAndGoesAtOnce) {
  open();
  const auto reader = showReader();
  ReaderView& view = *reader;
  using Kind = app::RsvpPanel::Kind;
  model().invitations().rsvpPanel.set(app::RsvpPanel{Kind::note, {40, 20, 220, 28}});
  auto* note = static_cast<RsvpPopover*>(view.popover());
  ASSERT_TRUE(note && note->isVisible());
  EXPECT_EQ(view.focusWidget(), note->noteField());
  QApplication::processEvents();
  EXPECT_TRUE(inTransition(note));
  finishMotion();
  EXPECT_FALSE(inTransition(note));
  EXPECT_FALSE(note->graphicsEffect());
  EXPECT_EQ(note->panelWidth(), 300);

  model().invitations().rsvpPanel.set(std::nullopt);
  EXPECT_FALSE(view.popover());
  EXPECT_TRUE(view.findChild<QWidget*>("motion-ghost"));  // its picture, fading
  finishMotion();
  EXPECT_FALSE(view.findChild<QWidget*>("motion-ghost"));

  model().invitations().rsvpPanel.set(app::RsvpPanel{Kind::propose, {40, 20, 220, 28}});
  EXPECT_EQ(static_cast<RsvpPopover*>(view.popover())->panelWidth(), 330);
  model().invitations().rsvpPanel.set(app::RsvpPanel{Kind::scope, {40, 20, 220, 28}});
  EXPECT_EQ(static_cast<RsvpPopover*>(view.popover())->panelWidth(), 190);
  finishMotion();
}

TEST_F(RsvpPopoverTest, ANoteAndOneOccurrenceGoWithAcceptAndDeclineCoversTheSeries) {
  RsvpCore& core = open();
  RsvpPopover* scope = popover(app::RsvpPanel::Kind::scope);
  key(scope, Qt::Key_Down);
  EXPECT_TRUE(model().invitations().answerChoices.get().occurrenceOnly);
  shoot("rsvp-scope");
  key(scope, Qt::Key_Escape);
  EXPECT_FALSE(model().invitations().rsvpPanel.get());

  RsvpPopover* note = popover(app::RsvpPanel::Kind::note);
  ASSERT_TRUE(note->noteField());
  note->noteField()->setFocus();
  type(note->noteField(), "Ten minutes late");
  EXPECT_EQ(model().invitations().answerChoices.get().note, "Ten minutes late");
  shoot("rsvp-note");
  key(note->noteField(), Qt::Key_Return, "\r");
  ASSERT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(core.sent[0].what, "answer");
  EXPECT_EQ(core.sent[0].answer, client::InvitationAnswer::accept);
  EXPECT_EQ(core.sent[0].options, (client::AnswerOptions{"Ten minutes late", true, true}));
  EXPECT_EQ(model().toast.get()->text, "Answered.");
  // The note went with the answer; the card keeps reading as that occurrence's answer until
  // the whole series is chosen again.
  EXPECT_EQ(model().invitations().answerChoices.get(), (app::AnswerChoices{"", false, true}));
  scope = popover(app::RsvpPanel::Kind::scope);
  key(scope, Qt::Key_Up);
  key(scope, Qt::Key_Escape);

  model().run(app::Command::decline);
  time.runUntilIdle();
  ASSERT_EQ(core.sent.size(), 2u);
  EXPECT_EQ(core.sent[1].answer, client::InvitationAnswer::decline);
  EXPECT_FALSE(core.sent[1].options.occurrenceOnly);
}

// A click on a scope row sets the scope and closes the panel, also on the row already chosen; the
// note panel grows when the quiet warning appears while it is open, keeping its buttons inside.
TEST_F(RsvpPopoverTest, AScopeClickClosesThePanelAndTheNotePanelGrowsForItsWarning) {
  RsvpCore& core = open();
  const auto clickRow = [&](int row) {
    RsvpPopover* scope = popover(app::RsvpPanel::Kind::scope);
    QTest::mouseClick(scope, Qt::LeftButton, Qt::NoModifier,
                      QPoint(16 + 60, 16 + 4 + row * 30 + 14));
    time.runUntilIdle();
  };
  clickRow(0);
  EXPECT_FALSE(model().invitations().rsvpPanel.get());
  EXPECT_FALSE(model().invitations().answerChoices.get().occurrenceOnly);
  clickRow(1);
  EXPECT_FALSE(model().invitations().rsvpPanel.get());
  EXPECT_TRUE(model().invitations().answerChoices.get().occurrenceOnly);
  EXPECT_TRUE(core.sent.empty());

  RsvpPopover* note = popover(app::RsvpPanel::Kind::note);
  const int before = note->height();
  app::AnswerChoices quiet = model().invitations().answerChoices.get();
  quiet.quiet = true;
  model().invitations().answerChoices.set(quiet);
  note->repaint();
  EXPECT_GT(note->height(), before);
  const int room = (note->width() - note->panelWidth()) / 2;
  const QRectF panel = QRectF(note->rect()).adjusted(room, room, -room, -room);
  ASSERT_EQ(note->buttonRects().size(), 3u);
  for (const QRectF& button : note->buttonRects()) EXPECT_TRUE(panel.contains(button));
  shoot("rsvp-note-quiet");
}

TEST_F(RsvpPopoverTest, ANewTimePickedInFindATimeIsProposedWithMaybe) {
  RsvpCore& core = open();
  RsvpPopover* propose = popover(app::RsvpPanel::Kind::propose);
  EXPECT_EQ(propose->times().start, kCardStart);
  // What find a time's pick hands back.
  model().invitations().proposedSlot.assign(
      client::TimeSlot{kCardStart + 3600, kCardStart + 3600 + 1800});
  QApplication::processEvents();
  EXPECT_EQ(propose->times().start, kCardStart + 3600);
  EXPECT_EQ(propose->startField()->dateTime().toSecsSinceEpoch(), kCardStart + 3600);
  // The fields hold the longest date and time they can show.
  for (auto* field : {propose->startField(), propose->endField()})
    EXPECT_GE(field->width(), field->sizeHint().width()) << field->objectName().toStdString();
  propose->noteField()->setFocus();
  type(propose->noteField(), "Later?");
  shoot("rsvp-propose");
  // Its keys read as this desktop writes them, and its time fields are plain fields.
  EXPECT_EQ(propose->buttonLabels(),
            (std::vector<QString>{QString::fromUtf8("Maybe  \u21a9"),
                                  QString::fromUtf8("Decline  Alt+\u21a9")}));
  for (auto* field : {propose->startField(), propose->endField()})
    EXPECT_EQ(field->buttonSymbols(), QAbstractSpinBox::NoButtons);
  key(propose->noteField(), Qt::Key_Return, "\r");
  ASSERT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(core.sent[0].what, "propose");
  EXPECT_EQ(core.sent[0].answer, client::InvitationAnswer::maybe);
  EXPECT_EQ(core.sent[0].start, kCardStart + 3600);
  EXPECT_EQ(core.sent[0].end, kCardStart + 5400);
  EXPECT_EQ(core.sent[0].options.note, "Later?");
}

// The end names its day only when it lies on another day than the start. The drawn buttons are
// buttons to a screen reader, under their names; Find a time says what it shows; a click on
// Decline proposes with Decline, and no button sends while the end is not after the start.
TEST_F(RsvpPopoverTest, TheProposePanelsEndAndButtonsSayWhatTheyAre) {
  RsvpCore& core = open();
  RsvpPopover* propose = popover(app::RsvpPanel::Kind::propose);
  EXPECT_EQ(propose->endField()->displayFormat(), QString::fromUtf8("h:mm\u202fAP"));
  EXPECT_EQ(propose->endField()->dateTime().toSecsSinceEpoch(), kCardStart + 2700);
  model().invitations().proposedSlot.assign(
      client::TimeSlot{kCardStart + 9 * 3600, kCardStart + 11 * 3600});  // 23:00 to 01:00
  QApplication::processEvents();
  EXPECT_EQ(propose->endField()->displayFormat(), QString::fromUtf8("MMM d, h:mm\u202fAP"));
  // Both fields show a day and a time, each whole.
  for (auto* field : {propose->startField(), propose->endField()})
    EXPECT_GE(field->width(), field->sizeHint().width()) << field->objectName().toStdString();
  EXPECT_EQ(propose->endField()->dateTime().toSecsSinceEpoch(), kCardStart + 11 * 3600);
  model().invitations().proposedSlot.assign(
      client::TimeSlot{kCardStart + 3600, kCardStart + 3600 + 1800});
  QApplication::processEvents();
  EXPECT_EQ(propose->endField()->displayFormat(), QString::fromUtf8("h:mm\u202fAP"));
  EXPECT_EQ(propose->endField()->dateTime().toSecsSinceEpoch(), kCardStart + 3600 + 1800);

  propose->repaint();
  struct Control {
    const char* identifier;
    const char* name;
  };
  for (const auto& c : {Control{"propose-maybe", "Maybe"}, Control{"propose-decline", "Decline"},
                        Control{"propose-find-time", "Find a time\u2026"}}) {
    HotSpot* spot = propose->control(c.identifier);
    ASSERT_TRUE(spot) << c.identifier;
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(spot);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->role(), QAccessible::Button) << c.identifier;
    EXPECT_EQ(button->text(QAccessible::Name), QString::fromUtf8(c.name)) << c.identifier;
  }
  EXPECT_EQ(propose->control("propose-find-time")->toolTip(),
            "See when Vur and the guests are busy");
  // The time fields carry the labels the row does not show.
  for (const auto& c : {Control{"propose-start", "Starts"}, Control{"propose-end", "Ends"}}) {
    auto* field = propose->findChild<QWidget*>(c.identifier);
    ASSERT_TRUE(field) << c.identifier;
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(field);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->text(QAccessible::Name), QString::fromUtf8(c.name)) << c.identifier;
  }

  // An end before the start: nothing sends.
  propose->endField()->setDateTime(QDateTime::fromSecsSinceEpoch(kCardStart));
  QApplication::processEvents();
  propose->repaint();
  EXPECT_FALSE(propose->control("propose-decline")->isEnabled());
  QTest::mouseClick(propose->control("propose-decline"), Qt::LeftButton);
  time.runUntilIdle();
  EXPECT_TRUE(core.sent.empty());
  propose->endField()->setDateTime(QDateTime::fromSecsSinceEpoch(kCardStart + 3600 + 1800));
  QApplication::processEvents();
  propose->repaint();
  ASSERT_TRUE(propose->control("propose-decline")->isEnabled());
  QTest::mouseClick(propose->control("propose-decline"), Qt::LeftButton);
  time.runUntilIdle();
  ASSERT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(core.sent[0].answer, client::InvitationAnswer::decline);
  EXPECT_EQ(core.sent[0].start, kCardStart + 3600);
}

TEST_F(RsvpPopoverTest, AGuestsProposalIsDeclinedAndTheCalendarChosenByArrowsGetsTheMeeting) {
  RsvpCore& core = open();
  core.view.invitations.clear();
  model().reader().open(5);
  time.runUntilIdle();
  model().run(app::Command::decline);
  time.runUntilIdle();
  ASSERT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(core.sent[0].what, "decline-proposal");
  EXPECT_EQ(core.sent[0].message, 12);
  EXPECT_EQ(model().toast.get()->text, "Declined Va's proposal. Vorel emailed Va.");

  core.view.invitations.push_back(client::InvitationInfo{10, true, std::nullopt, std::nullopt,
                                                         "Vur", std::nullopt, std::nullopt});
  model().reader().open(6);
  time.runUntilIdle();
  model().invitations().rsvpMessage.set(10);
  model().invitations().openAddMenu(10, app::PageRect{300, 40, 90, 18});
  time.runUntilIdle();
  RsvpPopover* menu = popover(app::RsvpPanel::Kind::calendars);
  EXPECT_EQ(model().invitations().addHighlight.get(), 2);
  key(menu, Qt::Key_Down);
  shoot("rsvp-add-to-calendar");
  // A name or address too long for its row ends in an ellipsis instead of being cut.
  const auto& texts = menu->rowTexts();
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "Home");
  for (const int i : {6, 7}) EXPECT_TRUE(texts[i].endsWith(QChar(0x2026))) << i;
  key(menu, Qt::Key_Return, "\r");
  EXPECT_EQ(core.added, (std::vector<std::pair<int64_t, std::optional<int64_t>>>{{10, 3}}));
  EXPECT_EQ(model().toast.get()->text, "Added to Team.");
  EXPECT_FALSE(model().invitations().rsvpPanel.get());
}

// Each calendar of the menu is a button to assistive technology, named by the calendar and its
// account; pressing one adds the meeting there and closes the menu.
TEST_F(RsvpPopoverTest, EachCalendarOfTheMenuIsAButtonNamedByItsCalendarAndAccount) {
  RsvpCore& core = open();
  model().invitations().rsvpMessage.set(10);
  model().invitations().openAddMenu(10, app::PageRect{300, 40, 90, 18});
  time.runUntilIdle();
  RsvpPopover* menu = popover(app::RsvpPanel::Kind::calendars);
  QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(menu);
  ASSERT_NE(panel, nullptr);
  std::vector<QString> names;
  std::vector<QAccessibleInterface*> rows;
  for (int i = 0; i < panel->childCount(); ++i) {
    QAccessibleInterface* child = panel->child(i);
    if (!child || child->role() != QAccessible::Button) continue;
    names.push_back(child->text(QAccessible::Name));
    rows.push_back(child);
  }
  EXPECT_EQ(names, (std::vector<QString>{
                       "Home, me@example.org", "Work, me@example.org", "Team, work@example.org",
                       "Quarterly planning and budget reviews for the whole department, "
                       "a.very.long.address.for.the.shared.calendars@example.org"}));
  ASSERT_EQ(rows.size(), 4u);
  // The buttons lie over the rows as drawn, one under the other with a small gap.
  EXPECT_LT(rows[0]->rect().bottom(), rows[1]->rect().top());
  rows[2]->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The press is an animated click: it lands when Qt's click timer has run.
  for (int waited = 0; core.added.empty() && waited < 5000; waited += 10) QTest::qWait(10);
  time.runUntilIdle();
  EXPECT_EQ(core.added, (std::vector<std::pair<int64_t, std::optional<int64_t>>>{{10, 3}}));
  EXPECT_FALSE(model().invitations().rsvpPanel.get());
}

}  // namespace
}  // namespace vorel::views
