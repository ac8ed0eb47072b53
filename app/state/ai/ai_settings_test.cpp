// What Settings › AI and the Agents page say, checked without a window.
#include "app/state/ai/ai_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace vorel::app {
namespace {

using client::AiProvider;
using client::ModelState;

TEST(AiSettingsTexts, TimeLeftRoundsToMinutesThenTenthsOfHours) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{0, "less than a minute left"}, {59, "less than a minute left"},
                        {60, "about 1 min left"},       {90, "about 2 min left"},
                        {3599, "about 60 min left"},    {3600, "about 1.0 h left"},
                        {5400, "about 1.5 h left"}};
  for (const auto& c : cases) EXPECT_EQ(timeLeft(c.seconds), c.text) << c.seconds;
}

TEST(AiSettingsTexts, EachDownloadStateHasItsLine) {
  client::LocalModelInfo model{"gemma", "Gemma", "Small and quick.", 2'000'000'000, "3 GB", {}};
  struct Case {
    ModelState::Value state;
    const char* line;
  };
  const Case cases[] = {
      {ModelState::NotDownloaded{}, "2.00 GB download · uses about 3 GB of memory while it runs"},
      {ModelState::Paused{500'000'000}, "Paused at 500 MB of 2.00 GB"},
      {ModelState::Downloading{1'000'000, 0}, "Downloading 1.00 MB of 2.00 GB…"},
      {ModelState::Downloading{1'000'000'000, 10'000'000.7},
       "1.00 GB of 2.00 GB · 10.0 MB/s · about 2 min left"},
      // More than the size arrived: nothing is left to wait for.
      {ModelState::Downloading{3'000'000'000, 1000},
       "3.00 GB of 2.00 GB · 1.00 KB/s · less "
       "than a minute left"},
      {ModelState::Verifying{}, "Checking the file…"},
      {ModelState::Ready{}, "Downloaded · 2.00 GB on disk"},
      {ModelState::Ready{true},
       "On disk · 2.00 GB · not checked yet: Vorel checks it before first use"},
      {ModelState::Failed{"The file was damaged and deleted."},
       "The file was damaged and deleted."}};
  for (const auto& c : cases) {
    model.state.value = c.state;
    EXPECT_EQ(stateLine(model), c.line);
  }
}

TEST(AiSettingsTexts, OnlyAPausedDownloadNeedsLessThanTheWholeFile) {
  client::LocalModelInfo model{"m", "M", "", 2'000'000'000, "", {}};
  EXPECT_EQ(spaceNeeded(model), 2'500'000'000u);
  model.state.value = ModelState::Paused{1'500'000'000};
  EXPECT_EQ(spaceNeeded(model), 1'000'000'000u);
  model.state.value = ModelState::Failed{"no"};
  EXPECT_EQ(spaceNeeded(model), 2'500'000'000u);
  model.state.value = ModelState::Paused{3'000'000'000};  // a file larger than it should be
  EXPECT_EQ(spaceNeeded(model), 500'000'000u);
}

// A data folder that is not there yet (a first run) is on the volume of the nearest folder above
// it; a path that no folder can answer for is an error, never a silent "enough".
TEST(AiSettingsTexts, FreeSpaceIsAskedOfTheNearestFolderThatExists) {
  vorel::testing::TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  const auto there = std::filesystem::space(dir.path()).available;
  for (const std::string folder :
       {"", "/Vorel", "/Vorel/Sample/models", "/file/Vorel", "/./a/../b"}) {
    SCOPED_TRACE(folder);
    const auto free = freeSpace(dir.path().string() + folder);
    ASSERT_TRUE(free) << free.error();
    // Others write to the same volume meanwhile.
    EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(there), 1e9);
  }
  struct Case {
    std::string folder;
    std::string error;
  };
  const std::string tooLong = dir.path().string() + "/" + std::string(300, 'x');
  for (const Case& c : std::vector<Case>{
           {"", "no folder to hold it"},
           {"relative/Vorel", "no folder to hold it"},
           {tooLong + "/Vorel", "File name too long"},
       }) {
    SCOPED_TRACE(c.folder);
    const auto free = freeSpace(c.folder);
    ASSERT_FALSE(free);
    EXPECT_EQ(free.error(), c.error);
  }
}

TEST(AiSettingsTexts, ADownloadThatMayNotFitSaysSoInstead) {
  const client::LocalModelInfo model{"m", "Gemma", "", 2'000'000'000, "", {}};
  struct Case {
    std::expected<uint64_t, std::string> free;
    std::optional<std::string> title;
    std::string message;
  };
  const std::vector<Case> cases = {
      {2'500'000'000, std::nullopt, ""},
      {uint64_t{1} << 62, std::nullopt, ""},
      {2'499'999'999, "Not enough free space",
       "Gemma needs 2.50 GB and this computer has 2.50 GB free."},
      {0, "Not enough free space", "Gemma needs 2.50 GB and this computer has 0 bytes free."},
      {std::unexpected("Input/output error"), "Could not check the free space",
       "Gemma needs 2.50 GB, but Vorel could not tell how much space this computer has free "
       "(Input/output error), so the download did not start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto notice = spaceNotice(model, c.free);
    ASSERT_EQ(notice.has_value(), c.title.has_value());
    if (!notice) continue;
    EXPECT_EQ(notice->title, *c.title);
    EXPECT_EQ(notice->message, c.message);
  }
}

TEST(AiSettingsTexts, TheDefaultModelFollowsTheProvidersCheapestFamily) {
  using Models = std::vector<client::AiModelInfo>;
  const auto m = [](std::vector<const char*> ids) {
    Models out;
    for (auto* id : ids) out.push_back({id, id});
    return out;
  };
  struct Case {
    AiProvider provider;
    Models models;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {AiProvider::openAi, m({"gpt-6.1", "gpt-6-mini", "gpt-6.1-luna"}), "gpt-6.1-luna"},
      {AiProvider::openAi, m({"gpt-6.1", "gpt-6-mini"}), "gpt-6-mini"},
      {AiProvider::openAi, m({"llama3", "qwen"}), "llama3"},
      {AiProvider::openAi, m({"GPT-6-LUNA", "x"}), "GPT-6-LUNA"},  // case counts: the first
      {AiProvider::anthropic, m({"claude-opus-5", "claude-haiku-5-5"}), "claude-haiku-5-5"},
      {AiProvider::anthropic, m({}), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(defaultModel(c.provider, c.models), c.chosen);
}

TEST(AiSettingsTexts, TheAccountsLinesFollowItsState) {
  client::AiSettingsInfo ai;
  RemoteView v = remoteView(ai, AiProvider::openAi);
  EXPECT_EQ(keyDetail(v),
            "Paste a key from your OpenAI account. Vorel keeps it in your "
            "desktop's keyring.");
  EXPECT_EQ(modelDetail(v), "Save a key first.");
  v.checking = true;
  EXPECT_EQ(keyDetail(v), "Checking the key with OpenAI…");
  v.problem = problemText("OpenAI didn't accept the API key. Check it in Settings › AI. (401)");
  EXPECT_EQ(keyDetail(v), "OpenAI didn't accept the API key. (401)");

  ai.anthropicKeySaved = true;
  v = remoteView(ai, AiProvider::anthropic);
  EXPECT_EQ(keyDetail(v), "Saved in your desktop's keyring. Vorel only shows that it's there.");
  EXPECT_EQ(modelDetail(v), "Type a model name, or save a key to choose from a list.");
  v.checking = true;
  EXPECT_EQ(modelDetail(v), "Loading the list…");
  v.models = {{"claude-haiku-5-5", "Claude Haiku"}};
  EXPECT_EQ(modelDetail(v), "Haiku is fast and cheap, and plenty for summaries.");
  v.replacing = true;
  v.checking = false;
  EXPECT_EQ(keyDetail(v),
            "Paste a key from your Anthropic account. Vorel keeps it in your "
            "desktop's keyring.");

  ai.openaiUrl = "http://127.0.0.1:11434/v1";
  v = remoteView(ai, AiProvider::openAi);
  EXPECT_EQ(keyDetail(v),
            "Optional for a server on your own network. Vorel keeps a key in your "
            "desktop's keyring.");
  v.models = {{"llama3", "llama3"}};
  EXPECT_EQ(modelDetail(v), "The models this server offers.");
}

TEST(AiSettingsTexts, FeaturesTextsAndTheNeedsReplySection) {
  EXPECT_EQ(pendingTitle(0), "Needs reply section");
  EXPECT_EQ(pendingTitle(1), "Sorting 1 message…");
  EXPECT_EQ(pendingTitle(2), "Sorting 2 messages…");
  const std::string first =
      "Marks conversations that wait for your reply (↩ in the list) and files new mail by "
      "category, for search and sections: is:needs-reply, category:work, category:finance.";
  EXPECT_EQ(sortDetail(std::nullopt), first);
  EXPECT_EQ(sortDetail(AiProvider::anthropic),
            first +
                " Each new message goes to Anthropic once to be sorted. Turning it on also "
                "sorts the last two weeks of your inbox.");
  EXPECT_EQ(sortDetail(AiProvider::local, true),
            first +
                " Runs on this computer, about half a second per message. Turning it on also "
                "sorts the last two weeks of your inbox. It waits for a model to be downloaded.");
  EXPECT_TRUE(hasNeedsReplySection({{1, "Waiting", "from:boss is:needs-reply"}}));
  EXPECT_FALSE(hasNeedsReplySection({{1, "Needs reply", "IS:NEEDS-REPLY"}}));
  EXPECT_EQ(modelFooter(std::nullopt),
            "AI is off. Vorel never reads your mail with a model until you choose one.");
}

TEST(AiSettingsTexts, AgentRowsSayWhatTheAgentMayDo) {
  constexpr auto Approved = client::AgentState::approved, Pending = client::AgentState::pending,
                 Denied = client::AgentState::denied;
  constexpr auto Read = client::AgentGrant::read, Organize = client::AgentGrant::organize,
                 Draft = client::AgentGrant::draft;
  struct Case {
    client::AgentInfo agent;
    const char* detail;
  };
  const Case cases[] = {{{1, "Claude", Approved, {Read, Draft}, 0, {"work@example.com"}},
                         "Allowed on work@example.com: read, draft"},
                        {{5,
                          "Sorter",
                          Approved,
                          {Draft, Organize, Read},
                          0,
                          {"work@example.com", "home@example.com"}},
                         "Allowed on work@example.com, home@example.com: draft, organize, read"},
                        {{2, "Bot", Approved, {}, 0, {}}, "Allowed: nothing"},
                        {{3, "New", Pending, {Read}, 0}, "Pending"},
                        {{4, "Old", Denied, {}, 0}, "Denied"}};
  for (const auto& c : cases) EXPECT_EQ(agentDetail(c.agent), c.detail);
}

TEST(AiSettingsTexts, SortingWaitsForTheChosenLocalModelOnDisk) {
  client::AiSettingsInfo ai;
  ai.provider = AiProvider::local;
  ai.localModel = "gemma";
  const auto model = [](const char* id, ModelState::Value state) {
    return client::LocalModelInfo{id, id, "", 1, "1 GB", {std::move(state)}};
  };
  struct Case {
    const char* name;
    std::vector<client::LocalModelInfo> models;
    bool waits;
  };
  const Case cases[] = {
      {"no model listed", {}, true},
      {"not downloaded", {model("gemma", ModelState::NotDownloaded{})}, true},
      {"downloading", {model("gemma", ModelState::Downloading{5, 1})}, true},
      {"another model on disk",
       {model("gemma", ModelState::Paused{3}), model("qwen", ModelState::Ready{})},
       true},
      {"on disk", {model("gemma", ModelState::Ready{})}, false},
      {"on disk, checked before first use", {model("gemma", ModelState::Ready{true})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sortWaitsForModel(ai, c.models), c.waits) << c.name;
  ai.provider = AiProvider::openAi;
  EXPECT_FALSE(sortWaitsForModel(ai, {}));
}

}  // namespace
}  // namespace vorel::app
