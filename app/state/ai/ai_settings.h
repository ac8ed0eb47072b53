// What Settings › AI and the Agents and Activity pages say and decide, without a window: the
// AI save step, the provider cards' texts, the local models' state lines and download space, the
// remote account's detail lines and default model, and the agents' rows. The views in
// app/views/ai draw them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/state/ai/ai_model.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/shell/app_model.h"
#include "bridge-client/core.h"

namespace vorel::app {

// Saves `change` applied to a copy of the model's AI settings, then reads the stored settings and
// the local models back, so the page shows what the core kept. Errors are dropped.
template <class F>
void saveAiSettings(AppModel& model, F&& change) {
  client::AiSettingsInfo copy = model.ai().settings.get();
  std::forward<F>(change)(copy);
  try {
    model.core().setAiSettings(copy);
  } catch (const std::exception&) {
    // What the core kept shows again once it is read back.
  }
  model.ai().reloadAI();
}

// ---- The provider picker and the features.
struct ProviderChoice {
  std::optional<client::AiProvider> provider;
  const char* title;
  const char* detail;
  const char* icon;
};
inline constexpr ProviderChoice kProviderChoices[] = {
    {std::nullopt, "Off", "No summaries or drafts", "circle.slash"},
    {client::AiProvider::local, "On this computer", "Private and free", "laptopcomputer"},
    {client::AiProvider::openAi, "OpenAI", "Your API key", "cloud"},
    {client::AiProvider::anthropic, "Anthropic", "Your API key", "cloud"}};

std::string providerName(client::AiProvider provider);
// The "Model" section's footer for the chosen provider.
std::string modelFooter(std::optional<client::AiProvider> provider);
// Whether sorting has no model to run on: the chosen local model is not on disk.
bool sortWaitsForModel(const client::AiSettingsInfo& ai,
                       const std::vector<client::LocalModelInfo>& models);
// "Sort new mail"'s detail; it says so when sorting waits for a model.
std::string sortDetail(std::optional<client::AiProvider> provider, bool waitsForModel = false);
// The Needs reply row's title: "Sorting 3 messages…" while jobs wait.
std::string pendingTitle(uint32_t pending);
// Whether a section's query holds the Needs reply search.
bool hasNeedsReplySection(const std::vector<client::SectionInfo>& sections);

// ---- Local models.
// A byte count in decimal units: "512 bytes", "3.2 MB", "1.23 GB".
std::string byteText(double bytes);
// "less than a minute left", "about 2 min left", "about 1.0 h left".
std::string timeLeft(double seconds);
// The row's state line.
std::string stateLine(const client::LocalModelInfo& model);
// Whether the state line is drawn as a failure: a failed download, or a file the check turned
// down.
bool stateFailed(const client::LocalModelInfo& model);
// The bytes the model takes on disk: the file's own size where the core measured it.
uint64_t sizeOnDisk(const client::LocalModelInfo& model);
// Bytes a download still needs on disk, with 500,000,000 to spare.
uint64_t spaceNeeded(const client::LocalModelInfo& model);
// The bytes free to the person on the volume that holds `folder`. A folder not made yet (the data
// folder before the first run, the models' folder before the first download) is on the volume of
// the nearest folder above it that exists, so that one is asked; the error is the system's reason
// why none could be.
std::expected<uint64_t, std::string> freeSpace(const std::string& folder);
// What starting a download says instead of starting it, given the free space `free`: nothing
// when the model fits; "Not enough free space" when it does not; and when the space could not be
// read, that it could not, since a download that does not fit would fill the disk under the
// person's mail.
struct SpaceNotice {
  std::string title;
  std::string message;
};
std::optional<SpaceNotice> spaceNotice(const client::LocalModelInfo& model,
                                       const std::expected<uint64_t, std::string>& free);

// ---- A remote provider's account.
struct RemoteView {
  client::AiProvider provider = client::AiProvider::openAi;
  bool keySaved = false;
  bool replacing = false;
  bool checking = false;
  std::optional<std::string> problem;
  std::vector<client::AiModelInfo> models;
  std::string savedAddress;
  std::string savedModel;
};
RemoteView remoteView(const client::AiSettingsInfo& ai, client::AiProvider provider);
std::string keyDetail(const RemoteView& view);
std::string modelDetail(const RemoteView& view);
// The model to store when none is chosen yet, from the list the provider offered.
std::optional<std::string> defaultModel(client::AiProvider provider,
                                        const std::vector<client::AiModelInfo>& models);
// A failure's text on the page that its "Check it in Settings › AI." would point to.
std::string problemText(std::string message);
// The placeholder of the key field, the page where keys are made, and a model name example.
std::string keyPlaceholder(client::AiProvider provider);
std::string keyPage(client::AiProvider provider);
std::string modelPlaceholder(client::AiProvider provider);

// ---- Agents.
// "Allowed on me@a.org, me@b.org: read, draft", "Allowed: nothing", or the state with capitals
// ("Pending").
std::string agentDetail(const client::AgentInfo& agent);

}  // namespace vorel::app
