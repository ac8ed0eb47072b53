/*
 * Runs the compose model against a fake core that records what it is asked and fails on demand,
 * then checks those records, the toast and the model's observed state. Posted and delayed work
 * runs only when a test moves the clock, which lets a test look at the state before and after an
 * answer or an autosave. Table tests run all their rows on one fixture, so each row first clears
 * the records and state the row before left behind.
 */
#include "app/state/compose/compose.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/when_format.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using client::ComposeData;
using client::CoreError;
using client::ReplyMode;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AppFixture;
using testing::QuietCore;

using testing::failed;

// Has an account and a recipient, so it never counts as empty, even with an empty subject. With no
// sample account loaded it can also be sent as it stands.
ComposeData message(std::string subject, std::optional<int64_t> draftId = std::nullopt) {
  ComposeData c;
  c.accountId = 1;
  c.to = "ann@example.com";
  c.subject = std::move(subject);
  c.draftId = draftId;
  return c;
}

// Records every compose call; each can be made to fail. Replies wait until the test answers
// them, as the bridge would answer later on its own thread.
class ComposeCore : public QuietCore {
 public:
  // The arguments of one send as the model passed them: times are Unix seconds, and no sendAt
  // means send now.
  struct Send {
    ComposeData compose;
    std::optional<int64_t> sendAt;
    std::optional<int64_t> remindAt;
  };
  struct Reply {
    int64_t threadId;
    ReplyMode mode;
    int32_t utcOffset;
    std::function<void(client::Outcome<ComposeData>)> done;
  };

  ComposeData newCompose() override {
    // The throw takes startCompose into its fallback, which opens a message with no account at
    // all.
    if (newComposeFails) throw failed("No account can send.");
    ComposeData made = message("");
    // Replaces the account that message() set. With none here, fillSender has to find the sender,
    // which is how the account tests reach it.
    made.accountId = newAccount;
    made.body = "\n\n-- \nAnn";
    return made;
  }
  std::vector<client::AccountInfo> accounts() override { return accountList; }
  std::vector<client::MailboxInfo> mailboxes(int64_t) override { return {}; }
  std::vector<ComposeData> drafts() override { return stored; }
  std::optional<ComposeData> draft(int64_t draftId) override {
    for (const auto& d : stored) {
      // A stored message without a draft id compares unequal to every id, so it is never found.
      if (d.draftId == draftId) return d;
    }
    return std::nullopt;
  }
  void replyCompose(int64_t threadId, ReplyMode mode, int32_t utcOffset,
                    std::function<void(client::Outcome<ComposeData>)> done) override {
    replies.push_back({threadId, mode, utcOffset, std::move(done)});
  }
  int64_t saveDraft(ComposeData compose) override {
    // Recorded before the failure, so a save that throws still counts as an attempt. The count
    // also makes the new id: the first save is already in the list when the id is worked out,
    // giving 40 + 1 = 41, while a message that has a draft keeps its own id.
    saves.push_back(compose);
    if (saveFails) throw failed("The disk is full.");
    return compose.draftId.value_or(40 + static_cast<int64_t>(saves.size()));
  }
  void discardDraft(int64_t draftId) override {
    discards.push_back(draftId);
    if (discardFails) throw failed("No such draft.");
  }
  int64_t send(ComposeData compose, std::optional<int64_t> sendAt,
               std::optional<int64_t> remindAt) override {
    // Kept even when the send then throws, so tests of a failing send expect one entry here, not
    // none.
    sends.push_back({std::move(compose), sendAt, remindAt});
    if (sendFails) throw failed("Choose an account to send from.");
    return 77;
  }
  std::optional<ComposeData> cancelSend(int64_t token) override {
    cancels.push_back(token);
    if (cancelFails) throw failed("The message is already being sent.");
    // When this is empty the model treats the message as gone, just as it does when cancelSend
    // throws.
    return takenBack;
  }
  std::vector<client::ScheduledInfo> scheduled() override {
    ++scheduledReads;
    return {};
  }
  std::string swapSignature(std::string body, std::optional<int64_t> from,
                            std::optional<int64_t> to) override {
    swaps.push_back({from, to});
    if (swapFails) throw failed("not found: account 2");
    // Adds a mark instead of replacing the signature, so the body shows which account the swap was
    // for; a change to no account shows as 0.
    return body + " (signed " + std::to_string(to.value_or(0)) + ")";
  }

  std::optional<int64_t> newAccount = 1;
  std::vector<client::AccountInfo> accountList;
  std::vector<ComposeData> stored;
  bool newComposeFails = false, saveFails = false, discardFails = false, sendFails = false,
       cancelFails = false, swapFails = false;
  std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> swaps;
  std::optional<ComposeData> takenBack;
  std::vector<Reply> replies;
  std::vector<ComposeData> saves;
  std::vector<int64_t> discards;
  std::vector<Send> sends;
  std::vector<int64_t> cancels;
  int scheduledReads = 0;
};

// Starts the app on a ComposeCore and keeps a plain pointer to it. The pointer owns nothing:
// core() is good only while something still holds the shared pointer handed to start().
class ComposeFixture : public AppFixture {
 protected:
  ComposeCore& core() { return *core__; }
  void SetUp() override { core__ = &start(std::make_shared<ComposeCore>()); }
  // Rounds down to whole seconds as the model does, so a time built from now() meets the model's
  // undo-window comparison at exact values.
  int64_t now() const { return std::chrono::floor<seconds>(time.now().time_since_epoch()).count(); }
  std::string toastText() const {
    return model_->toast.get() ? model_->toast.get()->text : std::string("(no toast)");
  }
  // Opens `c` as the compose window would show it.
  void open(ComposeData c) { model().composer().setCompose(std::move(c)); }

  ComposeCore* core__ = nullptr;
};

using ComposeOpening = ComposeFixture;

TEST_F(ComposeOpening, ANewMessageClearsTheReminderAndScheduleAndOpensBlankWithoutAnAccount) {
  for (bool fails : {false, true}) {
    core().newComposeFails = fails;
    // The first pass leaves its message open. Were it still open when the second pass sets a
    // schedule, startCompose would send it again for that time before opening the new one.
    model().composer().setCompose(std::nullopt);
    model().composer().composeReminder.set(Reminder{now() + 86400, "Tomorrow"});
    model().composer().composeSchedule.set(Reminder{now() + 3600, "later"});
    model().composer().startCompose();
    ASSERT_TRUE(model().composer().compose().get()) << fails;
    // No accounts are loaded here, so fillSender finds nobody to fill in and the fallback message
    // stays without a sender.
    EXPECT_EQ(model().composer().compose().get()->accountId,
              fails ? std::nullopt : std::optional<int64_t>(1));
    EXPECT_FALSE(model().composer().composeReminder.get());
    EXPECT_FALSE(model().composer().composeSchedule.get());
  }
}

TEST_F(ComposeOpening, AReplyAnswersOnTheMainThreadAndReplacesTheOpenMessage) {
  model().composer().reply(ReplyMode::reply, std::nullopt);  // nothing given, nothing open
  EXPECT_TRUE(core().replies.empty());

  model().list().selectedThreadID.set(5);
  model().composer().composeReminder.set(Reminder{now() + 86400, "Tomorrow"});
  model().composer().reply(ReplyMode::replyAll, std::nullopt);
  // A thread given by the caller wins over the selected one: this asks for 8 although 5 is
  // selected.
  model().composer().reply(ReplyMode::forward, 8);
  ASSERT_EQ(core().replies.size(), 2u);
  EXPECT_EQ(core().replies[0].threadId, 5);
  EXPECT_EQ(core().replies[0].mode, ReplyMode::replyAll);
  EXPECT_EQ(core().replies[0].utcOffset, 3600);
  EXPECT_EQ(core().replies[1].threadId, 8);

  // Both answer, the second first: each replaces the open message once it is back on the main
  // thread, in the order they answered.
  core().replies[1].done(message("Fwd: plans"));
  // Answering only posts the work to the main thread, so nothing may be open until the clock runs
  // it.
  EXPECT_FALSE(model().composer().compose().get());
  time.runUntilIdle();
  EXPECT_EQ(model().composer().compose().get()->subject, "Fwd: plans");
  EXPECT_FALSE(model().composer().composeReminder.get());
  core().replies[0].done(message("Re: plans"));
  time.runUntilIdle();
  EXPECT_EQ(model().composer().compose().get()->subject, "Re: plans");
}

TEST_F(ComposeOpening, AFailedReplyShowsTheErrorAndLeavesTheOpenMessageAsItWas) {
  open(message("Taken back", 9));
  const Reminder schedule{now() + 3600, "at ten"};
  model().composer().composeSchedule.set(schedule);
  model().composer().reply(ReplyMode::reply, 5);
  // The failure branch returns before setAside, so the open message is neither sent nor saved and
  // its schedule is not cleared.
  core().replies[0].done(std::unexpected(client::Failure(failed("No such conversation."))));
  time.runUntilIdle();
  EXPECT_EQ(toastText(), "No such conversation.");
  EXPECT_EQ(model().composer().compose().get()->subject, "Taken back");
  // Its send time stays too, so closing it still sends it then.
  EXPECT_EQ(model().composer().composeSchedule.get(), schedule);
  // An error toast, which has no undo, is gone after three seconds; a send toast stays for six.
  time.advance(seconds(3));
  EXPECT_FALSE(model().toast.get());
}

TEST_F(ComposeOpening, AReplyThatAnswersAfterTheModelIsGoneTouchesNothing) {
  model().composer().reply(ReplyMode::reply, 5);
  // Copied out first, because the core that stores the callback may go away with the model. The
  // callback still posts its work; that work checks the shared alive flag before it touches the
  // model.
  auto done = core().replies[0].done;
  model_.reset();
  done(message("Re: late"));
  time.runUntilIdle();  // ASan would catch a touch of the freed model
}

TEST_F(ComposeOpening, ReplacingAMessageTakenFromTheScheduleSendsItForItsTimeAgain) {
  open(message("Taken back", 9));
  model().composer().composeSchedule.set(Reminder{now() + 3600, "at ten"});
  // Opening a new message goes through setAside, which finds a schedule an hour away, beyond the
  // ten-second undo window, and sends the old message with that same time. It goes with its draft
  // id 9 and is not discarded.
  model().composer().startCompose();
  ASSERT_EQ(core().sends.size(), 1u);
  EXPECT_EQ(core().sends[0].sendAt, now() + 3600);
  EXPECT_EQ(core().sends[0].compose.draftId, 9);
  EXPECT_TRUE(core().discards.empty());
  EXPECT_EQ(model().composer().compose().get()->subject, "");
}

using ComposeSending = ComposeFixture;

TEST_F(ComposeSending, TheToastNamesWhenTheMessageLeavesAndItsReminder) {
  struct Case {
    std::optional<int64_t> in;  // seconds from now
    std::optional<std::string> label;
    std::optional<std::string> reminder;
    std::string toast;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "Sending in 10 seconds"},
      {std::nullopt, std::nullopt, "Fri 09:00", "Sending in 10 seconds, reminder Fri 09:00"},
      {3600, "Thu 10:00", std::nullopt, "Scheduled for Thu 10:00"},
      {3600, "Thu 10:00", "Mon 09:00", "Scheduled for Thu 10:00, reminder Mon 09:00"},
      // The core sends these when its undo window ends; no past time is named.
      {5, "Thu 08:00", std::nullopt, "Sending in 10 seconds"},
      {-60, "Thu 07:59", std::nullopt, "Sending in 10 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toast);
    core().sends.clear();
    open(message("Plans"));
    // A schedule that differs from every row's time shows that sendCompose follows its arguments,
    // not the stored schedule, and that a successful send clears the schedule.
    model().composer().composeSchedule.set(Reminder{now() + 7200, "old time"});
    // Rows without a reminder set nothing here; they depend on the send of the row before having
    // cleared its own.
    if (c.reminder) model().composer().composeReminder.set(Reminder{now() + 86400, *c.reminder});
    const auto focus = model().focusListRequest.get();
    const std::optional<int64_t> at = c.in ? std::optional(now() + *c.in) : std::nullopt;
    model().composer().sendCompose(at, c.label);

    ASSERT_EQ(core().sends.size(), 1u);
    // The core gets the time unchanged even when the toast does not name it. For the row with 5,
    // now + 5 is not later than now + 10, so the toast says ten seconds while sendAt is still now
    // + 5.
    EXPECT_EQ(core().sends[0].sendAt, at);
    EXPECT_EQ(core().sends[0].remindAt, c.reminder ? std::optional(now() + 86400) : std::nullopt);
    EXPECT_EQ(toastText(), c.toast);
    // The undo carries the token the core returned from send, 77 in the fake, since that token is
    // what a later cancelSend needs.
    EXPECT_EQ(model().toast.get()->undo, ToastUndo{ToastUndo::Send{77}});
    EXPECT_FALSE(model().composer().compose().get());
    EXPECT_FALSE(model().composer().composeReminder.get());
    EXPECT_FALSE(model().composer().composeSchedule.get());
    EXPECT_EQ(model().focusListRequest.get(), focus + 1);
  }
}

// The send toast says when the message goes, with its reminder, and offers Undo for 6 s.
TEST_F(ComposeSending, TheSendToastSaysTenSecondsAndStaysSix) {
  open(message("Plans"));
  model().composer().composeReminder.set(Reminder{now() + 86400, "Fri 09:00"});
  model().composer().sendCompose(std::nullopt, std::nullopt);
  EXPECT_EQ(toastText(), "Sending in 10 seconds, reminder Fri 09:00");
  // One millisecond short of six seconds and then the last one: together they fix the moment the
  // toast leaves at 6000 ms.
  time.advance(milliseconds(5999));
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(toastText(), "Sending in 10 seconds, reminder Fri 09:00");
  EXPECT_TRUE(model().toast.get()->undo);
  time.advance(milliseconds(1));
  EXPECT_FALSE(model().toast.get());
}

TEST_F(ComposeSending, OnlyAnAccountThatCanSendIsOfferedOrFilledIn) {
  // The synthetic provider is what marks the sample account; the model keeps such an account out
  // of senders() and does not accept it as a message's sender.
  const client::AccountInfo sample{
      .id = 1, .provider = client::AccountProvider::synthetic, .address = "me@sample"};
  const client::AccountInfo work{
      .id = 2, .provider = client::AccountProvider::imap, .address = "me@work.example"};
  const client::AccountInfo home{
      .id = 3, .provider = client::AccountProvider::google, .address = "me@home.example"};
  const std::string sampleCannot =
      "The sample account can't send mail. Add an account to send from.";
  struct Case {
    const char* name;
    std::vector<client::AccountInfo> accounts;
    std::optional<int64_t> made;  // the account the core gives a new message
    std::optional<int64_t> from;  // the message's account once open
    std::optional<std::string> cannot;
  };
  const Case cases[] = {
      {"the sample alone", {sample}, std::nullopt, std::nullopt, sampleCannot},
      {"a reply from the sample", {sample}, 1, 1, sampleCannot},
      {"no account at all", {}, std::nullopt, std::nullopt, "Add an account to send from."},
      // The From row is hidden with one account, so the message must not wait for a choice.
      {"one account that can send", {work}, std::nullopt, 2, std::nullopt},
      {"two: the From picker asks", {work, home}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that cannot send leave their message open, so it is dropped here and every row starts
    // with none.
    model().composer().setCompose(std::nullopt);
    core().accountList = c.accounts;
    core().newAccount = c.made;
    core().sends.clear();
    core().swaps.clear();
    model().list().reloadAccounts();
    // The model looks for senders in the loaded account list and not in the core, so the reload
    // has to finish before a message is opened.
    time.runUntilIdle();
    model().composer().startCompose();
    ASSERT_TRUE(model().composer().compose().get());
    EXPECT_EQ(model().composer().compose().get()->accountId, c.from);
    EXPECT_EQ(model().composer().cannotSend(), c.cannot);
    // Filled in with its signature, as choosing it would.
    EXPECT_EQ(core().swaps.size(), c.from && !c.made ? 1u : 0u);
    model().toast.set(std::nullopt);
    model().composer().sendCompose(std::nullopt, std::nullopt);
    // With two accounts cannotSend gives no reason, so the message reaches the core although it
    // has no sender, and the fake accepts it. The rows with a reason stop before the core is
    // called.
    EXPECT_EQ(core().sends.size(), c.cannot ? 0u : 1u);
    if (c.cannot) {
      EXPECT_EQ(toastText(), *c.cannot);
      EXPECT_TRUE(model().composer().compose().get());  // nothing typed is lost
    }
  }
}

TEST_F(ComposeSending, AFailedSendKeepsTheMessageItsReminderAndSchedule) {
  core().sendFails = true;
  open(message("Plans"));
  const Reminder reminder{now() + 86400, "Tomorrow"}, schedule{now() + 3600, "at ten"};
  model().composer().composeReminder.set(reminder);
  model().composer().composeSchedule.set(schedule);
  // When the core throws, sendCompose shows the error and returns before it closes the message or
  // clears anything, so the user can try again with the same reminder and schedule.
  model().composer().sendCompose(std::nullopt, std::nullopt);
  EXPECT_EQ(toastText(), "Choose an account to send from.");
  EXPECT_FALSE(model().toast.get()->undo);
  EXPECT_EQ(model().composer().compose().get()->subject, "Plans");
  EXPECT_EQ(model().composer().composeReminder.get(), reminder);
  EXPECT_EQ(model().composer().composeSchedule.get(), schedule);
  model().composer().setCompose(std::nullopt);
  model().composer().sendCompose(std::nullopt, std::nullopt);  // nothing open: no call
  // Still one: the failed attempt was recorded, and the call with nothing open returned before
  // reaching the core.
  EXPECT_EQ(core().sends.size(), 1u);
}

using ComposeDrafts = ComposeFixture;

TEST_F(ComposeDrafts, OnlyMessagesWithSomethingInThemCount) {
  struct Case {
    std::function<void(ComposeData&)> change;
    bool empty;
  };
  const std::vector<Case> cases = {
      {[](ComposeData&) {}, true},
      {[](ComposeData& c) { c.body = " \t\r\n\u00a0\u3000\n"; }, true},  // Unicode white space
      {[](ComposeData& c) { c.body = "\n hi \n"; }, false},
      {[](ComposeData& c) { c.subject = "Plans"; }, false},
      {[](ComposeData& c) { c.bcc = "x@example.com"; }, false},
      {[](ComposeData& c) {
         c.attachments.push_back({"a.pdf", "application/pdf", "/a"});
       },
       false},
      {[](ComposeData& c) { c.body = "\xff"; }, false},  // a broken byte is still content
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ComposeData c;
    c.accountId = 1;  // the account alone is not content
    cases[i].change(c);
    EXPECT_EQ(isEmpty(c), cases[i].empty) << i;
  }
}

TEST_F(ComposeDrafts, TheFirstSaveGivesTheMessageItsDraftAndLaterSavesReplaceIt) {
  open(ComposeData{});
  model().composer().saveDraft();  // empty: never saved
  EXPECT_TRUE(core().saves.empty());

  open(message("Plans"));
  model().composer().saveDraft();
  // The id from the first save, 40 + 1, is written back into the open message. Without that the
  // next save would add a second draft instead of replacing this one.
  EXPECT_EQ(model().composer().compose().get()->draftId, 41);
  model().composer().saveDraft();
  ASSERT_EQ(core().saves.size(), 2u);
  EXPECT_EQ(core().saves[1].draftId, 41);

  core().saveFails = true;  // ignored: no toast, nothing changes
  // saveDraft catches what the core throws and only logs it, unlike closeCompose, which has to
  // show the error because the message would otherwise be lost.
  model().composer().saveDraft();
  EXPECT_FALSE(model().toast.get());
  EXPECT_EQ(model().composer().compose().get()->draftId, 41);
}

TEST_F(ComposeDrafts, AutosaveRunsThreeSecondsAfterTheLastEdit) {
  open(message("Plans"));
  model().composer().composeEdited();
  time.advance(seconds(2));
  // The second edit cancels the timer due at 3 s and starts one due at 5 s. At 4.999 s nothing has
  // been saved yet, and the next millisecond saves once.
  model().composer().composeEdited();
  time.advance(milliseconds(2999));
  EXPECT_TRUE(core().saves.empty());
  time.advance(milliseconds(1));
  EXPECT_EQ(core().saves.size(), 1u);
  time.advance(seconds(10));
  EXPECT_EQ(core().saves.size(), 1u);

  // Edits not yet saved go into the draft before a new message replaces them.
  model().composer().composeEdited();
  // setAside finds the timer still waiting, cancels it and saves at once, so the edit lands in the
  // old message's draft and no later save hits the new message.
  model().composer().startCompose();
  EXPECT_EQ(core().saves.size(), 2u);
  time.advance(seconds(10));
  EXPECT_EQ(core().saves.size(), 2u);  // the new message was never edited
}

using ComposeClosing = ComposeFixture;

TEST_F(ComposeClosing, ClosingSendsAScheduledMessageAgainOrSavesTheDraft) {
  struct Case {
    std::string name;
    bool empty;
    std::optional<int64_t> scheduledIn;  // seconds from now
    std::optional<int64_t> sentAt;       // seconds from now; nullopt with `sends`: now
    bool sends;
    std::string toast;
  };
  // Closing keeps a schedule only if it lies beyond the ten-second undo window. At 3600 seconds
  // the stored time is sent on; at 5, and at exactly 10, since now + 10 is not less than now + 10,
  // the message goes out without a time. An empty message is neither sent nor saved, even with a
  // schedule.
  const std::vector<Case> cases = {
      {"empty", true, std::nullopt, std::nullopt, false, "(no toast)"},
      {"empty scheduled", true, 3600, std::nullopt, false, "(no toast)"},
      {"subject only", false, std::nullopt, std::nullopt, false, "Saved to Drafts"},
      {"five seconds away", false, 5, std::nullopt, true,
       "Sending in 10 seconds, reminder Tomorrow"},
      {"ten seconds away", false, 10, std::nullopt, true,
       "Sending in 10 seconds, reminder Tomorrow"},
      {"an hour away", false, 3600, 3600, true, "Scheduled for at ten, reminder Tomorrow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core().sends.clear();
    core().saves.clear();
    model().toast.set(std::nullopt);
    open(c.empty ? ComposeData{} : message("Plans"));
    const Reminder reminder{now() + 86400, "Tomorrow"};
    model().composer().composeReminder.set(reminder);
    model().composer().composeSchedule.set(
        c.scheduledIn ? std::optional(Reminder{now() + *c.scheduledIn, "at ten"}) : std::nullopt);
    const auto focus = model().focusListRequest.get();
    model().composer().closeCompose();

    ASSERT_EQ(core().sends.size(), c.sends ? 1u : 0u);
    if (c.sends) {
      EXPECT_EQ(core().sends[0].sendAt, c.sentAt ? std::optional(now() + *c.sentAt) : std::nullopt);
      EXPECT_EQ(core().sends[0].remindAt, reminder.at);
    }
    // A send that works closes the message, so the save that follows in closeCompose finds nothing
    // open and makes no draft.
    EXPECT_EQ(core().saves.size(), !c.empty && !c.sends ? 1u : 0u);
    EXPECT_EQ(toastText(), c.toast);
    EXPECT_FALSE(model().composer().compose().get());
    EXPECT_FALSE(model().composer().composeSchedule.get());
    // A reminder outlives a close; only a send uses it up.
    EXPECT_EQ(model().composer().composeReminder.get() == reminder, !c.sends);
    // Two steps when the message is sent: sendCompose asks for the list's focus and closeCompose,
    // which called it, asks again.
    EXPECT_EQ(model().focusListRequest.get(), focus + (c.sends ? 2 : 1));
    EXPECT_TRUE(core().discards.empty());
  }
}

TEST_F(ComposeClosing, ClosingAfterAScheduledSendLeavesTheScheduledMessageAlone) {
  open(message("Plans", 9));
  model().composer().composeEdited();  // an autosave still pending when the message goes
  model().composer().sendCompose(now() + 3600, "Thu 10:00");
  model().composer().closeCompose();
  // Five seconds is past the three-second autosave, so a timer left running would have saved by
  // now, and still inside the send toast's six seconds, so its text can be checked below.
  time.advance(seconds(5));
  model().composer().discardCompose();
  // Saving the queued draft again would take it off the outbox's track; nothing touches it.
  EXPECT_EQ(core().sends.size(), 1u);
  EXPECT_TRUE(core().saves.empty());
  EXPECT_TRUE(core().discards.empty());
  EXPECT_EQ(toastText(), "Scheduled for Thu 10:00");
}

TEST_F(ComposeClosing, AFailedSendOnCloseKeepsTheMessageAsADraft) {
  core().sendFails = true;
  open(message("Plans", 9));
  model().composer().composeSchedule.set(Reminder{now() + 3600, "at ten"});
  // The send fails and leaves the message open, so closeCompose goes on to store it under its
  // existing draft 9 and then closes it.
  model().composer().closeCompose();
  ASSERT_EQ(core().saves.size(), 1u);
  EXPECT_EQ(core().saves[0].draftId, 9);
  // The send's error was shown first; the toast for the saved draft has taken its place.
  EXPECT_EQ(toastText(), "Saved to Drafts");
  EXPECT_FALSE(model().composer().compose().get());
  EXPECT_TRUE(core().discards.empty());
}

TEST_F(ComposeClosing, AFailedSaveOnCloseKeepsTheMessageOpenRatherThanLoseIt) {
  core().sendFails = true;
  core().saveFails = true;
  open(message("Plans"));
  const Reminder schedule{now() + 3600, "at ten"};
  model().composer().composeSchedule.set(schedule);
  model().composer().closeCompose();
  // Both steps failed, and the save's error, being the later one, is the toast that shows.
  // closeCompose returns at that point, before it clears the schedule or closes the message.
  EXPECT_EQ(toastText(), "The disk is full.");
  EXPECT_EQ(model().composer().compose().get()->subject, "Plans");
  EXPECT_EQ(model().composer().composeSchedule.get(),
            schedule);  // the next close tries the send again
}

// Closing keeps any message that is not empty, as it came or written in, and says so;
// discarding keeps nothing and says nothing.
TEST_F(ComposeClosing, ANonEmptyMessageClosedIsSavedAndReported) {
  struct Case {
    const char* name;
    bool reply;
    bool edited;
    bool discard;
    size_t saves;
    std::string toast;
  };
  const Case cases[] = {
      {"a new message with its signature", false, false, false, 1, "Saved to Drafts"},
      {"a new message written in", false, true, false, 1, "Saved to Drafts"},
      {"an untouched reply", true, false, false, 1, "Saved to Drafts"},
      {"a reply written in", true, true, false, 1, "Saved to Drafts"},
      {"a reply written in and discarded", true, true, true, 0, "(no toast)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core().saves.clear();
    // Cleared so that the first entry below is this row's request and not one answered in an
    // earlier row.
    core().replies.clear();
    model().composer().setCompose(std::nullopt);
    model().toast.set(std::nullopt);
    if (c.reply) {
      model().composer().reply(ReplyMode::reply, 5);
      ASSERT_EQ(core().replies.size(), 1u);
      core().replies[0].done(message("Re: Lunch"));
      time.runUntilIdle();
    } else {
      model().composer().startCompose();
    }
    ASSERT_TRUE(model().composer().compose().get());
    if (c.edited) {
      ComposeData edited = *model().composer().compose().get();
      edited.body = "Thanks!" + edited.body;
      // This starts the autosave timer. Closing and discarding both stop it first, and closing
      // then saves by itself, so a written message is saved once when closed and not at all when
      // discarded.
      model().composer().editCompose(edited);
    }
    c.discard ? model().composer().discardCompose() : model().composer().closeCompose();
    EXPECT_EQ(core().saves.size(), c.saves);
    EXPECT_EQ(toastText(), c.toast);
    EXPECT_FALSE(model().composer().compose().get());
  }
}

TEST_F(ComposeDrafts, TheDraftsListFollowsTheCoreAndOpensADraft) {
  ComposeData kept = message("Kept", 8);
  core().stored = {kept};
  // The conversation open in the list before is not shown over the drafts.
  model().list().select({7});
  model().reader().openThread.set(client::ThreadView{.threadId = 7, .html = "<p>"});
  model().list().cursor.assign(Cursor{0, 50});
  // Switching to the drafts is expected to close the open conversation, drop the selection and
  // empty the cursor.
  model().list().setSource(ListSource::role("drafts"));
  EXPECT_TRUE(model().list().showsDrafts());
  EXPECT_FALSE(model().reader().openThread.get());
  EXPECT_TRUE(model().list().selectedThreads.get().empty());
  EXPECT_EQ(model().list().cursor.get().count, 0);
  model().list().reloadAccounts();
  // The drafts load in the background along with the accounts, so the list is compared only after
  // that work has run.
  time.runUntilIdle();
  EXPECT_EQ(model().composer().drafts.get(), std::vector<ComposeData>{kept});

  // A message being written is saved before the draft replaces it, and the list follows.
  open(message("Writing"));
  // The fake does not add saved messages to its stored drafts, so the test does it by hand, with
  // 41, the id the first save will return.
  core().stored.push_back(message("Writing", 41));
  model().composer().openDraft(8);
  time.runUntilIdle();
  EXPECT_EQ(core().saves.size(), 1u);
  EXPECT_EQ(model().composer().compose().get(), kept);
  EXPECT_EQ(model().composer().drafts.get().size(), 2u);

  // A draft gone meanwhile opens nothing and leaves the open one alone.
  model().composer().openDraft(99);
  // Asking for an unknown id leaves the same message open with the same content.
  EXPECT_EQ(model().composer().compose().get(), kept);
  model().list().setSearch("lunch");
  EXPECT_FALSE(model().list().showsDrafts());
}

TEST_F(ComposeClosing, DiscardingDeletesOnlyASavedDraftAndKeepsTheReminder) {
  struct Case {
    std::optional<int64_t> draftId;
    bool fails;
  };
  for (const Case c : {Case{std::nullopt, false}, Case{9, false}, Case{9, true}}) {
    core().discards.clear();
    core().discardFails = c.fails;
    open(message("Plans", c.draftId));
    const Reminder reminder{now() + 86400, "Tomorrow"};
    model().composer().composeReminder.set(reminder);
    model().composer().composeSchedule.set(Reminder{now() + 3600, "at ten"});
    model().composer().composeEdited();
    model().composer().discardCompose();
    // Waits beyond the three-second autosave, so a timer that survived the discard would show up
    // as a save.
    time.advance(seconds(5));
    // The failing row also expects 9: the fake notes the request before it throws. The model only
    // logs that failure and closes the message all the same.
    EXPECT_EQ(core().discards,
              c.draftId ? std::vector<int64_t>{*c.draftId} : std::vector<int64_t>{});
    EXPECT_FALSE(model().composer().compose().get());
    EXPECT_FALSE(model().composer().composeSchedule.get());
    EXPECT_EQ(model().composer().composeReminder.get(), reminder);
    EXPECT_FALSE(model().toast.get());  // discarding says nothing
    EXPECT_TRUE(core().saves.empty());  // the pending autosave went with the message
  }
}

using ComposeEditing = ComposeFixture;

TEST_F(ComposeEditing, AnEditIsStoredAndSavedOnlyWhileItsMessageIsOpen) {
  open(message("Plans", 9));
  ComposeData edited = message("Plans for May", 9);
  model().composer().editCompose(edited);
  EXPECT_EQ(model().composer().compose().get(), edited);
  // An edit equal to the open message returns early, before the store and the timer.
  model().composer().editCompose(edited);  // the same message again restarts nothing
  time.advance(seconds(3));
  ASSERT_EQ(core().saves.size(), 1u);
  EXPECT_EQ(core().saves[0].subject, "Plans for May");

  // The window of a message just sent writes once more as it goes: the message stays sent, and
  // closing neither saves it back as a draft, nor sends or discards it.
  model().composer().sendCompose(std::nullopt, std::nullopt);
  edited.body = "typed while it went";
  // Nothing is open after the send, so editCompose ignores the write; storing it would reopen a
  // message that has already gone.
  model().composer().editCompose(edited);
  EXPECT_FALSE(model().composer().compose().get());
  model().composer().closeCompose();
  time.advance(seconds(5));
  EXPECT_EQ(core().sends.size(), 1u);
  EXPECT_EQ(core().saves.size(), 1u);
  EXPECT_TRUE(core().discards.empty());
  EXPECT_EQ(toastText(), "Sending in 10 seconds");  // still the send's
}

TEST_F(ComposeEditing, ChangingTheSenderSwapsTheSignatureAndKeepsTheBodyWhenTheSwapFails) {
  struct Case {
    std::string name;
    std::optional<int64_t> to;
    bool fails;
    std::string body;
    bool saves;
  };
  // Choosing the account the message already has returns at once: no swap and no autosave. In the
  // other rows the sender changes and a save follows, even when the swap fails and the body keeps
  // its old signature.
  const std::vector<Case> cases = {
      {"same sender", 1, false, "Hi\n\n-- \nAnn", false},
      {"another sender", 2, false, "Hi\n\n-- \nAnn (signed 2)", true},
      {"no sender", std::nullopt, false, "Hi\n\n-- \nAnn (signed 0)", true},
      {"signature did not load", 2, true, "Hi\n\n-- \nAnn", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core().saves.clear();
    core().swapFails = c.fails;
    ComposeData m = message("Plans");
    m.body = "Hi\n\n-- \nAnn";
    open(m);
    model().composer().setComposeSender(c.to);
    EXPECT_EQ(model().composer().compose().get()->accountId, c.to);
    EXPECT_EQ(model().composer().compose().get()->body, c.body);
    // Changing the sender counts as an edit, so the save comes three seconds later through the
    // autosave.
    time.advance(seconds(3));
    ASSERT_EQ(core().saves.size(), c.saves ? 1u : 0u);
    if (c.saves) {
      EXPECT_EQ(core().saves[0].body, c.body);
    }
  }
}

using ComposeEditScheduled = ComposeFixture;

TEST_F(ComposeEditScheduled, TheOpenDraftIsClosedFirstAndTheMessageOpensWithItsTime) {
  const int64_t sendAt = now() + 2 * 86400;
  core().takenBack = message("Scheduled", 12);
  open(message("Half written"));
  model().composer().composeReminder.set(Reminder{now() + 86400, "Tomorrow"});
  // Taken just before the call, so only the reads that editScheduled causes are counted, whatever
  // starting the app had already read.
  const int reads = core().scheduledReads;

  model().composer().editScheduled(client::ScheduledInfo{55, 1, "Scheduled", sendAt});
  ASSERT_EQ(core().saves.size(), 1u);
  EXPECT_EQ(core().saves[0].subject, "Half written");
  EXPECT_EQ(core().cancels, std::vector<int64_t>{55});
  EXPECT_EQ(model().composer().compose().get(), core().takenBack);
  // Closing the half-written message leaves its reminder set; editScheduled clears it so that the
  // message taken back does not inherit it.
  EXPECT_FALSE(model().composer().composeReminder.get());
  // The label is made from the send time with the app's own environment, so closing the message
  // again can name that time in the toast.
  EXPECT_EQ(model().composer().composeSchedule.get(),
            (Reminder{sendAt, whenFormat(sendAt, model().environment())}));
  time.runUntilIdle();
  EXPECT_EQ(core().scheduledReads, reads + 1);
}

TEST_F(ComposeEditScheduled, AMessageNoLongerWaitingIsAlreadySent) {
  for (bool fails : {false, true}) {
    core().cancelFails = fails;
    core().takenBack = std::nullopt;
    // Covers both ways a message can be gone: the core returns nothing, or it throws. The model
    // answers both with the same toast, opens nothing and sets no schedule.
    model().composer().editScheduled(client::ScheduledInfo{55, 1, "Gone", now() - 5});
    EXPECT_EQ(toastText(), "Already sent") << fails;
    EXPECT_FALSE(model().toast.get()->undo);
    EXPECT_FALSE(model().composer().compose().get());
    EXPECT_FALSE(model().composer().composeSchedule.get());
  }
}

TEST_F(ComposeEditScheduled, AnOpenMessageThatCannotBeSavedIsNotReplaced) {
  core().saveFails = true;
  core().takenBack = message("Scheduled", 12);
  open(message("Half written"));
  // The open message is closed before cancelSend is called. In the other order, a failed save
  // would leave the scheduled message out of the outbox with no window to hold it.
  model().composer().editScheduled(client::ScheduledInfo{55, 1, "Scheduled", now() + 3600});
  EXPECT_TRUE(core().cancels.empty());  // still in the outbox
  EXPECT_EQ(model().composer().compose().get()->subject, "Half written");
  EXPECT_EQ(toastText(), "The disk is full.");
}

}  // namespace
}  // namespace vorel::app
