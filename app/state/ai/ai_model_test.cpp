// AppModel's AI members over a fake core: when a search reads as a request, AI search and what
// it changes, and the open conversation's summary with its delayed automatic start.
#include <gtest/gtest.h>

#include "app/state/ai/ai_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

// Only counts the cancels, so a test can tell whether a summary was left to run.
class SearchTask final : public client::AiTaskApi {
 public:
  void cancel() override { ++cancels; }
  int cancels = 0;
};

// Records what the model asks of the core. A search stays open until the test calls `answer`, as a
// slow model would leave it, and the settings and models are plain fields that a test can change
// between reads.
class AiCore : public testing::QuietCore {
 public:
  client::AiSettingsInfo aiSettings() override {
    ++settingsReads;
    return settings;
  }
  std::vector<client::LocalModelInfo> localModels() override { return models; }
  void setAiBackgroundAllowed(bool allowed) override { allowedCalls.push_back(allowed); }
  void aiSearchQuery(
      std::string request, int32_t utcOffset,
      std::function<void(client::Outcome<std::optional<std::string>>)> done) override {
    requests.emplace_back(request, utcOffset);
    answer = std::move(done);
  }
  // Nothing is saved, so a summary can only come from a call to summarize().
  std::optional<client::SummaryInfo> cachedSummary(int64_t) override { return std::nullopt; }
  std::shared_ptr<client::AiTaskApi> summarize(int64_t threadId, bool automatic, bool fresh,
                                               std::shared_ptr<client::AiListener>) override {
    summaries.push_back({threadId, automatic, fresh});
    // Each call gets a task of its own, so tasks[0] belongs to summaries[0].
    tasks.push_back(std::make_shared<SearchTask>());
    return tasks.back();
  }
  client::AiSettingsInfo settings;
  std::vector<client::LocalModelInfo> models;
  int settingsReads = 0;
  std::vector<bool> allowedCalls;
  std::vector<std::pair<std::string, int32_t>> requests;
  std::function<void(client::Outcome<std::optional<std::string>>)> answer;
  struct Asked {
    int64_t thread;
    bool automatic;
    bool fresh;
    bool operator==(const Asked&) const = default;
  };
  std::vector<Asked> summaries;
  std::vector<std::shared_ptr<SearchTask>> tasks;
};

class AiModelTest : public testing::AppFixture {
 protected:
  // Fills the settings before start(), because these tests never ask for a reload afterwards and
  // the model has to know the provider from the beginning.
  AiCore& begin(bool provider) {
    auto core = std::make_shared<AiCore>();
    if (provider) core->settings.provider = client::AiProvider::anthropic;
    core->settings.label = "claude-haiku";
    return start(core);
  }
};

// "gemma" is the model in use and "qwen" is not. Only "gemma" becoming ready may lead to another
// read of the settings; progress of a download and news of other models must not.
TEST_F(AiModelTest, TheModelInUseArrivingReadsTheSettingsAgain) {
  auto core = std::make_shared<AiCore>();
  core->settings.provider = client::AiProvider::local;
  core->settings.localModel = "gemma";
  core->models = {{"gemma", "Gemma", "", 10, "1 GB", {}}, {"qwen", "Qwen", "", 10, "1 GB", {}}};
  start(core);
  // Starting the model may read the settings too, so the checks below compare with this count and
  // not with zero.
  const int before = core->settingsReads;
  const auto changed = [&](std::string id, client::ModelState::Value state) {
    // Sends the event through the listener the core was given; the model has dealt with it once
    // the main loop is idle.
    core->listener->onEvent({client::CoreEvent::ModelChanged{std::move(id), {std::move(state)}}});
    time.runUntilIdle();
  };
  changed("gemma", client::ModelState::Downloading{5, 1});
  EXPECT_EQ(core->settingsReads, before);
  // The fake's own list was not changed, so this state came with the event.
  EXPECT_EQ(model().ai().localModels.get()[0].state.value,
            client::ModelState::Value(client::ModelState::Downloading{5, 1}));
  changed("qwen", client::ModelState::Ready{});  // not the model in use
  EXPECT_EQ(core->settingsReads, before);
  // Changed only in the core, so the model can show it only after reading the settings again.
  core->settings.label = "Gemma";
  changed("gemma", client::ModelState::Ready{});
  EXPECT_EQ(core->settingsReads, before + 1);
  EXPECT_EQ(model().ai().settings->label, "Gemma");
}

TEST_F(AiModelTest, ThePowerWatchsWordReachesTheCore) {
  AiCore& core = begin(false);
  model().ai().setAiBackgroundAllowed(false);
  model().ai().setAiBackgroundAllowed(true);
  EXPECT_EQ(core.allowedCalls, (std::vector<bool>{false, true}));
}

// Blanks around the text and doubled ones inside it do not count: "  invoices " is one word and
// "unread  mail" is two. A colon rules a request out however many words there are.
TEST_F(AiModelTest, ASearchOfTwoWordsOrMoreWithoutAColonReadsAsARequest) {
  begin(true);
  struct Case {
    const char* text;
    bool request;
  };
  const Case cases[] = {{"  mail from Bob  ", true},
                        {"from:bob invoices", false},
                        {"  invoices ", false},
                        {"unread  mail", true},
                        {"", false}};
  for (const auto& c : cases) {
    model().list().setSearch(c.text);
    EXPECT_EQ(model().ai().searchLooksLikeRequest(), c.request) << c.text;
  }
}

// Three searches in a row: one whose answer fills the field, one whose answer comes after the user
// has typed on, and one that fails.
TEST_F(AiModelTest, AnAiSearchFillsTheFieldUnlessTheUserTypedMeanwhile) {
  AiCore& core = begin(true);
  model().list().setSearch("  mail from Bob ");
  model().ai().searchWithAI();
  model().ai().searchWithAI();  // one at a time
  ASSERT_EQ(core.requests.size(), 1u);
  // The request goes out without the blanks around it; the number is what the environment's
  // utcOffset() gives.
  EXPECT_EQ(core.requests[0], std::make_pair(std::string("mail from Bob"), 3600));
  EXPECT_TRUE(model().ai().aiSearching.get());
  core.answer(std::optional<std::string>("from:bob"));
  time.runUntilIdle();
  EXPECT_FALSE(model().ai().aiSearching.get());
  EXPECT_EQ(model().list().search().get(), "from:bob");
  EXPECT_EQ(model().list().source().get(), ListSource::allMail());
  model().list().setSearch("invoices from Anna");
  model().ai().searchWithAI();
  // The field no longer equals the request that was sent, so the answer below must be dropped.
  model().list().setSearch("invoices from Anna last week");
  core.answer(std::optional<std::string>("from:anna"));
  time.runUntilIdle();
  EXPECT_EQ(model().list().search().get(), "invoices from Anna last week");
  // The late answer still ended the search before, so a new one can start with the longer text.
  model().ai().searchWithAI();
  core.answer(std::unexpected(testing::failed("The model couldn't turn that into a search.")));
  time.runUntilIdle();
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "The model couldn't turn that into a search.");
}

TEST_F(AiModelTest, WithoutAProviderAiSearchPointsToTheSettings) {
  AiCore& core = begin(false);
  model().list().setSearch("mail from Bob");
  // Three words and no colon would pass, so the missing provider alone decides here.
  EXPECT_FALSE(model().ai().searchLooksLikeRequest());
  model().ai().searchWithAI();
  // searchWithAI() returns before it calls the core, and shows the toast and opens the settings
  // page instead.
  EXPECT_TRUE(core.requests.empty());
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text,
            "Searching with AI needs a model. Choose one in Settings › AI.");
  EXPECT_EQ(model().settingsRequest.get(), SettingsPage{SettingsPage::Kind::ai});
}

// Conversation 1 is left after 200 ms, so its timer never fires. Opening conversation 2 starts the
// 400 ms anew: nothing has been asked after 399 ms, and one more brings the only request.
TEST_F(AiModelTest, OnlyAConversationLeftOpenFor400MsIsSummarisedUnasked) {
  AiCore& core = begin(true);
  model().reader().open(1);
  time.advance(std::chrono::milliseconds(200));
  model().reader().open(2);
  time.advance(std::chrono::milliseconds(399));
  EXPECT_TRUE(core.summaries.empty());
  time.advance(std::chrono::milliseconds(1));
  time.runUntilIdle();
  ASSERT_EQ(core.summaries.size(), 1u);
  // Marked as automatic and not fresh, which is how the delayed start asks.
  EXPECT_EQ(core.summaries[0], (AiCore::Asked{2, true, false}));
  ASSERT_TRUE(model().ai().summary.get());
  EXPECT_EQ(model().ai().summary.get()->threadID, 2);
  // Closing the conversation must leave no summary behind.
  model().reader().closeThread();
  EXPECT_FALSE(model().ai().summary.get());
}

// Opening plans an automatic start, and the user's own request must cancel it. Otherwise it would
// fire at 400 ms and cancel the summary that is already being made.
TEST_F(AiModelTest, ASummaryAskedForRightAfterOpeningIsNotStoppedByTheUnaskedOne) {
  AiCore& core = begin(true);
  model().reader().open(1);
  client::ThreadView shown;
  shown.threadId = 1;
  // Set by hand, because summarizeOpenThread() takes the conversation from here and does nothing
  // while it is empty.
  model().reader().openThread.set(shown);
  model().ai().summarizeOpenThread();
  // Reaches the moment when the automatic start would have fired.
  time.advance(std::chrono::milliseconds(400));
  time.runUntilIdle();
  // One request only, and not an automatic one.
  ASSERT_EQ(core.summaries, (std::vector<AiCore::Asked>{{1, false, false}}));
  EXPECT_EQ(core.tasks[0]->cancels, 0);
}

}  // namespace
}  // namespace vorel::app
