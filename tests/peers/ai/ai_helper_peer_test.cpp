// vorel-ai, the local-model helper, run for real on llama.cpp with a tiny random model that the
// test writes with gguf-py: loading, streaming, a grammar, cancelling and a helper that dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/ai/local/local.h"
#include "core/engine/ai/triage.h"
#include "tests/support/fakes/tiny_model.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace vorel::ai::local {
namespace {

// Drives the real helper program through Local, from starting the process to the end of an answer.
// One tiny model is written once and shared by the whole suite, while each test builds its own
// Local and so begins without a running helper. Requests go through run(), which blocks until the
// answer ends and turns the progress callbacks into a list of phases and a count of texts. The
// tests then compare that record with the result, and one of them also follows the helper's
// process id.
class AiHelperPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    model_ = (*dir_ / "tiny.gguf").string();
    // A failed write is only remembered here; SetUp reports it before each test.
    made_ = testing::write_tiny_model(model_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    helper_ = testing::ai_helper().string();
    if (!std::filesystem::exists(helper_)) VOREL_PEER_MISSING(helper_ + " is not built");
    if (!made_) VOREL_PEER_MISSING("tiny-gguf could not write a model (python3-numpy?)");
    // One thread each: the tests share the machine with others.
    setenv("VOREL_AI_THREADS", "1", 1);
  }

  struct Run {
    Result<Finish> result = Finish{};
    std::vector<Phase> phases;
    int texts = 0;
  };
  Run run(Local& local, Request request, bool cancel_on_text = false) {
    Run out;
    Cancel cancel;
    // The callback refers to locals of run(), so it must not be called after generate_blocking has
    // returned.
    OnProgress progress = [&](const Progress& p) {
      if (auto* ph = std::get_if<Progress::PhaseChange>(&p.value)) out.phases.push_back(ph->phase);
      if (std::holds_alternative<Progress::Text>(p.value)) {
        ++out.texts;
        if (cancel_on_text) cancel.cancel();
      }
    };
    out.result = local.generate_blocking(model(""), model_, request, progress, cancel);
    return out;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string model_;
  static inline bool made_ = false;
  std::string helper_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
};

TEST_F(AiHelperPeerTest, LoadsTheModelAndStreamsText) {
  Local local(helper_, clock_);
  Run r = run(local, Request{"Be brief.", "hello there", std::nullopt, 6, 0});
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_FALSE(r.result->cancelled());
  // Guards the two index reads below, which need at least two phases.
  ASSERT_GE(r.phases.size(), 2u);
  EXPECT_EQ(r.phases[0], Phase::Starting);
  EXPECT_EQ(r.phases[1], Phase::Reading);
  Run again = run(local, Request{"Be brief.", "hello", std::nullopt, 4, 0.7f});
  ASSERT_TRUE(again.result) << again.result.error().text();
  // Starting is absent this time, because the same Local still has the model loaded.
  EXPECT_EQ(again.phases.front(), Phase::Reading);
}

TEST_F(AiHelperPeerTest, AGrammarHoldsTheAnswerToItsShape) {
  Local local(helper_, clock_);
  Run r = run(local, Request{std::string(triage::kSystem), "From: a <a@example.test>\nSubject: hi",
                             std::string(triage::kGrammar), 60, 0});
  ASSERT_TRUE(r.result) << r.result.error().text();
  // The model's weights are random, so an answer that parses shows the grammar at work and not the
  // model's skill. The answer must also fit into the 60 tokens allowed above.
  EXPECT_TRUE(triage::parse(r.result->text())) << r.result->text();
  EXPECT_TRUE(r.result->text().starts_with("category: ")) << r.result->text();
}

TEST_F(AiHelperPeerTest, CancelStopsBetweenTokens) {
  Local local(helper_, clock_);
  // The random model may sample its end of text before the cancel reaches the helper (more
  // likely on a loaded machine), which ends the run as finished; it does not do so every time.
  bool cancelled = false;
  for (int attempt = 0; attempt < 5 && !cancelled; ++attempt) {
    // A limit of a million tokens keeps the token count from ending the run before the cancel
    // does.
    Run r = run(local, Request{"", "hello", std::nullopt, 1'000'000, 0.9f}, true);
    ASSERT_TRUE(r.result) << r.result.error().text();
    cancelled = r.result->cancelled();
  }
  EXPECT_TRUE(cancelled);
}

TEST_F(AiHelperPeerTest, AHelperThatDiesIsReplaced) {
  Local local(helper_, clock_);
  ASSERT_TRUE(run(local, Request{"", "hello", std::nullopt, 2, 0}).result);
  const auto pid = local.helper_pid();
  ASSERT_TRUE(pid);
  // The signal is sent without waiting for the process to end, so the next request may notice the
  // loss at different points. That is why two kinds of error text are accepted below.
  kill(*pid, SIGKILL);
  Run broken = run(local, Request{"", "hello", std::nullopt, 2, 0});
  ASSERT_FALSE(broken.result);
  const std::string text = broken.result.error().text();
  EXPECT_TRUE(text == "The local model stopped unexpectedly." || text.starts_with("I/O: ")) << text;
  // The broken request was not repeated behind the caller's back; it is the request after it that
  // starts a new helper.
  Run next = run(local, Request{"", "hello", std::nullopt, 2, 0});
  ASSERT_TRUE(next.result) << next.result.error().text();
  EXPECT_EQ(next.phases.front(), Phase::Starting);
  EXPECT_NE(local.helper_pid(), pid);
}

}  // namespace
}  // namespace vorel::ai::local
