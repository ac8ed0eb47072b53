/*
 * Checks what AppModel does with each core event it is sent. A test builds a model on a counting
 * core, puts it into a known state with begin(), sends an event through the core's listener and
 * runs virtual time until the event has been handled. left() then gathers the outcome into one
 * Left value, whose defaults describe the state begin() sets, so an expected result names only
 * what the event changes. Further tests count the reports observers get when a value is written
 * again unchanged, and send events after the model is gone.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/state/ai/ai_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using client::CoreEvent;
using testing::AppFixture;
using testing::QuietCore;

// Counts the reloads an event starts: account reloads and reloads of the open conversation.
class EventsCore : public QuietCore {
 public:
  std::vector<client::AccountInfo> accounts() override {
    ++accountReloads;
    return {};
  }
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    // Keeps the id, not just a count, so reloading the wrong conversation fails the comparison.
    // The answer comes at once, inside the call.
    threadReloads.push_back(threadId);
    done(client::ThreadView{.threadId = threadId});
  }
  std::vector<client::LocalModelInfo> localModels() override {
    // Lists one model, "m", already ready, so that a ModelChanged for "m" finds an entry to update
    // in place.
    return {{"m", "M", "", 10, "1 GB", {client::ModelState::Ready{}}}};
  }
  int accountReloads = 0;
  std::vector<int64_t> threadReloads;
};

// What an event leaves behind, starting from the state the fixture sets up.
struct Left {
  // This default and those of lastError and syncErrors repeat what begin() puts into the model;
  // change them together, or even a case that expects no effect fails.
  std::set<int64_t> syncing{1, 2};
  // Only whether a time was recorded, so the expected values need not know the clock's reading.
  bool synced = false;
  std::optional<std::string> lastError = "Couldn't load";
  std::map<int64_t, std::string> syncErrors{{1, "offline"}};
  int64_t listRevision = 0;
  int accountReloads = 0;
  std::vector<int64_t> threadReloads;
  std::optional<PendingAgent> pendingAgent;
  int64_t agentRevision = 0;
  std::optional<std::string> toast;
  std::optional<ToastUndo> undo;
  std::optional<int64_t> review;
  std::vector<std::string> banners;
  // Compares every field, so one added here takes part at once and also has to be filled in
  // left().
  bool operator==(const Left&) const = default;
};

// Used by the test library to print a mismatch. Conversation reloads appear only as a count and an
// undo only as present or not, so two unequal values can print alike.
std::ostream& operator<<(std::ostream& out, const Left& l) {
  out << "syncing{";
  for (auto id : l.syncing) out << id << " ";
  out << "} synced=" << l.synced << " lastError=" << l.lastError.value_or("-") << " syncErrors{";
  for (const auto& [id, text] : l.syncErrors) out << id << ":" << text << " ";
  out << "} listRevision=" << l.listRevision << " accountReloads=" << l.accountReloads
      << " threadReloads=" << l.threadReloads.size()
      << " agent=" << (l.pendingAgent ? l.pendingAgent->name : "-")
      << " agentRevision=" << l.agentRevision << " toast=" << l.toast.value_or("-")
      << " undo=" << l.undo.has_value() << " review=" << l.review.value_or(-1) << " banners{";
  for (const auto& b : l.banners) out << b << " ";
  return out << "}";
}

class AppEvents : public AppFixture {
 protected:
  // start() with the banner hook in the environment.
  EventsCore& begin() {
    // A new core for each call, so its list of conversation reloads starts out empty.
    auto made = std::make_shared<EventsCore>();
    core_ = made;
    auto created = AppModel::create(environment());
    EXPECT_TRUE(created);
    model_ = std::move(*created);
    // Start-up work finishes before the state below is set; run later, it could overwrite that
    // state or be counted as the event's doing.
    time.runUntilIdle();
    auto& core = *made;
    model().list().syncing.set({1, 2});
    model().list().lastError.set("Couldn't load");
    model().list().syncErrors.set({{1, "offline"}});
    // Conversation 7 is both selected and open, which gives refreshOpenThread something to reload;
    // the cases expect its id in threadReloads.
    model().list().selectedThreadID.set(7);
    model().reader().openThread.set(client::ThreadView{.threadId = 7, .html = "<p>"});
    // Drops the account reads made while starting, so the count covers the event alone.
    core.accountReloads = 0;
    return core;
  }

  Left left(const EventsCore& core) {
    const auto& m = model();
    Left l;
    l.syncing = m.list().syncing.get();
    l.synced = m.list().lastSynced.get().has_value();
    l.lastError = m.list().lastError.get();
    l.syncErrors = m.list().syncErrors.get();
    l.listRevision = m.list().listRevision.get();
    l.accountReloads = core.accountReloads;
    l.threadReloads = core.threadReloads;
    l.pendingAgent = m.pendingAgent.get();
    l.agentRevision = m.agentRevision.get();
    // Without a toast the text, undo and review stay empty, as in a default Left.
    if (const auto& t = m.toast.get()) {
      l.toast = t->text;
      l.undo = t->undo;
      l.review = t->review;
    }
    l.banners = banners;
    return l;
  }

  AppEnvironment environment() {
    auto env = AppFixture::environment();
    // Joins the three arguments into one text: conversation 5 with title "Ann" and body "Lunch"
    // becomes "5|Ann|Lunch".
    env.notify = [this](int64_t thread, const std::string& title, const std::string& body) {
      banners.push_back(std::to_string(thread) + "|" + title + "|" + body);
    };
    return env;
  }

  std::vector<std::string> banners;
};

TEST_F(AppEvents, EachEventLeavesItsState) {
  using E = CoreEvent;
  // Applies a change to a fresh default Left, so each case spells out only its differences and
  // everything it leaves out is checked to be untouched.
  const auto set = [](auto change) {
    Left l;
    change(l);
    return l;
  };
  struct Case {
    const char* name;
    CoreEvent event;
    // Empty leaves the setting absent, which is a case of its own: the model then shows banners as
    // for "all".
    std::optional<std::string> bannerSetting;
    Left expected;
  };
  const std::vector<Case> cases = {
      {"lists changed", {E::ListsChanged{}}, {}, set([](Left& l) {
         l.listRevision = 1;
         l.accountReloads = 1;
         l.threadReloads = {7};
       })},
      {"sync started", {E::SyncStarted{3}}, {}, set([](Left& l) {
         l.syncing = {1, 2, 3};
       })},
      {"sync started again", {E::SyncStarted{1}}, {}, Left{}},
      {"sync finished", {E::SyncFinished{1}}, {}, set([](Left& l) {
         l.syncing = {2};
         l.synced = true;
         l.lastError.reset();
         // Account 1 had the only entry, so erasing it empties the map.
         l.syncErrors.clear();
       })},
      // Any account syncing well clears the footer's error, whatever the others' state.
      {"sync finished for another account", {E::SyncFinished{2}}, {}, set([](Left& l) {
         // Account 1's "offline" stays in syncErrors, since a finished sync erases only its own
         // account's entry; lastError is shared and goes regardless.
         l.syncing = {1};
         l.synced = true;
         l.lastError.reset();
       })},
      {"sync finished for an account never seen", {E::SyncFinished{9}}, {}, set([](Left& l) {
         // Account 9 is in neither the set nor the map, so erasing it changes nothing there, yet
         // the sync time and lastError are still updated.
         l.synced = true;
         l.lastError.reset();
       })},
      {"sync failed", {E::SyncFailed{2, "timeout"}}, {}, set([](Left& l) {
         l.syncing = {1};
         // Added beside account 1's "offline", giving two entries. lastError keeps its text
         // because a failed sync does not touch it.
         l.syncErrors[2] = "timeout";
       })},
      {"new mail, banners unset", {E::NewMail{1, 5, "Ann", "Lunch", false}}, {}, set([](Left& l) {
         l.banners = {"5|Ann|Lunch"};
       })},
      {"new mail, banners for all",
       {E::NewMail{1, 5, "Ann", "Lunch", false}},
       "all",
       set([](Left& l) { l.banners = {"5|Ann|Lunch"}; })},
      {"new mail, banners of another text",
       {E::NewMail{1, 5, "Ann", "Lunch", false}},
       "sometimes",
       set([](Left& l) { l.banners = {"5|Ann|Lunch"}; })},
      {"new mail not from a VIP, banners for VIPs",
       {E::NewMail{1, 5, "Ann", "Lunch", false}},
       "vips",
       Left{}},
      {"new mail from a VIP, banners for VIPs",
       {E::NewMail{1, 5, "Ann", "Lunch", true}},
       "vips",
       set([](Left& l) { l.banners = {"5|Ann|Lunch"}; })},
      {"new mail, no banners", {E::NewMail{1, 5, "Ann", "Lunch", true}}, "none", Left{}},
      // A message sent leaves the scheduled list, one that failed waits there: both reload it.
      {"sent", {E::Sent{1, "Lunch"}}, {}, set([](Left& l) {
         l.toast = "Sent: Lunch";
         l.accountReloads = 1;
       })},
      {"sent without a subject", {E::Sent{1, ""}}, {}, set([](Left& l) {
         l.toast = "Sent: (no subject)";
         l.accountReloads = 1;
       })},
      {"sent with a subject of spaces", {E::Sent{1, "  "}}, {}, set([](Left& l) {
         l.toast = "Sent:   ";
         l.accountReloads = 1;
       })},
      {"woke without a subject", {E::Woke{1, 5, ""}}, {}, set([](Left& l) {
         // Unlike a sent message or an agent's draft, a woken one shows its subject as it is, even
         // when empty.
         l.toast = "Back from snooze: ";
       })},
      {"no reply, banners for VIPs", {E::NoReply{1, 8, "Plans"}}, "vips", set([](Left& l) {
         l.toast = "No reply yet: Plans";
         // The "vips" setting limits new mail only; a reminder's banner is held back by "none"
         // alone.
         l.banners = {"8|No reply yet|Plans"};
       })},
      {"no reply, no banners", {E::NoReply{1, 8, ""}}, "none", set([](Left& l) {
         // "none" silences the banner but not the toast.
         l.toast = "No reply yet: ";
       })},
      {"agent request", {E::AgentRequest{4, "Sorter"}}, {}, set([](Left& l) {
         l.pendingAgent = PendingAgent{4, "Sorter"};
         l.agentRevision = 1;
       })},
      {"agent draft", {E::AgentDraft{12, ""}}, {}, set([](Left& l) {
         l.toast = "An agent wrote a draft: (no subject)";
         // The draft's id travels in the toast's review field.
         l.review = 12;
       })},
      {"agent activity", {E::AgentActivity{}}, {}, set([](Left& l) { l.agentRevision = 1; })},
      {"send failed", {E::SendFailed{"mailbox full"}}, {}, set([](Left& l) {
         l.toast = "Not sent yet: mailbox full";
         l.accountReloads = 1;
       })},
      {"action failed", {E::ActionFailed{"no such folder"}}, {}, set([](Left& l) {
         l.toast = "Couldn't sync that change: no such folder";
       })},
      {"model changed", {E::ModelChanged{"m", {client::ModelState::Ready{}}}}, {}, Left{}},
      // The open conversation's cards are read against the calendars: they reload with them.
      {"calendar changed", {E::CalendarChanged{{3}}}, {}, set([](Left& l) {
         // Both calendar events refresh the open conversation, but only a change moves the list
         // revision.
         l.listRevision = 1;
         l.threadReloads = {7};
       })},
      {"calendar synced", {E::CalendarSynced{3, "refused"}}, {}, set([](Left& l) {
         l.threadReloads = {7};
       })},
      {"responses filed", {E::ResponsesFiled{"Filed 2 responses", {5, 6}}}, {}, set([](Left& l) {
         l.toast = "Filed 2 responses";
         l.undo = ToastUndo{ToastUndo::Action{{5, 6}}};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each case, so a banner setting from the one before cannot carry over to a
    // case that leaves it unset.
    defaults = platform::MemoryDefaults();
    if (c.bannerSetting) defaults.set("NewMailBanners", *c.bannerSetting);
    banners.clear();
    // The previous model goes before begin() builds the next, so no two share the fixture's clock
    // and banner list.
    model_.reset();
    auto& core = begin();
    core.listener->onEvent(c.event);
    // onEvent only queues; the event is handled during this call, so the state must be read after
    // it.
    time.runUntilIdle();
    EXPECT_EQ(left(core), c.expected);
  }
}

// Each of these leaves its set, map or list as it was, and still tells the views.
TEST_F(AppEvents, ChangesInPlaceReportEvenWhenNothingDiffers) {
  using E = CoreEvent;
  struct Case {
    const char* name;
    CoreEvent event;
    // How many times observers of each value should be told, not the sizes of the values.
    int syncing, syncErrors, localModels;
  };
  const Case cases[] = {
      {"a sync started again", {E::SyncStarted{1}}, 1, 0, 0},
      {"a sync finished of an account never seen", {E::SyncFinished{9}}, 1, 1, 0},
      {"a model's state again", {E::ModelChanged{"m", {client::ModelState::Ready{}}}}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_.reset();
    auto& core = begin();
    // Observers are attached after begin(), whose own writes to syncing and syncErrors would
    // otherwise be counted.
    int syncing = 0, syncErrors = 0, localModels = 0;
    auto a = model().list().syncing.observe([&] { ++syncing; });
    auto b = model().list().syncErrors.observe([&] { ++syncErrors; });
    auto d = model().ai().localModels.observe([&] { ++localModels; });
    // A copy taken before the event; its size shows below that the update replaced a state and
    // added no entry.
    const auto models = model().ai().localModels.get();
    core.listener->onEvent(c.event);
    time.runUntilIdle();
    EXPECT_EQ(syncing, c.syncing);
    EXPECT_EQ(syncErrors, c.syncErrors);
    EXPECT_EQ(localModels, c.localModels);
    EXPECT_EQ(model().ai().localModels.get().size(), models.size());
  }
  // The same failure again is reported too.
  model_.reset();
  auto& core = begin();
  int errors = 0;
  auto watch = model().list().syncErrors.observe([&] { ++errors; });
  // begin() already stored "offline" for account 1, so this writes the same text over itself and
  // must still be reported once.
  core.listener->onEvent({E::SyncFailed{1, "offline"}});
  time.runUntilIdle();
  EXPECT_EQ(errors, 1);
}

TEST_F(AppEvents, EventsAfterTheModelIsGoneAreDiscarded) {
  auto& core = begin();
  // Copied out first, so that the listener can still be called once the model is gone, as a core
  // thread might do.
  auto listener = core.listener;
  model_.reset();
  listener->onEvent({CoreEvent::ListsChanged{}});
  listener->onEvent({CoreEvent::Sent{1, "Late"}});
  time.runUntilIdle();
  // Either event would reload the accounts if handled, and begin() set the count to 0, so 0 here
  // means that neither was.
  EXPECT_EQ(core.accountReloads, 0);
}

}  // namespace
}  // namespace vorel::app
