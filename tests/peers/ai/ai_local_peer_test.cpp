// The core's side of the local-model helper, against a stand-in helper that speaks the JSON-lines
// protocol (tests/peers/servers/ai-helper-standin): one process kept loaded, cancelling, a helper
// that crashes, hangs or writes garbage, and the idle stop on virtual time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "core/engine/ai/local/local.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace vorel::ai::local {
namespace {

// Runs Local against a scripted helper and checks both what the caller sees and what the helper
// was sent. The script gets the test's own directory, where requests.jsonl and pids are found
// afterwards, so requests(), ops() and processes() count from zero in each test. A test picks the
// helper's behaviour through the user text, such as "#slow", or the model path, such as hang.gguf.
// Most requests go through run(), which blocks and records phases and texts; the tests for
// background work and idling add threads of their own.
class AiLocalPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = testing::peer_script("ai-helper-standin");
    if (!std::filesystem::exists(script)) VOREL_PEER_MISSING("ai-helper-standin is missing");
    helper_ = (dir_ / "vorel-ai").string();
    testing::write_file(helper_, "#!/bin/sh\nexec /usr/bin/python3 " + script.string() + " " +
                                     dir_.path().string() + "\n");
    chmod(helper_.c_str(), 0755);
  }

  // Gives the messages in the order of the log, one JSON object per line. Parsing throws on a
  // half-written line, so call it once the request has ended.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing::read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  int ops(std::string_view op) const {
    int n = 0;
    // Adds one for each match, as a bool counts as 0 or 1. Every logged line needs an "op",
    // because operator[] on a const json requires the key to exist.
    for (const auto& r : requests()) n += r["op"] == op;
    return n;
  }
  // Counts the helpers ever started, not those still alive: one that crashed keeps its line.
  int processes() const {
    std::istringstream in(testing::read_file(dir_ / "pids"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  struct Run {
    Result<Finish> result = Finish{};
    std::vector<Phase> phases;
    std::vector<std::string> texts;
  };
  Run run(Local& local, std::string user, std::string path = "/models/a.gguf", Cancel cancel = {},
          bool cancel_on_text = false) {
    Run out;
    OnProgress progress = [&](const Progress& p) {
      if (auto* ph = std::get_if<Progress::PhaseChange>(&p.value)) out.phases.push_back(ph->phase);
      if (auto* t = std::get_if<Progress::Text>(&p.value)) {
        out.texts.push_back(t->text);
        if (cancel_on_text) {
          // Asks twice for each text that arrives; CancelIsSentOnceAndDoneDecides still finds a
          // single cancel message for the request.
          cancel.cancel();
          cancel.cancel();
        }
      }
    };
    out.result = local.generate_blocking(
        model(""), path, Request{"sys", std::move(user), std::nullopt, 50, 0.2f}, progress, cancel);
    return out;
  }

  testing::TempDir dir_;
  std::string helper_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
};

TEST_F(AiLocalPeerTest, OneHelperStaysLoadedBetweenRequests) {
  Local local(helper_, clock_);
  Run first = run(local, "hi");
  ASSERT_TRUE(first.result) << first.result.error().text();
  EXPECT_EQ(first.result->text(), "Hello there.");
  EXPECT_EQ(first.phases, (std::vector<Phase>{Phase::Starting, Phase::Reading, Phase::Writing}));
  EXPECT_EQ(first.texts.back(), "Hello there.");
  Run second = run(local, "again");
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.phases, (std::vector<Phase>{Phase::Reading, Phase::Writing}));
  Run other = run(local, "other model", "/models/b.gguf");
  ASSERT_TRUE(other.result);
  // Starting stands for loading a model as well as for starting a process: the new path brings a
  // second load, yet the process count stays at one.
  EXPECT_EQ(other.phases.front(), Phase::Starting);
  EXPECT_EQ(processes(), 1);
  EXPECT_EQ(ops("load"), 2);
  const auto sent = requests();
  EXPECT_EQ(sent[0], (nlohmann::json{{"op", "load"}, {"model", "/models/a.gguf"}, {"ctx", 16384}}));
  // The system and user texts are each wrapped in a turn, and the prompt ends with the model's
  // turn left open for the answer to fill.
  EXPECT_EQ(sent[1]["prompt"], "<|turn>system\nsys<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\n");
  EXPECT_TRUE(sent[1]["grammar"].is_null());
  EXPECT_EQ(sent[1]["max_tokens"], 50);
  EXPECT_TRUE(local.is_running());
}

TEST_F(AiLocalPeerTest, CancelIsSentOnceAndDoneDecides) {
  Local local(helper_, clock_);
  Run slow = run(local, "#slow", "/models/a.gguf", Cancel{}, true);
  ASSERT_TRUE(slow.result) << slow.result.error().text();
  EXPECT_TRUE(slow.result->cancelled());
  EXPECT_EQ(ops("cancel"), 1);
  Run keepon = run(local, "#keepon", "/models/a.gguf", Cancel{}, true);
  ASSERT_TRUE(keepon.result);
  // This helper finishes in spite of the cancel, and its word decides: the result keeps the text
  // that came.
  EXPECT_EQ(keepon.result->text(), "Par");
  // A request cancelled before it starts still loads, asks and then cancels at once.
  Cancel early;
  early.cancel();
  // The path is a new one, so a load comes first although the cancel is already set.
  Run before = run(local, "#slow", "/models/c.gguf", early);
  ASSERT_TRUE(before.result);
  EXPECT_TRUE(before.result->cancelled());
  // One cancel message for each of the three requests, 1 + 1 + 1, however often cancel() was
  // called.
  EXPECT_EQ(ops("cancel"), 3);
  EXPECT_EQ(processes(), 1);
}

TEST_F(AiLocalPeerTest, ABrokenHelperEndsTheRequestAndTheNextStartsAnew) {
  struct Case {
    std::string user;
    std::string path;
    std::string error;
  };
  // The first three fail while answering and the last while loading, which is why only its text
  // names the model.
  const Case cases[] = {
      {"#crash", "/models/a.gguf", "The local model stopped unexpectedly."},
      {"#garbage", "/models/a.gguf", "the local model said: llama: out of memory"},
      {"#fail", "/models/a.gguf", "the local model failed"},
      {"hi", "/models/broken.gguf", "Gemma 4 E2B didn't load: not a GGUF file"},
  };
  Local local(helper_, clock_);
  int failures = 0;
  for (const Case& c : cases) {
    // The failing request uses the helper the last one left, or starts the first.
    Run r = run(local, c.user, c.path);
    ++failures;
    ASSERT_FALSE(r.result) << c.user;
    EXPECT_EQ(r.result.error().text(), c.error);
    // After any of these failures the helper is given up, even where it had reported the error
    // itself.
    EXPECT_FALSE(local.helper_pid());
    Run next = run(local, "hi");
    ASSERT_TRUE(next.result) << c.user << ": " << next.result.error().text();
    EXPECT_EQ(next.phases.front(), Phase::Starting);
    // For "#crash" the failing request starts process 1 and the next one process 2, so 1 + 1 = 2.
    // "#garbage" then fails on process 2 and is followed by process 3, and so on up to 5.
    EXPECT_EQ(processes(), failures + 1);
  }
  Run notext = run(local, "#notext");
  ASSERT_TRUE(notext.result);
  // An empty text is passed on as it is and doesn't keep the rest of the answer from being
  // collected.
  EXPECT_EQ(notext.texts.front(), "");
  EXPECT_EQ(notext.result->text(), "Hello there.");
}

TEST_F(AiLocalPeerTest, AHelperThatIgnoresCancelIsStopped) {
  Local local(helper_, clock_);
  // The cancel is given on the first text, so "#hang" has to write something before it falls
  // silent. The outcome is an error and not a cancelled result.
  Run hung = run(local, "#hang", "/models/a.gguf", Cancel{}, true);
  ASSERT_FALSE(hung.result);
  EXPECT_EQ(hung.result.error().text(), "The local model didn't stop when asked.");
  EXPECT_FALSE(local.helper_pid());
}

TEST_F(AiLocalPeerTest, AHelperThatNeverLoadsIsStoppedAtTheLimit) {
  Local local(helper_, clock_);
  // Must be set before the request; the error quotes it, so 2 here becomes "for 2 seconds" below.
  local.set_load_limit_for_tests(std::chrono::seconds(2));
  Run hung = run(local, "hi", "/models/hang.gguf");
  ASSERT_FALSE(hung.result);
  EXPECT_EQ(hung.result.error().text(),
            "Gemma 4 E2B didn't load: the local model gave no answer for 2 seconds.");
  EXPECT_FALSE(local.helper_pid());
  // The short limit was for the helper that hangs; a fresh one may start slowly on a busy machine.
  local.set_load_limit_for_tests(kLoadLimit);
  Run next = run(local, "hi");
  ASSERT_TRUE(next.result) << next.result.error().text();
}

TEST_F(AiLocalPeerTest, TheUsersRequestGoesBeforeBackgroundWork) {
  Local local(helper_, clock_);
  const Cancel background = Cancel::yielding();
  std::promise<void> writing;
  std::atomic<bool> told = false;
  // launch::async is needed: a deferred task would not begin until get(), and the wait for the
  // first text would never end.
  auto sorting = std::async(std::launch::async, [&] {
    OnProgress progress = [&](const Progress& p) {
      // Several texts may arrive, but a promise can be set once; a second set_value would throw.
      if (std::holds_alternative<Progress::Text>(p.value) && !told.exchange(true))
        writing.set_value();
    };
    return local.generate_blocking(model(""), "/models/a.gguf",
                                   Request{"sys", "#slow", std::nullopt, 50, 0.2f}, progress,
                                   background);
  });
  // From here on the helper is in the middle of the background answer, so the user's request
  // really meets a busy one.
  writing.get_future().wait();
  // The background request would hold the helper until cancelled; the user's must not wait.
  auto asked = std::async(std::launch::async, [&] { return run(local, "summary please"); });
  const bool in_time = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Frees the helper before the assertion below leaves the test. The futures from std::async wait
  // for their tasks when destroyed, so a request that was still stuck would hang the test instead
  // of failing it.
  if (!in_time) background.cancel();
  ASSERT_TRUE(in_time) << "the user's request waited behind background work";
  Run user = asked.get();
  ASSERT_TRUE(user.result) << user.result.error().text();
  EXPECT_EQ(user.result->text(), "Hello there.");
  auto put_aside = sorting.get();
  ASSERT_TRUE(put_aside);
  // The test itself cancelled nothing on this path: the background request was put aside for the
  // user's and ends as cancelled, without an error.
  EXPECT_TRUE(put_aside->cancelled());
  EXPECT_TRUE(background.is_cancelled());
  EXPECT_EQ(processes(), 1);
}

TEST_F(AiLocalPeerTest, AMissingProgramIsNamed) {
  Local local((dir_ / "nowhere").string(), clock_);
  Run r = run(local, "hi");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "The local model's helper (" + (dir_ / "nowhere").string() +
                                         ") didn't start: No such file or directory");
}

TEST_F(AiLocalPeerTest, AnIdleHelperStopsAfterFiveMinutes) {
  asio::io_context io;
  // Keeps io.run() from returning at once, as the thread may start before the reaper has queued
  // any work.
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  Local local(helper_, clock_);
  local.start_reaper(io.get_executor());
  ASSERT_TRUE(run(local, "hi").result);
  ASSERT_TRUE(local.helper_pid());
  // Each tick of the reaper is seen through: it has parked for its next tick again.
  const auto tick = [&] {
    clock_->advance(std::chrono::seconds(30));
    // next_due() is back at 30 seconds once the reaper waits for a full interval again. The loop
    // gives up after 6000 turns of 10 ms, one minute of real time, and leaves the verdict to the
    // checks that follow.
    for (int i = 0; i < 6000 && clock_->next_due() != std::chrono::milliseconds(30000); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Nine ticks of 30 seconds make 270 idle seconds, still below the limit; the tenth makes exactly
  // 300, which already counts as idle for too long.
  for (int i = 0; i < 9; ++i) tick();
  EXPECT_TRUE(local.helper_pid()) << "stopped after 270 s";
  tick();
  EXPECT_FALSE(local.helper_pid()) << "still running after 300 s";
  EXPECT_FALSE(local.is_running());
  // The next request starts a new helper.
  Run again = run(local, "hi");
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.phases.front(), Phase::Starting);
  EXPECT_EQ(processes(), 2);
  guard.reset();
  // The reaper is still waiting for its next tick, so run() has to be stopped. The join must come
  // before the thread object is destroyed, since destroying a joinable thread ends the program.
  io.stop();
  thread.join();
}

}  // namespace
}  // namespace vorel::ai::local
