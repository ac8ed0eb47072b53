/*
 * Plays the core's part against the handle maps and callback tables: a test lowers a listener to a
 * handle, calls slots with hand-written wire bytes, then looks at what the listener recorded or
 * what the status says. The HandleMap tests build a map of their own and can expect exact numbers.
 * The listener tests share the process-wide maps, so they compare handles only with one another
 * and take out again what they put in. Faults that stop the process are checked in death tests.
 */
#include "bridge-client/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge-client/call.h"

namespace vorel::client {
namespace {

using Bytes = std::vector<uint8_t>;

// A minimal value for the maps; the id shows which instance came back.
struct Thing {
  int id;
};

TEST(ClientHandleMap, IssuesOddHandlesFromOneAndNeverReusesThem) {
  HandleMap<std::shared_ptr<Thing>> map("test");
  auto thing = std::make_shared<Thing>(Thing{1});
  EXPECT_EQ(map.insert(thing), 1u);
  EXPECT_EQ(map.insert(std::make_shared<Thing>(Thing{2})), 3u);
  // A clone of 1 while next is 5 is 5, and both stay valid until each is removed.
  EXPECT_EQ(map.clone(1), 5u);
  // Watches the object without owning it. After the reset below, the entries under 1 and 5 hold
  // the only references, so the pointer expires exactly when the second of them is removed.
  std::weak_ptr<Thing> weak = thing;
  thing.reset();
  EXPECT_EQ(map.remove(1)->id, 1);
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(map.get(5)->id, 1);
  EXPECT_EQ(map.remove(5)->id, 1);
  EXPECT_TRUE(weak.expired());
  // Handles 1 and 5 are free again by now, but the counter has moved past them, so the next one is
  // 7.
  EXPECT_EQ(map.insert(std::make_shared<Thing>(Thing{3})), 7u);
}

TEST(ClientHandleMap, AMissingHandleIsStale) {
  HandleMap<std::shared_ptr<Thing>> map("test");
  const uint64_t handle = map.insert(std::make_shared<Thing>());
  map.remove(handle);
  // The unary plus turns each lambda into a plain function pointer, giving the three one common
  // type that the braced list can hold.
  for (auto op : {+[](HandleMap<std::shared_ptr<Thing>>& m) { m.get(1); },
                  +[](HandleMap<std::shared_ptr<Thing>>& m) { m.clone(1); },
                  +[](HandleMap<std::shared_ptr<Thing>>& m) { m.remove(1); }}) {
    try {
      op(map);
      ADD_FAILURE() << "no fault";
    } catch (const BridgeInternalError& e) {
      EXPECT_EQ(e.kind(), BridgeInternalError::Kind::staleHandle);
    }
  }
  // tryRemove reports the same missing entry as an empty result, which is what lets the free slot
  // do without a catch.
  EXPECT_FALSE(map.tryRemove(1).has_value());
}

TEST(ClientHandleMapDeathTest, TheCounterNeverWraps) {
  // This style runs the death statement in a freshly started copy of the test binary instead of a
  // bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This is 2^64 - 3, odd and the highest handle the map will issue. After it the counter stands
  // at 2^64 - 1, where one more step of 2 would wrap round to 1, so the second insert has to stop.
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max() - 2;
  HandleMap<std::shared_ptr<Thing>> map("test", kLast);
  EXPECT_EQ(map.insert(nullptr), kLast);
  EXPECT_DEATH(map.insert(nullptr), "test handle map has issued every handle");
}

class HandleListener final : public CoreListener {
 public:
  // Locked because the interface allows calls from several threads at once. The tests read the
  // events without the lock, since their slot calls run on the test's own thread and have returned
  // by then.
  void onEvent(CoreEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<CoreEvent> events;
};

// Needs no lock: its slots are called one after another on the test's thread.
class RecordingAiListener final : public AiListener {
 public:
  void onPhase(AiPhase phase) override { phases.push_back(phase); }
  void onText(std::string text) override { texts.push_back(std::move(text)); }
  void onFinish(AiOutcome outcome) override { outcomes.push_back(std::move(outcome)); }
  std::vector<AiPhase> phases;
  std::vector<std::string> texts;
  std::vector<AiOutcome> outcomes;
};

// Calls a method slot as the core does, with a status at code 0; returns the failure text.
template <class Slot>
std::optional<std::string> callSlot(Slot slot, uint64_t handle, const Bytes& argument) {
  CallStatus status{};
  // The slot takes over the argument buffer whether the call succeeds or fails, so it is not
  // released here.
  slot(handle, bufferFromBytes(argument), nullptr, &status);
  if (status.code == BRIDGE_STATUS_OK) return std::nullopt;
  EXPECT_EQ(status.code, BRIDGE_STATUS_FAILURE);
  // The error buffer is filled only on failure, so it is read only after the code has been
  // checked.
  return liftString(status.error);
}

TEST(ClientCoreListenerTable, DeliversADecodedEventToTheListener) {
  auto listener = std::make_shared<HandleListener>();
  const uint64_t handle = lowerListener(listener);
  EXPECT_EQ(handle % 2, 1u);
  const CoreListenerCallbacks* table = coreListenerCallbacks();
  // The first four bytes are the case's tag, high byte first. Tag 1 has no fields; tag 2 is
  // followed by an eight-byte number, here 7.
  EXPECT_EQ(callSlot(table->on_event, handle, {0, 0, 0, 1}), std::nullopt);
  EXPECT_EQ(callSlot(table->on_event, handle, {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}), std::nullopt);
  ASSERT_EQ(listener->events.size(), 2u);
  EXPECT_EQ(listener->events[0], CoreEvent{CoreEvent::ListsChanged{}});
  EXPECT_EQ(listener->events[1], CoreEvent{CoreEvent::SyncStarted{7}});
  table->free(handle);
}

TEST(ClientCoreListenerTable, ABadCallReportsFailureAndSkipsTheListener) {
  auto listener = std::make_shared<HandleListener>();
  const uint64_t handle = lowerListener(listener);
  // Lowering the same listener again makes a second entry, so freeing this handle leaves the first
  // one usable for the other cases.
  const uint64_t freed = lowerListener(listener);
  const CoreListenerCallbacks* table = coreListenerCallbacks();
  table->free(freed);
  struct Case {
    const char* name;
    uint64_t handle;
    Bytes argument;
    const char* text;
  };
  // Only the first case fails in the lookup, as its bytes are valid. The rest fail in decoding: a
  // byte after a complete event, a tag with no case, and tag 2 with one byte where eight are
  // needed.
  const Case cases[] = {
      {"freed handle", freed, {0, 0, 0, 1}, "dropped already"},
      {"byte left over", handle, {0, 0, 0, 1, 0}, "still has data"},
      {"unknown tag", handle, {0, 0, 0, 99}, "doesn't match any cases"},
      {"cut short", handle, {0, 0, 0, 2, 0}, "past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = callSlot(table->on_event, c.handle, c.argument);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("CoreListener"), std::string::npos) << *failure;
    EXPECT_NE(failure->find(c.text), std::string::npos) << *failure;
  }
  // The whole argument is decoded before the listener is called, so not even the case with a valid
  // event and a spare byte gets through.
  EXPECT_TRUE(listener->events.empty());
  table->free(handle);
}

TEST(ClientCoreListenerTable, CloneAndFreeFollowTheMap) {
  auto listener = std::make_shared<HandleListener>();
  std::weak_ptr<HandleListener> weak = listener;
  const uint64_t handle = lowerListener(listener);
  listener.reset();
  const CoreListenerCallbacks* table = coreListenerCallbacks();
  const uint64_t clone = table->clone(handle);
  EXPECT_GT(clone, handle);
  table->free(handle);
  // The clone's entry holds a reference of its own, so freeing the original handle does not end
  // the listener.
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(callSlot(table->on_event, clone, {0, 0, 0, 11}), std::nullopt);
  ::testing::internal::CaptureStdout();
  // Capturing began before this valid free, so the count of one line below also proves that a
  // successful free prints nothing.
  table->free(clone);
  EXPECT_TRUE(weak.expired());
  table->free(clone);  // already freed: one diagnostic line, nothing else
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("CoreListener handle " + std::to_string(clone) + " was missing on free"),
            std::string::npos)
      << out;
}

TEST(ClientCoreListenerTableDeathTest, CloneOfAMissingHandleStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Odd like an issued handle, but far beyond what the counter reaches here, so the lookup has to
  // miss.
  EXPECT_DEATH(coreListenerCallbacks()->clone(999999999999999), "missing on clone");
}

TEST(ClientListenerLifting, AnOddHandleComesBackOutOfTheMap) {
  auto listener = std::make_shared<HandleListener>();
  const uint64_t handle = lowerListener(listener);
  EXPECT_EQ(liftCoreListener(handle), listener);
  // The first lift took the entry out, so the same handle is stale now.
  EXPECT_THROW(liftCoreListener(handle), BridgeInternalError);
  // A placeholder proxy holds no handle and gives nothing back.
  CoreListenerImpl placeholder{CoreListenerImpl::NoHandle{}};
  EXPECT_EQ(placeholder.handle(), 0u);
}

TEST(ClientListenerMaps, EachInterfaceAndTheContinuationsCountApart) {
  auto core = std::make_shared<HandleListener>();
  auto ai = std::make_shared<RecordingAiListener>();
  const uint64_t c1 = lowerListener(core), c2 = lowerListener(core);
  const uint64_t a1 = lowerListener(ai);
  const uint64_t a2 = lowerListener(ai);
  // The same object lowered twice still gets two handles, one step of 2 apart.
  EXPECT_EQ(c2, c1 + 2);
  EXPECT_EQ(a2, a1 + 2);
  EXPECT_EQ(a1 % 2, 1u);
  coreListenerCallbacks()->free(c1);
  coreListenerCallbacks()->free(c2);
  aiListenerCallbacks()->free(a1);
  aiListenerCallbacks()->free(a2);
}

TEST(ClientAiListenerTable, EverySlotReachesTheListenerAndBadBytesAreRefused) {
  auto listener = std::make_shared<RecordingAiListener>();
  const uint64_t handle = lowerListener(listener);
  const AiListenerCallbacks* table = aiListenerCallbacks();
  // 0xFF cannot occur in UTF-8; it is replaced by U+FFFD, the bytes EF BF BD, and the call still
  // succeeds.
  EXPECT_EQ(callSlot(table->on_text, handle, {'h', 'i', 0xFF}), std::nullopt);
  EXPECT_EQ(listener->texts, std::vector<std::string>{"hi\xEF\xBF\xBD"});
  EXPECT_EQ(callSlot(table->on_phase, handle, {0, 0, 0, 3}), std::nullopt);
  EXPECT_EQ(listener->phases, std::vector<AiPhase>{AiPhase::writing});
  EXPECT_EQ(callSlot(table->on_finish, handle, {0, 0, 0, 2}), std::nullopt);  // notNeeded
  ASSERT_EQ(listener->outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AiOutcome::NotNeeded>(listener->outcomes[0].value));
  EXPECT_NE(callSlot(table->on_finish, handle, {0, 0, 0, 6}), std::nullopt);  // no such case
  // Three bytes are one short of a tag.
  EXPECT_NE(callSlot(table->on_phase, handle, {0, 0, 0}), std::nullopt);
  // This handle is one step past the last one issued, so the lookup fails before the text is
  // decoded.
  EXPECT_NE(callSlot(table->on_text, handle + 2, {'x'}), std::nullopt);
  EXPECT_EQ(listener->texts.size(), 1u);
  EXPECT_EQ(listener->outcomes.size(), 1u);
  table->free(handle);
}

}  // namespace
}  // namespace vorel::client
