/*
 * Checks which events reach a main thread that was busy, and in what order. Each test feeds events
 * to the bridge through onEvent while virtual time stands still, then runUntilIdle lets the bridge
 * pass what it kept to a handler that records it in heard, and the test compares that record with
 * what went in. Starts of syncs serve as filler, because they may be dropped without a later event
 * repeating them.
 */
#include "app/state/shell/events/event_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "platform/executor/virtual_time.h"

namespace vorel::app {
namespace {

using client::CoreEvent;
using client::ModelState;

class AppEventBridge : public ::testing::Test {
 protected:
  AppEventBridge() {
    bridge->setHandler([this](const CoreEvent& e) { heard.push_back(e); });
  }

  // Reports `events` while the main thread is busy, then lets it run.
  void report(const std::vector<CoreEvent>& events) {
    for (const auto& e : events) bridge->onEvent(e);
    time.runUntilIdle();
  }

  static CoreEvent started(int64_t account) { return {CoreEvent::SyncStarted{account}}; }

  // Declared before bridge, which is built from it and keeps a reference to it; the reverse order
  // of destruction then ends the bridge first.
  platform::VirtualTime time;
  // Held by a shared_ptr because the bridge derives from enable_shared_from_this, which can only
  // hand out pointers to an object that already has such an owner.
  std::shared_ptr<EventBridge> bridge = std::make_shared<EventBridge>(time);
  std::vector<CoreEvent> heard;
};

TEST_F(AppEventBridge, ABacklogOf100KeepsTheLast64InOrder) {
  std::vector<CoreEvent> events;
  for (int64_t i = 0; i < 100; ++i) events.push_back(started(i));
  report(events);
  std::vector<CoreEvent> expected;
  // 100 starts less the 64 that may wait means 0 to 35 are dropped, so the first one heard is 36.
  for (int64_t i = 36; i < 100; ++i) expected.push_back(started(i));
  EXPECT_EQ(heard, expected);
}

TEST_F(AppEventBridge, EventsNoReloadBringsBackSurviveTheBacklog) {
  std::vector<CoreEvent> events;
  for (int64_t i = 0; i < 100; ++i) {
    if (i == 3) {
      events.push_back({CoreEvent::SendFailed{"smtp refused"}});
    } else if (i == 10) {
      events.push_back({CoreEvent::AgentRequest{4, "helper"}});
    } else if (i == 20) {
      events.push_back({CoreEvent::ActionFailed{"folder gone"}});
    } else {
      events.push_back(started(i));
    }
  }
  report(events);
  std::vector<CoreEvent> expected{{CoreEvent::SendFailed{"smtp refused"}},
                                  {CoreEvent::AgentRequest{4, "helper"}},
                                  {CoreEvent::ActionFailed{"folder gone"}}};
  // The three kept events leave room for 64 - 3 = 61 starts, and the last 61 are 39 to 99. The
  // kept ones come first because they were reported at 3, 10 and 20, ahead of the surviving
  // starts.
  for (int64_t i = 39; i < 100; ++i) expected.push_back(started(i));
  EXPECT_EQ(heard, expected);
}

TEST_F(AppEventBridge, AnEventGoesUnderABacklogOnlyWhenALaterOneRepeatsIt) {
  const ModelState downloading{ModelState::Downloading{10, 2.5}};
  const ModelState ready{ModelState::Ready{}};
  const ModelState failed{ModelState::Failed{"disk full"}};
  struct Case {
    const char* name;
    CoreEvent oldest;
    std::optional<CoreEvent> newest;  // reported after the flood
    bool kept;
  };
  // Some pairs appear in both orders because repetition can run one way only: handling a calendar
  // change reloads what a calendar sync does and the mail list besides, so the change may replace
  // the sync but not the reverse.
  const std::vector<Case> cases = {
      {"a lone list change", {CoreEvent::ListsChanged{}}, std::nullopt, true},
      {"a list change with another after it",
       {CoreEvent::ListsChanged{}},
       CoreEvent{CoreEvent::ListsChanged{}},
       false},
      {"the end of a sync", {CoreEvent::SyncFinished{1}}, std::nullopt, true},
      {"a failed sync", {CoreEvent::SyncFailed{1, "offline"}}, std::nullopt, true},
      {"new mail's banner", {CoreEvent::NewMail{1, 2, "Ann", "Hi", false}}, std::nullopt, true},
      {"a sent toast", {CoreEvent::Sent{1, "Hi"}}, std::nullopt, true},
      {"a woken snooze", {CoreEvent::Woke{1, 2, "Hi"}}, std::nullopt, true},
      {"a no-reply reminder", {CoreEvent::NoReply{1, 2, "Hi"}}, std::nullopt, true},
      {"an agent's draft", {CoreEvent::AgentDraft{5, "Hi"}}, std::nullopt, true},
      {"filed responses with undo", {CoreEvent::ResponsesFiled{"Filed", {1}}}, std::nullopt, true},
      {"agent activity before a request",
       {CoreEvent::AgentActivity{}},
       CoreEvent{CoreEvent::AgentRequest{1, "a"}},
       false},
      {"a lone agent activity", {CoreEvent::AgentActivity{}}, std::nullopt, true},
      {"a waiting agent's request before it asks again",
       {CoreEvent::AgentRequest{1, "a"}},
       CoreEvent{CoreEvent::AgentRequest{1, "a"}},
       false},
      {"an agent's request before another agent's",
       {CoreEvent::AgentRequest{1, "a"}},
       CoreEvent{CoreEvent::AgentRequest{2, "b"}},
       true},
      {"a calendar sync before a calendar change",
       {CoreEvent::CalendarSynced{3, std::nullopt}},
       CoreEvent{CoreEvent::CalendarChanged{{3}}},
       false},
      {"a calendar change before a calendar sync",
       {CoreEvent::CalendarChanged{{3}}},
       CoreEvent{CoreEvent::CalendarSynced{3, std::nullopt}},
       true},
      {"download progress before the model is ready",
       {CoreEvent::ModelChanged{"m", downloading}},
       CoreEvent{CoreEvent::ModelChanged{"m", ready}},
       false},
      {"a ready model before it failed",
       {CoreEvent::ModelChanged{"m", ready}},
       CoreEvent{CoreEvent::ModelChanged{"m", failed}},
       true},
      {"progress of another model",
       {CoreEvent::ModelChanged{"m", downloading}},
       CoreEvent{CoreEvent::ModelChanged{"n", downloading}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    std::vector<CoreEvent> events{c.oldest};
    // These 100 starts push the queue past its cap, so the oldest event is up for dropping again
    // and again while nothing but starts follows it.
    for (int64_t i = 0; i < 100; ++i) events.push_back(started(i));
    // Arrives when the queue is already full, so one more event has to go: the oldest if this one
    // repeats it, otherwise another start.
    if (c.newest) events.push_back(*c.newest);
    report(events);
    // Counted rather than assumed to be 1, since newest may equal oldest. A list change reported
    // twice gives 2 and one must remain; download progress followed by a ready model gives 1 and
    // none remains.
    const auto reported = std::count(events.begin(), events.end(), c.oldest);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), c.oldest), reported - (c.kept ? 0 : 1));
    // The total is the same either way: a kept oldest event costs one more start its place.
    EXPECT_EQ(heard.size(), EventBridge::kWaiting);
  }
}

TEST_F(AppEventBridge, ABacklogOfEventsThatMustStayGrowsPastTheCap) {
  std::vector<CoreEvent> events;
  // The number in each message makes the events distinct, so the comparison below checks order as
  // well as count.
  for (int i = 0; i < 100; ++i) events.push_back({CoreEvent::SendFailed{std::to_string(i)}});
  report(events);
  EXPECT_EQ(heard, events);
}

TEST_F(AppEventBridge, EventsFromTwoCoreThreadsArriveOnceEachInEachThreadsOrder) {
  auto send = [this](int64_t first) {
    // Ends of syncs are not dropped, so the 400 events from both threads must arrive although the
    // cap is 64.
    for (int64_t i = first; i < first + 200; ++i) bridge->onEvent({CoreEvent::SyncFinished{i}});
  };
  std::thread a(send, 0);
  std::thread b(send, 1000);
  a.join();
  b.join();
  // Runs only after both joins, so the handler fills heard on this thread with no sender still at
  // work.
  time.runUntilIdle();
  std::vector<int64_t> fromA;
  std::vector<int64_t> fromB;
  // The order between the two threads is not fixed, so the events are split by id (0 to 199 and
  // 1000 to 1199) and each half is checked alone.
  for (const auto& e : heard) {
    const int64_t id = std::get<CoreEvent::SyncFinished>(e.value).accountId;
    (id < 1000 ? fromA : fromB).push_back(id);
  }
  // Asserted, not expected: the loop below indexes both vectors up to 199 and must not run on
  // shorter ones.
  ASSERT_EQ(fromA.size(), 200u);
  ASSERT_EQ(fromB.size(), 200u);
  for (int64_t i = 0; i < 200; ++i) {
    EXPECT_EQ(fromA[i], i);
    EXPECT_EQ(fromB[i], 1000 + i);
  }
}

}  // namespace
}  // namespace vorel::app
