// AI settings as stored JSON, keys in the keyring, the short model name, the author label and the
// cancel token.
#include "core/engine/ai/ai.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/data/store/agents/ai.h"
#include "platform/secrets/store.h"
#include "tests/support/store_fixture.h"

namespace vorel::ai {
namespace {

using Settings_ = ::vorel::ai::Settings;

// Drives the AI root with small case tables and with real threads. The settings tests pass through
// the store fixture's read and write helpers, so they cover the stored row as well as the parser,
// while the others build their objects directly. Callbacks record what they saw in locals captured
// by reference, and the checks then compare counts, contents and order. The cancel tests fix the
// order of events with promises, joins and the kernel's thread state instead of timed sleeps.
class AiSettingsTest : public testing::StoreFixture {};

TEST_F(AiSettingsTest, NoRowGivesTheDefaults) {
  auto s = read([](store::Connection& c) { return settings(c); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, Settings_{});
  EXPECT_FALSE(s->provider);
  EXPECT_EQ(s->local_model, "gemma-4-e2b");
  EXPECT_TRUE(s->auto_summary);
}

// The cases mix bad fields with good ones, so a parser that gave up at the first bad field would
// lose the good ones and fail.
TEST_F(AiSettingsTest, EachFieldFallsBackOnItsOwn) {
  struct Case {
    std::string_view json;
    Settings_ expected;
  };
  // The text under "openai" is not an object, so that remote stays empty, while the provider and
  // the anthropic object beside it are still read.
  Settings_ openai_model;
  openai_model.provider = Provider::Anthropic;
  openai_model.openai = {"", ""};
  openai_model.anthropic = {"https://x", "claude"};
  // The first three cases give plain defaults for different reasons: an empty object, valid JSON
  // that is no object, and text that does not parse.
  const Case cases[] = {
      {"{}", {}},
      {"[1,2]", {}},
      {"not json", {}},
      {R"({"provider":"OpenAI","auto_summary":false})",
       [] {
         // "OpenAI" is not the stored spelling "openai", so the provider stays unset, yet
         // auto_summary is still taken.
         Settings_ s;
         s.auto_summary = false;
         return s;
       }()},
      {R"({"local_model":7,"sort_mail":true,"provider":"local"})",
       [] {
         // The number 7 is no model name, so local_model keeps its default.
         Settings_ s;
         s.provider = Provider::Local;
         s.sort_mail = true;
         return s;
       }()},
      {R"({"openai":"text","provider":"anthropic","anthropic":{"base_url":"https://x","model":"claude"}})",
       openai_model},
      {R"({"auto_summary":"no","sort_mail":3,"local_model":"gemma-4-e4b"})",
       [] {
         // Neither "no" nor 3 is a boolean: auto_summary stays true and sort_mail stays unset,
         // which is not the same as false.
         Settings_ s;
         s.local_model = "gemma-4-e4b";
         return s;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_settings(c.json), c.expected) << c.json;
}

TEST_F(AiSettingsTest, SavesSortedCompactJsonWithRemoteTextsTrimmed) {
  Settings_ s;
  s.provider = Provider::OpenAi;
  // The spaces here must survive, because trimming covers the remote texts only.
  s.local_model = " gemma-4-e4b ";
  s.openai = {"  https://example.test/v1  ", " gpt-5 "};
  s.sort_mail = false;
  ASSERT_TRUE(write([&](store::Connection& c) { return save_settings(c, s); }));
  // Reads the raw stored text, since a round trip through the parser would not show key order or
  // spacing.
  auto text = read([](store::Connection& c) { return store::ai::settings_text(c); });
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(
      **text,
      R"({"anthropic":{"base_url":"","model":""},"auto_summary":true,"local_model":" gemma-4-e4b ",)"
      R"("openai":{"base_url":"https://example.test/v1","model":"gpt-5"},"provider":"openai","sort_mail":false})");
  auto back = read([](store::Connection& c) { return settings(c); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->openai.base_url, "https://example.test/v1");
  EXPECT_EQ(back->local_model, " gemma-4-e4b ");
}

TEST(AiSortsMail, FollowsTheProviderWhenUnset) {
  struct Case {
    std::optional<Provider> provider;
    std::optional<bool> sort_mail;
    bool on;
  };
  // Without a provider even an explicit true is off. With one, the explicit choice wins, and an
  // unset choice is on for the local model only.
  const Case cases[] = {
      {std::nullopt, true, false},
      {Provider::Local, std::nullopt, true},
      {Provider::OpenAi, std::nullopt, false},
      {Provider::Anthropic, true, true},
      {Provider::Local, false, false},
  };
  for (const Case& c : cases) {
    Settings_ s;
    s.provider = c.provider;
    s.sort_mail = c.sort_mail;
    EXPECT_EQ(s.sorts_mail(), c.on);
  }
}

TEST(AiLabel, NamesTheModel) {
  struct Case {
    std::optional<Provider> provider;
    std::string local;
    std::string remote;
    std::string label;
  };
  // An unknown local id falls back to the first catalogue entry, hence "Gemma 4 E2B". On the
  // remote side ".gguf" is all ending and leaves nothing, while "gguf" has no dot and stays whole.
  const Case cases[] = {
      {Provider::Local, "gemma-4-e4b", "", "Gemma 4 E4B"},
      {Provider::Local, "unknown", "", "Gemma 4 E2B"},
      {Provider::Anthropic, "", "", ""},
      {Provider::OpenAi, "", "org/x.gguf", "x"},
      {Provider::OpenAi, "", ".gguf", ""},
      {Provider::OpenAi, "", "gguf", "gguf"},
      {Provider::OpenAi, "", "models/llama-3.gguf", "llama-3"},
      {std::nullopt, "", "x", ""},
  };
  for (const Case& c : cases) {
    Settings_ s;
    s.provider = c.provider;
    s.local_model = c.local;
    s.openai.model = c.remote;
    // Both remotes get the same model, so one table column serves whichever provider the case
    // picks.
    s.anthropic.model = c.remote;
    EXPECT_EQ(s.label(), c.label) << c.remote;
  }
}

TEST(AiKeys, LiveInTheKeyringUnderTheProvidersAccount) {
  auto store = platform::secrets::memory_store();
  EXPECT_FALSE(key(*store, Provider::OpenAi));
  ASSERT_TRUE(set_key(*store, Provider::OpenAi, "  sk-test  "));
  EXPECT_EQ(key(*store, Provider::OpenAi), "sk-test");
  // Reads the entry past key(), which pins the service name "vorel" and the account text that
  // saved keys are found under.
  EXPECT_EQ(store->get("vorel", "ai:openai").value(), "sk-test");
  EXPECT_FALSE(key(*store, Provider::Anthropic));
  ASSERT_TRUE(set_key(*store, Provider::OpenAi, "   "));
  // The entry is already gone after the blank key above, so this also checks that deleting an
  // absent key succeeds.
  ASSERT_TRUE(set_key(*store, Provider::OpenAi, ""));
  EXPECT_FALSE(key(*store, Provider::OpenAi));
}

TEST(AiCancel, WakesWaitersAndStaysFired) {
  Cancel cancel;
  Cancel copy = cancel;
  int fired = 0;
  {
    auto watch = copy.watch([&] { ++fired; });
    asio::io_context io;
    auto done = asio::co_spawn(io, cancel.cancelled(), asio::use_future);
    // The token may fire before or after the coroutine starts to wait; cancelled() has to complete
    // either way, or io.run() would never return.
    std::thread firing([&] { copy.cancel(); });
    io.run();
    // The counter is a plain int written on the firing thread, so the join has to come before it
    // is read.
    firing.join();
    done.get();
  }
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_EQ(fired, 1);
  cancel.cancel();
  EXPECT_EQ(fired, 1);
  // A token that has fired completes at once and calls a new watcher at once.
  asio::io_context io;
  auto done = asio::co_spawn(io, cancel.cancelled(), asio::use_future);
  io.run();
  done.get();
  // The call happens inside watch() on this thread, so the count is already 2 on the next line.
  auto late = cancel.watch([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(AiCancel, AWatchAssignedOverOrDroppedIsNotCalledAfterwards) {
  Cancel cancel;
  std::vector<std::string> called;
  Cancel::Watch kept = cancel.watch([&] { called.push_back("replaced"); });
  // The new watch is registered before the assignment drops the old one, so for a moment both are
  // registered; only the old one may go.
  kept = cancel.watch([&] { called.push_back("kept"); });
  Cancel::Watch cleared = cancel.watch([&] { called.push_back("cleared"); });
  cleared = {};
  {
    auto dropped = cancel.watch([&] { called.push_back("dropped"); });
  }
  // A watcher may drop its own handle while it runs.
  Cancel::Watch self;
  // The handle is declared first so that its own callback can reach it. The drop happens on the
  // thread that fires, so it must not wait for the running call, or cancel() would hang.
  self = cancel.watch([&] {
    called.push_back("self");
    self = {};
  });
  Cancel::Watch moved_from = cancel.watch([&] { called.push_back("moved"); });
  Cancel::Watch moved_to = std::move(moved_from);
  // The registration went with the move, so clearing the emptied handle must not unregister the
  // one now held by moved_to.
  moved_from = {};
  cancel.cancel();
  // The comparison also pins the order: callbacks run in the order they were registered.
  EXPECT_EQ(called, (std::vector<std::string>{"kept", "self", "moved"}));
}

// Whether a thread sleeps, from the kernel's own record of it.
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself hold spaces or a ")", so the search goes
  // from the end. In "12 (a b) S 1" the state letter is two characters after the last ")".
  const size_t end = stat.rfind(')');
  // An unreadable or short record counts as not sleeping, so the polling caller simply tries
  // again.
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

TEST(AiCancel, DroppingAWatchWaitsForItsRunningCall) {
  Cancel cancel;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned = false;
  // The heap allocation lets the test drop the watch at a chosen point with reset() instead of at
  // the end of a scope.
  auto watch = std::make_unique<Cancel::Watch>(cancel.watch([&] {
    entered.set_value();
    release.get_future().wait();
    returned = true;
  }));
  std::thread firing([&] { cancel.cancel(); });
  // Without this wait the drop could come before the call has begun, and there would be no running
  // call to wait for.
  entered.get_future().wait();
  // Lets the call return only once this thread sleeps, that is waits in the drop.
  const pid_t self = gettid();
  std::thread releasing([&] {
    while (!sleeping(self)) std::this_thread::yield();
    release.set_value();
  });
  watch.reset();
  // Sampled straight after the drop, because the joins below let the call finish in any case and
  // would hide a drop that returned early. Such a drop still ends the test, since this thread then
  // sleeps in the first join and the call is released.
  const bool waited = returned;
  releasing.join();
  firing.join();
  EXPECT_TRUE(waited) << "the watch was dropped while its call still ran";
}

// A download is kept only when its digest matches, so an entry without a well-formed one could
// never be installed.
TEST(AiCatalogue, EveryModelCarriesItsFilesDigestAndSize) {
  for (const local::LocalModel& m : local::models()) {
    SCOPED_TRACE(m.id);
    // A SHA-256 digest is 32 bytes, so 64 hex digits; the next check allows lower case only.
    ASSERT_EQ(m.sha256.size(), 64u);
    EXPECT_EQ(m.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_GT(m.size, 1'000'000'000u);
    EXPECT_TRUE(m.url.starts_with("https://huggingface.co/")) << m.url;
    EXPECT_TRUE(m.url.ends_with("/" + m.file)) << m.url;
  }
}

TEST(AiTextReports, OrdinaryAnswersReportEveryPieceLongOnesInProportion) {
  std::vector<size_t> sizes;
  size_t bytes = 0;  // handed over in reports longer than an ordinary answer
  OnProgress progress = [&](const Progress& p) {
    const std::string& t = std::get<Progress::Text>(p.value).text;
    sizes.push_back(t.size());
    // Counts only the reports past the every-piece range, whose cost is meant to stay in
    // proportion to the answer.
    if (t.size() > TextReports::kEveryPiece) bytes += t.size();
  };
  {
    TextReports reports(progress);
    std::string answer;
    // 100 pieces of 5 bytes make 500 bytes, far below the 16384 up to which each piece is
    // reported.
    for (int i = 0; i < 100; ++i) {
      answer += "word ";
      reports.grown(answer);
    }
    reports.finished(answer);
    ASSERT_EQ(sizes.size(), 100u);  // once per piece, and not again at the end
    EXPECT_EQ(sizes.back(), answer.size());
  }
  {
    sizes.clear();
    bytes = 0;
    TextReports reports(progress);
    std::string answer;
    // 262144 pieces of 4 bytes make an answer of 1 MiB, 64 times the every-piece limit.
    for (int i = 0; i < (1 << 20) / 4; ++i) {
      answer += "abc ";
      reports.grown(answer);
    }
    reports.finished(answer);
    EXPECT_EQ(sizes.back(), answer.size());
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    // Every piece up to the ordinary length, then a report per eighth grown: handing over the
    // whole text each time costs a few times the answer, not a copy of it per piece.
    EXPECT_LT(bytes, 10 * answer.size());
    // The first 16 KiB give 4096 reports of 4 bytes growth each. Growing 64-fold by eighths takes
    // about 36 more, well within the spare 100.
    EXPECT_LT(sizes.size(), TextReports::kEveryPiece / 4 + 100);
  }
  {
    sizes.clear();
    TextReports reports(progress);
    reports.finished("");  // an answer without text reports nothing
    EXPECT_TRUE(sizes.empty());
    reports.grown("");  // an empty first piece still reports
    EXPECT_EQ(sizes, std::vector<size_t>{0});
  }
}

}  // namespace
}  // namespace vorel::ai
