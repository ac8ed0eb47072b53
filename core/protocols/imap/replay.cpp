// The IMAP replay of queued operations.
#include "core/protocols/imap/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "core/base/text/unicode.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"
#include "core/protocols/imap/gmail/gmail.h"
#include "core/protocols/imap/names.h"

namespace vorel::imap {
namespace {

namespace accounts = store::accounts;
namespace messages = store::messages;
using store::Connection;
using Touched = std::vector<model::MailboxId>;

struct MailboxInfo {
  std::string remote_id;
  std::optional<uint32_t> uidvalidity;
};
using NameMap = std::unordered_map<model::MailboxId, MailboxInfo>;

Result<const MailboxInfo*> lookup(const NameMap& names, model::MailboxId id) {
  auto it = names.find(id);
  if (it == names.end())
    return std::unexpected(Error::not_found(fmt::format("mailbox {}", id.value)));
  return &it->second;
}

// Emptying is of the server folder as it is now, mail that never reached the store included:
// everything in it is marked deleted, then the folder is expunged. The UIDs the operation carries
// are not needed, so a renumbered folder is emptied all the same.
asio::awaitable<Result<Touched>> replay_empty(const store::Store& store, asio::thread_pool& pool,
                                              Session& session, model::MailboxId mailbox_id) {
  auto read_mailbox = [mailbox_id](Connection& c) { return accounts::mailbox(c, mailbox_id); };
  VOREL_CO_ASSIGN(model::Mailbox mailbox, co_await store.read_async(pool, std::move(read_mailbox)));
  VOREL_CO_ASSIGN(Selected sel, co_await session.select(mailbox.remote_id, false));
  Touched touched{mailbox_id};
  if (sel.exists == 0) co_return touched;
  VOREL_CO_TRY(writable(sel, mailbox.remote_id));
  VOREL_CO_TRY(co_await session.uid_store("1:*", "+FLAGS.SILENT (\\Deleted)"));
  VOREL_CO_TRY(co_await session.expunge());
  co_return touched;
}

asio::awaitable<Result<Touched>> replay_flags(const store::Store& store, asio::thread_pool& pool,
                                              Session& session, const NameMap& names,
                                              const store::ops::Op& op,
                                              const store::ops::OpKind::Flags& flags) {
  std::vector<model::MessageId> ids;
  for (const auto& [id, uid] : op.messages) ids.push_back(id);
  auto read_locations = [ids](Connection& c) { return messages::server_locations(c, ids); };
  VOREL_CO_ASSIGN(auto locations, co_await store.read_async(pool, std::move(read_locations)));
  // Grouped by mailbox in the order the locations came, so the commands are predictable.
  std::vector<std::pair<model::MailboxId, std::vector<uint32_t>>> groups;
  for (const auto& loc : locations) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == loc.mailbox_id; });
    if (it == groups.end()) it = groups.insert(groups.end(), {loc.mailbox_id, {}});
    it->second.push_back(loc.uid);
  }
  Touched touched;
  for (auto& [mailbox_id, uids] : groups) {
    VOREL_CO_ASSIGN(const MailboxInfo* mailbox, lookup(names, mailbox_id));
    VOREL_CO_ASSIGN(Selected sel, co_await session.select(mailbox->remote_id, false));
    touched.push_back(mailbox_id);
    // Renumbered since: the messages are found by Message-ID, as the server numbers them now.
    if (stale(mailbox->uidvalidity, sel)) {
      VOREL_CO_ASSIGN(uids, co_await find_messages(store, pool, session, ids));
      if (uids.empty()) continue;
    }
    VOREL_CO_TRY(writable(sel, mailbox->remote_id));
    std::string set = uid_set(uids);
    if (flags.add != 0) {
      std::string item = fmt::format("+FLAGS.SILENT ({})", flag_list(flags.add));
      VOREL_CO_TRY(co_await session.uid_store(set, item));
    }
    if (flags.remove != 0) {
      std::string item = fmt::format("-FLAGS.SILENT ({})", flag_list(flags.remove));
      VOREL_CO_TRY(co_await session.uid_store(set, item));
    }
  }
  co_return touched;
}

asio::awaitable<Result<Touched>> replay_move(const store::Store& store, asio::thread_pool& pool,
                                             Session& session, bool has_move, bool has_uidplus,
                                             const NameMap& names, const store::ops::Op& op,
                                             const store::ops::OpKind::Move& move) {
  Touched touched{move.from, move.to};
  VOREL_CO_ASSIGN(const MailboxInfo* source, lookup(names, move.from));
  VOREL_CO_ASSIGN(Selected sel, co_await session.select(source->remote_id, false));
  VOREL_CO_TRY(writable(sel, source->remote_id));

  // Under a new UIDVALIDITY the recorded UIDs name other mail; every message is then looked
  // for by its Message-ID, as one the server has not numbered for us yet.
  const bool renumbered = stale(source->uidvalidity, sel);
  std::vector<uint32_t> uids;
  std::vector<model::MessageId> unplaced;
  for (const auto& [id, uid] : op.messages) {
    if (uid && !renumbered)
      uids.push_back(*uid);
    else
      unplaced.push_back(id);
  }
  if (!unplaced.empty()) {
    VOREL_CO_ASSIGN(auto found, co_await find_messages(store, pool, session, unplaced));
    uids.insert(uids.end(), found.begin(), found.end());
  }
  if (uids.empty()) co_return touched;

  std::string set = uid_set(uids);
  VOREL_CO_ASSIGN(const MailboxInfo* target, lookup(names, move.to));
  auto transfer = [&]() -> asio::awaitable<Result<void>> {
    if (has_move) co_return co_await session.uid_move(set, target->remote_id);
    co_return co_await session.uid_copy(set, target->remote_id);
  };
  auto moved = co_await transfer();
  if (!moved) {
    if (!asks_to_create(moved.error())) co_return std::unexpected(std::move(moved).error());
    VOREL_CO_TRY(co_await session.create(target->remote_id));
    VOREL_CO_ASSIGN(source, lookup(names, move.from));
    VOREL_CO_TRY(co_await session.select(source->remote_id, false));
    VOREL_CO_TRY(co_await transfer());
  }
  if (!has_move) {
    VOREL_CO_TRY(co_await remove_uids(session, set, has_uidplus));
  }
  co_return touched;
}

}  // namespace

// UIDs recorded when the operation was queued name nothing once the mailbox's UIDVALIDITY has
// changed; acting on them could delete or move other mail. The sync then reads the mailbox anew.
bool stale(std::optional<uint32_t> stored, const Selected& selected) {
  return stored && selected.uidvalidity && *stored != *selected.uidvalidity;
}

Result<void> writable(const Selected& selected, std::string_view remote_id) {
  if (!selected.read_only) return {};
  return std::unexpected(
      Error::imap(fmt::format("the server lets Vorel only read the folder {}", remote_id)));
}

bool asks_to_create(const Error& e) {
  const std::string said = text::ascii_upper(e.text());
  return said.find("TRYCREATE") != std::string::npos ||
         said.find("NONEXISTENT") != std::string::npos;
}

asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(const store::Store& store,
                                                                asio::thread_pool& pool,
                                                                Session& session, bool has_move,
                                                                bool has_uidplus,
                                                                const store::ops::Op& op) {
  if (const auto* empty = std::get_if<store::ops::OpKind::Empty>(&op.kind.value))
    co_return co_await replay_empty(store, pool, session, empty->mailbox);

  auto read_account = [id = op.account_id](Connection& c) { return accounts::account(c, id); };
  VOREL_CO_ASSIGN(model::Account account, co_await store.read_async(pool, std::move(read_account)));
  // On Gmail, moves are label changes in All Mail.
  if (account.kind == model::AccountKind::Gmail)
    co_return co_await gmail::apply_op(store, pool, session, has_move, has_uidplus, op);
  auto read_mailboxes = [id = op.account_id](Connection& c) { return accounts::mailboxes(c, id); };
  VOREL_CO_ASSIGN(auto mailboxes, co_await store.read_async(pool, std::move(read_mailboxes)));
  NameMap names;
  for (auto& m : mailboxes) names.emplace(m.id, MailboxInfo{std::move(m.remote_id), m.uidvalidity});

  if (const auto* flags = std::get_if<store::ops::OpKind::Flags>(&op.kind.value))
    co_return co_await replay_flags(store, pool, session, names, op, *flags);
  const auto& move = std::get<store::ops::OpKind::Move>(op.kind.value);
  co_return co_await replay_move(store, pool, session, has_move, has_uidplus, names, op, move);
}

// The id is searched for as stored, quotes kept: a server's HEADER search matches the header's
// text as the message wrote it, so an id written <"a b"@host> is found only with its quotes, and
// an unquoted form could match another message's id that merely contains it.
asio::awaitable<Result<std::vector<uint32_t>>> find_message_id(Session& session,
                                                               std::string_view message_id) {
  bool searchable = std::none_of(message_id.begin(), message_id.end(),
                                 [](char c) { return c == '\r' || c == '\n' || c == 0; });
  if (!searchable) co_return std::vector<uint32_t>{};
  Command search("UID SEARCH");
  search.raw("HEADER Message-ID").string("<" + std::string(message_id) + ">");
  co_return co_await session.uid_search(search);
}

asio::awaitable<Result<std::vector<uint32_t>>> find_messages(
    const store::Store& store, asio::thread_pool& pool, Session& session,
    const std::vector<model::MessageId>& ids) {
  auto read_ids = [ids](Connection& c) { return messages::header_message_ids(c, ids); };
  VOREL_CO_ASSIGN(auto header_ids, co_await store.read_async(pool, std::move(read_ids)));
  std::vector<uint32_t> uids;
  // The Message-ID is searched for as stored, quotes and all.
  for (const auto& value : header_ids) {
    VOREL_CO_ASSIGN(auto found, co_await find_message_id(session, value));
    uids.insert(uids.end(), found.begin(), found.end());
  }
  co_return uids;
}

asio::awaitable<Result<void>> remove_uids(Session& session, const std::string& set,
                                          bool has_uidplus) {
  VOREL_CO_TRY(co_await session.uid_store(set, "+FLAGS.SILENT (\\Deleted)"));
  if (has_uidplus) co_return co_await session.uid_expunge(set);
  co_return co_await session.expunge();
}

}  // namespace vorel::imap
