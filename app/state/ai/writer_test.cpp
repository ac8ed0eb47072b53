/*
 * Drives AIWriter through a whole draft without a real service. WriterCore records each request
 * and keeps the listener it was given, so a test plays the service's part by calling onPhase,
 * onText and onFinish by hand. Effects of those calls are checked after time.runUntilIdle(), which
 * lets the queued work run first. The fixture gives each test a message with a signature, so the
 * checks on the body also show that the text below the writer's part survives.
 */
#include "app/state/ai/writer.h"

#include <gtest/gtest.h>

#include "app/state/compose/compose_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using client::AiOutcome;
using client::AiPhase;

// Counts cancels and does nothing else. It does not answer with a Cancelled outcome, so a test
// that stops the writer has to send that outcome through the listener itself.
class WriterTask final : public client::AiTaskApi {
 public:
  void cancel() override { ++cancels; }
  int cancels = 0;
};

// Drafts on request; the body keeps a signature block after what the writer typed.
class WriterCore : public testing::QuietCore {
 public:
  client::AiSettingsInfo aiSettings() override {
    client::AiSettingsInfo s;
    s.provider = client::AiProvider::openAi;
    s.label = "gpt-5-mini";
    return s;
  }
  std::vector<client::LocalModelInfo> localModels() override { return {}; }
  // Pushes to the three vectors once per call, so one index names the same request in asked,
  // listeners and tasks. The request stays open until the test finishes it.
  std::shared_ptr<client::AiTaskApi> draftMessage(
      client::ComposeData compose, std::string instruction,
      std::shared_ptr<client::AiListener> listener) override {
    asked.push_back({compose.body, instruction});
    listeners.push_back(listener);
    tasks.push_back(std::make_shared<WriterTask>());
    return tasks.back();
  }
  // Replaces what stands before the first signature mark and keeps the mark itself: "my
  // notes\n\n-- \nAnna" with "Yes, " becomes "Yes, \n\n-- \nAnna". A body without a mark is
  // replaced whole.
  std::string withWritten(std::string body, std::optional<int64_t>, std::string text) override {
    const size_t signature = body.find("\n\n-- ");
    return text + (signature == std::string::npos ? "" : body.substr(signature));
  }
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<std::shared_ptr<client::AiListener>> listeners;
  std::vector<std::shared_ptr<WriterTask>> tasks;
};

class AIWriterTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    core_ = &start(std::make_shared<WriterCore>());
    client::ComposeData compose;
    compose.body = "my notes\n\n-- \nAnna";
    // The message has to be in the composer before write(), because the request and the later undo
    // both start from its body.
    model().composer().setCompose(compose);
    writer_ = AIWriter::make();
  }
  std::string body() { return model().composer().compose().get()->body; }

  WriterCore* core_ = nullptr;
  std::shared_ptr<AIWriter> writer_;
};

TEST_F(AIWriterTest, TextStreamsIntoTheBodyAboveTheSignatureAndUndoPutsItBack) {
  writer_->instruction.set("say yes");
  writer_->write(model());
  EXPECT_EQ(writer_->status("gpt-5-mini"), "Starting gpt-5-mini…");
  ASSERT_EQ(core_->asked.size(), 1u);
  EXPECT_EQ(core_->asked[0].second, "say yes");
  core_->listeners[0]->onPhase(AiPhase::reading);
  core_->listeners[0]->onText("Yes, ");
  time.runUntilIdle();
  // The first piece of text already pushes out "my notes"; the writer replaces the user's part and
  // does not add to it.
  EXPECT_EQ(body(), "Yes, \n\n-- \nAnna");
  // The outcome carries the full text and replaces the streamed piece. Were it appended, the body
  // would read "Yes, Yes, gladly.".
  core_->listeners[0]->onFinish(AiOutcome{AiOutcome::Done{"Yes, gladly.", "gpt-5-mini"}});
  time.runUntilIdle();
  EXPECT_EQ(body(), "Yes, gladly.\n\n-- \nAnna");
  EXPECT_TRUE(std::holds_alternative<AIWriter::Done>(*writer_->state));
  // The empty argument shows that the model's name in this text comes from the finished draft, not
  // from the caller.
  EXPECT_EQ(writer_->status(""),
            "Written by gpt-5-mini. Edit it like your own text, or change "
            "the instruction and press Return.");
  // The same instruction again keeps the text; a changed one writes over it from the original.
  EXPECT_TRUE(writer_->submit(model()));
  writer_->instruction.set("say no");
  // False here goes with a new request, true above with none: the count of requests is 2 after
  // both calls.
  EXPECT_FALSE(writer_->submit(model()));
  ASSERT_EQ(core_->asked.size(), 2u);
  // The second request is sent the body as it stands, first draft included, although undo still
  // goes back to the text from before both.
  EXPECT_EQ(core_->asked[1].first, "Yes, gladly.\n\n-- \nAnna");
  core_->listeners[1]->onFinish(AiOutcome{AiOutcome::Done{"No.", "gpt-5-mini"}});
  time.runUntilIdle();
  EXPECT_EQ(body(), "No.\n\n-- \nAnna");
  writer_->undo(model());
  // One undo crosses both drafts, since the original is kept from the first write and not replaced
  // by the second.
  EXPECT_EQ(body(), "my notes\n\n-- \nAnna");
}

// The status follows the request's phases; only a reply has a conversation to read.
TEST_F(AIWriterTest, OnlyAReplySaysItReadsTheConversation) {
  struct Case {
    std::string name;
    std::optional<int64_t> replyingTo;
    std::string reading;
  };
  const std::vector<Case> cases = {
      {"reply", 4711, "Reading the conversation…"},
      {"new message", std::nullopt, "Starting gpt-5-mini…"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A copy of the current message with only replyingTo changed, so a different status can come
    // from nothing else.
    auto compose = *model().composer().compose().get();
    compose.replyingTo = c.replyingTo;
    model().composer().setCompose(compose);
    writer_->write(model());
    EXPECT_EQ(writer_->status("gpt-5-mini"), "Starting gpt-5-mini…");
    // Each round makes exactly one request, which is why the case's index also finds its listener.
    core_->listeners[i]->onPhase(AiPhase::reading);
    time.runUntilIdle();
    EXPECT_EQ(writer_->status("gpt-5-mini"), c.reading);
    core_->listeners[i]->onPhase(AiPhase::writing);
    time.runUntilIdle();
    EXPECT_EQ(writer_->status("gpt-5-mini"), "Writing…");
    writer_->stop();
    // Finishes this round's request, so the next round's write() does not meet one still running.
    core_->listeners[i]->onFinish(AiOutcome{AiOutcome::Cancelled{}});
    time.runUntilIdle();
  }
}

TEST_F(AIWriterTest, StoppingKeepsWhatArrivedAndOutcomesSetTheBar) {
  writer_->write(model());
  writer_->stop();
  EXPECT_EQ(core_->tasks[0]->cancels, 1);
  core_->listeners[0]->onFinish(AiOutcome{AiOutcome::Cancelled{}});
  time.runUntilIdle();
  EXPECT_TRUE(std::holds_alternative<AIWriter::Asking>(*writer_->state));  // nothing came
  EXPECT_EQ(body(), "my notes\n\n-- \nAnna");
  writer_->write(model());
  core_->listeners[1]->onText("Part");
  time.runUntilIdle();
  writer_->stop();
  core_->listeners[1]->onFinish(AiOutcome{AiOutcome::Cancelled{}});
  time.runUntilIdle();
  // The same Cancelled outcome gave Asking above. The difference is "Part": once text has arrived,
  // a stopped draft counts as done and stays in the body.
  EXPECT_TRUE(std::holds_alternative<AIWriter::Done>(*writer_->state));
  EXPECT_EQ(body(), "Part\n\n-- \nAnna");
  struct Case {
    AiOutcome outcome;
    AIWriter::State expected;
    // Empty when the writer has no status to show, which is something other than an empty text.
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {AiOutcome{AiOutcome::Failed{"OpenAI couldn't be reached."}},
       AIWriter::Failed{"OpenAI couldn't be reached."}, "OpenAI couldn't be reached."},
      {AiOutcome{AiOutcome::NotSetUp{}}, AIWriter::NotSetUp{}, "Writing with AI needs a model."},
      {AiOutcome{AiOutcome::NotNeeded{}}, AIWriter::Asking{}, std::nullopt},
  };
  for (const auto& c : cases) {
    writer_->write(model());
    // The two writes above already used listeners 0 and 1, so the first case here answers listener
    // 2; back() finds the newest without counting.
    core_->listeners.back()->onFinish(c.outcome);
    time.runUntilIdle();
    EXPECT_EQ(*writer_->state, c.expected);
    EXPECT_EQ(writer_->status("x"), c.status);
  }
}

}  // namespace
}  // namespace vorel::app
