// The find-a-time card over the dimmed window, driven by keys only: a reply with the chosen slot,
// a new time for an invitation, the user's availability put into the message, the calendar-off
// notice; and screenshots of each in light and dark.
#include "app/views/invitations/find_time_view.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QTest>
#include <QToolTip>

#include <array>

#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/kit/hot_spot.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/testing/themed_shots.h"
#include "app/views/testing/window_fixture.h"

namespace vorel::views {
namespace {

constexpr int64_t kPanelNow = 1'800'000'000;  // Fri 15 Jan 2027 08:00 UTC, 09:00 in the tests
constexpr int64_t kPanelHour = 3600;

client::FindTimeInfo threePeople() {
  client::FindTimeInfo info;
  info.accountId = 1;
  const int64_t day0 = kPanelNow;             // 09:00 local
  const int64_t offsets[] = {0, 3, 4, 5, 6};  // Friday, then Monday to Thursday
  const char* titles[] = {"Fri 15 Jan", "Mon 18 Jan", "Tue 19 Jan", "Wed 20 Jan", "Thu 21 Jan"};
  for (int d = 0; d < 5; ++d) {
    const int64_t start = day0 + offsets[d] * 86400;
    info.days.push_back(client::WorkingDay{titles[d], start, start + 8 * kPanelHour});
  }
  info.people.push_back(client::PersonRow{
      "me@example.org",
      "You",
      true,
      {client::BusyBlock{day0 + kPanelHour, day0 + 2 * kPanelHour, client::BusyKind::busy},
       client::BusyBlock{day0 + 3 * 86400 + 3 * kPanelHour, day0 + 3 * 86400 + 4 * kPanelHour,
                         client::BusyKind::tentative}},
      std::nullopt});
  info.people.push_back(client::PersonRow{
      "vur@example.org",
      "Vur Berg",
      false,
      {client::BusyBlock{day0 + 4 * kPanelHour, day0 + 5 * kPanelHour, client::BusyKind::busy},
       client::BusyBlock{day0 + 4 * 86400, day0 + 4 * 86400 + 8 * kPanelHour,
                         client::BusyKind::outOfOffice}},
      std::nullopt});
  info.people.push_back(client::PersonRow{
      "va@example.org",
      "Va Verevuz",
      false,
      {client::BusyBlock{day0 + 5 * 86400 + 2 * kPanelHour, day0 + 5 * 86400 + 3 * kPanelHour,
                         client::BusyKind::elsewhere}},
      std::nullopt});
  info.people.push_back(client::PersonRow{
      "nobody@example.org", "nobody@example.org", false, {}, "Doesn't share free/busy with you"});
  return info;
}

class PanelCore : public app::testing::QuietCore {
 public:
  void findTimeForThread(
      int64_t, uint32_t days,
      std::function<void(client::Outcome<client::FindTimeOutcome>)> done) override {
    asked.push_back(days);
    if (holding) {
      held = std::move(done);
      return;
    }
    done(outcome);
  }
  void findTimeForInvitation(
      int64_t, uint32_t,
      std::function<void(client::Outcome<client::FindTimeOutcome>)> done) override {
    done(outcome);
  }
  void findTimeForMe(int64_t, uint32_t,
                     std::function<void(client::Outcome<client::FindTimeOutcome>)> done) override {
    done(outcome);
  }
  std::vector<client::FindTimeSlot> findTimeSlots(client::FindTimeInfo, int64_t minutes) override {
    lengths.push_back(minutes);
    return slots;
  }
  std::vector<client::FindTimeSlot> freeTimes(client::FindTimeInfo, int64_t) override {
    return slots;
  }
  std::string availabilityText(client::FindTimeInfo, int64_t) override {
    return "I'm free at these times:\nFri 15 Jan (CET): 09:00 to 10:00";
  }
  client::WrittenBody addToWritten(std::string body, std::optional<int64_t>,
                                   std::string text) override {
    return {text + "\n\n" + body, static_cast<uint32_t>(text.size())};
  }
  void replyProposing(int64_t thread, int64_t start, int64_t end, int32_t,
                      std::function<void(client::Outcome<client::ComposeData>)> done) override {
    replied.push_back({thread, start, end});
    client::ComposeData reply;
    reply.accountId = 1;
    reply.body = "Would that work?";
    done(reply);
  }

  bool holding = false;  // the thread's look-up waits for the test
  std::function<void(client::Outcome<client::FindTimeOutcome>)> held;
  client::Outcome<client::FindTimeOutcome> outcome{
      client::FindTimeOutcome{client::FindTimeOutcome::Ready{threePeople()}}};
  std::vector<client::FindTimeSlot> slots = {
      {kPanelNow, kPanelNow + 1800, {"nobody@example.org"}},
      {kPanelNow + 2 * kPanelHour, kPanelNow + 2 * kPanelHour + 1800, {"nobody@example.org"}},
      {kPanelNow + 3 * 86400 + 5 * kPanelHour,
       kPanelNow + 3 * 86400 + 5 * kPanelHour + 1800,
       {"nobody@example.org"}}};
  std::vector<uint32_t> asked;
  std::vector<int64_t> lengths;
  std::vector<std::array<int64_t, 3>> replied;
};

class FindTimeViewTest : public app::testing::AppFixture {
 protected:
  PanelCore& open() {
    PanelCore& core = start(std::make_shared<PanelCore>());
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    window_ = std::make_unique<QWidget>();
    window_->setAutoFillBackground(true);
    window_->resize(1100, 640);
    overlay_ = new FindTimeOverlay(model(), *theme_, window_.get());
    window_->show();
    return core;
  }
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
  }
  void key(Qt::Key k, const QString& text = {}) {
    ASSERT_TRUE(overlay_->card());
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    // The card takes its keys through the field that holds its focus, as the window gives them.
    QWidget* to =
        overlay_->card()->focusProxy() ? overlay_->card()->focusProxy() : overlay_->card();
    QApplication::sendEvent(to, &press);
    settle();
  }
  void shoot(const std::string& name) { testing::shootLightAndDark(*window_, *theme_, name); }

  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
  FindTimeOverlay* overlay_ = nullptr;
};

TEST_F(FindTimeViewTest, ThreePeopleOneUnknownAndAReplyWithTheSlotChosenByKeys) {
  PanelCore& core = open();
  EXPECT_FALSE(overlay_->isVisible());
  model().list().selectedThreadID.set(4);
  model().invitations().findTimeForConversation();
  settle();
  ASSERT_TRUE(overlay_->isVisible() && overlay_->card());
  auto& panel = overlay_->card()->panel();
  EXPECT_EQ(core.asked, std::vector<uint32_t>{5});
  const auto* ready = std::get_if<app::FindTimePanel::Ready>(&panel.phase().get());
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->info.people.size(), 4u);
  EXPECT_EQ(panel.slots().get(), core.slots);  // the core's answer, as it came
  key(Qt::Key_Right);
  EXPECT_EQ(panel.footer(), "Fri 15 Jan, 11:00 to 11:30");
  EXPECT_EQ(panel.missingText(), "Not known: nobody@example.org");
  shoot("find-time");
  key(Qt::Key_Minus, "-");
  EXPECT_EQ(panel.minutes().get(), 15);
  key(Qt::Key_Plus, "+");
  key(Qt::Key_Return, "\r");
  EXPECT_FALSE(model().invitations().findTime.get());
  EXPECT_FALSE(overlay_->isVisible());
  ASSERT_EQ(core.replied.size(), 1u);
  EXPECT_EQ(core.replied[0], (std::array<int64_t, 3>{4, kPanelNow + 2 * kPanelHour,
                                                     kPanelNow + 2 * kPanelHour + 1800}));
  ASSERT_TRUE(model().composer().compose().get());
}

// Hovering the card shows what each part says: a person's address under their name, with why
// their busy times are missing when they are; the reason over their busy row; the length control's
// help over the control alone. The drawn pick button is a button with its label, and a click on
// it picks.
TEST_F(FindTimeViewTest, HoveringShowsAddressesAndReasonsAndThePickButtonIsAButton) {
  PanelCore& core = open();
  model().list().selectedThreadID.set(4);
  model().invitations().findTimeForConversation();
  settle();
  ASSERT_TRUE(overlay_->card());
  FindTimeCard* card = overlay_->card();
  card->repaint();
  // A tooltip fades out rather than going at once, so each probe starts from a known one: a
  // point with nothing to say leaves it as it was.
  auto tipAt = [&](QPoint at) {
    QToolTip::showText(card->mapToGlobal(at), "-", card);
    QHelpEvent help(QEvent::ToolTip, at, card->mapToGlobal(at));
    QApplication::sendEvent(card, &help);
    const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString("-");
    return shown == "-" ? std::string() : shown.toStdString();
  };
  // Down the name column, and down the middle of the first day.
  std::vector<std::string> names, rows;
  auto* grid = card->findChild<QWidget*>("find-time-grid");
  ASSERT_TRUE(grid && grid->isVisible());
  for (int y = grid->geometry().top(); y < grid->geometry().bottom(); y += 4) {
    const auto name = tipAt({grid->geometry().left() + 30, y});
    if (!name.empty() && (names.empty() || names.back() != name)) names.push_back(name);
    const auto row = tipAt({grid->geometry().left() + FindTimeCard::kNameWidth + 40, y});
    if (!row.empty() && (rows.empty() || rows.back() != row)) rows.push_back(row);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"me@example.org", "vur@example.org", "va@example.org",
                                      "nobody@example.org: Doesn't share free/busy with you"}));
  EXPECT_EQ(rows, std::vector<std::string>{"Doesn't share free/busy with you"});
  // The header's length control, and nothing elsewhere in the header.
  auto* longer = card->findChild<HotSpot*>("find-time-longer");
  ASSERT_TRUE(longer && longer->isVisible());
  const auto help = card->panel().lengthHelp();
  EXPECT_EQ(tipAt(longer->geometry().center() - QPoint(40, 0)), help);
  EXPECT_EQ(longer->toolTip().toStdString(), help);
  EXPECT_EQ(tipAt({grid->geometry().left() + 200, longer->geometry().center().y()}), "");

  HotSpot* pick = card->pickButton();
  ASSERT_TRUE(pick->isVisible() && pick->isEnabled());
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(pick);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name).toStdString(), card->panel().pickLabel());
  QTest::mouseClick(pick, Qt::LeftButton);
  settle();
  EXPECT_FALSE(model().invitations().findTime.get());
  EXPECT_EQ(core.replied.size(), 1u);
}

// Reasons longer than their room give up their end to an ellipsis and are whole in their
// tooltips: the reason under a name, over that person's row, and the names not known in the
// footer. Shot in light and dark.
TEST_F(FindTimeViewTest, ReasonsTooLongForTheirRoomAreWholeInTheirTooltips) {
  PanelCore& core = open();
  const std::string reason = "This account's calendar can't look up other people yet";
  auto info = threePeople();
  info.people.back().unknown = reason;
  core.outcome = client::FindTimeOutcome{client::FindTimeOutcome::Ready{info}};
  for (auto& slot : core.slots)
    slot.missing = {"Alice Liddell", "carol@example.org", "Dorothy Vaughan", "nobody@example.org"};
  model().list().selectedThreadID.set(4);
  model().invitations().findTimeForConversation();
  settle();
  ASSERT_TRUE(overlay_->card());
  FindTimeCard* card = overlay_->card();
  key(Qt::Key_Right);
  const std::string missing =
      "Not known: Alice Liddell, carol@example.org, Dorothy Vaughan, nobody@example.org";
  ASSERT_EQ(card->panel().missingText(), missing);
  card->repaint();
  auto tipAt = [&](QPoint at) {
    QToolTip::showText(card->mapToGlobal(at), "-", card);
    QHelpEvent help(QEvent::ToolTip, at, card->mapToGlobal(at));
    QApplication::sendEvent(card, &help);
    const QString shown = QToolTip::isVisible() ? QToolTip::text() : QString("-");
    return shown == "-" ? std::string() : shown.toStdString();
  };
  std::vector<std::string> tips;
  auto* grid = card->findChild<QWidget*>("find-time-grid");
  ASSERT_TRUE(grid);
  for (int y = grid->geometry().top(); y < card->height(); y += 4) {
    for (int x : {grid->geometry().left() + 30, grid->geometry().left() + 400}) {
      const auto tip = tipAt({x, y});
      if (!tip.empty() && std::find(tips.begin(), tips.end(), tip) == tips.end())
        tips.push_back(tip);
    }
  }
  for (const auto& whole : {"nobody@example.org: " + reason, reason, missing})
    EXPECT_NE(std::find(tips.begin(), tips.end(), whole), tips.end()) << whole;
  shoot("find-time-long-reasons");
}

TEST_F(FindTimeViewTest, AvailabilityListsTheUsersFreeTimesAndReturnInsertsThem) {
  PanelCore& core = open();
  client::ComposeData draft;
  draft.accountId = 1;
  draft.body = "-- \nAnn";
  model().composer().setCompose(draft);
  model().invitations().insertMyAvailability();
  settle();
  ASSERT_TRUE(overlay_->card());
  auto& panel = overlay_->card()->panel();
  EXPECT_EQ(panel.footer(), "3 free times in the next 5 working days");
  key(Qt::Key_Down);
  EXPECT_EQ(panel.selected().get(), 0u);
  shoot("find-time-availability");
  key(Qt::Key_Return, "\r");
  EXPECT_FALSE(model().invitations().findTime.get());
  EXPECT_EQ(model().composer().compose().get()->body,
            "I'm free at these times:\nFri 15 Jan (CET): 09:00 to 10:00\n\n-- \nAnn");
  (void)core;
}

TEST_F(FindTimeViewTest, ANewTimeForAnInvitationAndTheCalendarOffNotice) {
  PanelCore& core = open();
  model().invitations().findTime.set(
      app::FindTimeRequest{app::FindTimeRequest::Propose{10, "Vur"}, 45});
  settle();
  ASSERT_TRUE(overlay_->card());
  EXPECT_EQ(overlay_->card()->panel().title(), "Find a new time for Vur");
  shoot("find-time-propose");
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  key(Qt::Key_Return, "\r");
  EXPECT_EQ(model().invitations().proposedSlot.get(),
            (client::TimeSlot{core.slots[2].start, core.slots[2].end}));
  EXPECT_EQ(model().invitations().proposeFor.get(), 10);

  core.outcome =
      client::FindTimeOutcome{client::FindTimeOutcome::CalendarOff{1, "me@example.org", true}};
  core.holding = true;
  model().invitations().findTime.set(app::FindTimeRequest{app::FindTimeRequest::Reply{4}, 30});
  settle();
  EXPECT_TRUE(
      std::holds_alternative<app::FindTimePanel::Loading>(overlay_->card()->panel().phase().get()));
  // A small spinner turns before the words while the busy times are looked up.
  auto* spinner = overlay_->card()->findChild<Spinner*>("spinner");
  ASSERT_TRUE(spinner);
  EXPECT_TRUE(spinner->isVisibleTo(overlay_->card()));
  shoot("find-time-loading");
  core.holding = false;
  core.held(core.outcome);
  settle();
  EXPECT_FALSE(spinner->isVisibleTo(overlay_->card()));
  shoot("find-time-calendar-off");
  core.outcome =
      std::unexpected(client::Failure(app::testing::failed("conversation 4 was not found")));
  model().invitations().findTime.set(app::FindTimeRequest{app::FindTimeRequest::Reply{5}, 30});
  settle();
  shoot("find-time-failed");
  key(Qt::Key_Escape);
  EXPECT_FALSE(model().invitations().findTime.get());
}

// The length control: minus, the length and plus 2 apart, the length at least 64 wide; a long
// address's calendar-off notice wraps to the lines it needs, its button below them.
TEST_F(FindTimeViewTest, TheLengthControlAndALongCalendarOffNoticeTakeTheirRoom) {
  PanelCore& core = open();
  model().list().selectedThreadID.set(4);
  model().invitations().findTimeForConversation();
  settle();
  ASSERT_TRUE(overlay_->card());
  FindTimeCard* card = overlay_->card();
  card->repaint();
  auto* shorter = card->findChild<HotSpot*>("find-time-shorter");
  auto* longer = card->findChild<HotSpot*>("find-time-longer");
  ASSERT_TRUE(shorter && longer);
  EXPECT_EQ(shorter->size(), QSize(22, 20));
  EXPECT_EQ(longer->size(), QSize(22, 20));
  const int between = longer->geometry().left() - shorter->geometry().right() - 1;
  EXPECT_GE(between, 2 + 64 + 2);
  EXPECT_LE(between, 2 + 66 + 2);  // "30 min" fits the least width

  core.outcome = client::FindTimeOutcome{client::FindTimeOutcome::CalendarOff{
      1, "ada.lovelace.analytical.engine.department@mathematics-and-poetry.example.org", true}};
  model().invitations().findTime.set(app::FindTimeRequest{app::FindTimeRequest::Reply{7}, 30});
  settle();
  card = overlay_->card();
  card->repaint();
  auto* turnOn = card->findChild<HotSpot*>("find-time-turn-on");
  ASSERT_TRUE(turnOn && turnOn->isVisible());
  // Three lines of body text push the button down and the card with it.
  EXPECT_LT(turnOn->geometry().bottom(), card->height());
  // The button is as wide as its label and its padding, whatever the label.
  const double label =
      QFontMetricsF(uiFont(12.5, QFont::Medium)).horizontalAdvance("Turn On Calendar");
  EXPECT_GE(turnOn->width(), label + 2 * 12);
  EXPECT_LE(turnOn->width(), label + 2 * 16);
  const int fullHeight = card->height();
  shoot("find-time-calendar-off-long");
  core.outcome =
      client::FindTimeOutcome{client::FindTimeOutcome::CalendarOff{1, "me@example.org", true}};
  model().invitations().findTime.set(app::FindTimeRequest{app::FindTimeRequest::Reply{8}, 30});
  settle();
  card = overlay_->card();
  EXPECT_LT(card->height(), fullHeight);
}

// The card in the main window, driven by keys typed into the window as the desktop delivers
// them: past the window's shortcuts and its key router, which gives the list every key it can.
class FindTimeInWindow : public testing::WindowFixture {
 protected:
  void SetUp() override { core = &open(std::make_shared<PanelCore>(), {1200, 760}); }
  void typeIn(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(window->windowHandle(), key, mods);
    settle();
  }
  FindTimeCard* card() { return window->findTimeOverlay()->card(); }

  PanelCore* core = nullptr;
};

TEST_F(FindTimeInWindow, TheCardTakesItsKeysFromTheWindowAndReturnReplies) {
  model().list().selectedThreadID.set(4);
  settle();
  // Opened from the palette, as a person opens it.
  typeIn(Qt::Key_K, Qt::ControlModifier);
  ASSERT_EQ(model().palette.get(), app::PaletteMode::commands);
  for (const char c : std::string("find a time")) QTest::keyClick(window->windowHandle(), c);
  settle();
  typeIn(Qt::Key_Return);
  ASSERT_TRUE(model().invitations().findTime.get());
  ASSERT_TRUE(card());
  EXPECT_EQ(QApplication::focusWidget(), card()->keyField());
  auto& panel = card()->panel();
  ASSERT_TRUE(std::holds_alternative<app::FindTimePanel::Ready>(panel.phase().get()));

  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::size_t selected;
    int64_t minutes;
  };
  const Step steps[] = {
      {Qt::Key_Down, Qt::NoModifier, 1, 30},    {Qt::Key_J, Qt::NoModifier, 2, 30},
      {Qt::Key_J, Qt::NoModifier, 2, 30},       {Qt::Key_K, Qt::NoModifier, 1, 30},
      {Qt::Key_Up, Qt::NoModifier, 0, 30},      {Qt::Key_Right, Qt::NoModifier, 1, 30},
      {Qt::Key_Left, Qt::NoModifier, 0, 30},    {Qt::Key_Minus, Qt::NoModifier, 0, 15},
      {Qt::Key_Minus, Qt::NoModifier, 0, 15},   {Qt::Key_Equal, Qt::NoModifier, 0, 30},
      {Qt::Key_Plus, Qt::ShiftModifier, 0, 45}, {Qt::Key_Underscore, Qt::ShiftModifier, 0, 30},
      {Qt::Key_Down, Qt::NoModifier, 1, 30},
  };
  for (const auto& step : steps) {
    typeIn(step.key, step.mods);
    EXPECT_EQ(panel.selected().get(), step.selected) << static_cast<int>(step.key);
    EXPECT_EQ(panel.minutes().get(), step.minutes) << static_cast<int>(step.key);
  }
  // Other letters go nowhere: not to the list behind, not into the field.
  typeIn(Qt::Key_E);
  EXPECT_TRUE(card()->keyField()->text().isEmpty());
  EXPECT_TRUE(model().invitations().findTime.get());
  shoot("find-time-in-window-light");
  theme->setSystemDark(true);
  shoot("find-time-in-window-dark");
  theme->setSystemDark(false);

  typeIn(Qt::Key_Return);
  EXPECT_FALSE(model().invitations().findTime.get());
  ASSERT_EQ(core->replied.size(), 1u);
  EXPECT_EQ(core->replied[0], (std::array<int64_t, 3>{4, kPanelNow + 2 * kPanelHour,
                                                      kPanelNow + 2 * kPanelHour + 1800}));
}

// Each purpose: the keys reach the card, Return picks what the purpose picks, Escape closes.
TEST_F(FindTimeInWindow, ReturnPicksAndEscapeClosesForEveryPurpose) {
  client::ComposeData draft;
  draft.accountId = 1;
  draft.body = "-- \nAnn";
  struct Case {
    const char* name;
    app::FindTimeRequest request;
    std::size_t selectedAfterDown;
  };
  const Case cases[] = {
      {"reply", {app::FindTimeRequest::Reply{4}, 30}, 1},
      {"propose", {app::FindTimeRequest::Propose{10, "Vur"}, 45}, 1},
      {"availability", {app::FindTimeRequest::Availability{1}, 30}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool pick : {false, true}) {
      core->replied.clear();
      model().invitations().proposedSlot.set(std::nullopt);
      const bool availability = c.request.purpose.index() == 2;
      if (availability) model().composer().setCompose(draft);
      model().invitations().findTime.set(c.request);
      settle();
      ASSERT_TRUE(card());
      EXPECT_EQ(QApplication::focusWidget(), card()->keyField());
      typeIn(Qt::Key_Down);
      EXPECT_EQ(card()->panel().selected().get(), c.selectedAfterDown);
      typeIn(pick ? Qt::Key_Return : Qt::Key_Escape);
      EXPECT_FALSE(model().invitations().findTime.get());
      const bool replied = !core->replied.empty();
      const bool proposed = model().invitations().proposedSlot.get().has_value();
      const bool inserted = availability && model().composer().compose().get() &&
                            model().composer().compose().get()->body != draft.body;
      EXPECT_EQ(replied, pick && c.request.purpose.index() == 0);
      EXPECT_EQ(proposed, pick && c.request.purpose.index() == 1);
      EXPECT_EQ(inserted, pick && availability);
      model().composer().setCompose(std::nullopt);
      settle();
    }
  }
}

// A core that writes bodies as plain lines and puts the free times after what the user wrote,
// above the signature, as the real one does.
class WritingCore : public PanelCore {
 public:
  std::vector<client::TextSpan> bodySpans(std::string body) override {
    std::vector<client::TextSpan> spans;
    for (size_t start = 0; start <= body.size();) {
      const size_t end = std::min(body.find('\n', start), body.size());
      if (end > start) spans.push_back(client::TextSpan{body.substr(start, end - start)});
      if (end < body.size()) spans.push_back(client::TextSpan{"\n"});
      start = end + 1;
    }
    return spans;
  }
  std::string bodyMarkdown(std::vector<client::TextSpan> spans) override {
    std::string out;
    for (const auto& span : spans) out += span.text;
    return out;
  }
  client::WrittenBody addToWritten(std::string body, std::optional<int64_t>,
                                   std::string text) override {
    const size_t signature = std::min(body.find("-- \n"), body.size());
    std::string typed = body.substr(0, signature);
    while (!typed.empty() && typed.back() == '\n') typed.pop_back();
    const std::string written = typed.empty() ? text : typed + "\n\n" + text;
    return {written + "\n\n" + body.substr(signature), static_cast<uint32_t>(written.size())};
  }
  std::vector<client::SnippetInfo> snippets() override { return {{1, "Thanks", "Thanks, Ann"}}; }
  std::string expandSnippet(std::string body, std::string) override { return body; }
  std::vector<client::PersonInfo> suggestAddresses(std::string, std::optional<int64_t>,
                                                   std::string) override {
    return {};
  }
  int64_t saveDraft(client::ComposeData) override { return 41; }
};

class AvailabilityInWindow : public testing::WindowFixture {
 protected:
  void SetUp() override { open(std::make_shared<WritingCore>(), {1200, 760}); }
  void typeIn(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(window->windowHandle(), key, mods);
    settle();
  }
  void typeText(const std::string& text) {
    for (const char c : text) QTest::keyClick(window->windowHandle(), c);
    settle();
  }
  std::string body() { return model().composer().compose().get()->body; }
};

// After the palette's "Insert my availability", the body has the keyboard again with its caret
// after the inserted times: what is typed next, and a snippet, follow them.
TEST_F(AvailabilityInWindow, TheBodyTakesTheKeysAgainAfterTheInsertedTimes) {
  client::ComposeData draft;
  draft.accountId = 1;
  draft.to = "Vur Berg <vur@example.org>";
  draft.subject = "Next week";
  draft.body = "\n\n-- \nAnn";
  model().composer().setCompose(draft);
  settle();
  RichTextEditor* editor = ComposeView::messageBody();
  ASSERT_TRUE(editor && editor->isVisible());
  ASSERT_EQ(QApplication::focusWidget(), editor);
  typeText("Hi");
  ASSERT_EQ(body(), "Hi\n\n-- \nAnn");

  typeIn(Qt::Key_K, Qt::ControlModifier);
  ASSERT_EQ(model().palette.get(), app::PaletteMode::commands);
  typeText("insert my availability");
  typeIn(Qt::Key_Return);
  ASSERT_TRUE(model().invitations().findTime.get());
  typeIn(Qt::Key_Return);
  ASSERT_FALSE(model().invitations().findTime.get());
  const std::string times = "I'm free at these times:\nFri 15 Jan (CET): 09:00 to 10:00";
  EXPECT_EQ(body(), "Hi\n\n" + times + "\n\n-- \nAnn");

  EXPECT_EQ(QApplication::focusWidget(), editor);
  typeText("QQ");
  EXPECT_EQ(body(), "Hi\n\n" + times + "QQ\n\n-- \nAnn");
  shoot("availability-inserted-light");
  theme->setSystemDark(true);
  shoot("availability-inserted-dark");
  theme->setSystemDark(false);

  // A snippet right after goes where the caret is, not into the middle of the times.
  typeIn(Qt::Key_Semicolon, Qt::ControlModifier);
  ASSERT_EQ(model().palette.get(), app::PaletteMode::snippets);
  typeIn(Qt::Key_Return);
  EXPECT_EQ(body(), "Hi\n\n" + times + "QQThanks, Ann\n\n-- \nAnn");
  EXPECT_EQ(QApplication::focusWidget(), editor);
}

// The caret goes where the core put the times' end, also when what was written before them ends
// as they do: the keys typed next follow the times, never land inside them.
TEST_F(AvailabilityInWindow, TheCaretFollowsTheTimesWhateverTheBodyEndsWith) {
  const std::string times = "I'm free at these times:\nFri 15 Jan (CET): 09:00 to 10:00";
  for (const std::string written : {"See you at 10:00", "Budget is 100", "Ends in 0"}) {
    SCOPED_TRACE(written);
    client::ComposeData draft;
    draft.accountId = 1;
    draft.to = "Vur Berg <vur@example.org>";
    draft.subject = "Next week";
    draft.body = written + "\n\n-- \nAnn";
    model().composer().setCompose(draft);
    settle();
    RichTextEditor* editor = ComposeView::messageBody();
    ASSERT_TRUE(editor && editor->isVisible());
    editor->setFocus();
    settle();

    typeIn(Qt::Key_K, Qt::ControlModifier);
    ASSERT_EQ(model().palette.get(), app::PaletteMode::commands);
    typeText("insert my availability");
    typeIn(Qt::Key_Return);
    ASSERT_TRUE(model().invitations().findTime.get());
    typeIn(Qt::Key_Return);
    ASSERT_FALSE(model().invitations().findTime.get());
    ASSERT_EQ(body(), written + "\n\n" + times + "\n\n-- \nAnn");
    EXPECT_EQ(QApplication::focusWidget(), editor);
    typeText("QQ");
    EXPECT_EQ(body(), written + "\n\n" + times + "QQ\n\n-- \nAnn");
    model().composer().setCompose(std::nullopt);
    settle();
  }
}

// The header's symbol stands before the title; without a picture the title sat indented after
// an empty square.
TEST(FindTimeHeader, TheTitlesSymbolHasAPicture) {
  QImage image(18, 18, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  EXPECT_TRUE(paintSymbol(painter, QRectF(0, 0, 18, 18), "calendar.badge.clock", Qt::black));
}

}  // namespace
}  // namespace vorel::views
