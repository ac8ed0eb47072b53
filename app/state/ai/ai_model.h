// The AI model: the settings, the local models with their download states, the open
// conversation's summary with its delayed automatic start, and AI search from the search field.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/ai/summary.h"
#include "bridge-client/core.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;
struct AppEnvironment;

class AiModel {
 public:
  AiModel(AppModel& app, std::shared_ptr<client::CoreApi> core, std::shared_ptr<bool> alive);
  AiModel(const AiModel&) = delete;
  AiModel& operator=(const AiModel&) = delete;

  platform::Observed<client::AiSettingsInfo> settings;
  platform::Observed<std::vector<client::LocalModelInfo>> localModels;
  platform::Observed<std::shared_ptr<ConversationSummary>> summary;
  // Reads the AI settings and the local models again; a failed read keeps what was there.
  void reloadAI();
  // Whether the search text reads as a request in plain words: two words or more, no colon,
  // with a provider chosen.
  bool searchLooksLikeRequest() const;
  // Turns the search text into a query with the model and shows its results.
  void searchWithAI();
  // Summarises the open conversation: afresh when a current summary is on screen.
  void summarizeOpenThread();
  // The power watch's word: whether background AI may use the local model now.
  void setAiBackgroundAllowed(bool allowed);
  // Replaces the open conversation's summary: the saved one at once, an automatic one after the
  // conversation stayed open 0.4 s when a provider is set.
  void showSummary(std::optional<int64_t> threadID);

  platform::Observed<bool> aiSearching{false};
  // The last AI search that failed, kept while the search text is still what was asked, so the
  // list says what happened rather than offering the same search again.
  struct AiSearchFailure {
    std::string request;  // trimmed
    std::string message;
    bool operator==(const AiSearchFailure&) const = default;
  };
  platform::Observed<std::optional<AiSearchFailure>> aiSearchFailure;

 private:
  AppModel& app_;
  const AppEnvironment& env_;
  std::shared_ptr<client::CoreApi> core_;
  std::shared_ptr<bool> alive_;
  platform::Task summaryTask_;
};

}  // namespace vorel::app
