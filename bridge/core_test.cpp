// The Core's life and its events: opening, starting once, what needs the engine before start,
// the core's errors as the front end receives them, and each engine event on its way to the
// listener, on a core thread with no lock of the Core held.
#include "bridge/core.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <bit>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/abi_methods.h"
#include "bridge/wire/codec.h"
#include "bridge/wire/runtime.h"
#include "core/engine/calendar/scheduler/scheduler.h"
#include "core/engine/calendar/sync/sync.h"
#include "tests/support/bridge_core.h"
#include "tests/support/peers/closed_port.h"

namespace vorel::bridge {
namespace {

using testing::BridgeCoreFixture;
using E = CoreEvent;
namespace ev = engine::event;

CoreError failed(std::string text) { return CoreError{CoreError::Failed{std::move(text)}}; }

TEST(BridgeErrors, TheCaseFollowsTheKindAndTheMessageIsTheWholeText) {
  struct Case {
    Error error;
    CoreError expected;
  };
  const Case cases[] = {
      {Error::database("disk I/O error"), failed("database: disk I/O error")},
      {Error::imap("BAD"), failed("IMAP: BAD")},
      {Error::io("No such file"), failed("I/O: No such file")},
      {Error::tls("handshake"), failed("TLS: handshake")},
      {Error::keychain("locked"), failed("keyring: locked")},
      {Error::sign_in_failed("wrong password"),
       CoreError{CoreError::SignIn{"sign-in failed: wrong password"}}},
      {Error::not_found("thread 7"), CoreError{CoreError::NotFound{"not found: thread 7"}}},
      {Error::invalid_query("unknown key"),
       CoreError{CoreError::Query{"invalid query: unknown key"}}},
      {Error::other("Osty is still using its data. Quit Osty, then open Vorel again."),
       failed("Osty is still using its data. Quit Osty, then open Vorel again.")},
      {Error::background_task("cancelled"), failed("background task failed: cancelled")},
      // A sign-in error made around another's whole text shows the prefix once.
      {Error::sign_in_failed(Error::sign_in_failed("sign-in timed out after ten minutes").text()),
       CoreError{CoreError::SignIn{"sign-in failed: sign-in timed out after ten minutes"}}},
      {Error::sign_in_failed("sign-in failed: sign-in failed: no refresh token"),
       CoreError{CoreError::SignIn{"sign-in failed: no refresh token"}}},
      // Only the sign-in kind is mended; other texts pass as they are.
      {Error::other("sign-in failed: sign-in failed: x"),
       failed("sign-in failed: sign-in failed: x")},
  };
  for (const auto& c : cases) EXPECT_EQ(to_core_error(c.error), c.expected) << c.error.text();
}

TEST(BridgeCoreOpen, AFolderThatCannotBeMadeFailsWithTheSystemsSentence) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto listener = std::make_shared<testing::RecordingListener>();
  auto opened = Core::open_in((dir / "file" / "data").string(), listener, testing::test_context());
  ASSERT_FALSE(opened);
  ASSERT_TRUE(std::holds_alternative<CoreError::Failed>(opened.error().value));
  EXPECT_TRUE(opened.error().message().starts_with("I/O: ")) << opened.error().message();
  EXPECT_EQ(listener.use_count(), 1);  // nothing kept it
}

TEST(BridgeCoreOpen, GreetingNamesTheVersion) {
  EXPECT_EQ(core_greeting(), "Vorel core 0.1.0 is running");
}

using BridgeCore = BridgeCoreFixture;

TEST_F(BridgeCore, AnEmptyFolderOpensAndServesTheStoreBeforeStart) {
  EXPECT_EQ(core_->sections().value().size(), 3u);  // the store's starting sections
  EXPECT_EQ(core_->list_count("in:inbox", ListSort{SortKey::Date, false}).value(), 0u);
  // Without an engine these change nothing and do not fail.
  core_->sync_now();
  core_->focus_mailbox(7);
  const CoreError not_started = failed("the core has not been started");
  EXPECT_EQ(core_->running_engine().error(), not_started);
  EXPECT_EQ(
      core_->perform(ThreadAction{ThreadAction::Archive{}}, {1}, ListContext{ListContext::Inbox{}})
          .error(),
      not_started);
  EXPECT_EQ(core_->undo({1}).error(), not_started);
  EXPECT_EQ(core_->mark_all_read("in:inbox").error(), not_started);
  EXPECT_EQ(core_->empty_mailboxes({1}).error(), not_started);
  // The query is parsed before the engine is asked for.
  auto refused = core_->mark_all_read("is:bogus");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<CoreError::Query>(refused.error().value))
      << refused.error().message();
  EXPECT_TRUE(listener_->take().empty());
}

// A fault inside the task of an asynchronous call, here a calendar source that throws, reaches
// the front end as Failed with "background task failed: " and the fault's text, not as the
// bridge's internal failure.
TEST_F(BridgeCore, AFaultInAnAsynchronousCallsTaskCrossesAsFailed) {
  struct Broken : calendar::sync::Sources {
    Result<calendar::sources::Source> account(const model::Account&,
                                              std::optional<std::string>) override {
      throw std::runtime_error("the source broke");
    }
    Result<calendar::sources::Source> feed(std::string_view) override {
      throw std::runtime_error("the source broke");
    }
  };
  core_->set_calendar_sources(std::make_shared<Broken>());
  struct Ready {
    std::promise<int8_t> code;
    static void answer(uint64_t self, int8_t code) {
      std::bit_cast<Ready*>(self)->code.set_value(code);
    }
  } ready;
  const std::string url = "https://calendar.example.test/team.ics";
  CallStatus ignored{};
  const uint64_t future = bridge_call_core_subscribe_calendar(
      issue(ObjectKind::Core, core_),
      bridge_buffer_from_bytes(
          ByteSpan{static_cast<int32_t>(url.size()), reinterpret_cast<const uint8_t*>(url.data())},
          &ignored));
  bridge_future_poll_buffer(future, &Ready::answer, std::bit_cast<uint64_t>(&ready));
  ASSERT_EQ(ready.code.get_future().get(), BRIDGE_POLL_READY);
  CallStatus status{};
  bridge_future_complete_buffer(future, &status);
  bridge_future_free_buffer(future);
  ASSERT_EQ(status.code, BRIDGE_STATUS_ERROR);
  EXPECT_EQ(lift<CoreError>(status.error), failed("background task failed: the source broke"));
}

TEST_F(BridgeCore, ASecondStartChangesNothing) {
  ASSERT_TRUE(core_->start());
  auto engine = core_->running_engine().value();
  ASSERT_TRUE(core_->start());
  EXPECT_EQ(core_->running_engine().value(), engine);
}

TEST_F(BridgeCore, ASchedulerHeldPastTheReleasedCoreLetsGoOfItsRuntimeQuietly) {
  ASSERT_TRUE(core_->start());
  auto scheduler = core_->calendar_scheduler();
  ASSERT_TRUE(scheduler);
  scheduler->sync_now();
  core_.reset();
  ASSERT_TRUE(wait_for_released_cores(std::chrono::seconds(60)));
  // The runtime is gone; dropping the last hold frees nothing of it a second time (ASan).
  scheduler.reset();
}

TEST_F(BridgeCore, AFailedStartLeavesTheCoreOpenedAndTriesAgain) {
  sql("ALTER TABLE account RENAME TO gone");
  auto started = core_->start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("database: ")) << started.error().message();
  EXPECT_FALSE(core_->running_engine());
  sql("ALTER TABLE gone RENAME TO account");
  ASSERT_TRUE(core_->start());
  EXPECT_TRUE(core_->running_engine());
}

TEST_F(BridgeCore, EachEngineEventReachesTheListenerOnACoreThread) {
  // Mailbox 1 holds one unread thread; a second arrives behind the cached order's back, so a
  // list count tells whether an event dropped the order.
  sql(R"(
    INSERT INTO account (id, kind, address, username, secret_ref, created)
      VALUES (1, 'imap', 'me@x', 'me', 'r1', 0);
    INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES (1, 1, 'INBOX', 'INBOX', 'inbox');
    INSERT INTO thread (id, account_id) VALUES (1, 1);
    INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES (10, 1, 'a', 1, 10);
    INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (1, 10);
  )");
  ASSERT_TRUE(core_->start());
  auto engine = core_->running_engine().value();
  // Calling back into the Core from inside on_event would deadlock if a lock were held.
  std::vector<uint32_t> counts_inside;
  listener_->inside = [&](const CoreEvent&) {
    counts_inside.push_back(core_->query_count("in:inbox").value());
    ASSERT_TRUE(core_->running_engine());
  };
  struct Case {
    engine::Event raised;
    CoreEvent heard;
    bool drops_order;
  };
  const Case cases[] = {
      {ev::ListsChanged{}, E{E::ListsChanged{}}, true},
      {ev::SyncStarted{model::AccountId{1}}, E{E::SyncStarted{1}}, false},
      {ev::SyncFinished{model::AccountId{1}}, E{E::SyncFinished{1}}, false},
      {ev::SyncFailed{model::AccountId{1}, "IMAP: gone"}, E{E::SyncFailed{1, "IMAP: gone"}}, false},
      {ev::NewMail{model::AccountId{1}, model::ThreadId{4}, "Ann", "Hi", true},
       E{E::NewMail{1, 4, "Ann", "Hi", true}}, false},
      {ev::Sent{model::AccountId{1}, "Plan"}, E{E::Sent{1, "Plan"}}, false},
      {ev::Woke{model::AccountId{1}, model::ThreadId{5}, "Later"}, E{E::Woke{1, 5, "Later"}},
       false},
      {ev::NoReply{model::AccountId{1}, model::ThreadId{6}, "Ping"}, E{E::NoReply{1, 6, "Ping"}},
       false},
      {ev::AgentRequest{8, "Claude"}, E{E::AgentRequest{8, "Claude"}}, false},
      {ev::AgentDraft{9, "Draft"}, E{E::AgentDraft{9, "Draft"}}, false},
      {ev::AgentActivity{}, E{E::AgentActivity{}}, false},
      {ev::SendFailed{"SMTP: refused"}, E{E::SendFailed{"SMTP: refused"}}, false},
      {ev::ActionFailed{"moved back"}, E{E::ActionFailed{"moved back"}}, false},
      {ev::CalendarChanged{{3, 4}}, E{E::CalendarChanged{{3, 4}}}, true},
      {ev::CalendarSynced{3, std::nullopt}, E{E::CalendarSynced{3, std::nullopt}}, false},
      {ev::CalendarSynced{4, "HTTP 500"}, E{E::CalendarSynced{4, "HTTP 500"}}, false},
      {ev::ResponsesFiled{"Filed 2 replies.", 42}, E{E::ResponsesFiled{"Filed 2 replies.", {42}}},
       false},
      {ev::AgentServerStopped{"I/O: Too many open files"},
       E{E::AgentServerStopped{"I/O: Too many open files"}}, false},
  };
  const ListSort by_date{SortKey::Date, false};
  int64_t next_thread = 100;
  for (const auto& c : cases) {
    const uint32_t before = core_->list_count("in:inbox", by_date).value();
    ++next_thread;
    sql("INSERT INTO thread (id, account_id) VALUES (" + std::to_string(next_thread) +
        ", 1); INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES (" +
        std::to_string(next_thread * 10) + ", 1, 'm" + std::to_string(next_thread) + "', " +
        std::to_string(next_thread) + ", " + std::to_string(next_thread * 10) +
        "); INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (1, " +
        std::to_string(next_thread * 10) + ");");
    counts_inside.clear();
    asio::post(core_->executor(), [engine, raised = c.raised] { engine->emit(raised); });
    ASSERT_TRUE(listener_->wait_for(1));
    auto heard = listener_->take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event, c.heard) << heard[0].event.value.index();
    EXPECT_EQ(heard[0].thread, "vorel-core");
    // Inside the listener the order is already gone for the events that drop it.
    ASSERT_EQ(counts_inside.size(), 1u);
    EXPECT_EQ(counts_inside[0], c.drops_order ? before + 1 : before)
        << heard[0].event.value.index();
    core_->changed();  // the next round starts from a fresh order
    listener_->take();
  }
  listener_->inside = nullptr;
}

TEST_F(BridgeCore, TheCalendarSchedulerStartsWithTheEngineAndItsSyncsReachTheListener) {
  // A shown feed at a closed loopback port: its first sync fails at once.
  sql("INSERT INTO calendar (id, source, remote_id, name, shown) VALUES (3, 'webcal', "
      "'https://127.0.0.1:" +
      std::to_string(testing::closed_port()) + "/feed.ics', 'Feed', 1)");
  EXPECT_EQ(core_->calendar_scheduler(), nullptr);
  ASSERT_TRUE(core_->start());
  auto scheduler = core_->calendar_scheduler();
  ASSERT_NE(scheduler, nullptr);
  std::optional<CoreEvent::CalendarSynced> synced;
  for (int i = 0; i < 6 && !synced; ++i) {
    ASSERT_TRUE(listener_->wait_for(1));
    for (const auto& heard : listener_->take())
      if (const auto* s = std::get_if<CoreEvent::CalendarSynced>(&heard.event.value)) synced = *s;
  }
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->calendar_id, 3);
  ASSERT_TRUE(synced->error.has_value());
  EXPECT_TRUE(synced->error->starts_with("calendar request failed: ")) << *synced->error;
  EXPECT_EQ(scheduler->error(calendar::model::CalendarId{3}), synced->error);
}

TEST_F(BridgeCore, ReleaseReturnsWhileTheRuntimeStillHasWork) {
  // The engine's blob clean-up waits on the virtual clock, which never moves here.
  ASSERT_TRUE(core_->start());
  std::weak_ptr<Core> weak = core_;
  core_.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vorel::bridge
