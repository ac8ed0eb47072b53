// The compose window's AI writer, from Ctrl+J until its bar closes: the instruction, where the
// request stands, and the body before the first request, which every answer is merged into and
// which Undo puts back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/state/ai/summary.h"
#include "bridge-client/core.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;

class AIWriter : public std::enable_shared_from_this<AIWriter> {
 public:
  using Working = ConversationSummary::Working;
  using Failed = ConversationSummary::Failed;
  struct Asking {
    bool operator==(const Asking&) const = default;
  };
  using Done = ConversationSummary::Done;
  using NotSetUp = ConversationSummary::NotSetUp;
  using State = std::variant<Working, Failed, Asking, Done, NotSetUp>;

  static std::shared_ptr<AIWriter> make() { return std::shared_ptr<AIWriter>(new AIWriter()); }

  platform::Observed<std::string> instruction;
  platform::Observed<State> state{Asking{}};
  platform::Observed<std::string> model;
  platform::Observed<std::optional<std::string>> lastInstruction;
  platform::Observed<std::optional<std::string>> lastBody;

  // Asks the model for the message being written, following the instruction.
  void write(AppModel& app);
  // Stops the request and puts back the body as it was before the first request.
  void undo(AppModel& app);
  // Stops the running request; its outcome still arrives.
  void stop();
  // The bar goes: an answer still coming gives way to the user's words, and whatever the body
  // shows now is the user's own, drafts included.
  void release(AppModel& app);
  bool running() const { return task_ != nullptr; }

  // What Return in the bar's field does; true when the bar should close (the text is kept).
  bool submit(AppModel& app);
  // The status row's text; none for no row.
  std::optional<std::string> status(const std::string& label) const;

 private:
  AIWriter() = default;
  void place(AppModel& app, const std::optional<int64_t>& accountId, const std::string& text);
  void finish(AppModel& app, const std::optional<int64_t>& accountId, client::AiOutcome outcome);
  // An answer that did not finish leaves the body as the user wrote it.
  void takeBack(AppModel& app);

  std::optional<std::string> original_;
  std::shared_ptr<client::AiTaskApi> task_;
  bool replying_ = false;  // the request's message answers a conversation
};

}  // namespace vorel::app
