/*
 * Drives callSync with made-up entries and the contract check with a fake core, covering results,
 * thrown errors and process stops. The callSync tests pass through ensureContract and make their
 * error buffers with bufferFromBytes, so they need the real core, agreeing with this front end.
 * Most contract tests use a FakeContract instead, which counts the questions it gets and logs the
 * registrations. Those that go through ensureContractWith bring a new once_flag, since a flag
 * already used would skip the check.
 */
#include "bridge-client/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bridge-client/contract.h"
#include "bridge-client/records.h"

namespace vorel::client {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = BridgeInternalError::Kind;

// An entry that ends with `code` and, when given, an error buffer holding `error`.
std::function<int64_t(CallStatus*)> entryEnding(int8_t code, std::optional<Bytes> error) {
  // Captures by value, because the returned function outlives the arguments. It returns 42 even
  // with a failing code, so getting 42 back in such a case would show that the status was ignored.
  return [code, error](CallStatus* status) -> int64_t {
    status->code = code;
    // Made through the core, because the code under test frees it there. Without an error the
    // buffer stays all zero, which freeBuffer skips.
    if (error) status->error = bufferFromBytes(*error);
    return 42;
  };
}

TEST(ClientCallSync, TurnsEachStatusIntoItsOutcome) {
  struct Case {
    const char* name;
    int8_t code;
    std::optional<Bytes> error;
    // exactly one of these
    std::optional<int64_t> result;
    std::optional<CoreError> coreError;
    std::optional<Kind> fault;
    std::string message = "";
  };
  // A four-byte big-endian tag, here 3, then a four-byte length, also 3, then the text abc.
  const Bytes signInAbc{0, 0, 0, 3, 0, 0, 0, 3, 0x61, 0x62, 0x63};
  // In the cut-short case the length says 9 with 1 byte left, so count() throws readPastEnd. In
  // the ill-formed text, 0xC3 needs a second byte from 0x80 to 0xBF; 0x28 is not one, so only 0xC3
  // becomes U+FFFD and the "(" stays.
  const Case cases[] = {
      {"success", 0, std::nullopt, 42, {}, {}},
      {"declared error", 1, signInAbc, {}, CoreError{CoreError::SignIn{"abc"}}, {}},
      {"error tag 5", 1, Bytes{0, 0, 0, 5, 0, 0, 0, 0}, {}, {}, Kind::badEnumTag},
      {"error with a byte left over",
       1,
       Bytes{0, 0, 0, 4, 0, 0, 0, 0, 9},
       {},
       {},
       Kind::bytesLeftOver},
      {"error cut short", 1, Bytes{0, 0, 0, 4, 0, 0, 0, 9, 0x61}, {}, {}, Kind::readPastEnd},
      {"failure text", 2, Bytes{'d', 'i', 's', 'k'}, {}, {}, Kind::coreFailure, "disk"},
      {"failure without text",
       2,
       std::nullopt,
       {},
       {},
       Kind::coreFailure,
       "The core stopped unexpectedly"},
      {"failure with an empty buffer",
       2,
       Bytes{},
       {},
       {},
       Kind::coreFailure,
       "The core stopped unexpectedly"},
      {"failure with ill-formed UTF-8",
       2,
       Bytes{'a', 0xC3, 0x28},
       {},
       {},
       Kind::coreFailure,
       "a\xEF\xBF\xBD("},
      {"code 7", 7, std::nullopt, {}, {}, Kind::badStatusCode},
      {"code -1", -1, std::nullopt, {}, {}, Kind::badStatusCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const int64_t result = callSync<int64_t>(entryEnding(c.code, c.error), true);
      // A failed ASSERT_TRUE leaves the whole test, so an empty optional is not dereferenced
      // below, and the remaining cases do not run.
      ASSERT_TRUE(c.result.has_value()) << "returned " << result;
      EXPECT_EQ(result, *c.result);
    } catch (const CoreError& e) {
      ASSERT_TRUE(c.coreError.has_value()) << "CoreError " << e.what();
      EXPECT_EQ(e, *c.coreError);
      EXPECT_EQ(e.message(), c.coreError->message());
    } catch (const BridgeInternalError& e) {
      ASSERT_TRUE(c.fault.has_value()) << "fault " << kindName(e.kind());
      EXPECT_EQ(kindName(e.kind()), kindName(*c.fault));
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST(ClientCallSync, VoidCallsCheckTheirStatusToo) {
  // The entry receives a zeroed status, so leaving it alone counts as success.
  EXPECT_NO_THROW(callSync<void>([](CallStatus*) {}, true));
  EXPECT_THROW(callSync<void>([](CallStatus* s) { s->code = 9; }, true), BridgeInternalError);
}

using ClientCallSyncDeathTest = ::testing::Test;

// With false, no reader is passed, so code 1 becomes undeclaredError whatever its buffer holds,
// and stopOnError turns that into a stop. Code 3 is tried with true because statusFault stops the
// process itself, even where errors may be thrown.
TEST_F(ClientCallSyncDeathTest, ACallThatCannotFailStopsOnAnyError) {
  // This style runs the test binary again for each death test instead of carrying on from a bare
  // fork, which matters once the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(callSync<int64_t>(entryEnding(1, Bytes{0, 0, 0, 1, 0, 0, 0, 0}), false),
               "no error type");
  EXPECT_DEATH(callSync<int64_t>(entryEnding(2, Bytes{'x'}), false), "cannot fail.*x");
  EXPECT_DEATH(callSync<int64_t>(entryEnding(7, std::nullopt), false), "status code");
  EXPECT_DEATH(callSync<int64_t>(entryEnding(3, std::nullopt), true),
               "Cancellation not supported yet");
}

// A core that answers the check with the given version and checksums, and records what it was
// asked.
class FakeContract final : public ContractSource {
 public:
  FakeContract(uint32_t version, std::vector<uint16_t> checksums)
      : version_(version), checksums_(std::move(checksums)) {}
  uint32_t version() override {
    ++versionCalls;
    return version_;
  }
  uint16_t checksum(size_t item) override {
    ++checksumCalls;
    // at() throws if the check asks for a position past the end of the list.
    return checksums_.at(item);
  }
  void registerAiListenerTable() override { registered += "ai "; }
  void registerCoreListenerTable() override { registered += "core "; }

  std::atomic<int> versionCalls{0}, checksumCalls{0};
  std::string registered;

 private:
  uint32_t version_;
  std::vector<uint16_t> checksums_;
};

// The checksums this front end expects, which let a fake pass as a matching core.
std::vector<uint16_t> builtChecksums() {
  std::vector<uint16_t> v;
  for (const auto& item : contract::kItems) v.push_back(item.expected);
  return v;
}

TEST(ClientContract, ComparesVersionThenChecksumsInOrderAndRegistersOnlyWhenAllAgree) {
  const std::vector<ContractItem> expected{
      {"core_greeting", 11}, {"Core.accounts", 22}, {"Core.open", 33}};
  struct Case {
    const char* name;
    uint32_t version;
    std::vector<uint16_t> checksums;
    ContractOutcome outcome;
    int checksumCalls;
    std::string registered;
    size_t mismatch;
  };
  // The number of checksum calls shows where the check stopped: a difference at position 0 costs 1
  // call, one at position 2 costs 3, and a wrong version, lower or higher, costs none.
  const Case cases[] = {
      {"all agree", 30, {11, 22, 33}, ContractOutcome::ok, 3, "ai core ", 0},
      {"version 29", 29, {11, 22, 33}, ContractOutcome::versionMismatch, 0, "", 0},
      {"version 31", 31, {11, 22, 33}, ContractOutcome::versionMismatch, 0, "", 0},
      {"first differs", 30, {12, 22, 33}, ContractOutcome::checksumMismatch, 1, "", 0},
      {"last differs", 30, {11, 22, 34}, ContractOutcome::checksumMismatch, 3, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContract fake(c.version, c.checksums);
    const ContractResult result = checkContract(fake, 30, expected);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.coreVersion, c.version);
    EXPECT_EQ(fake.versionCalls, 1);
    EXPECT_EQ(fake.checksumCalls, c.checksumCalls);
    EXPECT_EQ(fake.registered, c.registered);
    EXPECT_EQ(result.mismatch, c.mismatch);
  }
}

TEST(ClientContract, TheBuiltContractIsVersion30AndPassesAgainstItsOwnNumbers) {
  EXPECT_EQ(contract::kVersion, 30u);
  FakeContract fake(30, builtChecksums());
  EXPECT_EQ(checkContract(fake).outcome, ContractOutcome::ok);
  EXPECT_EQ(fake.registered, "ai core ");
}

using ClientContractDeathTest = ::testing::Test;

TEST_F(ClientContractDeathTest, AMismatchStopsTheProcessWithARebuildMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t version : {29u, 31u}) {
    EXPECT_DEATH(
        {
          FakeContract fake(version, builtChecksums());
          std::once_flag once;
          ensureContractWith(fake, once);
        },
        "contract versions of the front end \\(30\\) and the core \\(" + std::to_string(version) +
            "\\) differ.*clean the project and rebuild");
  }
  // Flipping the lowest bit always changes the last checksum and leaves the earlier ones equal, so
  // the message has to name the last item.
  EXPECT_DEATH(
      {
        std::vector<uint16_t> checksums = builtChecksums();
        checksums.back() ^= 1;
        FakeContract fake(30, checksums);
        std::once_flag once;
        ensureContractWith(fake, once);
      },
      "interface checksums .* differ.*" + std::string(contract::kItems.back().name) +
          ".*clean the project and rebuild");
}

// The check compares the Core methods group by group, each a block of its own between the
// greeting and the listener: mail, AI, calendar, then find-a-time.
TEST(ClientContract, EachGroupOfMethodsIsABlockOfItsOwn) {
  struct Group {
    size_t first, last;
    std::string_view first_name, last_name;
  };
  // Positions are inclusive and leave no gap: 66 is followed by 67, 83 by 84, 110 by 111, and 121
  // by the listener at 122. Adding a method to one group shifts the positions of everything after
  // it, so the later rows must change too.
  const Group groups[] = {
      {1, 66, "Core.account_settings", "Core.vips"},
      {67, 83, "Core.ai_background_pending", "Core.written"},
      {84, 110, "Core.add_choices", "Core.update_added_copy"},
      {111, 121, "Core.add_to_written", "Core.working_hours"},
  };
  EXPECT_EQ(std::string_view(contract::kItems[0].name), "core_greeting");
  for (const Group& g : groups) {
    SCOPED_TRACE(g.first_name);
    EXPECT_EQ(std::string_view(contract::kItems.at(g.first).name), g.first_name);
    EXPECT_EQ(std::string_view(contract::kItems.at(g.last).name), g.last_name);
  }
  EXPECT_EQ(std::string_view(contract::kItems.at(122).name), "CoreListener.on_event");
}

TEST(ClientContract, RunsOnceHoweverManyThreadsCallFirst) {
  FakeContract fake(30, builtChecksums());
  std::once_flag once;
  std::latch start(8);
  std::atomic<int> sawRegistered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Holds each thread until all 8 have arrived, so that they reach call_once close together.
      start.arrive_and_wait();
      ensureContractWith(fake, once);
      // call_once makes the finished check visible to each caller it lets return, so the plain
      // string can be read here without a lock. A thread let through early could find it
      // incomplete and leave the count below 8.
      if (fake.registered == "ai core ") ++sawRegistered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.versionCalls, 1);
  EXPECT_EQ(fake.checksumCalls, static_cast<int>(contract::kItems.size()));
  EXPECT_EQ(fake.registered, "ai core ");
  EXPECT_EQ(sawRegistered, 8);
}

TEST(ClientContract, TheRealCheckPassesAgainstTheCoreThisWasBuiltWith) {
  ensureContract();
  // The second call finds the flag set and returns at once. A mismatch in the first would abort
  // the test process rather than fail an expectation.
  ensureContract();
}

}  // namespace
}  // namespace vorel::client
