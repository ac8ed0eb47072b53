// Compose, drafts and sending: the one message being written, from a new message or a reply
// through autosaved drafts to sending it now or later, closing and discarding it.
#include "app/state/compose/compose.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/when_format.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {
namespace {

using std::chrono::seconds;

// How long the core keeps a sent message in its outbox, where cancelSend can still take it back.
// The send toast and its Undo last exactly as long.
constexpr seconds kSendUndoWindow{10};
constexpr seconds kAutosaveDelay{3};

bool blank(const std::string& text) {
  int32_t at = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

int64_t unixNow(const platform::Clock& clock) {
  return std::chrono::floor<seconds>(clock.now().time_since_epoch()).count();
}

bool sample(const client::AccountInfo& account) {
  return account.provider == client::AccountProvider::synthetic;
}

// True when the message goes from the sample account, which has no server to send through.
bool fromSample(const client::ComposeData& message, const std::vector<AccountSection>& all) {
  return message.accountId && std::any_of(all.begin(), all.end(), [&](const AccountSection& s) {
           return s.account.id == *message.accountId && sample(s.account);
         });
}

}  // namespace

ComposeModel::ComposeModel(AppModel& app, std::shared_ptr<client::CoreApi> core,
                           std::shared_ptr<bool> alive)
    : app_(app), env_(app.environment()), core_(std::move(core)), alive_(std::move(alive)) {}

void ComposeModel::setCompose(std::optional<client::ComposeData> compose) {
  const bool opens = compose.has_value();
  draftBody_.reset();
  compose_.set(std::move(compose));
  if (opens && app_.mode().get() == AppMode::calendar) app_.setMode(AppMode::mail);
}

void ComposeModel::openMessage(client::ComposeData message) {
  ++openings_;
  setCompose(std::move(message));
}

void ComposeModel::loadAddressBook() { addressBook_->load(*core_); }

void ComposeModel::startAddressBook() {
  addressBook_ = std::make_unique<AddressBook>(*env_.main, *env_.defaults, env_.readContacts);
}

bool isEmpty(const client::ComposeData& c) {
  return c.to.empty() && c.cc.empty() && c.bcc.empty() && c.subject.empty() &&
         c.attachments.empty() && blank(c.body);
}

void ComposeModel::startCompose() {
  setAside();
  composeReminder.set(std::nullopt);
  composeSchedule.set(std::nullopt);
  client::ComposeData made;
  try {
    made = core_->newCompose();
  } catch (const std::exception& caught) {
    logFailure("newCompose", caught);
    // No account can send yet: the window still opens, on an empty message.
    made = client::ComposeData{};
  }
  openMade(std::move(made));
}

void ComposeModel::openMade(client::ComposeData made) {
  openMessage(std::move(made));
  fillSender();
}

std::vector<client::AccountInfo> ComposeModel::senders() const {
  std::vector<client::AccountInfo> out;
  for (const auto& section : app_.list().accounts.get()) {
    if (!sample(section.account)) out.push_back(section.account);
  }
  return out;
}

std::optional<std::string> ComposeModel::cannotSend() const {
  const auto& open = compose_.get();
  if (!open) return std::nullopt;
  const auto& all = app_.list().accounts.get();
  if (open->accountId && !fromSample(*open, all)) return std::nullopt;
  // With one account fillSender gives the message that one; with more the From picker asks.
  if (!senders().empty()) return std::nullopt;
  const bool hasSample =
      std::any_of(all.begin(), all.end(), [](const auto& s) { return sample(s.account); });
  // The sample account has no server: without this line a message from it would look ready
  // and then fail to send.
  if (hasSample) return "The sample account can't send mail. Add an account to send from.";
  return "Add an account to send from.";
}

void ComposeModel::fillSender() {
  const auto& open = compose_.get();
  if (!open || (open->accountId && !fromSample(*open, app_.list().accounts.get()))) return;
  const auto can = senders();
  if (can.size() != 1) return;
  client::ComposeData filled = *open;
  try {
    filled.body = core_->swapSignature(filled.body, filled.accountId, can.front().id);
  } catch (const std::exception& caught) {
    logFailure("swapSignature", caught);
    // Sent without the signature rather than not at all.
  }
  filled.accountId = can.front().id;
  compose_.set(std::move(filled));
}

void ComposeModel::reply(client::ReplyMode mode, std::optional<int64_t> threadID) {
  const std::optional<int64_t> thread = threadID ? threadID : app_.list().selectedThreadID.get();
  if (!thread) return;
  const int32_t offset = env_.utcOffset();
  core_->replyCompose(
      *thread, mode, offset,
      [this, alive = alive_, main = env_.main](client::Outcome<client::ComposeData> made) {
        main->post([this, alive, made = std::move(made)]() mutable {
          if (!*alive) return;
          if (!made) {
            // The open message keeps its reminder and send time too.
            std::visit([this](const auto& error) { app_.showError(error); }, made.error());
            return;
          }
          setAside();
          composeReminder.set(std::nullopt);
          composeSchedule.set(std::nullopt);
          openMade(std::move(*made));
        });
      });
}

void ComposeModel::sendCompose(std::optional<int64_t> at, std::optional<std::string> label) {
  if (!compose_.get()) return;
  // Queued, it would wait for good: nothing can take it out.
  if (const auto why = cannotSend()) {
    app_.show(Toast{newUuid(), *why, std::nullopt, std::nullopt});
    return;
  }
  const std::optional<Reminder> reminder = composeReminder.get();
  int64_t token = 0;
  try {
    token = core_->send(*compose_.get(), at,
                        reminder ? std::optional<int64_t>(reminder->at) : std::nullopt);
  } catch (const std::exception& e) {
    app_.showError(e);
    return;
  }
  // A time within the undo window, or past, goes out when the window ends, so the toast says so
  // rather than naming a time that may already have passed.
  const bool later = at && *at > unixNow(*env_.clock) + kSendUndoWindow.count();
  const std::string tail = reminder ? ", reminder " + reminder->label : std::string();
  std::string text = (!later ? "Sending in 10 seconds"
                             : "Scheduled for " + (label ? *label : whenFormat(*at, env_))) +
                     tail;
  stopAutosave();
  setCompose(std::nullopt);
  composeReminder.set(std::nullopt);
  composeSchedule.set(std::nullopt);
  app_.focusListRequest.set(app_.focusListRequest.get() + 1);
  Toast sent{newUuid(), std::move(text), std::nullopt, std::nullopt};
  sent.undo.emplace().value.emplace<ToastUndo::Send>(token);
  app_.show(std::move(sent));
  // It leaves the drafts; sent for later, it joins the scheduled list.
  if (later)
    app_.list().reloadAccounts();
  else
    reloadDrafts();
}

bool ComposeModel::storeDraft() {
  const auto& open = compose_.get();
  if (!open) return false;
  client::ComposeData saved = *open;
  if (draftBody_) saved.body = *draftBody_;
  if (isEmpty(saved)) return false;
  const int64_t id = core_->saveDraft(std::move(saved));
  // The next save replaces this draft instead of adding another.
  if (!open->draftId) compose_.mutate([id](auto& c) { c->draftId = id; });
  reloadDrafts();
  return true;
}

void ComposeModel::saveDraft() {
  try {
    storeDraft();
  } catch (const std::exception& caught) {
    logFailure("storeDraft", caught);
    // The next autosave or the close tries again.
  }
}

void ComposeModel::composeEdited() {
  autosaveTask_.cancel();
  autosaveTask_ = env_.main->after(kAutosaveDelay, [this, alive = alive_] {
    if (!*alive) return;
    autosaveTask_ = {};
    saveDraft();
  });
}

void ComposeModel::editCompose(client::ComposeData edited) {
  const auto& open = compose_.get();
  if (!open || *open == edited) return;
  compose_.set(std::move(edited));
  composeEdited();
}

void ComposeModel::setComposeSender(std::optional<int64_t> accountId) {
  const auto& open = compose_.get();
  if (!open || open->accountId == accountId) return;
  client::ComposeData changed = *open;
  try {
    changed.body = core_->swapSignature(changed.body, changed.accountId, accountId);
  } catch (const std::exception& caught) {
    logFailure("swapSignature", caught);
    // The old signature stays rather than the body going with a signature that did not load.
  }
  changed.accountId = accountId;
  compose_.set(std::move(changed));
  composeEdited();
}

void ComposeModel::stopAutosave() {
  autosaveTask_.cancel();
  autosaveTask_ = {};
}

void ComposeModel::flushAutosave() {
  // Edits not yet saved are saved now rather than lost with the message they were made in.
  if (!autosaveTask_ || autosaveTask_.cancelled()) return;
  stopAutosave();
  saveDraft();
}

void ComposeModel::resendScheduled() {
  const std::optional<Reminder> schedule = composeSchedule.get();
  if (!schedule || !compose_.get() || isEmpty(*compose_.get())) return;
  // Compared without subtracting, so that no send time overflows.
  if (unixNow(*env_.clock) + kSendUndoWindow.count() < schedule->at) {
    sendCompose(schedule->at, schedule->label);
  } else {
    sendCompose(std::nullopt, std::nullopt);
  }
}

void ComposeModel::setAside() {
  // A message taken back from the scheduled list goes out again as closing it would send it;
  // any other keeps its unsaved edits in its draft.
  resendScheduled();
  flushAutosave();
}

void ComposeModel::closeCompose() {
  stopAutosave();
  resendScheduled();
  bool saved = false;
  try {
    saved = storeDraft();
  } catch (const std::exception& e) {
    // Closing now would lose the message: it stays open, with its send time, behind the error.
    app_.showError(e);
    return;
  }
  composeSchedule.set(std::nullopt);
  if (saved) app_.show(Toast{newUuid(), "Saved to Drafts", std::nullopt, std::nullopt});
  setCompose(std::nullopt);
  app_.focusListRequest.set(app_.focusListRequest.get() + 1);
}

void ComposeModel::discardCompose() {
  stopAutosave();
  composeSchedule.set(std::nullopt);
  if (const auto& thrown = compose_.get(); thrown && thrown->draftId) {
    try {
      core_->discardDraft(*thrown->draftId);
    } catch (const std::exception& caught) {
      logFailure("discardDraft", caught);
      // The window closes all the same; the draft stays in the drafts list.
    }
  }
  setCompose(std::nullopt);
  app_.focusListRequest.set(app_.focusListRequest.get() + 1);
  reloadDrafts();
}

void ComposeModel::editScheduled(const client::ScheduledInfo& info) {
  if (compose_.get()) {
    closeCompose();
    // A message that could not be saved stays open and is not replaced.
    if (compose_.get()) return;
  }
  std::optional<client::ComposeData> taken;
  try {
    taken = core_->cancelSend(info.token);
  } catch (const std::exception& caught) {
    logFailure("cancelSend", caught);
    // Already on its way out: the core no longer lets it be taken back.
  }
  if (!taken) {
    app_.show(Toast{newUuid(), "Already sent", std::nullopt, std::nullopt});
  } else {
    composeReminder.set(std::nullopt);
    composeSchedule.set(Reminder{info.sendAt, whenFormat(info.sendAt, env_)});
    openMessage(std::move(*taken));
  }
  // Either way the scheduled list has changed.
  app_.list().reloadAccounts();
}

}  // namespace vorel::app
