// The mail list's model: the sidebar's accounts, folders, sections, snoozed and scheduled mail;
// which list is on screen with its section, search and sort; the cursor and the selection; the
// sync status; and the whole-list commands (mark all read, empty trash, the label picker).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/shell/types.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;
struct AppEnvironment;

class MailListModel {
 public:
  MailListModel(AppModel& app, std::shared_ptr<client::CoreApi> core, std::shared_ptr<bool> alive);
  MailListModel(const MailListModel&) = delete;
  MailListModel& operator=(const MailListModel&) = delete;

  // ---- Sidebar and message list.
  platform::Observed<std::vector<AccountSection>> accounts;  // every reload reports (assign)
  const platform::Observed<ListSource>& source() const { return source_; }
  void setSource(ListSource source);
  const platform::Observed<std::optional<client::SectionInfo>>& section() const { return section_; }
  void setSection(std::optional<client::SectionInfo> section);
  platform::Observed<std::vector<client::SectionInfo>> sections;
  platform::Observed<std::vector<client::SnoozeInfo>> snoozed;
  platform::Observed<std::vector<client::ScheduledInfo>> scheduled;
  const platform::Observed<std::string>& search() const { return search_; }
  // Sets the search text. Ending a search (empty text) before the person acted on any hit shows
  // the conversation that was open when it began again: a look that changed nothing leaves the
  // person where they were, not on the first row of a list they never chose.
  void setSearch(std::string search);
  platform::Observed<int64_t> listRevision{0};
  platform::Observed<Cursor> cursor;  // every assignment reports (assign)
  platform::Observed<int64_t> listCount{-1};
  // Why the core refused the list's query (a search term the language does not have), set
  // with each count; none when the list could be counted.
  platform::Observed<std::optional<std::string>> listRefused;
  platform::Observed<std::optional<client::ThreadRow>> cursorRow;
  platform::Observed<std::optional<int64_t>> selectedThreadID;
  platform::Observed<std::vector<int64_t>> selectedThreads;
  platform::Observed<std::optional<ListSource>> confirmEmpty;
  // True while the list column shows the drafts being written rather than conversations: the
  // Drafts list with no search.
  bool showsDrafts() const;

  // ---- Sync status.
  platform::Observed<std::set<int64_t>> syncing;
  platform::Observed<std::optional<std::chrono::system_clock::time_point>> lastSynced;
  platform::Observed<std::optional<std::string>> lastError;
  platform::Observed<std::map<int64_t, std::string>> syncErrors;

  // ---- Start-up and accounts.
  // Reloads accounts, folders, sections, snoozed and scheduled mail away from the main thread.
  void reloadAccounts();
  // Saves the sections and returns them as stored; a failure changes nothing.
  std::expected<std::vector<client::SectionInfo>, std::string> saveSections(
      std::vector<client::SectionInfo> sections);
  void setHidden(const client::MailboxInfo& mailbox, bool hidden);

  // ---- The mail list (list.cpp).
  // The query of the list on screen. A search that names its own folder ("in:sent",
  // "mailbox:7") looks there instead of in the list on screen.
  std::string query() const;
  // The folder terms of the search as typed, when it names its own folder; else none.
  std::vector<std::string> searchFolders() const;
  // The sort of the current list, and storing a new one for it.
  client::ListSort sort() const;
  void setSort(client::ListSort sort);
  bool showsSections() const;
  void nextSection(bool backwards);
  // Rows of the list on screen; a failed call gives none.
  std::vector<client::ThreadRow> page(uint32_t offset, uint32_t limit);
  // Where these conversations sit in the list now; a failed call gives none.
  std::set<uint32_t> rows(const std::vector<int64_t>& threadIds);
  std::vector<int64_t> threadIDs(const std::set<uint32_t>& rows);
  void select(std::vector<int64_t> threadIds);
  // Conversations read while shown in the list on screen: a list filtered by read state keeps
  // them (ListPages) until the person acts on them otherwise or the list's query or sort
  // changes, so reading one never takes it from under the reader.
  const std::set<int64_t>& readWhileShown() const { return readWhileShown_; }
  void noteReadWhileShown(const std::vector<int64_t>& threadIds);
  // The person moved these conversations (archived, trashed, snoozed, relabelled, marked
  // unread): the list shows them where the core has them, if at all.
  void letGoOf(const std::vector<int64_t>& threadIds);
  // The person starred (or unstarred) these: a kept row shows it, as the core's rows do.
  void noteFlagged(const std::vector<int64_t>& threadIds, bool flagged);
  std::optional<bool> flaggedWhileShown(int64_t threadId) const;
  // Unread conversations of a query: the last count known, asked again in the background once
  // per listRevision; badgeRevision moves when a count changes.
  int64_t unreadCount(const std::string& query);
  platform::Observed<int64_t> badgeRevision{0};
  std::vector<std::string> roles() const;
  std::vector<client::MailboxInfo> unsyncedSource() const;
  bool isInboxZero() const;
  void markAllRead(std::optional<ListSource> source);
  std::vector<client::MailboxInfo> trashFolders(const ListSource& source) const;
  // The Empty Trash sheet's message: the addresses owning those folders, joined with commas and
  // a final "and".
  std::string emptyTrashMessage(const ListSource& source) const;
  // Asks for the Empty Trash confirmation of a source (the confirmEmpty setter); a source with
  // no trash folders is not asked about.
  void setConfirmEmpty(std::optional<ListSource> source);
  void emptyTrash(const ListSource& source);
  void openLabels();
  // The list context every action on the current source goes with.
  client::ListContext listContext() const;

 private:
  // How a toast names the folder of a search term ("in:sent" gives Sent, "mailbox:14" the
  // folder's name).
  std::string folderName(std::string_view term) const;
  void apply(std::vector<AccountSection> accounts, std::vector<client::SectionInfo> sections,
             std::vector<client::SnoozeInfo> snoozed);
  void focusSync();

  AppModel& app_;
  const AppEnvironment& env_;
  std::shared_ptr<client::CoreApi> core_;
  std::shared_ptr<bool> alive_;

  platform::Observed<ListSource> source_;
  platform::Observed<std::optional<client::SectionInfo>> section_;
  platform::Observed<std::string> search_;
  // The conversation open when the search began.
  std::optional<int64_t> beforeSearch_;
  std::set<int64_t> readWhileShown_;
  std::map<int64_t, bool> flaggedWhileShown_;
  platform::Observed<platform::TextMap> sorts_;
  struct Badge {
    int64_t count = 0;
    int64_t revision = -1;  // the listRevision counted
    bool asking = false;
  };
  std::map<std::string, Badge> badges_;
};

}  // namespace vorel::app
