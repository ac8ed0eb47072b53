// The app model's invitation work over a fake core: answers go once and show as sent only when
// the core recorded them, card links are checked against the open conversation, the keyboard's
// decline rule, proposing, declining a proposal, the add-to-calendar menu and find a time.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/invitations/find_time.h"
#include "app/state/invitations/invitations.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/invitations/propose.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using testing::failed;

// The card has an occurrence day, so it offers a scope, but no answer yet. Without a newTime it
// cannot be proposed for.
client::InvitationInfo invitationCard(int64_t message, bool expanded,
                                      std::optional<client::TimeSlot> newTime = std::nullopt) {
  client::InvitationInfo info;
  info.messageId = message;
  info.expanded = expanded;
  info.occurrenceDay = "Thu 5 Nov";
  info.organizer = "Vur";
  info.newTime = newTime;
  return info;
}

// Fake core with two ways of replying. Answers, proposals and declined proposals are recorded and
// their callback is kept until finish(), so a test can look at the state in between. The other
// calls reply before they return, with whatever the test put in the fields.
class InvitationCore : public testing::QuietCore {
 public:
  struct Answer {
    int64_t message;
    client::InvitationAnswer answer;
    client::AnswerOptions options;
    bool operator==(const Answer&) const = default;
  };

  // The counter goes into the html, so each reload yields a view that differs from the one before.
  // A test can then tell from an unchanged view that nothing was loaded again.
  void openThread(int64_t id, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    ++opens;
    client::ThreadView out = view;
    out.threadId = id;
    out.html = "reopened " + std::to_string(opens);
    done(out);
  }
  void answerInvitation(int64_t message, client::InvitationAnswer answer,
                        client::AnswerOptions options,
                        std::function<void(client::Outcome<std::string>)> done) override {
    answers.push_back({message, answer, std::move(options)});
    // There is one place for a kept callback: a later answer, proposal or decline replaces it.
    held = std::move(done);
  }
  void proposeNewTime(int64_t message, client::InvitationAnswer answer, int64_t start, int64_t end,
                      std::string note,
                      std::function<void(client::Outcome<std::string>)> done) override {
    // Reuses the Answer record for the note. The two trues are filler, since this call receives no
    // such options; the times go into a list of their own.
    proposals.push_back({message, answer, client::AnswerOptions{note, true, true}});
    proposedTimes.emplace_back(start, end);
    held = std::move(done);
  }
  void declineProposal(int64_t message,
                       std::function<void(client::Outcome<std::string>)> done) override {
    declined.push_back(message);
    held = std::move(done);
  }
  void addChoices(
      int64_t, std::function<void(client::Outcome<std::vector<client::AddChoice>>)> done) override {
    done(choices);
  }
  void addToCalendar(int64_t message, std::optional<int64_t> calendar,
                     std::function<void(client::Outcome<std::string>)> done) override {
    // Recorded before the outcome is chosen, so a failed try is in the list as well.
    added.emplace_back(message, calendar);
    if (addFails) return done(std::unexpected(client::Failure(failed(*addFails))));
    done(std::string("Added to Work."));
  }
  // The three look-ups write to one list, each with its own first word: "thread 4 5" means
  // conversation 4 over five days. That shows which look-up the panel used and how often.
  void findTimeForThread(
      int64_t thread, uint32_t days,
      std::function<void(client::Outcome<client::FindTimeOutcome>)> done) override {
    lookedUp.push_back("thread " + std::to_string(thread) + " " + std::to_string(days));
    done(lookup);
  }
  void findTimeForInvitation(
      int64_t message, uint32_t days,
      std::function<void(client::Outcome<client::FindTimeOutcome>)> done) override {
    lookedUp.push_back("invitation " + std::to_string(message) + " " + std::to_string(days));
    done(lookup);
  }
  client::CalendarList calendars() override { return calendarList; }
  void setCalendarEnabled(
      int64_t id, bool on,
      std::function<void(client::Outcome<std::vector<client::CalendarInfo>>)> done) override {
    enabled.emplace_back(id, on);
    // The switch is recorded even when it fails, and the reason set by the test comes back as the
    // failure.
    if (enableFails) return done(std::unexpected(client::Failure(failed(*enableFails))));
    done(std::vector<client::CalendarInfo>{});
  }
  std::vector<client::AccountInfo> accounts() override { return own; }
  std::vector<client::MailboxInfo> mailboxes(int64_t) override { return {}; }
  std::optional<std::string> enableFails;
  std::vector<client::AccountInfo> own;
  // Stands in for the browser sign-in. It refers back to the core that made it, so that core has
  // to outlive it.
  class Consent : public client::SignInApi {
   public:
    explicit Consent(InvitationCore& core) : core_(core) {}
    std::string url() override { return "https://accounts.example.com/consent"; }
    void finish(std::function<void(client::Outcome<client::AccountInfo>)> done) override {
      // Nothing is reported yet: the callback waits in consentGiven until the test calls it, which
      // plays the moment the user agrees. It copies `done` and does not refer to this object, so
      // it still works once the object is gone.
      core_.consentGiven = [done] { done(client::AccountInfo{}); };
    }

   private:
    InvitationCore& core_;
  };
  // Only beginning the consent is immediate; its result waits in Consent::finish.
  void beginCalendarConsent(
      int64_t id,
      std::function<void(client::Outcome<std::shared_ptr<client::SignInApi>>)> done) override {
    consents.push_back(id);
    done(std::shared_ptr<client::SignInApi>(std::make_shared<Consent>(*this)));
  }
  void findTimeForMe(int64_t account, uint32_t days,
                     std::function<void(client::Outcome<client::FindTimeOutcome>)> done) override {
    lookedUp.push_back("me " + std::to_string(account) + " " + std::to_string(days));
    done(lookup);
  }
  // From 60 minutes on only the first slot fits, which lets a test watch the selection when the
  // list gets shorter. `slots` must not be empty for such lengths, as one element is copied
  // without a check.
  std::vector<client::FindTimeSlot> findTimeSlots(client::FindTimeInfo, int64_t minutes) override {
    asked.push_back(minutes);
    return minutes >= 60 ? std::vector<client::FindTimeSlot>(slots.begin(), slots.begin() + 1)
                         : slots;
  }
  // Unlike findTimeSlots, returns the whole list at any length.
  std::vector<client::FindTimeSlot> freeTimes(client::FindTimeInfo, int64_t minutes) override {
    asked.push_back(minutes);
    return slots;
  }
  std::string availabilityText(client::FindTimeInfo, int64_t) override {
    return "I'm free at these times:\nFri 15 Jan (CET): 10:00 to 11:00";
  }
  client::WrittenBody addToWritten(std::string body, std::optional<int64_t>,
                                   std::string text) override {
    // The text goes before the body with a line break between them. The reported end is the length
    // of the text, so the caret lands right after it and before the break.
    return {text + "\n" + body, static_cast<uint32_t>(text.size())};
  }
  void replyProposing(int64_t thread, int64_t start, int64_t end, int32_t,
                      std::function<void(client::Outcome<client::ComposeData>)> done) override {
    client::ComposeData reply;
    reply.accountId = 1;
    reply.to = "vur@example.org";
    // The times are written as plain numbers so that a test can read from the body which slot
    // reached the core.
    reply.body = "Would " + std::to_string(start) + "-" + std::to_string(end) + " work?";
    reply.replyingTo = thread;
    done(reply);
  }

  // Plays the core's reply to the one call being held. The field is emptied before the callback
  // runs, so a call made from inside it can store its own. With nothing held, calling the empty
  // function throws.
  void finish(client::Outcome<std::string> told) {
    auto done = std::move(held);
    held = nullptr;
    done(std::move(told));
  }

  client::ThreadView view;
  int opens = 0;
  std::vector<Answer> answers;
  std::vector<Answer> proposals;
  std::vector<std::pair<int64_t, int64_t>> proposedTimes;
  std::vector<int64_t> declined;
  std::vector<std::pair<int64_t, std::optional<int64_t>>> added;
  std::optional<std::string> addFails;
  std::vector<client::AddChoice> choices;
  std::vector<std::string> lookedUp;
  std::vector<int64_t> asked;
  // Read at the time of each look-up, so a test can change it between two look-ups of the same
  // panel.
  client::Outcome<client::FindTimeOutcome> lookup{client::FindTimeOutcome{}};
  std::vector<client::FindTimeSlot> slots;
  std::function<void(client::Outcome<std::string>)> held;
  client::CalendarList calendarList;
  std::vector<std::pair<int64_t, bool>> enabled;
  std::vector<int64_t> consents;
  std::function<void()> consentGiven;
};

// Runs the model over InvitationCore with the fixture's own clock. Posted work happens only when a
// test runs the loop, which allows two presses before anything is delivered.
class InvitationActions : public testing::AppFixture {
 protected:
  // Opens conversation 4 holding these cards.
  InvitationCore& openCards(std::vector<client::InvitationInfo> invitations,
                            std::vector<client::ProposalInfo> proposals = {}) {
    auto& core = start(std::make_shared<InvitationCore>());
    // The cards have to be in place before the conversation is opened, because the fake copies its
    // view at that moment.
    core.view.invitations = std::move(invitations);
    core.view.proposals = std::move(proposals);
    model().reader().open(4);
    time.runUntilIdle();
    return core;
  }
  // Empty text stands for no toast, so a test can also check that nothing was said.
  std::string toastText() {
    const auto& t = model().toast.get();
    return t ? t->text : "";
  }
  AppEnvironment environment() override {
    AppEnvironment env = AppFixture::environment();
    // Links are noted here rather than opened in a browser.
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    return env;
  }
  std::vector<std::string> opened;
};

TEST_F(InvitationActions, AnAnswerShowsAsSentOnlyOnceTheCoreRecordedItAndGoesOnce) {
  // Both cards are expanded, so the answer should go to 11, the later one.
  auto& core = openCards({invitationCard(10, true), invitationCard(11, true)});
  // Note, quiet, this date only. Quiet comes out as notify false in the recorded options below.
  model().invitations().answerChoices.set(AnswerChoices{"See you there", true, true});
  model().run(Command::accept);
  model().run(Command::accept);  // a second press while the first is sending
  time.runUntilIdle();
  ASSERT_EQ(core.answers.size(), 1u);
  EXPECT_EQ(core.answers[0],
            (InvitationCore::Answer{11, client::InvitationAnswer::accept,
                                    client::AnswerOptions{"See you there", false, true}}));
  // The core has the request but has not replied, so the answer is still pending and no toast may
  // claim it was sent.
  EXPECT_EQ(model().invitations().pendingAnswer.get(), client::InvitationAnswer::accept);
  EXPECT_EQ(toastText(), "");
  const int opensBefore = core.opens;

  core.finish(std::string("Accepted for Thu 5 Nov. Vorel emailed Vur."));
  time.runUntilIdle();
  EXPECT_EQ(core.opens, opensBefore + 1);  // the card shows the new state
  EXPECT_EQ(model().invitations().pendingAnswer.get(), std::nullopt);
  // The note and quiet went with the answer; the occurrence chosen stays chosen on the card.
  EXPECT_EQ(model().invitations().answerChoices.get(), (AnswerChoices{"", false, true}));
  EXPECT_EQ(toastText(), "Accepted for Thu 5 Nov. Vorel emailed Vur.");
}

TEST_F(InvitationActions, AFailedAnswerLeavesTheCardAsItWasWithTheCoresSentence) {
  auto& core = openCards({invitationCard(10, true)});
  const AnswerChoices choices{"Late", false, false};
  model().invitations().answerChoices.set(choices);
  // The view is kept to compare after the failure. A reload would have changed its html, so
  // equality shows that the card was left alone.
  const auto before = model().reader().openThread.get();
  model().run(Command::maybe);
  time.runUntilIdle();
  const int opensBefore = core.opens;
  core.finish(
      std::unexpected(client::Failure(failed("Vorel has no copy of this invitation to "
                                             "reply to."))));
  time.runUntilIdle();
  EXPECT_EQ(core.opens, opensBefore);
  EXPECT_EQ(model().reader().openThread.get(), before);
  EXPECT_EQ(model().invitations().pendingAnswer.get(), std::nullopt);
  EXPECT_EQ(model().invitations().answerChoices.get(), choices);
  EXPECT_EQ(toastText(), "Vorel has no copy of this invitation to reply to.");
}

TEST_F(InvitationActions, TheShownCardIsTheLatestExpandedOneAndNothingShownDoesNothing) {
  auto& core = openCards({invitationCard(10, true), invitationCard(11, true)});
  // The reader's override collapses 11 although the card came expanded, which leaves 10 as the
  // latest expanded one.
  model().reader().expandedMessages.set({{11, false}});
  EXPECT_EQ(model().invitations().shownInvitation()->messageId, 10);
  model().reader().expandedMessages.set({{10, false}, {11, false}});
  // With both collapsed, the command finds no card: no request goes out and no toast appears.
  model().run(Command::accept);
  time.runUntilIdle();
  EXPECT_TRUE(core.answers.empty());
  EXPECT_EQ(toastText(), "");
}

TEST_F(InvitationActions, CardLinksTakeOnlyTheCardsActionsOnCardsOfTheOpenConversation) {
  auto& core =
      openCards({invitationCard(10, true)}, {client::ProposalInfo{12, "Va Verevuz", true}});
  struct Case {
    int64_t message;
    std::string action;
    bool taken;
  };
  // The rows share one model and run in order. "quiet" comes before "decline", so the decline goes
  // out without a reply, as the last check expects. The proposal declined in between is still
  // pending then and does not hold up the answer.
  const Case cases[] = {
      {10, "Accept", false},  // names are lower case only
      {10, "javascript:alert(1)", false},
      {99, "accept", false},            // no such card here
      {10, "decline-proposal", false},  // not a proposal
      {12, "accept", false},            // a proposal is not an invitation
      {10, "quiet", true},
      {12, "decline-proposal", true},
      {10, "decline", true},
  };
  for (const auto& c : cases) {
    const std::size_t refused = model().invitations().refusedCardActions.size();
    model().invitations().cardAction(c.message, c.action);
    time.runUntilIdle();
    // A refused link adds one line to refusedCardActions and a taken one adds none, so an
    // unchanged size means taken.
    EXPECT_EQ(model().invitations().refusedCardActions.size() == refused, c.taken)
        << c.action << c.message;
  }
  EXPECT_TRUE(model().invitations().answerChoices.get().quiet);
  EXPECT_EQ(core.declined, std::vector<int64_t>{12});
  ASSERT_EQ(core.answers.size(), 1u);
  EXPECT_EQ(core.answers[0].message, 10);
  EXPECT_EQ(core.answers[0].answer, client::InvitationAnswer::decline);
  EXPECT_FALSE(core.answers[0].options.notify);
}

// "Don't send a reply" lies on the card: clicking it closes whichever popover is open and flips
// the choice, each time.
TEST_F(InvitationActions, TheQuietLinkClosesAnOpenPopoverAndFlipsTheChoice) {
  openCards({invitationCard(10, true)});
  using Kind = RsvpPanel::Kind;
  // `quiet` is the value expected after the click. It starts false and each row clicks once, so
  // the column alternates; the last row clicks with no popover open.
  const struct {
    std::optional<Kind> open;
    bool quiet;
  } cases[] = {{Kind::note, true},
               {Kind::scope, false},
               {Kind::calendars, true},
               {Kind::propose, false},
               {std::nullopt, true}};
  for (const auto& c : cases) {
    model().invitations().rsvpPanel.set(c.open ? std::optional(RsvpPanel{*c.open, {}})
                                               : std::nullopt);
    EXPECT_TRUE(model().invitations().cardAction(10, "quiet"));
    time.runUntilIdle();
    EXPECT_FALSE(model().invitations().rsvpPanel.get()) << c.quiet;
    EXPECT_EQ(model().invitations().answerChoices.get().quiet, c.quiet);
  }
}

// With no invitation in the conversation, the decline command falls through to the proposal. The
// second press is dropped because pendingDecline is already set.
TEST_F(InvitationActions, DeclineTurnsDownTheShownProposalWhenNoInvitationIsShown) {
  auto& core = openCards({}, {client::ProposalInfo{12, "Va Verevuz", true}});
  model().run(Command::decline);
  model().run(Command::decline);  // one decline at a time
  time.runUntilIdle();
  EXPECT_EQ(core.declined, std::vector<int64_t>{12});
  EXPECT_EQ(model().invitations().pendingDecline.get(), 12);
  core.finish(std::string("Declined Va's proposal. Vorel emailed Va."));
  time.runUntilIdle();
  EXPECT_EQ(model().invitations().pendingDecline.get(), std::nullopt);
  EXPECT_EQ(toastText(), "Declined Va's proposal. Vorel emailed Va.");
}

TEST_F(InvitationActions, ProposeOpensFindATimeWithTheCardsLengthAndPickingFillsThePanel) {
  // The slot lasts 45 minutes and 50 seconds, to check that the length is rounded down to 45.
  auto& core = openCards(
      {invitationCard(10, true, client::TimeSlot{1'800'000'000, 1'800'000'000 + 45 * 60 + 50})});
  core.lookup = client::FindTimeOutcome{client::FindTimeOutcome::Ready{client::FindTimeInfo{}}};
  core.slots = {client::FindTimeSlot{1'800'003'600, 1'800'006'300, {}},
                client::FindTimeSlot{1'800'010'800, 1'800'013'500, {"Vur Berg"}}};
  // The palette is opened first so the test can see that proposing closes it.
  model().palette.set(PaletteMode::commands);
  model().run(Command::propose);
  EXPECT_EQ(model().palette.get(), std::nullopt);
  const auto request = model().invitations().findTime.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->minutes, 45);
  EXPECT_EQ(std::get<FindTimeRequest::Propose>(request->purpose).organizer, "Vur");

  // The look-up goes by invitation rather than by conversation, because the request came from a
  // card.
  FindTimePanel panel(model(), *request);
  time.runUntilIdle();
  EXPECT_EQ(core.lookedUp, std::vector<std::string>{"invitation 10 5"});
  EXPECT_EQ(panel.title(), "Find a new time for Vur");
  // Down moves from the first slot to the second, the one with a person whose calendar is not
  // known.
  EXPECT_TRUE(panel.handleKey("Down", ""));
  EXPECT_EQ(panel.selected().get(), 1u);
  EXPECT_EQ(panel.missingText(), "Not known: Vur Berg");
  // The day as "EEE d MMM" whatever the locale's own order.
  EXPECT_EQ(panel.span(core.slots[1]), "Fri 15 Jan, 12:00 to 12:45");
  // Picking closes the panel and keeps the slot for the card, but sends nothing; the message it is
  // for stays in proposeFor.
  EXPECT_TRUE(panel.handleKey("Return", ""));
  EXPECT_EQ(model().invitations().findTime.get(), std::nullopt);
  EXPECT_EQ(model().invitations().proposedSlot.get(),
            (client::TimeSlot{1'800'010'800, 1'800'013'500}));
  EXPECT_EQ(model().invitations().proposeFor.get(), 10);

  // Sending is a step of its own, and the times must reach the core exactly as picked.
  model().invitations().proposeNewTime(client::InvitationAnswer::maybe, 1'800'010'800,
                                       1'800'013'500, "Later?", 10);
  time.runUntilIdle();
  EXPECT_EQ(core.proposedTimes,
            (std::vector<std::pair<int64_t, int64_t>>{{1'800'010'800, 1'800'013'500}}));
  core.finish(std::string("Proposed Fri 15 Jan, 12:00 to 12:45 with a maybe. Vorel emailed Vur."));
  time.runUntilIdle();
  EXPECT_EQ(toastText(), "Proposed Fri 15 Jan, 12:00 to 12:45 with a maybe. Vorel emailed Vur.");
}

// The card is shown but has no newTime, so a toast explains and the panel stays closed.
TEST_F(InvitationActions, WithoutACardTakingANewTimeProposeOnlySaysSo) {
  openCards({invitationCard(10, true)});
  model().run(Command::propose);
  EXPECT_EQ(model().invitations().findTime.get(), std::nullopt);
  EXPECT_EQ(toastText(), "No invitation on screen takes a new time");
}

// An add that fails says so on the card as well as in a toast that stays until it can be read;
// trying again, or another conversation, takes the card's sentence away.
TEST_F(InvitationActions, AFailedAddIsToldOnTheCardAndInAToastLongEnoughToRead) {
  auto& core = openCards({invitationCard(10, true)});
  // A long server sentence, over 300 characters, which should still be on screen twelve seconds
  // later.
  const std::string server =
      "CalDAV PUT https://cal.example.org/work/e.ics: 500 " + std::string(300, 'x');
  core.addFails = server;
  model().invitations().addToCalendar(10, 2);
  time.runUntilIdle();
  EXPECT_EQ(toastText(), server);
  EXPECT_EQ(model().invitations().cardFailure.get(),
            (InvitationsModel::CardFailure{10, "Not added to your calendar: " + server}));
  EXPECT_EQ(model().invitations().pendingRemoval.get(), std::nullopt);
  time.advance(std::chrono::seconds(12));
  EXPECT_EQ(toastText(), server);

  core.addFails.reset();
  // The same add again, now successful: the old sentence leaves the card and the success replaces
  // the toast.
  model().invitations().addToCalendar(10, 2);
  time.runUntilIdle();
  EXPECT_EQ(toastText(), "Added to Work.");
  EXPECT_FALSE(model().invitations().cardFailure.get());

  core.addFails = "no";
  model().invitations().addToCalendar(10, 2);
  time.runUntilIdle();
  ASSERT_TRUE(model().invitations().cardFailure.get());
  // Opening another conversation clears the sentence at once, without running the loop first.
  model().reader().open(77);
  EXPECT_FALSE(model().invitations().cardFailure.get());
}

TEST_F(InvitationActions, TheAddMenuOpensOnTheDefaultWrapsAndAddsToTheHighlightedCalendar) {
  auto& core = openCards({invitationCard(10, true)});
  // The default is in the middle, so the first highlight shows that the flag was followed and not
  // the order.
  core.choices = {client::AddChoice{1, "Home", "me@example.org", std::nullopt, false},
                  client::AddChoice{2, "Work", "me@example.org", "#3366ff", true},
                  client::AddChoice{3, "Team", "me@example.org", std::nullopt, false}};
  model().invitations().openAddMenu(10, PageRect{10, 20, 80, 18});
  time.runUntilIdle();
  ASSERT_TRUE(model().invitations().rsvpPanel.get());
  EXPECT_EQ(model().invitations().rsvpPanel.get()->kind, RsvpPanel::Kind::calendars);
  EXPECT_EQ(model().invitations().addHighlight.get(), 2);
  model().invitations().moveAddHighlight(1);
  // From 2 the highlight goes to 3 and then wraps to 1; the step back below wraps from 1 to 3, so
  // both ends are covered.
  model().invitations().moveAddHighlight(1);
  EXPECT_EQ(model().invitations().addHighlight.get(), 1);
  model().invitations().moveAddHighlight(-1);
  EXPECT_EQ(model().invitations().addHighlight.get(), 3);
  // Adds to the highlighted calendar, 3, and not to the default, 2.
  model().invitations().addToCalendar(10, model().invitations().addHighlight.get());
  time.runUntilIdle();
  EXPECT_EQ(core.added, (std::vector<std::pair<int64_t, std::optional<int64_t>>>{{10, 3}}));
  EXPECT_EQ(toastText(), "Added to Work.");
  EXPECT_EQ(model().invitations().pendingRemoval.get(), std::nullopt);

  // With no choices the menu request ends in a toast.
  core.choices.clear();
  model().invitations().openAddMenu(10, PageRect{});
  time.runUntilIdle();
  EXPECT_EQ(toastText(), "Vorel has no calendar it can add this meeting to.");
}

TEST_F(InvitationActions, FindATimeForAConversationRepliesWithThePickedSlot) {
  auto& core = openCards({});
  core.lookup = client::FindTimeOutcome{client::FindTimeOutcome::Ready{client::FindTimeInfo{}}};
  core.slots = {client::FindTimeSlot{1'800'003'600, 1'800'005'400, {}}};
  // Uses the conversation selected in the list, 4, which openCards opened; no card is needed.
  model().invitations().findTimeForConversation();
  ASSERT_TRUE(model().invitations().findTime.get());
  FindTimePanel panel(model(), *model().invitations().findTime.get());
  time.runUntilIdle();
  EXPECT_EQ(core.lookedUp, std::vector<std::string>{"thread 4 5"});
  EXPECT_EQ(panel.footer(), "Fri 15 Jan, 10:00 to 10:30");
  // Picking for a reply asks the core for a draft and opens it, so the loop has to run before the
  // message is there. The body carries the slot's start and end.
  panel.pick();
  time.runUntilIdle();
  EXPECT_EQ(model().invitations().findTime.get(), std::nullopt);
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(model().composer().compose().get()->body, "Would 1800003600-1800005400 work?");
}

TEST_F(InvitationActions, InsertMyAvailabilityPutsTheCoresTextIntoTheMessage) {
  auto& core = start(std::make_shared<InvitationCore>());
  // No message is open yet, so there is no account to read free times from and the user is asked
  // to choose.
  model().invitations().insertMyAvailability();
  EXPECT_EQ(toastText(), "Choose who the message is from first");
  client::ComposeData draft;
  draft.accountId = 1;
  // The draft holds only a signature, so the result shows the times going in above it.
  draft.body = "-- \nAnn";
  model().composer().setCompose(draft);
  core.lookup = client::FindTimeOutcome{client::FindTimeOutcome::Ready{client::FindTimeInfo{}}};
  core.slots = {client::FindTimeSlot{1, 2, {}}, client::FindTimeSlot{3, 4, {}}};
  model().invitations().insertMyAvailability();
  ASSERT_TRUE(model().invitations().findTime.get());
  FindTimePanel panel(model(), *model().invitations().findTime.get());
  time.runUntilIdle();
  EXPECT_EQ(core.lookedUp, std::vector<std::string>{"me 1 5"});
  EXPECT_EQ(panel.footer(), "2 free times in the next 5 working days");
  EXPECT_TRUE(panel.handleKey("Down", ""));
  EXPECT_EQ(panel.selected().get(), 0u);  // the free times are listed, not chosen
  // Return inserts the text for the free times as a whole, since no single one can be chosen.
  panel.handleKey("Return", "");
  EXPECT_EQ(model().invitations().findTime.get(), std::nullopt);
  EXPECT_EQ(model().composer().compose().get()->body,
            "I'm free at these times:\nFri 15 Jan (CET): 10:00 to 11:00\n-- \nAnn");
}

TEST_F(InvitationActions, TheSampleAccountAloneGivesItsFreeTimesWithoutAFrom) {
  auto core = std::make_shared<InvitationCore>();
  // Set before start and loaded by reloadAccounts, so this is the only account in the list.
  core->own = {{5, client::AccountKind::imap, client::AccountProvider::synthetic, "Synthetic",
                "sample@synthetic.example.com", "Sample", false}};
  start(core);
  model().list().reloadAccounts();
  time.runUntilIdle();
  model().composer().setCompose(client::ComposeData{});
  ASSERT_FALSE(model().composer().compose().get()->accountId);  // the sample sends nothing
  ASSERT_EQ(model().list().accounts->size(), 1u);
  model().invitations().insertMyAvailability();
  EXPECT_EQ(toastText(), "");
  ASSERT_TRUE(model().invitations().findTime.get());
  // The request names account 5, taken from the account list because the message has none.
  EXPECT_EQ(model().invitations().findTime.get()->purpose,
            (std::variant<FindTimeRequest::Reply, FindTimeRequest::Propose,
                          FindTimeRequest::Availability>(FindTimeRequest::Availability{5})));
}

TEST_F(InvitationActions, TheLengthStepsThroughItsListFromAnyStart) {
  auto& core = start(std::make_shared<InvitationCore>());
  core.lookup = client::FindTimeOutcome{client::FindTimeOutcome::Ready{client::FindTimeInfo{}}};
  core.slots = {client::FindTimeSlot{1, 2, {}}, client::FindTimeSlot{3, 4, {}}};
  // 50 is not one of the steps, so the panel keeps it until a key moves to a neighbour.
  FindTimePanel panel(model(), FindTimeRequest{FindTimeRequest::Reply{4}, 50});
  time.runUntilIdle();
  EXPECT_EQ(panel.minutes().get(), 50);
  panel.handleKey("Down", "");
  EXPECT_EQ(panel.selected().get(), 1u);
  // Goes down to the nearest step below 50. From 45, the two keys after it go up to 60 and 90,
  // which shows that "=" counts as "+".
  panel.handleKey("", "-");
  EXPECT_EQ(panel.minutes().get(), 45);
  panel.handleKey("", "+");
  panel.handleKey("", "=");
  EXPECT_EQ(panel.minutes().get(), 90);
  // 90 is the longest step, so another press changes nothing.
  panel.handleKey("", "+");
  EXPECT_EQ(panel.minutes().get(), 90);
  EXPECT_EQ(panel.selected().get(), 0u);  // one slot from 60 on: back to the last
  struct Case {
    int64_t minutes;
    std::string text;
  };
  for (const Case& c : {Case{45, "45 min"}, Case{60, "1 h"}, Case{90, "1 h 30"}})
    EXPECT_EQ(FindTimePanel::lengthText(c.minutes), c.text);
  // A length of zero falls back to 30 minutes, and an empty organizer gives the title without a
  // name.
  FindTimePanel zero(model(), FindTimeRequest{FindTimeRequest::Propose{10, ""}, 0});
  EXPECT_EQ(zero.minutes().get(), 30);
  EXPECT_EQ(zero.title(), "Find a new time");
}

TEST_F(InvitationActions, ACalendarThatIsOffSaysSoAndAFailedLookUpShowsWhy) {
  auto& core = start(std::make_shared<InvitationCore>());
  // The look-up itself succeeds here: a calendar that is off is an outcome with its own phase, not
  // a failure.
  core.lookup =
      client::FindTimeOutcome{client::FindTimeOutcome::CalendarOff{2, "work@example.org", true}};
  FindTimePanel off(model(), FindTimeRequest{FindTimeRequest::Reply{4}, 30});
  time.runUntilIdle();
  EXPECT_EQ(off.phase().get(),
            FindTimePanel::Phase(FindTimePanel::CalendarOff{2, "work@example.org", true}));
  // A real failure shows the core's sentence in the panel and leaves nothing to pick.
  core.lookup = std::unexpected(client::Failure(failed("conversation 4 was not found")));
  FindTimePanel failedPanel(model(), FindTimeRequest{FindTimeRequest::Reply{4}, 30});
  time.runUntilIdle();
  EXPECT_EQ(failedPanel.phase().get(),
            FindTimePanel::Phase(FindTimePanel::Failed{"conversation 4 was not found"}));
  EXPECT_FALSE(failedPanel.canPick());
}

TEST_F(InvitationActions, TurningCalendarOnAsksForConsentInTheBrowserWhereTheAccountNeedsIt) {
  auto& core = start(std::make_shared<InvitationCore>());
  client::CalendarAccount google;
  google.account.id = 2;
  google.account.kind = client::AccountKind::gmail;
  // This flag sends the first account through the browser; the second account leaves it unset.
  google.needsConsent = true;
  client::CalendarAccount fastmail;
  fastmail.account.id = 3;
  core.calendarList.accounts = {google, fastmail};
  core.lookup =
      client::FindTimeOutcome{client::FindTimeOutcome::CalendarOff{2, "work@example.org", true}};
  FindTimePanel panel(model(), FindTimeRequest{FindTimeRequest::Reply{4}, 30});
  time.runUntilIdle();
  panel.turnOn(2);
  time.runUntilIdle();
  // The browser opens on the provider's consent page; nothing turns on until it is given.
  EXPECT_EQ(core.consents, std::vector<int64_t>{2});
  EXPECT_EQ(opened, std::vector<std::string>{"https://accounts.example.com/consent"});
  EXPECT_TRUE(core.enabled.empty());
  EXPECT_TRUE(panel.turningOn().get());
  // Ignored while the first consent is still waiting, so no second page opens.
  panel.turnOn(2);  // once at a time
  time.runUntilIdle();
  EXPECT_EQ(core.consents.size(), 1u);

  // The outcome is changed before consent is given, so the look-up that follows finds the calendar
  // ready.
  core.lookup = client::FindTimeOutcome{client::FindTimeOutcome::Ready{client::FindTimeInfo{}}};
  ASSERT_TRUE(core.consentGiven);
  core.consentGiven();
  time.runUntilIdle();
  EXPECT_FALSE(panel.turningOn().get());
  // One look-up from opening the panel and one after the consent.
  EXPECT_EQ(core.lookedUp.size(), 2u);  // looked again
  EXPECT_TRUE(std::holds_alternative<FindTimePanel::Ready>(panel.phase().get()));

  // An account with a password turns on at once, without the browser.
  core.lookup =
      client::FindTimeOutcome{client::FindTimeOutcome::CalendarOff{3, "ann@fastmail.com", false}};
  FindTimePanel other(model(), FindTimeRequest{FindTimeRequest::Reply{4}, 30});
  time.runUntilIdle();
  other.turnOn(3);
  time.runUntilIdle();
  // Only account 3 is listed: the consent path for account 2 never went through
  // setCalendarEnabled. The browser count also stays at one.
  EXPECT_EQ(core.enabled, (std::vector<std::pair<int64_t, bool>>{{3, true}}));
  EXPECT_EQ(opened.size(), 1u);

  // A switch that fails says why, and the panel loads again.
  core.enableFails = "keyring: No matching credential found";
  core.lookup =
      client::FindTimeOutcome{client::FindTimeOutcome::CalendarOff{3, "ann@fastmail.com", false}};
  FindTimePanel failing(model(), FindTimeRequest{FindTimeRequest::Reply{4}, 30});
  time.runUntilIdle();
  // Counted just before the try, so the check below sees only the reload it causes. The outcome is
  // still CalendarOff, and the panel returns to that phase.
  const size_t looks = core.lookedUp.size();
  failing.turnOn(3);
  time.runUntilIdle();
  EXPECT_EQ(toastText(), "keyring: No matching credential found");
  EXPECT_FALSE(failing.turningOn().get());
  EXPECT_EQ(core.lookedUp.size(), looks + 1);
  EXPECT_TRUE(std::holds_alternative<FindTimePanel::CalendarOff>(failing.phase().get()));
}

// A date answered alone reads as answered only while that date is the card's scope; the whole
// series shows its own answer, and a card without a scope its one answer.
TEST(ScopedAnswerTest, EachScopeShowsItsOwnAnswer) {
  using R = client::EventResponse;
  using A = client::InvitationAnswer;
  struct Case {
    const char* name;
    std::optional<std::string> day;  // none: no scope to choose
    std::optional<R> date;
    std::optional<R> series;
    bool only;
    std::optional<A> shown;
  };
  // The first two rows differ only in the scope, as do the next two, so each pair shows the same
  // card read both ways. The needsAction row checks that a response which is no answer stays
  // empty.
  const Case cases[] = {
      {"the date accepted, whole series chosen", "Thu 5 Nov", R::accepted, std::nullopt, false,
       std::nullopt},
      {"the date accepted, the date chosen", "Thu 5 Nov", R::accepted, std::nullopt, true,
       A::accept},
      {"series declined, a date maybe", "Thu 5 Nov", R::tentative, R::declined, false, A::decline},
      {"series declined, the date chosen", "Thu 5 Nov", R::tentative, R::declined, true, A::maybe},
      {"series needs action", "Thu 5 Nov", R::needsAction, R::needsAction, false, std::nullopt},
      {"one meeting, no scope", std::nullopt, R::accepted, std::nullopt, false, A::accept},
  };
  for (const auto& c : cases) {
    client::InvitationInfo info = invitationCard(1, true);
    // Replaces the day that invitationCard fills in, so the last row really has no scope.
    info.occurrenceDay = c.day;
    info.answer = c.date;
    info.seriesAnswer = c.series;
    AnswerChoices choices;
    choices.occurrenceOnly = c.only;
    EXPECT_EQ(scopedAnswer(info, choices), c.shown) << c.name;
  }
}

TEST(ProposeTimesTest, TheEndFollowsTheStartAndAPickedSlotReplacesBoth) {
  // One hour ahead of UTC, so the dates do not depend on the zone of the machine running the test.
  const auto zone = CalendarZone::fixed(3600);
  // Fri 15 Jan 2027 09:00 to 09:45 in the zone.
  auto times = ProposeTimes::of(client::TimeSlot{1'800'000'000, 1'800'002'700});
  EXPECT_EQ(times.summary(zone), "Fri, Jan 15 \u00b7 45 minutes");
  // Moving the start by an hour carries the end along: 1800003600 plus the 2700 seconds of length
  // gives 1800006300.
  times.setStart(1'800'003'600);
  EXPECT_EQ(times.end, 1'800'006'300);
  times.setEnd(1'800'003'000);  // before the start: the length stays
  EXPECT_FALSE(times.valid());
  EXPECT_EQ(times.summary(zone), "The new time ends before it starts");
  // The invalid end did not become a negative length; the earlier 45 minutes are kept.
  EXPECT_EQ(times.length, 2700);
  // Starts on Friday at 23:00 in the zone and lasts a day and 90 minutes, which ends on Sunday at
  // 00:30. The summary therefore names two dates two days apart, and 91800 seconds make 1530
  // minutes.
  times.take(client::TimeSlot{1'800'050'400, 1'800'050'400 + 86400 + 5400});
  EXPECT_EQ(times.summary(zone), "Fri, Jan 15 to Sun, Jan 17 \u00b7 1 day, 1 hour, 30 minutes");
  EXPECT_EQ(times.minutes(), 1530);
  EXPECT_EQ(lengthWords(5400), "1 hour, 30 minutes");
  // Parts that are zero are left out, so a length of zero has no words at all.
  EXPECT_EQ(lengthWords(0), "");
  // Spelled in the locale's words.
  EXPECT_EQ(lengthWords(86400 + 60, "de_DE"), "1 Tag, 1 Minute");
  // The number and the word are joined by a no-break space here, so a plain space would not match.
  EXPECT_EQ(lengthWords(2 * 3600, "fr_FR"), "2\u00a0heures");
}

}  // namespace
}  // namespace vorel::app
