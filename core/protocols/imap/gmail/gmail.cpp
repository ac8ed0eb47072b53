// The Gmail branch of the replay: everything happens in All Mail, by UID STORE of flags or
// labels, or by UID MOVE to Trash; only mail in Trash or Spam is changed in its own folder.
#include "core/protocols/imap/gmail/gmail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <variant>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"
#include "core/protocols/imap/names.h"
#include "core/protocols/imap/replay.h"

namespace vorel::imap::gmail {
namespace {

namespace accounts = store::accounts;
namespace messages = store::messages;
using model::MailboxRole;
using store::Connection;
using Touched = std::vector<model::MailboxId>;

std::optional<model::Mailbox> find(const std::vector<model::Mailbox>& mailboxes,
                                   model::MailboxId id) {
  auto it = std::find_if(mailboxes.begin(), mailboxes.end(),
                         [id](const model::Mailbox& m) { return m.id == id; });
  if (it == mailboxes.end()) return std::nullopt;
  return *it;
}

// The UIDs in All Mail the operation works on. A move out of All Mail carries them; anything
// else (a move out of a label, a flag change) asks the store where the messages sit in All Mail.
asio::awaitable<Result<std::vector<uint32_t>>> all_mail_uids(const store::Store& store,
                                                             asio::thread_pool& pool,
                                                             const store::ops::Op& op,
                                                             model::MailboxId all_mail) {
  std::vector<uint32_t> uids;
  const auto* move = std::get_if<store::ops::OpKind::Move>(&op.kind.value);
  if (move && move->from == all_mail) {
    for (const auto& [id, uid] : op.messages)
      if (uid) uids.push_back(*uid);
    co_return uids;
  }
  std::vector<model::MessageId> ids;
  for (const auto& [id, uid] : op.messages) ids.push_back(id);
  auto read_locations = [ids](Connection& c) { return messages::server_locations(c, ids); };
  VOREL_CO_ASSIGN(auto locations, co_await store.read_async(pool, std::move(read_locations)));
  for (const auto& loc : locations)
    if (loc.mailbox_id == all_mail) uids.push_back(loc.uid);
  co_return uids;
}

asio::awaitable<Result<Touched>> replay_flags(Session& session, const std::string& set,
                                              const store::ops::OpKind::Flags& flags) {
  if (flags.add != 0) {
    std::string item = fmt::format("+FLAGS.SILENT ({})", flag_list(flags.add));
    VOREL_CO_TRY(co_await session.uid_store(set, item));
  }
  if (flags.remove != 0) {
    std::string item = fmt::format("-FLAGS.SILENT ({})", flag_list(flags.remove));
    VOREL_CO_TRY(co_await session.uid_store(set, item));
  }
  co_return Touched{};
}

asio::awaitable<Result<Touched>> replay_move(Session& session, const std::string& set,
                                             const std::vector<model::Mailbox>& mailboxes,
                                             const model::Mailbox& all_mail,
                                             const store::ops::OpKind::Move& move) {
  std::optional<model::Mailbox> source = find(mailboxes, move.from);
  std::optional<model::Mailbox> target = find(mailboxes, move.to);
  // Trash is a folder, not a label: a label store would leave the message in All Mail.
  if (target && target->role == MailboxRole::Trash) {
    VOREL_CO_TRY(co_await session.uid_move(set, target->remote_id));
    co_return Touched{};
  }
  auto [add, remove] = label_stores(source, target);
  if (add) {
    auto added = co_await session.uid_store(set, *add);
    if (!added) {
      if (!asks_to_create(added.error())) co_return std::unexpected(std::move(added).error());
      // Only a present target yields an add item, so `target` is set here.
      VOREL_CO_TRY(co_await session.create(target->remote_id));
      VOREL_CO_TRY(co_await session.select(all_mail.remote_id, false));
      VOREL_CO_TRY(co_await session.uid_store(set, *add));
    }
  }
  if (remove) VOREL_CO_TRY(co_await session.uid_store(set, *remove));
  co_return Touched{all_mail.id};
}

std::vector<model::MessageId> ids_of(const store::ops::Op& op) {
  std::vector<model::MessageId> ids;
  for (const auto& [id, uid] : op.messages) ids.push_back(id);
  return ids;
}

// Gmail keeps Trash and Spam out of All Mail, so mail there is changed in its own folder: a
// move takes it out by UID MOVE (into a label's folder, which sets that label), and flags are
// stored there.
asio::awaitable<Result<Touched>> replay_outside_all_mail(
    const store::Store& store, asio::thread_pool& pool, Session& session,
    const model::Mailbox& folder, const std::vector<uint32_t>& carried,
    const std::vector<model::Mailbox>& mailboxes, const model::Mailbox& all_mail,
    const store::ops::Op& op) {
  if (carried.empty()) co_return Touched{};
  VOREL_CO_ASSIGN(Selected sel, co_await session.select(folder.remote_id, false));
  std::vector<uint32_t> uids = carried;
  if (stale(folder.uidvalidity, sel)) {
    const std::vector<model::MessageId> ids = ids_of(op);
    VOREL_CO_ASSIGN(uids, co_await find_messages(store, pool, session, ids));
    if (uids.empty()) co_return Touched{folder.id};
  }
  VOREL_CO_TRY(writable(sel, folder.remote_id));
  const std::string set = uid_set(uids);
  if (const auto* flags = std::get_if<store::ops::OpKind::Flags>(&op.kind.value))
    co_return co_await replay_flags(session, set, *flags);
  const auto& move = std::get<store::ops::OpKind::Move>(op.kind.value);
  std::optional<model::Mailbox> target = find(mailboxes, move.to);
  if (!target)
    co_return std::unexpected(Error::not_found(fmt::format("mailbox {}", move.to.value)));
  VOREL_CO_TRY(co_await session.uid_move(set, target->remote_id));
  co_return Touched{folder.id, all_mail.id};
}

bool outside_all_mail(const std::optional<model::Mailbox>& m) {
  return m && (m->role == MailboxRole::Trash || m->role == MailboxRole::Spam);
}

}  // namespace

std::string quote(std::string_view text) {
  // Gmail's system labels (\Inbox, \Important) go as the flag-like atoms Gmail names them by.
  // Only a plain word qualifies: anything else after a backslash is quoted like any label.
  bool system = text.size() > 1 && text.front() == '\\' &&
                std::all_of(text.begin() + 1, text.end(),
                            [](unsigned char c) { return std::isalnum(c) != 0; });
  if (system) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> label_of(const model::Mailbox& mailbox) {
  if (mailbox.role) {
    switch (*mailbox.role) {
      case MailboxRole::Inbox:
        return "\\Inbox";
      case MailboxRole::Sent:
        return "\\Sent";
      case MailboxRole::Drafts:
        return "\\Draft";
      case MailboxRole::Trash:
      case MailboxRole::Spam:
      case MailboxRole::All:
        return std::nullopt;
      default:
        break;
    }
  }
  if (mailbox.remote_id.ends_with("/Important")) return "\\Important";
  return mailbox.remote_id;
}

std::pair<std::optional<std::string>, std::optional<std::string>> label_stores(
    const std::optional<model::Mailbox>& source, const std::optional<model::Mailbox>& target) {
  auto item = [](const std::optional<model::Mailbox>& mailbox,
                 std::string_view sign) -> std::optional<std::string> {
    if (!mailbox) return std::nullopt;
    auto label = label_of(*mailbox);
    if (!label) return std::nullopt;
    return fmt::format("{}X-GM-LABELS ({})", sign, quote(*label));
  };
  return {item(target, "+"), item(source, "-")};
}

asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(const store::Store& store,
                                                                asio::thread_pool& pool,
                                                                Session& session, bool has_move,
                                                                bool has_uidplus,
                                                                const store::ops::Op& op) {
  // Gmail always has MOVE, and labels are never expunged, so neither capability matters here.
  (void)has_move;
  (void)has_uidplus;
  auto read_mailboxes = [id = op.account_id](Connection& c) { return accounts::mailboxes(c, id); };
  VOREL_CO_ASSIGN(auto mailboxes, co_await store.read_async(pool, std::move(read_mailboxes)));
  auto all = std::find_if(mailboxes.begin(), mailboxes.end(),
                          [](const model::Mailbox& m) { return m.role == MailboxRole::All; });
  if (all == mailboxes.end()) co_return std::unexpected(Error::other("no All Mail folder"));
  const model::Mailbox all_mail = *all;

  const auto* move = std::get_if<store::ops::OpKind::Move>(&op.kind.value);
  if (move && outside_all_mail(find(mailboxes, move->from))) {
    std::vector<uint32_t> uids;
    for (const auto& [id, uid] : op.messages)
      if (uid) uids.push_back(*uid);
    co_return co_await replay_outside_all_mail(store, pool, session, *find(mailboxes, move->from),
                                               uids, mailboxes, all_mail, op);
  }
  if (std::holds_alternative<store::ops::OpKind::Flags>(op.kind.value)) {
    // Flags of trashed or spam mail go to the folder that holds it; the rest to All Mail below.
    std::vector<model::MessageId> ids;
    for (const auto& [id, uid] : op.messages) ids.push_back(id);
    auto read_locations = [ids](Connection& c) { return messages::server_locations(c, ids); };
    VOREL_CO_ASSIGN(auto locations, co_await store.read_async(pool, std::move(read_locations)));
    for (const auto& m : mailboxes) {
      if (!outside_all_mail(m)) continue;
      std::vector<uint32_t> uids;
      for (const auto& loc : locations)
        if (loc.mailbox_id == m.id) uids.push_back(loc.uid);
      VOREL_CO_TRY(
          co_await replay_outside_all_mail(store, pool, session, m, uids, mailboxes, all_mail, op));
    }
  }

  VOREL_CO_ASSIGN(auto uids, co_await all_mail_uids(store, pool, op, all_mail.id));
  if (uids.empty()) co_return Touched{};

  VOREL_CO_ASSIGN(Selected sel, co_await session.select(all_mail.remote_id, false));
  // All Mail renumbered: the recorded UIDs name other mail, so the messages are found again by
  // their Message-IDs.
  if (stale(all_mail.uidvalidity, sel)) {
    const std::vector<model::MessageId> ids = ids_of(op);
    VOREL_CO_ASSIGN(uids, co_await find_messages(store, pool, session, ids));
    if (uids.empty()) co_return Touched{all_mail.id};
  }
  VOREL_CO_TRY(writable(sel, all_mail.remote_id));
  const std::string set = uid_set(uids);
  if (const auto* flags = std::get_if<store::ops::OpKind::Flags>(&op.kind.value))
    co_return co_await replay_flags(session, set, *flags);
  // An "empty" is replayed by the plain IMAP form before the account's kind is looked at.
  if (!move) co_return std::unexpected(Error::other("emptying a folder is not a Gmail replay"));
  co_return co_await replay_move(session, set, mailboxes, all_mail, *move);
}

}  // namespace vorel::imap::gmail
