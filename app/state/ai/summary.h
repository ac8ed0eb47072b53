// The AI state of the window that one conversation or message owns: the listener that brings an
// AI request's reports to the main thread, and the summary of the open conversation that the
// reader's summary card shows. The core does the work (choosing the model, skipping short
// conversations, saving summaries); this only follows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge-client/core.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

// Hands each report of one request to the main thread, in order, as a task of its own.
class AIListener final : public client::AiListener {
 public:
  AIListener(platform::MainThread& main, std::function<void(client::AiPhase)> phase,
             std::function<void(std::string)> text, std::function<void(client::AiOutcome)> finish);
  void onPhase(client::AiPhase phase) override;
  void onText(std::string text) override;
  void onFinish(client::AiOutcome outcome) override;

 private:
  platform::MainThread& main_;
  std::function<void(client::AiPhase)> phase_;
  std::function<void(std::string)> text_;
  std::function<void(client::AiOutcome)> finish_;
  // The newest text not yet handed to the main thread.
  struct Latest {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  std::shared_ptr<Latest> latest_ = std::make_shared<Latest>();
};

class ConversationSummary : public std::enable_shared_from_this<ConversationSummary> {
 public:
  struct Working {
    client::AiPhase phase;
    bool operator==(const Working&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Hidden {
    bool operator==(const Hidden&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct NotSetUp {
    bool operator==(const NotSetUp&) const = default;
  };
  using State = std::variant<Working, Failed, Hidden, Done, NotSetUp>;

  // Shows the saved summary at once when there is one; a failed read counts as none.
  static std::shared_ptr<ConversationSummary> make(int64_t threadID, client::CoreApi& core,
                                                   platform::MainThread& main);

  const int64_t threadID;
  platform::Observed<State> state{Hidden{}};
  platform::Observed<std::string> text;
  platform::Observed<std::string> model;
  platform::Observed<bool> outdated{false};

  // Starts a request, cancelling the running one. `automatic`: the app's own start, which the
  // core skips for short conversations; `fresh`: ignore a saved summary; `label`: the model name
  // shown while the text streams in.
  void start(bool automatic, bool fresh, const std::string& label);
  // After the open conversation was reloaded: starts again when messages arrived since the
  // saved summary.
  void refresh(const std::string& label);
  // Stops the running request, if any.
  void cancel();
  bool running() const { return task_ != nullptr; }

  // The lines the card shows: one per non-blank line, trimmed, without a leading "- ", "* " or
  // "• ".
  static std::vector<std::string> lines(const std::string& text);

  // A run of a line in one style. The model's text is read for emphasis and code only: a link
  // keeps its words and an image its description, and markup stays the characters it is.
  struct Span {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool code = false;
    bool operator==(const Span&) const = default;
  };
  static std::vector<Span> spans(std::string_view line);

 private:
  ConversationSummary(int64_t id, client::CoreApi& core, platform::MainThread& main)
      : threadID(id), core_(core), main_(main) {}
  // A finished summary as the card showed it.
  struct Shown {
    std::string text;
    std::string model;
    bool outdated = false;
  };
  void finish(client::AiOutcome outcome, bool automatic, const std::optional<Shown>& earlier);

  client::CoreApi& core_;
  platform::MainThread& main_;
  std::shared_ptr<client::AiTaskApi> task_;
  int run_ = 0;
};

}  // namespace vorel::app
