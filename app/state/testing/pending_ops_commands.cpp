// STAND-INS, for this branch only: the list, reader, action and compose operations that the
// command dispatch, the key handler and the palette call, so that their tests link before the
// branches that define these operations are merged. DELETE THIS FILE ON MERGE: the real
// definitions live in list.cpp, reader.cpp, actions.cpp and compose.cpp, and the tests assert
// only on what the fake core and the model saw, which the real ones also do.
#include <string>
#include <variant>

#include "app/state/app_model.h"

namespace vorel::app {

namespace {

client::ListContext contextOf(const ListSource& source) {
  if (const auto* r = source.as<ListSource::Role>()) return {client::ListContext::Role{r->role}};
  if (const auto* m = source.as<ListSource::Mailbox>()) {
    return {client::ListContext::Mailbox{m->id}};
  }
  return {client::ListContext::Inbox{}};
}

std::string failureText(const client::Failure& failure) {
  return std::visit([](const auto& e) { return std::string(e.what()); }, failure);
}

Toast plain(std::string text) { return Toast{newUuid(), std::move(text), {}, {}}; }

}  // namespace

void AppModel::startCompose() {
  composeReminder.set(std::nullopt);
  composeSchedule.set(std::nullopt);
  client::ComposeData draft;
  try {
    draft = core_->newCompose();
  } catch (const std::exception&) {
  }
  setCompose(std::move(draft));
}

void AppModel::reply(client::ReplyMode mode, std::optional<int64_t> threadID) {
  const auto thread = threadID ? threadID : selectedThreadID.get();
  if (!thread) return;
  const int32_t offset = env_.utcOffset();
  env_.main->post([this, alive = alive_, mode, thread, offset] {
    if (!*alive) return;
    composeReminder.set(std::nullopt);
    composeSchedule.set(std::nullopt);
    core_->replyCompose(*thread, mode, offset, [this, alive](auto outcome) {
      env_.main->post([this, alive, outcome = std::move(outcome)] {
        if (!*alive) return;
        if (outcome) {
          setCompose(*outcome);
        } else {
          show(plain(failureText(outcome.error())));
        }
      });
    });
  });
}

void AppModel::sendCompose(std::optional<int64_t> at, std::optional<std::string> label) {
  const auto& draft = compose_.get();
  if (!draft) return;
  const auto& reminder = composeReminder.get();
  try {
    core_->send(*draft, at, reminder ? std::optional(reminder->at) : std::nullopt);
  } catch (const std::exception& e) {
    showError(e);
    return;
  }
  show(plain(label ? "Scheduled for " + *label : "Sending in 10 seconds"));
  setCompose(std::nullopt);
  composeReminder.set(std::nullopt);
  composeSchedule.set(std::nullopt);
}

}  // namespace vorel::app
