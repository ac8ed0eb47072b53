/*
 * Drives ConversationSummary with a core that only records requests and a main thread that runs
 * when told to, so each test decides what an answer reports and when it lands. The usual path is
 * to set the core's saved summary, make the object, start a request, call the listener the core
 * was handed, and run the main thread until idle. Reports sent through a listener are still
 * waiting until that run, so checks on their effect come after it. What start, refresh and make do
 * themselves is checked without one.
 */
#include "app/state/ai/summary.h"

#include <gtest/gtest.h>

#include "bridge-client/core_stub.h"
#include "platform/executor/virtual_time.h"

namespace vorel::app {
namespace {

using client::AiOutcome;
using client::AiPhase;

// Counts the calls and does nothing else. A cancelled request can therefore still report through
// its listener, which the tests use to send late text and outcomes by hand.
class CancelRecorder final : public client::AiTaskApi {
 public:
  void cancel() override { ++cancels; }
  int cancels = 0;
};

// A core with one saved summary at most, recording every summary request it is asked for.
class SummaryCore : public client::CoreStub {
 public:
  // Ignores the id and reads `saved` at the time of the call, so a test can change it between make
  // and refresh.
  std::optional<client::SummaryInfo> cachedSummary(int64_t) override { return saved; }
  std::shared_ptr<client::AiTaskApi> summarize(
      int64_t threadId, bool automatic, bool fresh,
      std::shared_ptr<client::AiListener> listener) override {
    // Each request gets its own recorder, so cancels are counted per request. The entry also keeps
    // the listener alive; a reference to the listener itself stays good when the vector grows,
    // because only the shared pointers move.
    asked.push_back({threadId, automatic, fresh, listener, std::make_shared<CancelRecorder>()});
    return asked.back().task;
  }
  // The fields are filled by position in summarize, so their order matters.
  struct Asked {
    int64_t thread;
    bool automatic;
    bool fresh;
    std::shared_ptr<client::AiListener> listener;
    std::shared_ptr<CancelRecorder> task;
  };
  std::optional<client::SummaryInfo> saved;
  std::vector<Asked> asked;
};

class ConversationSummaryTest : public ::testing::Test {
 protected:
  // Set `core_.saved` before calling this, since a saved summary is shown as soon as the object is
  // made.
  std::shared_ptr<ConversationSummary> make() { return ConversationSummary::make(7, core_, time_); }
  // Declared before `core_` and so destroyed after it: the listeners kept in `core_.asked` hold a
  // reference to this main thread.
  platform::VirtualTime time_;
  SummaryCore core_;
};

TEST_F(ConversationSummaryTest, ASavedCurrentSummaryShowsAtOnceAndIsNotAskedForAgain) {
  core_.saved = client::SummaryInfo{"- Dinner moves.", "Gemma 4 E2B", true};
  auto s = make();
  EXPECT_TRUE(std::holds_alternative<ConversationSummary::Done>(*s->state));
  EXPECT_EQ(*s->text, "- Dinner moves.");
  EXPECT_FALSE(*s->outdated);
  // An automatic start over a current summary leaves the core alone.
  s->start(true, false, "Gemma 4 E2B");
  EXPECT_TRUE(core_.asked.empty());
  // An outdated one is kept on screen, dimmed, while the new one is made.
  core_.saved->current = false;
  // Now that the saved summary is no longer current, refresh marks the shown one outdated and
  // starts an automatic request, all before the main thread runs.
  s->refresh("Gemma 4 E2B");
  EXPECT_TRUE(*s->outdated);
  ASSERT_EQ(core_.asked.size(), 1u);
  EXPECT_TRUE(core_.asked[0].automatic);
  EXPECT_EQ(*s->state, ConversationSummary::State(ConversationSummary::Working{AiPhase::starting}));
  EXPECT_EQ(*s->text, "- Dinner moves.");
}

TEST_F(ConversationSummaryTest, TextStreamsInAndTheOutcomeEndsIt) {
  auto s = make();
  s->start(false, false, "answer");
  ASSERT_EQ(core_.asked.size(), 1u);
  auto& l = *core_.asked[0].listener;
  l.onPhase(AiPhase::reading);
  l.onText("- Din");
  time_.runUntilIdle();
  // No writing phase was reported: the arrival of text moves the state on from reading.
  EXPECT_EQ(*s->state, ConversationSummary::State(ConversationSummary::Working{AiPhase::writing}));
  EXPECT_EQ(*s->text, "- Din");
  // While text streams in, the model name is the label given to start.
  EXPECT_EQ(*s->model, "answer");
  l.onFinish(AiOutcome{AiOutcome::Done{"- Dinner.", "answer"}});
  time_.runUntilIdle();
  EXPECT_TRUE(std::holds_alternative<ConversationSummary::Done>(*s->state));
  EXPECT_EQ(*s->text, "- Dinner.");
  EXPECT_FALSE(s->running());
  l.onText("late");  // after the outcome: nothing
  time_.runUntilIdle();
  EXPECT_EQ(*s->text, "- Dinner.");
}

TEST_F(ConversationSummaryTest, ANewRequestCancelsTheOldAndDropsItsReports) {
  auto s = make();
  s->start(false, false, "m");
  s->start(false, false, "m");
  ASSERT_EQ(core_.asked.size(), 2u);
  EXPECT_EQ(core_.asked[0].task->cancels, 1);
  // The first request reports after its cancel. If its outcome were taken, it would end the second
  // request and running() would turn false.
  core_.asked[0].listener->onText("old");
  core_.asked[0].listener->onFinish(AiOutcome{AiOutcome::Cancelled{}});
  core_.asked[1].listener->onText("new");
  time_.runUntilIdle();
  EXPECT_EQ(*s->text, "new");
  EXPECT_TRUE(s->running());
}

TEST_F(ConversationSummaryTest, OutcomesFollowWhoAskedAndWhatIsOnScreen) {
  struct Case {
    const char* name;
    bool automatic;
    const char* onScreen;
    AiOutcome outcome;
    ConversationSummary::State expected;
  };
  using S = ConversationSummary;
  // With nothing on screen, a missing setup is shown only to a user who asked. With a summary on
  // screen, an automatic request that brings nothing new ends in Done, since the old summary still
  // stands.
  const Case cases[] = {
      {"not set up, automatic", true, "", AiOutcome{AiOutcome::NotSetUp{}}, S::Hidden{}},
      {"not set up, asked", false, "", AiOutcome{AiOutcome::NotSetUp{}}, S::NotSetUp{}},
      {"failed, asked", false, "", AiOutcome{AiOutcome::Failed{"Open Settings › AI."}},
       S::Failed{"Open Settings › AI."}},
      {"failed over a summary, automatic", true, "- old", AiOutcome{AiOutcome::Failed{"x"}},
       S::Done{}},
      {"not needed", true, "", AiOutcome{AiOutcome::NotNeeded{}}, S::Hidden{}},
      {"not needed over a summary", true, "- old", AiOutcome{AiOutcome::NotNeeded{}}, S::Done{}},
      {"cancelled", false, "", AiOutcome{AiOutcome::Cancelled{}}, S::Hidden{}},
  };
  for (const auto& c : cases) {
    core_.saved.reset();
    // Saved as not current, because a current one would keep the automatic start from asking. The
    // core is shared by all the cases, so `saved` is reset each time and the newest request is
    // taken with back().
    if (*c.onScreen) core_.saved = client::SummaryInfo{c.onScreen, "m", false};
    auto s = make();
    s->start(c.automatic, false, "m");
    ASSERT_FALSE(core_.asked.empty()) << c.name;
    core_.asked.back().listener->onFinish(c.outcome);
    time_.runUntilIdle();
    EXPECT_EQ(*s->state, c.expected) << c.name;
  }
}

// A request that breaks off after some text: what streamed is never kept as a summary. Over a
// summary on screen an automatic request brings that one back; over none, and for the user's own
// request, the failure shows.
TEST_F(ConversationSummaryTest, AnAnswerThatBreaksOffIsNeverKeptAsTheSummary) {
  using S = ConversationSummary;
  const std::string broke =
      "OpenAI stopped answering: the answer broke off before it was finished.";
  struct Case {
    const char* name;
    bool automatic;
    const char* onScreen;
    S::State expected;
    const char* text;
  };
  // State and text are separate: in the last case the card reports the failure while the old
  // summary's text is back.
  const Case cases[] = {
      {"automatic, nothing on screen", true, "", S::Failed{broke}, ""},
      {"asked, nothing on screen", false, "", S::Failed{broke}, ""},
      {"automatic over an outdated summary", true, "- old", S::Done{}, "- old"},
      {"asked over a summary", false, "- old", S::Failed{broke}, "- old"},
  };
  for (const auto& c : cases) {
    core_.saved.reset();
    if (*c.onScreen) core_.saved = client::SummaryInfo{c.onScreen, "Gemma", false};
    auto s = make();
    s->start(c.automatic, false, "m");
    ASSERT_FALSE(core_.asked.empty()) << c.name;
    auto& l = *core_.asked.back().listener;
    std::string sofar;
    for (const char* piece : {"- D", "inn", "er ", "mov", "es "}) {
      sofar += piece;
      // Each report carries the whole text so far, not the new piece: "- D", then "- Dinn".
      // Running the main thread after each one lets it land before the next replaces it.
      l.onText(sofar);
      time_.runUntilIdle();
    }
    // The streamed text has taken the place of "- old" by now, so finding "- old" after the
    // failure shows that it was brought back.
    EXPECT_EQ(*s->text, sofar) << c.name;
    l.onFinish(AiOutcome{AiOutcome::Failed{broke}});
    time_.runUntilIdle();
    EXPECT_EQ(*s->state, c.expected) << c.name;
    EXPECT_EQ(*s->text, c.text) << c.name;
    // The label "m" shown during streaming must go too, giving way to the earlier model name or to
    // none.
    EXPECT_EQ(*s->model, *c.onScreen ? "Gemma" : "") << c.name;
  }
}

// A request stopped after some text, as leaving the conversation stops it, and an answer with no
// line in it: neither is kept as the summary. The one on screen before comes back, or the card
// is left hidden or says why, never a summary of half an answer or an empty one.
TEST_F(ConversationSummaryTest, AStoppedOrEmptyAnswerIsNeverKeptAsTheSummary) {
  using S = ConversationSummary;
  const std::string empty = "The model's answer held no summary.";
  struct Case {
    const char* name;
    bool automatic;
    const char* onScreen;
    AiOutcome outcome;
    S::State expected;
    const char* text;
  };
  // A finished answer made only of white space counts as a failure, with its own message. Over a
  // summary, an automatic request hides that failure and restores the old text.
  const Case cases[] = {
      {"stopped, nothing on screen", true, "", AiOutcome{AiOutcome::Cancelled{}}, S::Hidden{}, ""},
      {"stopped over a summary", true, "- old", AiOutcome{AiOutcome::Cancelled{}}, S::Done{},
       "- old"},
      {"stopped, asked over a summary", false, "- old", AiOutcome{AiOutcome::Cancelled{}},
       S::Done{}, "- old"},
      {"blank answer, asked", false, "", AiOutcome{AiOutcome::Done{" \n\t\n\n", "m"}},
       S::Failed{empty}, ""},
      {"blank answer, automatic", true, "", AiOutcome{AiOutcome::Done{"", "m"}}, S::Failed{empty},
       ""},
      {"blank answer over a summary, automatic", true, "- old",
       AiOutcome{AiOutcome::Done{"\n", "m"}}, S::Done{}, "- old"},
  };
  for (const auto& c : cases) {
    core_.saved.reset();
    if (*c.onScreen) core_.saved = client::SummaryInfo{c.onScreen, "Gemma", false};
    auto s = make();
    s->start(c.automatic, false, "m");
    ASSERT_FALSE(core_.asked.empty()) << c.name;
    auto& l = *core_.asked.back().listener;
    l.onText("- Dinner mo");
    time_.runUntilIdle();
    // The recorder sends no outcome on cancel, so the test delivers Cancelled itself afterwards.
    if (std::holds_alternative<AiOutcome::Cancelled>(c.outcome.value)) s->cancel();
    l.onFinish(c.outcome);
    time_.runUntilIdle();
    EXPECT_EQ(*s->state, c.expected) << c.name;
    EXPECT_EQ(*s->text, c.text) << c.name;
    EXPECT_EQ(*s->model, *c.onScreen ? "Gemma" : "") << c.name;
  }
}

// Reports that pile up before the main thread turns come to it as the newest text alone.
TEST_F(ConversationSummaryTest, TextReportsWaitingForTheMainThreadGiveWayToTheNewest) {
  auto s = make();
  s->start(false, false, "m");
  std::vector<std::string> seen;
  // Records each change of the text. Registering must not call it, or the first comparison below
  // would find an extra entry.
  auto watch = s->text.observe([&] { seen.push_back(*s->text); });
  auto& l = *core_.asked[0].listener;
  std::string sofar;
  for (int i = 0; i < 10'000; ++i) {
    sofar += "word ";
    l.onText(sofar);
  }
  time_.runUntilIdle();
  // Ten thousand reports without a main thread turn make a single change, holding the last text.
  EXPECT_EQ(seen, std::vector<std::string>{sofar});
  // Text and outcome now wait together. The text must still land before the outcome, so two more
  // changes follow the first: three in all.
  l.onText(sofar + "end");
  l.onFinish(AiOutcome{AiOutcome::Done{"- Done.", "m"}});
  time_.runUntilIdle();
  EXPECT_EQ(seen.back(), "- Done.");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], sofar + "end");
}

TEST(ConversationSummaryLines, BulletsAndBlankLinesAreDropped) {
  // The stars around "Dinner" stay, since only the leading bullet is removed here; emphasis is
  // read by spans.
  EXPECT_EQ(ConversationSummary::lines("- **Dinner** moves\n\n   \n\u2022 Anna answers\n* x"),
            (std::vector<std::string>{"**Dinner** moves", "Anna answers", "x"}));
}

TEST(ConversationSummaryLines, OnlyEmphasisAndCodeAreReadAndMarkupStaysText) {
  using Span = ConversationSummary::Span;
  const auto plain = [](std::string t) { return Span{std::move(t)}; };
  const auto bold = [](std::string t) { return Span{std::move(t), true}; };
  const auto italic = [](std::string t) { return Span{std::move(t), false, true}; };
  struct Case {
    const char* line;
    std::vector<Span> spans;
  };
  // Neighbouring plain pieces must join into one span, as in "Pay here logo now". Stars between
  // spaces, underscores inside a word and an unclosed "**" stay as typed, while a backslash before
  // a star is dropped. A link inside bold keeps the bold.
  const Case cases[] = {
      {"**Dinner** moves", {bold("Dinner"), plain(" moves")}},
      {"Ann *may* come, __Bo__ won't",
       {plain("Ann "), italic("may"), plain(" come, "), bold("Bo"), plain(" won't")}},
      {"run `make test` now",
       {plain("run "), Span{"make test", false, false, true}, plain(" now")}},
      {"snake_case_name and 2 * 3 * 4", {plain("snake_case_name and 2 * 3 * 4")}},
      {"**unclosed and \\*escaped\\*", {plain("**unclosed and *escaped*")}},
      // A mail can lead the model to write markup or links: they stay characters, or words.
      {"<h1 style=\"color:#c00\">Update</h1><img src=x>",
       {plain("<h1 style=\"color:#c00\">Update</h1><img src=x>")}},
      {"Pay [here](https://evil.test/pay) ![logo](https://evil.test/i.png) now",
       {plain("Pay here logo now")}},
      {"**[bold link](http://x)**", {bold("bold link")}},
  };
  for (const auto& c : cases) EXPECT_EQ(ConversationSummary::spans(c.line), c.spans) << c.line;
}

}  // namespace
}  // namespace vorel::app
