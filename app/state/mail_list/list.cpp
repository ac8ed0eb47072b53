// The mail list model (list_model.h): which list is on screen and its query, the sort each list
// keeps, the row and id translations the list view pages through, unread counts, and the
// whole-list commands (mark all read, empty trash, the label picker).
#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <string_view>
#include <utility>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

namespace {

constexpr const char* kListSorts = "ListSorts";

std::string sortText(client::ListSort sort) {
  std::string text = sort.reversed ? "-" : "";
  switch (sort.key) {
    case client::SortKey::sender:
      return text + "sender";
    case client::SortKey::subject:
      return text + "subject";
    case client::SortKey::date:
      break;
  }
  return text + "date";
}

client::ListSort parseSort(std::string_view text) {
  const bool reversed = text.starts_with('-');
  const auto first = text.find_first_not_of('-');
  const auto word = first == std::string_view::npos
                        ? std::string_view{}
                        : text.substr(first, text.find_last_not_of('-') - first + 1);
  auto key = client::SortKey::date;
  if (word == "sender") key = client::SortKey::sender;
  if (word == "subject") key = client::SortKey::subject;
  return {key, reversed};
}

bool hasRole(const client::MailboxInfo& mailbox, std::string_view role) {
  return mailbox.role && *mailbox.role == role;
}

}  // namespace

std::vector<std::string> MailListModel::searchFolders() const {
  // Words as the query language splits them: white space outside double quotes; a leading "-"
  // excludes, so "-in:trash" narrows the list rather than naming another.
  std::vector<std::string> folders;
  const std::string& text = search_.get();
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const size_t begin = at;
    bool quoted = false;
    while (at < text.size() && (quoted || !std::isspace(static_cast<unsigned char>(text[at])))) {
      if (text[at] == '"') quoted = !quoted;
      ++at;
    }
    const std::string_view word = std::string_view(text).substr(begin, at - begin);
    if (word.empty() || word.front() == '-') continue;
    const auto colon = word.find(':');
    const auto quote = word.find('"');
    if (colon == std::string_view::npos || colon == 0 || quote < colon ||
        colon + 1 == word.size()) {
      continue;
    }
    const std::string key = asciiLower(word.substr(0, colon));
    if (key == "in" || key == "mailbox") folders.emplace_back(word);
  }
  return folders;
}

std::string MailListModel::query() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
  };
  // Every term must hold, so "in:inbox in:sent" would find nothing: a search that names its
  // folder replaces the list's own.
  if (searchFolders().empty()) add(source_->query());
  if (showsSections() && section_.get()) add(section_.get()->query);
  add(trimBlanks(search_.get()));
  return out;
}

client::ListSort MailListModel::sort() const {
  // Keyed by the source alone, so a section tab or a search keeps the list's sort.
  const auto found = sorts_->find(source_->query());
  return parseSort(found == sorts_->end() ? std::string_view{} : std::string_view{found->second});
}

void MailListModel::setSort(client::ListSort sort) {
  auto sorts = sorts_.get();
  sorts[source_->query()] = sortText(sort);
  sorts_.set(sorts);
  env_.defaults->set(kListSorts, std::move(sorts));
  readWhileShown_.clear();
  flaggedWhileShown_.clear();
  // The core keys its cached order by query and sort, so the new sort is simply a new list.
  listRevision.set(listRevision.get() + 1);
}

bool MailListModel::showsSections() const {
  return source_->as<ListSource::UnifiedInbox>() && search_->empty() && !sections->empty();
}

void MailListModel::nextSection(bool backwards) {
  if (!showsSections()) return;
  const auto& tabs = sections.get();
  const size_t n = tabs.size() + 1;  // "Everything" first
  size_t current = 0;
  if (const auto& chosen = section_.get()) {
    const auto found = std::find_if(
        tabs.begin(), tabs.end(), [&](const client::SectionInfo& s) { return s.id == chosen->id; });
    // A section that is gone counts as "Everything".
    if (found != tabs.end()) current = static_cast<size_t>(found - tabs.begin()) + 1;
  }
  const size_t next = backwards ? (current + n - 1) % n : (current + 1) % n;
  setSection(next == 0 ? std::nullopt : std::optional(tabs[next - 1]));
}

std::vector<client::ThreadRow> MailListModel::page(uint32_t offset, uint32_t limit) {
  try {
    return core_->queryPage(query(), sort(), offset, limit);
  } catch (const std::exception& caught) {
    logFailure("queryPage", caught);
    // A page that cannot be read shows nothing; the next reload tries again.
    return {};
  }
}

std::set<uint32_t> MailListModel::rows(const std::vector<int64_t>& threadIds) {
  if (threadIds.empty()) return {};
  try {
    auto positions = core_->listPositions(query(), sort(), threadIds);
    return {positions.begin(), positions.end()};
  } catch (const std::exception& caught) {
    logFailure("listPositions", caught);
    return {};
  }
}

std::vector<int64_t> MailListModel::threadIDs(const std::set<uint32_t>& rowSet) {
  std::vector<int64_t> ids;
  const std::string q = query();
  const client::ListSort s = sort();
  auto fetch = [&](uint32_t offset, uint32_t limit) {
    try {
      auto run = core_->listThreadIds(q, s, offset, limit);
      ids.insert(ids.end(), run.begin(), run.end());
    } catch (const std::exception& caught) {
      logFailure("listThreadIds", caught);
      // This run's ids are lost; the other runs still count.
    }
  };
  // One call per run of consecutive rows: a long selection costs one slice of the core's order.
  auto it = rowSet.begin();
  while (it != rowSet.end()) {
    const uint32_t first = *it;
    uint32_t limit = 1;
    ++it;
    // The limit is a u32 too, so a run stops short of 2^32 rows.
    while (it != rowSet.end() && *it == first + limit &&
           limit < std::numeric_limits<uint32_t>::max()) {
      ++limit;
      ++it;
    }
    fetch(first, limit);
  }
  return ids;
}

void MailListModel::select(std::vector<int64_t> threadIds) {
  const bool several = threadIds.size() > 1;
  selectedThreads.set(std::move(threadIds));
  if (!several) return;
  // The reader shows the multi-selection pane: nothing is open and nothing gets marked read.
  app_.reader().cancelMarkRead();
  selectedThreadID.set(std::nullopt);
  // assign() when set: the same report as set(), without GCC 12's false uninitialised warning.
  if (app_.reader().openThread.get()) app_.reader().openThread.assign(std::nullopt);
  // The summary card closes here too once the AI work adds it.
}

int64_t MailListModel::unreadCount(const std::string& q) {
  const auto [it, first] = badges_.try_emplace(q);
  auto& badge = it->second;
  if (first) {
    // A count never shown before is counted now, so no badge shows a number nobody counted.
    badge.revision = listRevision.get();
    try {
      badge.count = core_->queryCount(q + " is:unread");
    } catch (const std::exception& caught) {
      logFailure("queryCount", caught);  // 0 until the list changes
    }
    return badge.count;
  }
  // Later revisions count in the background: a list change (an archive, an undo) would
  // otherwise hold the key's frame for every badge's query at once. The last count, a counted
  // one, shows until the new one arrives.
  if (badge.revision == listRevision.get() || badge.asking) return badge.count;
  badge.asking = true;
  const int64_t revision = listRevision.get();
  env_.main->background([core = core_, main = env_.main, alive = alive_, this, q, revision] {
    std::optional<int64_t> counted;
    try {
      counted = core->queryCount(q + " is:unread");
    } catch (const std::exception& caught) {
      logFailure("queryCount", caught);
      // Counts 0 until the list changes; a badge is not worth a retry per redraw.
    }
    main->post([alive, this, q, revision, counted] {
      if (!*alive) return;
      auto& done = badges_[q];
      done.asking = false;
      done.revision = revision;
      const int64_t count = counted.value_or(0);
      if (count == done.count) return;
      done.count = count;
      badgeRevision.set(badgeRevision.get() + 1);
    });
  });
  return badge.count;
}

std::vector<std::string> MailListModel::roles() const {
  // The inbox has its own row; "all" and "system" get none.
  static constexpr std::array<std::string_view, 6> kRoles = {"snoozed", "drafts", "sent",
                                                             "archive", "spam",   "trash"};
  std::set<std::string_view> present;
  for (const auto& section : accounts.get()) {
    for (const auto& mailbox : section.mailboxes) {
      if (mailbox.role) present.insert(*mailbox.role);
    }
  }
  std::vector<std::string> out;
  for (const auto role : kRoles) {
    if (present.contains(role)) out.emplace_back(role);
  }
  return out;
}

std::vector<client::MailboxInfo> MailListModel::unsyncedSource() const {
  const ListSource& shown = source_.get();
  auto belongs = [&shown](const client::MailboxInfo& mailbox) {
    if (const auto* r = shown.as<ListSource::Role>()) return hasRole(mailbox, r->role);
    if (const auto* m = shown.as<ListSource::Mailbox>()) return mailbox.id == m->id;
    if (shown.as<ListSource::UnifiedInbox>()) return hasRole(mailbox, "inbox");
    return false;  // all mail and starred span every folder; none holds them back
  };
  std::vector<client::MailboxInfo> out;
  for (const auto& section : accounts.get()) {
    for (const auto& mailbox : section.mailboxes) {
      if (!mailbox.synced && belongs(mailbox)) out.push_back(mailbox);
    }
  }
  return out;
}

bool MailListModel::isInboxZero() const {
  if (listCount.get() != 0 || !search_->empty() || section_.get() ||
      app_.composer().compose().get())
    return false;
  if (!unsyncedSource().empty()) return false;
  if (source_->as<ListSource::UnifiedInbox>()) return !accounts->empty();
  const auto* shown = source_->as<ListSource::Mailbox>();
  if (!shown) return false;
  for (const auto& section : accounts.get()) {
    for (const auto& mailbox : section.mailboxes) {
      if (mailbox.id == shown->id) return hasRole(mailbox, "inbox");
    }
  }
  return false;
}

std::string MailListModel::folderName(std::string_view term) const {
  const auto colon = term.find(':');
  const std::string key = asciiLower(term.substr(0, colon));
  std::string value(term.substr(colon + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  const auto sameWord = [](std::string_view a, std::string_view b) {
    return asciiLower(a) == asciiLower(b);
  };
  if (key == "mailbox") {
    for (const auto& section : accounts.get()) {
      for (const auto& mailbox : section.mailboxes) {
        if (std::to_string(mailbox.id) == value) return mailbox.name;
      }
    }
    return value;
  }
  // The core reads in: as a role, else a folder's name, and "any" as every folder.
  if (sameWord(value, "any") || sameWord(value, "anywhere")) return ListSource::allMail().name();
  if (sameWord(value, "inbox")) return ListSource::unifiedInbox().name();
  for (const auto& section : accounts.get()) {
    for (const auto& mailbox : section.mailboxes) {
      if (mailbox.role && sameWord(*mailbox.role, value)) {
        return ListSource::role(asciiLower(value)).name();
      }
    }
  }
  for (const auto& section : accounts.get()) {
    for (const auto& mailbox : section.mailboxes) {
      if (sameWord(mailbox.name, value)) return mailbox.name;
    }
  }
  return value;
}

void MailListModel::markAllRead(std::optional<ListSource> chosen) {
  // From the palette: the list as shown, section and search included. From a sidebar row: that
  // list alone.
  const ListSource target = chosen ? *chosen : source_.get();
  const std::string q = chosen ? chosen->query() : query();
  // A search that names its own folder acts there, not on the list it was typed over, and the
  // toast says so.
  const auto typed = chosen ? std::vector<std::string>{} : searchFolders();
  std::vector<int64_t> tokens;
  try {
    tokens = core_->markAllRead(q);
  } catch (const std::exception& e) {
    app_.showError(e);
    return;
  }
  const std::string name = typed.empty() ? target.name() : folderName(typed.front());
  if (tokens.empty()) {
    app_.show(Toast{newUuid(), "Nothing unread in " + name, std::nullopt, std::nullopt});
    return;
  }
  app_.show(Toast{newUuid(), "Marked all read in " + name,
                  ToastUndo{ToastUndo::Action{std::move(tokens)}}, std::nullopt});
}

std::vector<client::MailboxInfo> MailListModel::trashFolders(const ListSource& source) const {
  std::vector<client::MailboxInfo> out;
  const auto* role = source.as<ListSource::Role>();
  const auto* one = source.as<ListSource::Mailbox>();
  if (!(role && role->role == "trash") && !one) return out;
  for (const auto& section : accounts.get()) {
    for (const auto& mailbox : section.mailboxes) {
      if (!hasRole(mailbox, "trash")) continue;
      if (one && mailbox.id != one->id) continue;
      out.push_back(mailbox);
    }
  }
  return out;
}

std::string MailListModel::emptyTrashMessage(const ListSource& source) const {
  std::vector<std::string> addresses;
  for (const auto& folder : trashFolders(source)) {
    for (const auto& section : accounts.get()) {
      if (section.account.id != folder.accountId) continue;
      addresses.push_back(section.account.address);
      break;
    }
  }
  std::string joined;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) joined += i + 1 == addresses.size() ? (i == 1 ? " and " : ", and ") : ", ";
    joined += addresses[i];
  }
  // "on this computer": the desktop's word for what is kept locally.
  return "Everything in Trash in " + joined +
         " is deleted for good, on this computer and on the server. You can't undo this.";
}

void MailListModel::setConfirmEmpty(std::optional<ListSource> source) {
  // Only a list that stands for trash folders can be asked about; anything else would offer to
  // delete nothing, or the wrong folders.
  if (source && trashFolders(*source).empty()) return;
  confirmEmpty.set(std::move(source));
}

void MailListModel::emptyTrash(const ListSource& source) {
  if (confirmEmpty.get()) confirmEmpty.assign(std::nullopt);
  std::vector<int64_t> ids;
  for (const auto& folder : trashFolders(source)) ids.push_back(folder.id);
  if (ids.empty()) return;
  try {
    core_->emptyMailboxes(std::move(ids));
  } catch (const std::exception& e) {
    app_.showError(e);
    return;
  }
  app_.show(Toast{newUuid(), "Trash emptied", std::nullopt, std::nullopt});
}

void MailListModel::openLabels() {
  const auto& row = cursorRow.get();
  if (!row) return;
  try {
    // Only to learn whether the account has labels at all; the palette loads its own list.
    core_->threadLabels(row->threadId);
  } catch (const std::exception& e) {
    app_.showError(e);
    return;
  }
  app_.palette.set(PaletteMode::label);
}

client::ListContext MailListModel::listContext() const {
  if (const auto* r = source_->as<ListSource::Role>()) return {client::ListContext::Role{r->role}};
  if (const auto* m = source_->as<ListSource::Mailbox>()) {
    return {client::ListContext::Mailbox{m->id}};
  }
  return {client::ListContext::Inbox{}};
}

}  // namespace vorel::app
