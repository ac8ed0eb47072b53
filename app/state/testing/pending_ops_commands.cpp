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

void AppModel::act(client::ThreadAction action, std::string label,
                   std::optional<int64_t> threadID) {
  std::vector<int64_t> ids;
  if (threadID) {
    ids = {*threadID};
  } else if (selectedThreads.get().size() >= 2) {
    ids = selectedThreads.get();
  } else if (selectedThreadID.get()) {
    ids = {*selectedThreadID.get()};
  }
  if (ids.empty()) return;
  std::vector<int64_t> tokens;
  try {
    tokens = core_->perform(std::move(action), ids, contextOf(source_.get()));
  } catch (const std::exception& e) {
    showError(e);
    return;
  }
  if (tokens.empty()) return;
  std::string text =
      ids.size() == 1 ? label : label + ": " + std::to_string(ids.size()) + " conversations";
  show(Toast{newUuid(), std::move(text), ToastUndo{ToastUndo::Action{tokens}}, std::nullopt});
}

void AppModel::undo() {
  const auto& shown = toast.get();
  if (!shown || !shown->undo) return;
  if (const auto* a = std::get_if<ToastUndo::Action>(&shown->undo->value)) {
    try {
      core_->undo(a->tokens);
    } catch (const std::exception&) {
    }
  }
  show(plain("Undone"));
}

void AppModel::toggleVIP() {
  // The single-row case only: the stand-in has no list paging.
  const auto& row = cursorRow.get();
  if (!row || row->fromAddr.empty()) return;
  bool vip = false;
  try {
    vip = core_->isVip(row->fromAddr);
  } catch (const std::exception&) {
  }
  try {
    core_->setVips({row->fromAddr}, !vip);
  } catch (const std::exception& e) {
    showError(e);
    return;
  }
  show(Toast{newUuid(), row->fromAddr + (vip ? " is no longer a VIP" : " is now a VIP"),
             ToastUndo{ToastUndo::Vips{{row->fromAddr}, vip}}, std::nullopt});
}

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

void AppModel::unsubscribe() {
  std::optional<int64_t> thread = selectedThreadID.get();
  if (!thread && cursorRow.get()) thread = cursorRow.get()->threadId;
  if (!thread) return;
  show(plain("Unsubscribing…"));
  core_->unsubscribe(*thread, [this, alive = alive_, thread](auto outcome) {
    env_.main->post([this, alive, thread, outcome = std::move(outcome)] {
      if (!*alive) return;
      if (!outcome) {
        show(plain("Couldn't unsubscribe: " + failureText(outcome.error())));
        return;
      }
      if (std::holds_alternative<client::UnsubscribeResult::NotAList>(outcome->value)) {
        show(plain("This conversation has no unsubscribe link"));
        return;
      }
      act({client::ThreadAction::Archive{}}, "Unsubscribed and archived", thread);
    });
  });
}

void AppModel::saveAttachments(int64_t message) {
  if (!env_.chooseFolder) return;
  env_.chooseFolder([this, alive = alive_, message](std::optional<std::string> folder) {
    if (!*alive || !folder) return;
    core_->saveAttachments(message, *folder, [this, alive, folder](auto outcome) {
      env_.main->post([this, alive, folder, outcome = std::move(outcome)] {
        if (!*alive) return;
        if (!outcome) {
          show(plain(failureText(outcome.error())));
          return;
        }
        const size_t n = outcome->size();
        show(plain("Saved " + std::to_string(n) + " attachment" + (n == 1 ? "" : "s") + " to " +
                   folder->substr(folder->rfind('/') + 1)));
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
