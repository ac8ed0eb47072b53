// The summary of the open conversation: the saved one at once, then requests whose reports
// arrive on the main thread; reports of a request that a newer one replaced are dropped.
#include "app/state/ai/summary.h"

#include <string_view>
#include <utility>

#include "app/state/kit/log_failure.h"

namespace vorel::app {

AIListener::AIListener(platform::MainThread& main, std::function<void(client::AiPhase)> phase,
                       std::function<void(std::string)> text,
                       std::function<void(client::AiOutcome)> finish)
    : main_(main), phase_(std::move(phase)), text_(std::move(text)), finish_(std::move(finish)) {}

void AIListener::onPhase(client::AiPhase phase) {
  main_.post([f = phase_, phase] { f(phase); });
}

void AIListener::onText(std::string text) {
  main_.post([f = text_, text = std::move(text)] { f(text); });
}

void AIListener::onFinish(client::AiOutcome outcome) {
  main_.post([f = finish_, outcome = std::move(outcome)] { f(outcome); });
}

std::shared_ptr<ConversationSummary> ConversationSummary::make(int64_t threadID,
                                                               client::CoreApi& core,
                                                               platform::MainThread& main) {
  std::shared_ptr<ConversationSummary> s(new ConversationSummary(threadID, core, main));
  try {
    if (auto saved = core.cachedSummary(threadID)) {
      s->text.set(saved->text);
      s->model.set(saved->model);
      s->outdated.set(!saved->current);
      s->state.set(Done{});
    }
  } catch (const std::exception& caught) {
    logFailure("cachedSummary", caught);
    // No saved summary, as far as the card is concerned.
  }
  return s;
}

void ConversationSummary::cancel() {
  if (task_) task_->cancel();
  task_.reset();
}

void ConversationSummary::start(bool automatic, bool fresh, const std::string& label) {
  if (task_) task_->cancel();
  if (automatic && std::holds_alternative<Done>(*state) && !*outdated) return;
  const int run = ++run_;
  if (!automatic || !text->empty()) state.set(Working{client::AiPhase::starting});
  std::weak_ptr<ConversationSummary> weak = weak_from_this();
  // Each report holds the summary weakly and counts only for the request it belongs to.
  auto current = [weak, run]() -> std::shared_ptr<ConversationSummary> {
    auto s = weak.lock();
    return s && s->run_ == run ? s : nullptr;
  };
  auto listener = std::make_shared<AIListener>(
      main_,
      [current](client::AiPhase phase) {
        if (auto s = current(); s && s->task_) s->state.set(Working{phase});
      },
      [current, label](std::string text) {
        auto s = current();
        if (!s || !s->task_) return;
        s->state.set(Working{client::AiPhase::writing});
        s->text.set(std::move(text));
        s->model.set(label);
        s->outdated.set(false);
      },
      [current, automatic](client::AiOutcome outcome) {
        if (auto s = current()) s->finish(std::move(outcome), automatic);
      });
  try {
    task_ = core_.summarize(threadID, automatic, fresh, listener);
  } catch (const std::exception& e) {
    task_.reset();
    state.set(Failed{e.what()});
  }
}

void ConversationSummary::finish(client::AiOutcome outcome, bool automatic) {
  task_.reset();
  using O = client::AiOutcome;
  const bool empty = text->empty();
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::Done>) {
          text.set(std::move(o.text));
          model.set(std::move(o.model));
          outdated.set(false);
          state.set(Done{});
        } else if constexpr (std::is_same_v<T, O::Failed>) {
          if (automatic && !empty)
            state.set(Done{});
          else
            state.set(Failed{std::move(o.message)});
        } else if constexpr (std::is_same_v<T, O::NotSetUp>) {
          if (automatic)
            state.set(Hidden{});
          else
            state.set(NotSetUp{});
        } else {  // NotNeeded, Cancelled
          if (empty)
            state.set(Hidden{});
          else
            state.set(Done{});
        }
      },
      outcome.value);
}

void ConversationSummary::refresh(const std::string& label) {
  if (!std::holds_alternative<Done>(*state)) return;
  std::optional<client::SummaryInfo> saved;
  try {
    saved = core_.cachedSummary(threadID);
  } catch (const std::exception& caught) {
    logFailure("cachedSummary", caught);
    return;
  }
  if (!saved || saved->current) return;
  outdated.set(true);
  start(true, false, label);
}

std::vector<std::string> ConversationSummary::lines(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    for (std::string_view prefix : {"- ", "* ", "\u2022 "})
      if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace vorel::app
