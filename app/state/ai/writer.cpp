// The writer's requests: each answer, streamed or final, is merged into the body as it was before
// the first request, so a new answer replaces the last one instead of adding to it.
#include "app/state/ai/writer.h"

#include <utility>

#include "app/state/ai/ai_model.h"
#include "app/state/ai/summary.h"
#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

void AIWriter::write(AppModel& app) {
  const auto& compose = app.composer().compose().get();
  if (!compose) return;
  if (task_) task_->cancel();
  if (!original_) original_ = compose->body;
  lastInstruction.set(*instruction);
  replying_ = compose->replyingTo.has_value();
  state.set(Working{client::AiPhase::starting});
  model.set(app.ai().settings->label);
  std::weak_ptr<AIWriter> weak = weak_from_this();
  const std::optional<int64_t> accountId = compose->accountId;
  // The app model outlives every writer: the compose window that holds the writer goes first.
  AppModel* model = &app;
  auto listener = std::make_shared<AIListener>(
      *app.environment().main,
      [weak](client::AiPhase phase) {
        auto w = weak.lock();
        if (w && std::holds_alternative<Working>(*w->state)) w->state.set(Working{phase});
      },
      [weak, model, accountId](std::string text) {
        auto w = weak.lock();
        if (w && std::holds_alternative<Working>(*w->state)) w->place(*model, accountId, text);
      },
      [weak, model, accountId](client::AiOutcome outcome) {
        if (auto w = weak.lock()) w->finish(*model, accountId, std::move(outcome));
      });
  try {
    task_ = app.core().draftMessage(*compose, *instruction, listener);
  } catch (const std::exception& e) {
    task_.reset();
    state.set(Failed{e.what()});
  }
}

void AIWriter::place(AppModel& app, const std::optional<int64_t>& accountId,
                     const std::string& text) {
  auto compose = app.composer().compose().get();
  if (!compose || !original_) return;
  // Until the answer is whole, a draft saved meanwhile keeps the user's words.
  app.composer().keepDraftBody(*original_);
  std::string body;
  try {
    body = app.core().withWritten(*original_, accountId, text);
  } catch (const std::exception& caught) {
    logFailure("withWritten", caught);
    return;
  }
  lastBody.set(body);
  compose->body = std::move(body);
  app.composer().editCompose(std::move(*compose));
}

void AIWriter::finish(AppModel& app, const std::optional<int64_t>& accountId,
                      client::AiOutcome outcome) {
  task_.reset();
  using O = client::AiOutcome;
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::Done>) {
          place(app, accountId, o.text);
          app.composer().keepDraftBody(std::nullopt);
          model.set(std::move(o.model));
          state.set(Done{});
        } else if constexpr (std::is_same_v<T, O::Failed>) {
          // A broken-off answer would leave the user's words replaced by half of one, with no
          // Undo on the bar to bring them back: the body goes back to what the user wrote.
          takeBack(app);
          state.set(Failed{std::move(o.message)});
        } else if constexpr (std::is_same_v<T, O::NotNeeded>) {
          takeBack(app);
          state.set(Asking{});
        } else if constexpr (std::is_same_v<T, O::NotSetUp>) {
          takeBack(app);
          state.set(NotSetUp{});
        } else if (lastBody->has_value()) {
          // Stopped halfway: the text stays for the user to keep or undo, drafts keep their words.
          state.set(Done{});
        } else {
          state.set(Asking{});
        }
      },
      outcome.value);
}

void AIWriter::takeBack(AppModel& app) {
  app.composer().keepDraftBody(std::nullopt);
  auto compose = app.composer().compose().get();
  const bool shown = compose && *lastBody && compose->body == **lastBody;
  lastBody.set(std::nullopt);
  if (!shown || !original_) return;
  compose->body = *original_;
  app.composer().editCompose(std::move(*compose));
}

void AIWriter::release(AppModel& app) {
  if (std::holds_alternative<Working>(*state)) undo(app);
  stop();
  app.composer().keepDraftBody(std::nullopt);
}

void AIWriter::stop() {
  if (task_) task_->cancel();
  task_.reset();
}

void AIWriter::undo(AppModel& app) {
  stop();
  app.composer().keepDraftBody(std::nullopt);
  auto compose = app.composer().compose().get();
  if (!original_ || !compose) return;
  compose->body = *original_;
  app.composer().editCompose(std::move(*compose));
}

bool AIWriter::submit(AppModel& app) {
  if (std::holds_alternative<Done>(*state) && *lastInstruction == *instruction) return true;
  write(app);
  return false;
}

std::optional<std::string> AIWriter::status(const std::string& label) const {
  return std::visit(
      [&](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Working>) {
          switch (s.phase) {
            case client::AiPhase::starting:
              return "Starting " + label + "…";
            case client::AiPhase::reading:
              // A new message has no conversation to read: the model is still starting on it.
              if (!replying_) return "Starting " + label + "…";
              return "Reading the conversation…";
            case client::AiPhase::writing:
              break;
          }
          return "Writing…";
        } else if constexpr (std::is_same_v<T, Failed>) {
          return s.message;
        } else if constexpr (std::is_same_v<T, Asking>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Done>) {
          return "Written by " + *model +
                 ". Edit it like your own text, or change the instruction and press Return.";
        } else {
          return "Writing with AI needs a model.";
        }
      },
      *state);
}

}  // namespace vorel::app
