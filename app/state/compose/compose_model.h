// The compose model: the one message being written, from a new message or a reply through
// autosaved drafts to sending it now or later, closing and discarding it; the drafts list; and
// the desktop contacts the recipient fields suggest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/compose/address_book.h"
#include "app/state/shell/types.h"
#include "bridge-client/core.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;
struct AppEnvironment;

class ComposeModel {
 public:
  ComposeModel(AppModel& app, std::shared_ptr<client::CoreApi> core, std::shared_ptr<bool> alive);
  ComposeModel(const ComposeModel&) = delete;
  ComposeModel& operator=(const ComposeModel&) = delete;

  const platform::Observed<std::optional<client::ComposeData>>& compose() const { return compose_; }
  void setCompose(std::optional<client::ComposeData> compose);
  // Puts another message in the compose window, whether or not one was open: the window treats
  // it as just opened (the keyboard goes to it). openings() counts these.
  void openMessage(client::ComposeData message);
  uint64_t openings() const { return openings_; }
  // Text from elsewhere went into the body (Insert my availability): the compose window then
  // gives the body the keyboard, its caret at `end`, the byte of the body's markup just after
  // the new text, as the core placed it.
  struct BodyInsert {
    int64_t count = 0;  // one more for every insert, so the same place twice is told twice
    size_t end = 0;
    bool operator==(const BodyInsert&) const = default;
  };
  platform::Observed<BodyInsert> bodyInserted;
  platform::Observed<std::optional<Reminder>> composeReminder;
  platform::Observed<std::optional<Reminder>> composeSchedule;
  // The drafts being written, last saved first: what the Drafts list shows. Reloaded in the
  // background with the accounts and after every save, send and discard; a failed load keeps
  // the list it had.
  platform::Observed<std::vector<client::ComposeData>> drafts;
  void reloadDrafts();
  // Opens a draft of that list; the open message is closed first as Escape would close it, and
  // stays open (nothing is replaced) when it cannot be saved.
  void openDraft(int64_t draftId);

  // ---- Compose, drafts and sending (compose.cpp).
  void startCompose();
  // A reply, reply-all or forward of `threadID`, or of the conversation open in the reader.
  // (The reply that proposes a meeting time comes with find-a-time's core method.)
  void reply(client::ReplyMode mode, std::optional<int64_t> threadID);
  // Sends the open message now, or at `at`, named `label` in the toast.
  void sendCompose(std::optional<int64_t> at, std::optional<std::string> label);
  void saveDraft();
  // The compose window calls this after every edit: the draft is saved 3 s after the last one.
  void composeEdited();
  // Every edit of the compose window: stores the message and restarts the autosave. Nothing
  // happens when it equals the open message, or when none is open (one just sent, closed or
  // discarded is not brought back by a late write of its window).
  void editCompose(client::ComposeData edited);
  // While the body shows an answer the AI writer has not finished, a draft saved meanwhile keeps
  // the user's own words instead; none lets drafts take the body as it shows again. A new
  // message clears it.
  void keepDraftBody(std::optional<std::string> body) { draftBody_ = std::move(body); }
  // Sends the open message from another account, the old account's signature in the body
  // swapped for the new one's. A swap that fails keeps the body as it is.
  void setComposeSender(std::optional<int64_t> accountId);
  void closeCompose();
  void discardCompose();
  // Takes a message back from the scheduled list and opens it with its send time kept.
  void editScheduled(const client::ScheduledInfo& info);
  // The accounts a message can go from, in the sidebar's order: every account but the sample's,
  // which has no server to send through.
  std::vector<client::AccountInfo> senders() const;
  // Why the open message cannot be sent as it stands, in words for the compose window; none when
  // it can, or when the From picker offers the choice it lacks.
  std::optional<std::string> cannotSend() const;

  // ---- For the features that open messages of their own (a reply proposing a time) and the
  // list's reload.
  // Before another message replaces the open one.
  void setAside();
  // Opens a message made for the user (a new one, a reply), with its sender filled in.
  void openMade(client::ComposeData made);
  // Gives a message without a sender the one account that can send, when there is only one, so
  // nobody is asked to choose where there is no choice.
  void fillSender();

  // ---- Address book (address_book.h): hands the contacts to the core, or an empty list when
  // "SuggestContacts" is off. Runs at start-up; the settings switch runs it after each change.
  void loadAddressBook();
  const AddressBook& addressBook() const { return *addressBook_; }
  // Made at the end of start-up, once the core runs.
  void startAddressBook();

 private:
  // Saves the open message unless it is empty; true when it saved. Throws what the core threw.
  bool storeDraft();
  void stopAutosave();
  void flushAutosave();
  void resendScheduled();

  AppModel& app_;
  const AppEnvironment& env_;
  std::shared_ptr<client::CoreApi> core_;
  std::shared_ptr<bool> alive_;

  platform::Observed<std::optional<client::ComposeData>> compose_;
  platform::Task autosaveTask_;
  uint64_t openings_ = 0;
  std::optional<std::string> draftBody_;
  std::unique_ptr<AddressBook> addressBook_;
};

}  // namespace vorel::app
