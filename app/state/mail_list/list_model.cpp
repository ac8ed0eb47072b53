// The mail list model's start-up and sidebar side: which list is on screen, with its section and
// search, the accounts, folders and sections reloaded in the background, and the folder synced
// first.
#include "app/state/mail_list/list_model.h"

#include <utility>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

MailListModel::MailListModel(AppModel& app, std::shared_ptr<client::CoreApi> core,
                             std::shared_ptr<bool> alive)
    : app_(app), env_(app.environment()), core_(std::move(core)), alive_(std::move(alive)) {
  if (auto sorts = env_.defaults->textMap("ListSorts")) sorts_.set(std::move(*sorts));
}

void MailListModel::setSource(ListSource source) {
  source_.set(std::move(source));
  // Every assignment counts, even of the list already shown: the section goes back to the first
  // tab and the list reloads once. The section is cleared here rather than through setSection,
  // whose own step of the revision would make every view that shows the list load it twice.
  section_.set(std::nullopt);
  readWhileShown_.clear();
  flaggedWhileShown_.clear();
  listRevision.set(listRevision.get() + 1);
  // The Drafts list holds no conversations: the reader empties rather than keep showing the last
  // list's, with its position among rows no longer on screen.
  if (showsDrafts()) app_.reader().closeThread();
  focusSync();
}

void MailListModel::setSection(std::optional<client::SectionInfo> section) {
  section_.set(std::move(section));
  readWhileShown_.clear();
  flaggedWhileShown_.clear();
  listRevision.set(listRevision.get() + 1);
}

void MailListModel::noteReadWhileShown(const std::vector<int64_t>& threadIds) {
  readWhileShown_.insert(threadIds.begin(), threadIds.end());
}

void MailListModel::letGoOf(const std::vector<int64_t>& threadIds) {
  for (const int64_t id : threadIds) {
    readWhileShown_.erase(id);
    flaggedWhileShown_.erase(id);
  }
}

void MailListModel::noteFlagged(const std::vector<int64_t>& threadIds, bool flagged) {
  for (const int64_t id : threadIds) {
    if (readWhileShown_.contains(id)) flaggedWhileShown_[id] = flagged;
  }
}

std::optional<bool> MailListModel::flaggedWhileShown(int64_t threadId) const {
  const auto found = flaggedWhileShown_.find(threadId);
  return found == flaggedWhileShown_.end() ? std::nullopt : std::optional(found->second);
}

void MailListModel::setSearch(std::string search) {
  const bool begins = search_->empty() && !search.empty();
  const bool ends = !search_->empty() && search.empty();
  if (begins) beforeSearch_ = selectedThreadID.get();
  if (search != search_.get()) {
    readWhileShown_.clear();
    flaggedWhileShown_.clear();
  }
  search_.set(std::move(search));
  if (ends) {
    // Untouched (nothing selected, or only the hit the typing showed): the list comes back where
    // it was, its conversation as it was, read or not.
    const auto before = std::exchange(beforeSearch_, std::nullopt);
    const auto shown = selectedThreadID.get();
    const bool untouched = shown ? app_.reader().heldRead() == shown : selectedThreads->empty();
    if (untouched && before && before != shown) app_.reader().open(*before, /*markRead=*/false);
  }
  listRevision.set(listRevision.get() + 1);
}

void MailListModel::reloadAccounts() {
  struct Loaded {
    std::vector<AccountSection> accounts;
    std::vector<client::SectionInfo> sections;
    std::vector<client::SnoozeInfo> snoozed;
    std::vector<client::ScheduledInfo> scheduled;
  };
  env_.main->background([this, core = core_, alive = alive_, main = env_.main] {
    std::expected<Loaded, std::string> loaded;
    try {
      Loaded l;
      for (auto& account : core->accounts()) {
        auto mailboxes = core->mailboxes(account.id);
        l.accounts.push_back({std::move(account), std::move(mailboxes)});
      }
      l.sections = core->sections();
      l.snoozed = core->snoozed();
      l.scheduled = core->scheduled();
      loaded = std::move(l);
    } catch (const std::exception& e) {
      loaded = std::unexpected(std::string(e.what()));
    }
    main->post([this, alive, loaded = std::move(loaded)]() mutable {
      if (!*alive) return;
      if (!loaded) {
        lastError.set(loaded.error());
        return;
      }
      apply(std::move(loaded->accounts), std::move(loaded->sections), std::move(loaded->snoozed));
      scheduled.set(std::move(loaded->scheduled));
    });
  });
  app_.composer().reloadDrafts();
}

void MailListModel::apply(std::vector<AccountSection> accounts_,
                          std::vector<client::SectionInfo> sections_,
                          std::vector<client::SnoozeInfo> snoozed_) {
  accounts.assign(std::move(accounts_));
  sections.set(std::move(sections_));
  snoozed.set(std::move(snoozed_));
  if (const auto& chosen = section_.get()) {
    bool kept = false;
    for (const auto& s : sections.get()) kept = kept || s.id == chosen->id;
    if (!kept) setSection(std::nullopt);
  }
  // A message opened before the accounts were known gets its only sender now.
  app_.composer().fillSender();
}

void MailListModel::focusSync() {
  std::optional<int64_t> mailbox;
  if (const auto* m = source_->as<ListSource::Mailbox>()) {
    mailbox = m->id;
  } else if (const auto unsynced = unsyncedSource(); !unsynced.empty()) {
    // A list still downloading: its first folder not yet synced goes first.
    mailbox = unsynced.front().id;
  }
  try {
    core_->focusMailbox(mailbox);
  } catch (const std::exception& caught) {
    logFailure("focusMailbox", caught);
    // Only a hint to the core; a failure changes nothing the user sees.
  }
}

std::expected<std::vector<client::SectionInfo>, std::string> MailListModel::saveSections(
    std::vector<client::SectionInfo> list) {
  std::vector<client::SectionInfo> stored;
  try {
    core_->setSections(std::move(list));
    stored = core_->sections();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  sections.set(stored);
  reloadAccounts();
  return stored;
}

void MailListModel::setHidden(const client::MailboxInfo& mailbox, bool hidden) {
  try {
    core_->setMailboxHidden(mailbox.id, hidden);
  } catch (const std::exception& e) {
    app_.showError(e);
    return;
  }
  const auto* shown = source_->as<ListSource::Mailbox>();
  if (hidden && shown && shown->id == mailbox.id && shown->name == mailbox.name) {
    setSource(ListSource::unifiedInbox());
  }
}

bool MailListModel::showsDrafts() const {
  const auto* role = source_->as<ListSource::Role>();
  return role && role->role == "drafts" && search_->empty();
}

}  // namespace vorel::app
