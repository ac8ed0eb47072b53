// Thread actions and their undo, and VIPs. Every core call here is synchronous and on the main
// thread, so an action, its toast and the next key press happen in that order.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

void AppModel::act(client::ThreadAction action, std::string label,
                   std::optional<int64_t> threadID) {
  std::vector<int64_t> ids;
  if (threadID) {
    ids = {*threadID};
  } else if (list().selectedThreads->size() >= 2) {
    ids = list().selectedThreads.get();
  } else if (list().selectedThreadID.get()) {
    ids = {*list().selectedThreadID.get()};
  }
  if (ids.empty()) return;
  // Read state set by hand wins over the pending mark-read of opening, which would otherwise
  // undo a "Marked unread" a second later.
  if (std::holds_alternative<client::ThreadAction::MarkRead>(action.value) ||
      std::holds_alternative<client::ThreadAction::MarkUnread>(action.value)) {
    reader().cancelMarkRead();
  }
  // Read by hand while shown, a conversation stays where the person sees it, as one read by
  // opening; any other change of where it belongs is the person's to see done.
  const bool keeps = std::holds_alternative<client::ThreadAction::MarkRead>(action.value) ||
                     std::holds_alternative<client::ThreadAction::Flag>(action.value) ||
                     std::holds_alternative<client::ThreadAction::Unflag>(action.value) ||
                     std::holds_alternative<client::ThreadAction::AddLabel>(action.value);
  if (!keeps) list().letGoOf(ids);
  if (std::holds_alternative<client::ThreadAction::Flag>(action.value) ||
      std::holds_alternative<client::ThreadAction::Unflag>(action.value))
    list().noteFlagged(ids, std::holds_alternative<client::ThreadAction::Flag>(action.value));
  if (std::holds_alternative<client::ThreadAction::MarkRead>(action.value)) {
    std::vector<int64_t> shown;
    for (const int64_t id : ids) {
      if (std::ranges::find(list().selectedThreads.get(), id) != list().selectedThreads->end())
        shown.push_back(id);
    }
    list().noteReadWhileShown(shown);
  }

  std::vector<int64_t> tokens;
  try {
    tokens = core_->perform(std::move(action), ids, list().listContext());
  } catch (const std::exception& e) {
    showError(e);
    return;
  }
  // No tokens: nothing changed, so there is nothing to tell or to undo.
  if (tokens.empty()) return;
  std::string text = std::move(label);
  if (ids.size() >= 2) text += ": " + std::to_string(ids.size()) + " conversations";
  Toast shown{newUuid(), std::move(text),
              ToastUndo{ToastUndo::Action{std::move(tokens), std::move(ids)}}, std::nullopt};
  show(std::move(shown));
}

void AppModel::undo() {
  const auto& shown = toast.get();
  if (!shown || !shown->undo) return;
  const ToastUndo undoing = *shown->undo;

  // One word whatever came back, rather than a sentence per kind of change: the person just
  // asked for it and sees the list change.
  std::string text = "Undone";
  if (const auto* action = std::get_if<ToastUndo::Action>(&undoing.value)) {
    // Conversations the change took out of the list come back selected, as the person left
    // them: the cursor returns to them rather than stay on the row that took their place, and
    // an unread one stays unread until the person opens it again.
    const bool tookOut = !action->threadIds.empty() && list().rows(action->threadIds).empty();
    try {
      core_->undo(action->tokens);
    } catch (const std::exception& caught) {
      logFailure("undo", caught);
      // Not reported: the change may already be gone on its own.
    }
    if (tookOut && !list().rows(action->threadIds).empty()) {
      if (action->threadIds.size() == 1) {
        reader().openHeld(action->threadIds.front());
      } else {
        list().select(action->threadIds);
      }
      // The list finds the selection again now, whenever the core's own word of the change
      // comes.
      list().listRevision.set(list().listRevision.get() + 1);
    }
  } else if (const auto* vips = std::get_if<ToastUndo::Vips>(&undoing.value)) {
    try {
      core_->setVips(vips->addresses, vips->vip);
    } catch (const std::exception& caught) {
      logFailure("setVips", caught);
    }
  } else if (const auto* send = std::get_if<ToastUndo::Send>(&undoing.value)) {
    std::optional<client::ComposeData> message;
    try {
      message = core_->cancelSend(send->token);
    } catch (const std::exception& caught) {
      logFailure("cancelSend", caught);
    }
    if (!message) {
      text = "Already sent";
    } else if (setAsideForUndo()) {
      composer().openMessage(std::move(*message));
      text = "Sending cancelled";
    } else {
      // The message written meanwhile could not be saved and stays open; the one taken back is
      // safe among the drafts.
      text = "Sending cancelled: it's in Drafts";
    }
  }
  // The new toast has no Undo, so each Undo can be used once.
  show(plainToast(std::move(text)));
}

bool AppModel::setAsideForUndo() {
  // A message written meanwhile is closed as the window's close would (kept as a draft), not
  // replaced by the one an Undo brings back.
  if (composer().compose().get()) composer().closeCompose();
  return !composer().compose().get();
}

void AppModel::toggleVIP() {
  std::vector<client::ThreadRow> rowsFound;
  if (list().selectedThreads->size() >= 2) {
    const std::set<uint32_t> positions = list().rows(list().selectedThreads.get());
    // One page call per run of consecutive rows.
    for (auto it = positions.begin(); it != positions.end();) {
      const uint32_t first = *it;
      uint32_t length = 0;
      while (it != positions.end() && *it == first + length) {
        ++length;
        ++it;
      }
      try {
        auto page = core_->queryPage(list().query(), list().sort(), first, length);
        rowsFound.insert(rowsFound.end(), page.begin(), page.end());
      } catch (const std::exception& caught) {
        logFailure("queryPage", caught);
        // That run's senders are left out.
      }
    }
  } else if (list().cursorRow.get()) {
    rowsFound.push_back(*list().cursorRow.get());
  }

  std::set<std::string> own;
  for (const auto& section : list().accounts.get()) own.insert(lowered(section.account.address));
  std::set<std::string> taken;
  std::vector<std::string> senders;
  for (const auto& row : rowsFound) {
    if (row.fromAddr.empty()) continue;
    const std::string key = lowered(row.fromAddr);
    if (own.contains(key) || !taken.insert(key).second) continue;
    senders.push_back(row.fromAddr);
  }
  if (senders.empty()) return;

  std::vector<std::string> notVips;
  for (const auto& sender : senders) {
    bool vip = false;
    try {
      vip = core_->isVip(sender);
    } catch (const std::exception& caught) {
      logFailure("isVip", caught);
    }
    if (!vip) notVips.push_back(sender);
  }
  const bool adding = !notVips.empty();
  std::vector<std::string> changed = adding ? std::move(notVips) : std::move(senders);
  try {
    core_->setVips(changed, adding);
  } catch (const std::exception& e) {
    showError(e);
    return;
  }

  std::string text;
  if (changed.size() == 1) {
    text = changed.front() + (adding ? " is now a VIP" : " is no longer a VIP");
  } else {
    text = std::to_string(changed.size()) + " senders" +
           (adding ? " are now VIPs" : " are no longer VIPs");
  }
  show(Toast{newUuid(), std::move(text), ToastUndo{ToastUndo::Vips{std::move(changed), !adding}},
             std::nullopt});
}

}  // namespace vorel::app
