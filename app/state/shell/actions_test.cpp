/*
 * Drives AppModel's thread actions, Undo and VIP toggle against a core that records each accepted
 * action and VIP change and can be told to fail. A test sets the selection or the cursor row on
 * the list model, calls act, undo or toggleVIP, then compares the recorded calls with the toast on
 * screen. The toast is the link between the steps: it carries what Undo will send back, so undo()
 * works on whatever toast is up at that moment. Time moves only when a test advances it, which
 * makes toast lifetimes exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using client::CoreError;
using client::ListContext;
using client::ThreadAction;
using client::ThreadRow;
using std::chrono::milliseconds;
using testing::AppFixture;
using testing::QuietCore;

using Ids = std::vector<int64_t>;
using Addresses = std::vector<std::string>;

using testing::failed;

// Fills in the two fields these tests look at: the id finds the row's position and the address
// names its sender.
ThreadRow row(int64_t threadId, std::string from) {
  ThreadRow r;
  r.threadId = threadId;
  r.fromAddr = std::move(from);
  return r;
}

// A core that records the actions, undos and VIP changes asked of it, over a list of rows whose
// positions are their places in `list`.
struct ActionsCore : QuietCore {
  // What perform returns. A test empties it to stand for an action that changed nothing, after
  // which act shows no toast.
  std::vector<int64_t> tokens{41, 42};
  std::optional<CoreError> performFails;
  std::vector<std::tuple<ThreadAction, Ids, ListContext>> performed;
  std::vector<Ids> undone;
  bool undoFails = false;
  // What cancelSend returns; when empty, the message has already gone out and can't be taken back.
  std::optional<client::ComposeData> takenBack;
  bool cancelFails = false;
  std::vector<client::ComposeData> drafts;
  bool saveFails = false;

  std::vector<ThreadRow> list;
  // Matched against the first position of a page, so one run of rows can fail while the others
  // load.
  std::set<uint32_t> failingOffsets;
  std::vector<std::pair<uint32_t, uint32_t>> pages;
  std::vector<client::AccountInfo> own;
  // Stays as the test set it, since setVips records a change without applying it here. A second
  // toggle therefore sees the same VIPs as the first.
  std::set<std::string> vipSet;
  std::set<std::string> vipChecksFail;
  std::optional<CoreError> setVipsFails;
  std::vector<std::pair<Addresses, bool>> vipChanges;

  std::vector<int64_t> perform(ThreadAction action, Ids ids, ListContext context) override {
    // Thrown before recording, so `performed` lists accepted actions alone.
    if (performFails) throw *performFails;
    performed.emplace_back(action, ids, context);
    return tokens;
  }
  void undo(Ids t) override {
    // Recorded before the failure, so a failed undo still counts as a call.
    undone.push_back(t);
    if (undoFails) throw failed("Those changes are gone");
  }
  std::optional<client::ComposeData> cancelSend(int64_t) override {
    if (cancelFails) throw failed("The outbox is busy");
    return takenBack;
  }
  int64_t saveDraft(client::ComposeData compose) override {
    // A failed save leaves no draft behind, which is how the tests tell a saved message from one
    // that had to stay open.
    if (saveFails) throw failed("The disk is full.");
    drafts.push_back(compose);
    return 90;
  }
  std::vector<client::AccountInfo> accounts() override { return own; }
  std::vector<client::MailboxInfo> mailboxes(int64_t) override { return {}; }
  // Walks the list rather than the ids, so positions come back in ascending order whatever order
  // the ids were given in.
  std::vector<uint32_t> listPositions(std::string, client::ListSort, Ids ids) override {
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < list.size(); ++i) {
      if (std::ranges::find(ids, list[i].threadId) != ids.end()) at.push_back(i);
    }
    return at;
  }
  std::vector<ThreadRow> queryPage(std::string, client::ListSort, uint32_t offset,
                                   uint32_t limit) override {
    // Recorded before the failure, so the test can see that the failing run was asked for as well.
    pages.emplace_back(offset, limit);
    if (failingOffsets.contains(offset)) throw failed("The list changed");
    // There is no bounds check: offset plus limit must stay within `list`, or the iterators run
    // past its end.
    return {list.begin() + offset, list.begin() + offset + limit};
  }
  bool isVip(std::string address) override {
    // Looked up exactly as spelled, case included, so the sets in a test must match the rows' own
    // spelling.
    if (vipChecksFail.contains(address)) throw failed("No VIP list");
    return vipSet.contains(address);
  }
  void setVips(Addresses addresses, bool vip) override {
    if (setVipsFails) throw *setVipsFails;
    vipChanges.emplace_back(addresses, vip);
  }
};

class ActionsFixture : public AppFixture {
 protected:
  // The returned reference lets a test change the core's answers after the model has started.
  ActionsCore& startActions(std::shared_ptr<ActionsCore> core = std::make_shared<ActionsCore>()) {
    return start(core);
  }
  std::optional<std::string> toastText() {
    return model().toast.get() ? std::optional(model().toast->value().text) : std::nullopt;
  }
  std::optional<ToastUndo> toastUndo() {
    return model().toast.get() ? model().toast->value().undo : std::nullopt;
  }
  // Puts up a toast holding the given undo directly, so undo() can be tested without first sending
  // a message.
  void showUndo(ToastUndo undo) {
    model().show(Toast{newUuid(), "Sending in 10 seconds", std::move(undo), std::nullopt});
  }
};

// ---- Acting on conversations.

using ReaderActions = ActionsFixture;

// Covers the order in which act picks its targets: the id given, then a selection of two or more,
// then the open conversation. A single selected row goes by the open one, and with nothing to act
// on the core isn't called.
TEST_F(ReaderActions, ActsOnTheGivenConversationOrTheSelection) {
  struct Case {
    const char* what;
    std::optional<int64_t> threadID;
    Ids selected;
    std::optional<int64_t> open;
    Ids acted;  // empty: no call and no toast
    std::string toast;
  };
  const Case cases[] = {
      {"a given conversation over the selection", 9, {1, 2}, 1, {9}, "Archived"},
      {"several selected, in their order",
       std::nullopt,
       {3, 1, 2},
       std::nullopt,
       {3, 1, 2},
       "Archived: 3 conversations"},
      {"the open one", std::nullopt, {4}, 4, {4}, "Archived"},
      {"nothing open, nothing selected", std::nullopt, {}, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case's model goes first, so no toast or selection carries over into the next one.
    model_.reset();
    auto& core = startActions();
    // A role other than the inbox, so the context check below can't pass on a default.
    model().list().setSource(ListSource::role("sent"));
    model().list().selectedThreads.set(c.selected);
    model().list().selectedThreadID.set(c.open);
    model().act(ThreadAction{ThreadAction::Archive{}}, "Archived", c.threadID);
    if (c.acted.empty()) {
      EXPECT_TRUE(core.performed.empty());
      EXPECT_FALSE(model().toast.get());
      continue;
    }
    ASSERT_EQ(core.performed.size(), 1u);
    EXPECT_EQ(std::get<1>(core.performed[0]), c.acted);
    EXPECT_EQ(std::get<2>(core.performed[0]), ListContext{ListContext::Role{"sent"}});
    EXPECT_EQ(toastText(), c.toast);
    // The Undo takes back the tokens and knows the conversations, to select them again.
    EXPECT_EQ(toastUndo(), (ToastUndo{ToastUndo::Action{{41, 42}, c.acted}}));
    // The action leaves the selection to the list's reload.
    EXPECT_EQ(model().list().selectedThreads.get(), c.selected);
  }
}

// Sources that name a folder pass it on as a role or a mailbox id; the unified inbox, all mail and
// starred all count as the inbox.
TEST_F(ReaderActions, EveryActionGoesWithItsListsContext) {
  const std::pair<ListSource, ListContext> cases[] = {
      {ListSource::role("archive"), ListContext{ListContext::Role{"archive"}}},
      {ListSource::mailbox(12, "Lists"), ListContext{ListContext::Mailbox{12}}},
      {ListSource::unifiedInbox(), ListContext{ListContext::Inbox{}}},
      {ListSource::allMail(), ListContext{ListContext::Inbox{}}},
      {ListSource::starred(), ListContext{ListContext::Inbox{}}},
  };
  auto& core = startActions();
  for (const auto& [source, context] : cases) {
    model().list().setSource(source);
    model().act(ThreadAction{ThreadAction::Flag{}}, "Starred", 5);
    EXPECT_EQ(std::get<2>(core.performed.back()), context) << source.query();
  }
}

TEST_F(ReaderActions, NothingChangedIsSilentAndAFailureSaysWhyForThreeSeconds) {
  auto& core = startActions();
  core.tokens = {};
  model().act(ThreadAction{ThreadAction::MarkRead{}}, "Marked read", 5);
  // The action did reach the core; it is the empty token list that keeps the toast away.
  EXPECT_EQ(core.performed.size(), 1u);
  EXPECT_FALSE(model().toast.get());

  core.performFails = failed("That folder is gone");
  model().act(ThreadAction{ThreadAction::MoveTo{3}}, "Moved to Old", 5);
  EXPECT_EQ(toastText(), "That folder is gone");
  EXPECT_FALSE(toastUndo());
  // The error toast is still up at 2999 ms and gone at 3000, which pins its lifetime to the
  // millisecond.
  time.advance(milliseconds(2999));
  EXPECT_TRUE(model().toast.get());
  time.advance(milliseconds(1));
  EXPECT_FALSE(model().toast.get());
}

// ---- Undo.

using ReaderUndo = ActionsFixture;

TEST_F(ReaderUndo, TakesBackTheActionOnceWhileItsToastIsUp) {
  auto& core = startActions();
  model().list().selectedThreads.set({1, 2, 3});
  model().act(ThreadAction{ThreadAction::Archive{}}, "Archived", std::nullopt);
  EXPECT_EQ(toastText(), "Archived: 3 conversations");
  // Five seconds in, the toast is still up, longer than an error toast lasts; further down, six
  // seconds are enough for it to go.
  time.advance(milliseconds(5000));
  model().undo();
  // One call with both tokens, not one call per token or per conversation.
  EXPECT_EQ(core.undone, (std::vector<Ids>{{41, 42}}));
  EXPECT_EQ(toastText(), "Undone");
  EXPECT_FALSE(toastUndo());
  model().undo();  // "Undone" offers nothing
  EXPECT_EQ(core.undone.size(), 1u);
  time.advance(milliseconds(3000));
  EXPECT_FALSE(model().toast.get());

  // Once the toast has gone, Undo reaches nothing, whatever the core still holds.
  model().act(ThreadAction{ThreadAction::Trash{}}, "Moved to Trash", 4);
  time.advance(milliseconds(6000));
  model().undo();
  EXPECT_EQ(core.undone.size(), 1u);
  EXPECT_FALSE(model().toast.get());

  // A failed undo is not reported; a toast with Review but no Undo offers nothing.
  core.undoFails = true;
  model().act(ThreadAction{ThreadAction::Trash{}}, "Moved to Trash", 4);
  model().undo();
  EXPECT_EQ(toastText(), "Undone");
  // The new toast replaces "Undone" and has no undo, so undo() returns early and leaves its text
  // alone.
  model().show(Toast{newUuid(), "Agent wrote a draft", std::nullopt, 12});
  model().undo();
  EXPECT_EQ(toastText(), "Agent wrote a draft");
  // One from the first undo and one from the failed one; the presses that found nothing to undo
  // never reached the core.
  EXPECT_EQ(core.undone.size(), 2u);
}

// Undo of a send has three outcomes. With no message back, whether it has left or the core threw,
// the toast says "Already sent" and the open draft isn't touched. With a message back, whatever is
// being written is closed into a draft first and the message opens. If that draft can't be saved,
// it stays open and the toast points to Drafts instead.
TEST_F(ReaderUndo, AMessageTakenBackOpensAgainWithoutReplacingUnsavedWork) {
  const client::ComposeData message{.to = "bo@example.org", .subject = "Plans"};
  const client::ComposeData writing{.to = "cy@example.org", .body = "Half a thought"};
  const ToastUndo send{ToastUndo::Send{77}};
  struct Case {
    const char* what;
    ToastUndo undo;
    std::optional<client::ComposeData> takenBack;
    bool fails;
    std::optional<client::ComposeData> open;  // being written when Undo is pressed
    bool saveFails;
    std::string toast;
    std::optional<client::ComposeData> compose;
    std::vector<client::ComposeData> drafts;
  };
  const Case cases[] = {
      {"taken back", send, message, false, std::nullopt, false, "Sending cancelled", message, {}},
      {"already left",
       send,
       std::nullopt,
       false,
       std::nullopt,
       false,
       "Already sent",
       std::nullopt,
       {}},
      {"the core fails",
       send,
       std::nullopt,
       true,
       std::nullopt,
       false,
       "Already sent",
       std::nullopt,
       {}},
      {"taken back while writing another",
       send,
       message,
       false,
       writing,
       false,
       "Sending cancelled",
       message,
       {writing}},
      {"already left while writing another",
       send,
       std::nullopt,
       false,
       writing,
       false,
       "Already sent",
       writing,
       {}},
      // The core keeps the message taken back among the drafts; the one that could not be
      // saved stays open rather than being replaced.
      {"taken back while another cannot be saved",
       send,
       message,
       false,
       writing,
       true,
       "Sending cancelled: it's in Drafts",
       writing,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_.reset();
    auto& core = startActions();
    core.takenBack = c.takenBack;
    core.cancelFails = c.fails;
    core.saveFails = c.saveFails;
    // Has to come before undo(), which checks for an open message to decide whether one must be
    // set aside.
    model().composer().setCompose(c.open);
    showUndo(c.undo);
    model().undo();
    EXPECT_EQ(toastText(), c.toast);
    EXPECT_FALSE(toastUndo());
    EXPECT_EQ(model().composer().compose().get(), c.compose);
    // Holds the message set aside, never the one taken back, as undo() itself saves no copy of
    // that one.
    EXPECT_EQ(core.drafts, c.drafts);
  }
}

// ---- VIPs.

using ReaderVip = ActionsFixture;

// The toggle adds when at least one sender isn't a VIP yet and removes when all of them are. With
// b already a VIP among a, b and c, it adds a and c, and Undo takes those two out again while b
// stays.
TEST_F(ReaderVip, MarksTheSendersOrUnmarksThemAllAndUndoesExactlyThat) {
  struct Case {
    const char* what;
    std::vector<ThreadRow> rows;  // one: the cursor's row; more: all selected
    std::set<std::string> vips;
    std::set<std::string> checksFail;
    std::optional<std::pair<Addresses, bool>> set;
    std::optional<std::string> toast;
    std::optional<ToastUndo> undo;
  };
  const Case cases[] = {
      {"the user's own address",
       {row(1, "Me@Example.COM")},
       {},
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"no sender at all", {row(1, "")}, {}, {}, std::nullopt, std::nullopt, std::nullopt},
      {"one sender",
       {row(1, "ann@x.org")},
       {},
       {},
       std::pair{Addresses{"ann@x.org"}, true},
       "ann@x.org is now a VIP",
       ToastUndo{ToastUndo::Vips{{"ann@x.org"}, false}}},
      {"addresses differing in case are one sender, as the first row spells it",
       {row(1, "Ann@x.org"), row(2, "ann@X.ORG")},
       {},
       {},
       std::pair{Addresses{"Ann@x.org"}, true},
       "Ann@x.org is now a VIP",
       ToastUndo{ToastUndo::Vips{{"Ann@x.org"}, false}}},
      {"one already a VIP: the others are added",
       {row(1, "a@x.org"), row(2, "b@x.org"), row(3, "c@x.org")},
       {"b@x.org"},
       {},
       std::pair{Addresses{"a@x.org", "c@x.org"}, true},
       "2 senders are now VIPs",
       ToastUndo{ToastUndo::Vips{{"a@x.org", "c@x.org"}, false}}},
      {"a failed check counts as no VIP",
       {row(1, "a@x.org"), row(2, "b@x.org")},
       {"a@x.org"},
       {"b@x.org"},
       std::pair{Addresses{"b@x.org"}, true},
       "b@x.org is now a VIP",
       ToastUndo{ToastUndo::Vips{{"b@x.org"}, false}}},
      {"the one sender already a VIP",
       {row(1, "ann@x.org")},
       {"ann@x.org"},
       {},
       std::pair{Addresses{"ann@x.org"}, false},
       "ann@x.org is no longer a VIP",
       ToastUndo{ToastUndo::Vips{{"ann@x.org"}, true}}},
      {"every sender already a VIP",
       {row(1, "a@x.org"), row(2, "me@example.com"), row(3, "b@x.org")},
       {"a@x.org", "b@x.org"},
       {},
       std::pair{Addresses{"a@x.org", "b@x.org"}, false},
       "2 senders are no longer VIPs",
       ToastUndo{ToastUndo::Vips{{"a@x.org", "b@x.org"}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_.reset();
    auto core = std::make_shared<ActionsCore>();
    core->own = {client::AccountInfo{.id = 1, .address = "me@example.com"}};
    core->list = c.rows;
    core->vipSet = c.vips;
    core->vipChecksFail = c.checksFail;
    startActions(core);
    // One row goes through the cursor, which needs no page call. Several go through the selection,
    // whose ids are turned into positions and fetched from the core.
    if (c.rows.size() == 1) {
      model().list().cursorRow.set(c.rows[0]);
    } else {
      Ids ids;
      for (const auto& r : c.rows) ids.push_back(r.threadId);
      model().list().selectedThreads.set(ids);
    }
    model().toggleVIP();
    // Reads as nothing when no change was made, which is what the cases without a sender to change
    // expect.
    EXPECT_EQ(core->vipChanges.empty() ? std::nullopt : std::optional(core->vipChanges.back()),
              c.set);
    EXPECT_EQ(toastText(), c.toast);
    EXPECT_EQ(toastUndo(), c.undo);
    // Cases that change nothing have no toast, so there is nothing to undo.
    if (!c.undo) continue;
    // Undo puts back what was there before, and only for the addresses changed.
    model().undo();
    // Must hold before the second change is read: the toggle is the first and its undo the second.
    ASSERT_EQ(core->vipChanges.size(), 2u);
    EXPECT_EQ(core->vipChanges[1].first, c.set->first);
    EXPECT_EQ(core->vipChanges[1].second, !c.set->second);
    EXPECT_EQ(toastText(), "Undone");
  }
}

// Ids 107, 102 and 103 sit at positions 7, 2 and 3. Sorted, they form a run of two from 2 and a
// run of one at 7, hence the pages {2, 2} and {7, 1}.
TEST_F(ReaderVip, FetchesTheSelectedRowsInRunsAndLeavesOutAFailedRun) {
  auto core = std::make_shared<ActionsCore>();
  // Id and address both come from the position: the row at 2 has id 102 and address "2@x", so the
  // expected values can be read straight off the pages.
  for (int64_t id = 0; id < 9; ++id) core->list.push_back(row(100 + id, std::to_string(id) + "@x"));
  core->failingOffsets = {7};
  startActions(core);
  model().list().selectedThreads.set({107, 102, 103});
  model().toggleVIP();
  EXPECT_EQ(core->pages, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}, {7, 1}}));
  ASSERT_EQ(core->vipChanges.size(), 1u);
  // The run at 7 failed, so its sender is left out while the other two are still marked.
  EXPECT_EQ(core->vipChanges[0].first, (Addresses{"2@x", "3@x"}));

  // A refused change shows the core's words in place of the earlier toast, and without an Undo, as
  // nothing was changed.
  core->setVipsFails = failed("The VIP list is read-only");
  model().toggleVIP();
  EXPECT_EQ(toastText(), "The VIP list is read-only");
  EXPECT_FALSE(toastUndo());
}

}  // namespace
}  // namespace vorel::app
