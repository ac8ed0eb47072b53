// The Graph mail sync: folder discovery, per-folder delta pages, the sweep of messages that left
// every folder, the body download, and the download of one message's source on demand.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/accounts/graph.h"
#include "core/data/store/mail/messages.h"
#include "core/protocols/graph/convert.h"
#include "core/protocols/graph/graph.h"

namespace vorel::graph {
namespace {

using model::MailboxRole;
using store::Connection;

// Brings the local store in line with the server's folders and messages. A sync takes its folders
// from the server or, with a scope, from the store, then applies each folder's delta pages and
// gathers the ids removed on the way. Only after the last folder does it sweep messages left
// without one and download missing bodies. Stored delta links carry progress from one sync to the
// next, and the too-large set, guarded by its mutex, is shared by copies of the client.
struct WellKnown {
  std::string_view name;
  MailboxRole role;
};
// The last three names map to System: such folders are listed, but sync clears their local
// messages instead of reading them from the server.
constexpr std::array<WellKnown, 9> kWellKnown = {{
    {"inbox", MailboxRole::Inbox},
    {"sentitems", MailboxRole::Sent},
    {"drafts", MailboxRole::Drafts},
    {"archive", MailboxRole::Archive},
    {"deleteditems", MailboxRole::Trash},
    {"junkemail", MailboxRole::Spam},
    {"outbox", MailboxRole::System},
    {"conversationhistory", MailboxRole::System},
    {"syncissues", MailboxRole::System},
}};

constexpr std::string_view kListFields = "?$top=100&$select=id,displayName,childFolderCount";

// A folder listing still to walk: its first page, the path of the folder it lists and whether
// that folder is a system folder (whose subfolders are system folders too).
struct Listing {
  std::string path;
  std::string prefix;
  bool system = false;
};

// The JSON library keeps unsigned and signed integers as separate kinds, so both are checked. A
// missing field, a text or a fraction counts as no.
bool whole_above_zero(const json& item, std::string_view name) {
  auto it = item.find(name);
  if (it == item.end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() > 0;
  return it->is_number_integer() && it->get<int64_t>() > 0;
}

// Graph no longer accepts the folder's delta link: the folder must be read again from scratch.
// It answers 410 Gone, or names the sync state in its error code ("SyncStateNotFound",
// "ErrorInvalidSyncStateData").
bool refused_link(const Error& e) {
  // Lower-casing lets one search match both codes: each contains "syncstate" once its case is
  // folded.
  return e.http_status() == 410 ||
         text::ascii_lower(e.code()).find("syncstate") != std::string::npos;
}

}  // namespace

// Learns the ids of the well-known folders first, then walks the folder tree with a stack of
// listings, following each listing's pages. The store is written once, after the whole walk, so a
// page that fails leaves the stored folders as they were.
asio::awaitable<Result<std::vector<model::Mailbox>>> Graph::list_folders(
    const root::Vorel& vorel) const {
  // A mailbox without an archive folder answers that lookup with an error; that only means
  // the folder is not recognised.
  std::unordered_map<std::string, MailboxRole> roles;
  for (const WellKnown& known : kWellKnown) {
    const std::string path = fmt::format("/me/mailFolders/{}?$select=id", urlencode(known.name));
    auto answer = co_await get(path);
    // A failed lookup only costs that folder its role, except for the inbox: then no folder is
    // given the Inbox role and the check before writing rejects the list.
    if (!answer) continue;
    if (auto id = text_member(*answer, "id")) roles.emplace(std::move(*id), known.role);
  }

  std::vector<store::accounts::RemoteMailbox> listed;
  std::vector<Listing> pending{{fmt::format("/me/mailFolders{}", kListFields), "", false}};
  while (!pending.empty()) {
    Listing listing = std::move(pending.back());
    pending.pop_back();
    std::optional<std::string> next = listing.path;
    while (next) {
      const std::string path = std::move(*next);
      next.reset();
      VOREL_CO_ASSIGN(json page, co_await get(path));
      auto value = page.find("value");
      if (value != page.end() && value->is_array()) {
        for (const json& item : *value) {
          auto id = text_member(item, "id");
          if (!id) continue;  // nothing to list or sync it by
          // Names are full paths: a folder "2024" listed with the prefix "Projects/" becomes
          // "Projects/2024", and its own children get the prefix "Projects/2024/".
          const std::string name =
              listing.prefix + text_member(item, "displayName").value_or(std::string());
          std::optional<MailboxRole> role;
          // The order matters: a system parent decides before the folder's own id, and the Snoozed
          // name counts only for a folder no earlier rule has claimed.
          if (listing.system) {
            role = MailboxRole::System;
          } else if (auto known = roles.find(*id); known != roles.end()) {
            role = known->second;
          } else if (store::graph::snoozed_placeholder(name)) {
            role = MailboxRole::Snoozed;
          }
          const bool system = role == MailboxRole::System;
          if (whole_above_zero(item, "childFolderCount"))
            pending.push_back(
                {fmt::format("/me/mailFolders/{}/childFolders{}", urlencode(*id), kListFields),
                 name + "/", system});
          listed.push_back({.remote_id = *id,
                            .name = name,
                            .role = role,
                            .delimiter = "/",
                            .selectable = true,
                            .important = false});
        }
      }
      next = text_member(page, "@odata.nextLink");
    }
  }

  // Every Exchange mailbox has an Inbox, so a list without one, or one that would remove every
  // stored folder, is taken for a broken answer: it fails and changes nothing.
  auto write = [account = account_.id,
                listed = std::move(listed)](Connection& c) -> Result<std::vector<model::Mailbox>> {
    const bool has_inbox =
        std::ranges::any_of(listed, [](const auto& m) { return m.role == MailboxRole::Inbox; });
    if (!has_inbox)
      return std::unexpected(
          Error::other("Microsoft Graph's folder list has no Inbox, so it was not used; the "
                       "folders stay as they were"));
    VOREL_ASSIGN(auto stored, store::accounts::mailboxes(c, account));
    // The set holds views into the strings of `listed`, which must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> ids;
    for (const auto& m : listed) ids.insert(m.remote_id);
    // all_of is true for an empty list, so an account with no stored folders yet passes. So does
    // one whose only stored folder is the Snoozed placeholder, which no server list could contain.
    const bool keeps_one =
        std::ranges::all_of(stored,
                            [](const model::Mailbox& m) {
                              return store::graph::snoozed_placeholder(m.remote_id);
                            }) ||
        std::ranges::any_of(stored,
                            [&](const model::Mailbox& m) { return ids.contains(m.remote_id); });
    if (!keeps_one)
      return std::unexpected(
          Error::other("Microsoft Graph's folder list has none of the stored folders, so it was "
                       "not used; the folders stay as they were"));
    return store::accounts::sync_mailbox_list(c, account, listed);
  };
  co_return co_await vorel.store().write_async(*pool_, std::move(write));
}

asio::awaitable<Result<sync::SessionReport>> Graph::sync(const root::Vorel& vorel,
                                                         const std::optional<sync::Scope>& scope,
                                                         const sync::ProgressFn& progress) const {
  const store::Store& store = vorel.store();
  std::vector<model::Mailbox> mailboxes;
  // A scoped sync asks the server for no folder list. A wanted id that is not stored for this
  // account is dropped silently.
  if (scope) {
    auto read = [account = account_.id,
                 wanted = scope->mailboxes](Connection& c) -> Result<std::vector<model::Mailbox>> {
      VOREL_ASSIGN(auto all, store::accounts::mailboxes(c, account));
      std::vector<model::Mailbox> kept;
      for (auto& m : all)
        if (std::find(wanted.begin(), wanted.end(), m.id) != wanted.end())
          kept.push_back(std::move(m));
      return kept;
    };
    VOREL_CO_ASSIGN(mailboxes, co_await store.read_async(*pool_, std::move(read)));
  } else {
    VOREL_CO_ASSIGN(mailboxes, co_await list_folders(vorel));
  }
  // This count still includes a Snoozed placeholder, so it can be higher than the report's number
  // of mailboxes.
  if (progress) progress({sync::SyncEvent::Listed{mailboxes.size()}});
  // A placeholder stands for a folder not yet created on the server, so there is no delta to ask
  // for.
  std::erase_if(mailboxes, [](const model::Mailbox& m) {
    return store::graph::snoozed_placeholder(m.remote_id);
  });

  sync::SessionReport report;
  report.mailboxes = mailboxes.size();
  std::vector<model::MessageId> removed;
  while (auto mailbox = vorel.next_mailbox(mailboxes)) {
    // System folders still count in report.mailboxes but add nothing to the message counts.
    if (mailbox->role == MailboxRole::System) {
      auto clear = [id = mailbox->id](Connection& c) {
        return store::messages::clear_mailbox(c, id);
      };
      VOREL_CO_TRY(co_await store.write_async(*pool_, std::move(clear)));
      continue;
    }
    VOREL_CO_TRY(co_await sync_folder(vorel, *mailbox, report, removed, progress));
  }

  // The sweep waits for every folder of this sync because a moved message is removed from one
  // folder and new in another. Deleting it at its removal could lose a message that a later folder
  // is about to file again.
  auto sweep = [removed = std::move(removed)](Connection& c) {
    return store::messages::delete_unfiled(c, removed);
  };
  VOREL_CO_TRY(co_await store.write_async(*pool_, std::move(sweep)));

  // This covers the whole account even when the sync has a scope, and runs after the sweep so that
  // messages just deleted are not downloaded.
  VOREL_CO_ASSIGN(report.bodies, co_await download_bodies(vorel));
  co_return report;
}

// Starts from the stored delta link, or from a full query when there is none, and applies each
// page to the store before asking for the next. The new link is saved only after the last page. If
// a page fails, the pages before it stay applied and the next sync starts from the old link again.
asio::awaitable<Result<void>> Graph::sync_folder(const root::Vorel& vorel,
                                                 const model::Mailbox& mailbox,
                                                 sync::SessionReport& report,
                                                 std::vector<model::MessageId>& removed,
                                                 const sync::ProgressFn& progress) const {
  const store::Store& store = vorel.store();
  auto read_link = [id = mailbox.id](Connection& c) { return store::graph::delta_link(c, id); };
  VOREL_CO_ASSIGN(std::optional<std::string> stored,
                  co_await store.read_async(*pool_, std::move(read_link)));

  const std::string initial = fmt::format("/me/mailFolders/{}/messages/delta?$select={}",
                                          urlencode(mailbox.remote_id), kDeltaFields);
  std::string request = stored.value_or(initial);
  // The folder is read again from scratch at most once per sync: a server that refuses the
  // fresh query too would otherwise keep the loop going.
  bool restarted = !stored;
  std::optional<std::string> kept;
  size_t new_count = 0;
  size_t removed_count = 0;
  size_t known = 0;
  for (;;) {
    auto page = co_await get(request);
    if (!page) {
      if (restarted || !refused_link(page.error()))
        co_return std::unexpected(std::move(page).error());
      // The full query lists what the folder holds now and does not name messages that vanished in
      // the meantime, so the local contents must go first or those would stay.
      auto clear = [id = mailbox.id](Connection& c) {
        return store::messages::clear_mailbox(c, id);
      };
      VOREL_CO_TRY(co_await store.write_async(*pool_, std::move(clear)));
      restarted = true;
      // A link gathered before the restart belongs to the refused state and must not be saved.
      kept.reset();
      request = initial;
      continue;
    }
    auto apply = [account = account_.id, id = mailbox.id,
                  items = delta_items(*page, account_.id, mailbox.id)](Connection& c) {
      return store::graph::apply_delta(c, account, id, items);
    };
    VOREL_CO_ASSIGN(store::graph::Delta delta,
                    co_await store.write_async(*pool_, std::move(apply)));
    report.new_ids.insert(report.new_ids.end(), delta.new_ids.begin(), delta.new_ids.end());
    removed.insert(removed.end(), delta.removed_ids.begin(), delta.removed_ids.end());
    new_count += delta.new_count;
    removed_count += delta.removed;
    known += delta.known;
    // The count is the folder's running total: pages with 50 and then 20 new messages report 50
    // and 70. A page without new messages reports nothing.
    if (delta.new_count > 0 && progress)
      progress({sync::SyncEvent::Progress{mailbox.name, new_count, 0}});

    // Graph puts a next link on each page but the last, and the delta link on the last, so the
    // missing next link ends the loop.
    if (auto link = text_member(*page, "@odata.deltaLink")) kept = std::move(link);
    auto next = text_member(*page, "@odata.nextLink");
    if (!next) break;
    request = std::move(*next);
  }

  // Saving the link earlier would skip the changes of pages that were never applied. When no page
  // carried one, the stored link stays as it is.
  if (kept) {
    auto write_link = [id = mailbox.id, link = std::move(*kept)](Connection& c) {
      return store::graph::set_delta_link(c, id, link);
    };
    VOREL_CO_TRY(co_await store.write_async(*pool_, std::move(write_link)));
  }
  report.new_count += new_count;
  report.removed += removed_count;
  report.changed += known;
  if (progress)
    progress({sync::SyncEvent::MailboxDone{mailbox.name, new_count, removed_count, known}});
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> Graph::download_bodies(const root::Vorel& vorel) const {
  std::unordered_set<model::MessageId> too_large;
  {
    // The set is copied so that the lock is not held across the co_awaits below, during which
    // another copy of the client may need it.
    std::lock_guard lock(shared_->mutex);
    too_large = shared_->too_large;
  }
  auto read = [account = account_.id](Connection& c) {
    return store::graph::bodies_to_download(c, account);
  };
  VOREL_CO_ASSIGN(auto rows, co_await vorel.store().read_async(*pool_, std::move(read)));
  // A message known to be too large is not fetched again just to be cut off once more.
  std::erase_if(rows, [&](const auto& row) { return too_large.contains(row.first); });

  size_t stored = 0;
  for (auto& [id, remote] : rows) {
    // Bodies are fetched one at a time in the order the store returns them; max_bytes makes a
    // larger answer fail instead of being kept whole.
    Request request{.method = "GET",
                    .path = fmt::format("/me/messages/{}/$value", urlencode(remote)),
                    .max_bytes = kMaxBodySize};
    Outcome outcome = co_await exchange(request);
    if (!outcome.result) {
      // One message that cannot be had must not fail every round: it is tried again by a later
      // sync (or downloaded when opened, if it is too large for the background).
      if (!outcome.this_request_only) co_return std::unexpected(std::move(outcome.result).error());
      spdlog::warn("body of message {} skipped: {}", id.value, outcome.result.error().text());
      if (outcome.too_large) {
        std::lock_guard lock(shared_->mutex);
        shared_->too_large.insert(id);
      }
      continue;
    }
    const std::string& raw = outcome.result->body;
    // Unlike a failed download, a failure to store ends the sync, and bodies stored before it
    // remain.
    VOREL_CO_TRY(co_await sync::store_body(vorel, *pool_, id, raw));
    // Skipped messages are not counted: 200 rows with 3 skipped give 197.
    ++stored;
  }
  co_return stored;
}

// Looks up the message's Graph id, downloads the source and stores it before returning it, so a
// failed store fails the call too. It does not consult the too-large set, which lets a message the
// background download skipped still be opened.
asio::awaitable<Result<std::string>> Graph::fetch_source(const root::Vorel& vorel,
                                                         model::MessageId id) const {
  auto read = [id](Connection& c) { return store::graph::remote_id(c, id); };
  VOREL_CO_ASSIGN(auto remote, co_await vorel.store().read_async(*pool_, std::move(read)));
  if (!remote) co_return std::unexpected(Error::not_found(fmt::format("message {}", id.value)));
  VOREL_CO_ASSIGN(std::string raw, co_await message_mime(*remote));
  VOREL_CO_TRY(co_await sync::store_body(vorel, *pool_, id, raw));
  co_return raw;
}

}  // namespace vorel::graph
