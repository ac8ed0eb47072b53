// The Gmail sync's store steps: removals from All Mail, the orphan sweep, new messages with their
// labels, label refreshes and the links of mail kept in Trash and Spam.
#include "core/data/store/accounts/gmail.h"

#include <optional>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"

namespace vorel::store::gmail {
namespace {

using model::MailboxId;
using model::MessageId;

constexpr std::string_view kRemoteId = "SELECT remote_id FROM message WHERE id = ?1";
constexpr std::string_view kHasUidLink =
    "SELECT EXISTS (SELECT 1 FROM message_mailbox WHERE mailbox_id = ?1 AND uid IS NOT NULL)";
constexpr std::string_view kUnlink =
    "DELETE FROM message_mailbox WHERE message_id = ?1 AND mailbox_id = ?2";
constexpr std::string_view kOrphans =
    "SELECT m.id FROM message m WHERE m.account_id = ?1 AND NOT EXISTS (\n"
    "SELECT 1 FROM message_mailbox mm JOIN mailbox b ON b.id = mm.mailbox_id\n"
    "WHERE mm.message_id = m.id AND b.role IN ('all', 'trash', 'spam'))";

// The held folder that has the message, with its UID there; none when no folder holds it.
std::optional<std::pair<MailboxId, uint32_t>> holder(std::span<const Held> held,
                                                     const std::string& remote_id) {
  for (const Held& h : held)
    if (auto it = h.uids.find(remote_id); it != h.uids.end())
      return std::pair{h.folder, it->second};
  return std::nullopt;
}

}  // namespace

Result<bool> holds_mail(Connection& conn, std::span<const MailboxId> folders) {
  for (MailboxId folder : folders) {
    VOREL_ASSIGN(bool any, conn.query_one<bool>(kHasUidLink, folder));
    if (any) return true;
  }
  return false;
}

Result<std::size_t> remove_vanished(Connection& conn, model::AccountId account, MailboxId all_mail,
                                    std::span<const MessageId> gone, std::span<const Held> held) {
  if (gone.empty()) return std::size_t{0};
  VOREL_ASSIGN(auto busy, ops::pending_messages(conn, account));
  for (MessageId id : gone) {
    VOREL_ASSIGN(auto remote_id, conn.query_row<std::string>(kRemoteId, id));
    auto kept = remote_id ? holder(held, *remote_id) : std::nullopt;
    if (kept) {
      // Trashed or marked as spam, not deleted: the message is still the user's to restore.
      VOREL_TRY(conn.execute(kUnlink, id, all_mail));
      VOREL_TRY(messages::link_mailbox(conn, id, kept->first, kept->second));
      // Gmail hides labelled mail that sits in Trash or Spam; a queued change keeps its links.
      if (!busy.contains(id)) VOREL_TRY(messages::set_labels(conn, id, kept->first, {}));
      continue;
    }
    VOREL_TRY(conn.execute("DELETE FROM message_mailbox WHERE message_id = ?1", id));
    VOREL_TRY(conn.execute("DELETE FROM message_fts WHERE rowid = ?1", id));
    VOREL_TRY(conn.execute("DELETE FROM message WHERE id = ?1", id));
  }
  return gone.size();
}

Result<std::size_t> sweep_orphans(Connection& conn, model::AccountId account) {
  // A queued move may have taken a message's last link for a moment; it comes back with the
  // replay, so nothing is swept until the queue is empty.
  VOREL_ASSIGN(bool pending, ops::has_pending_ops(conn, account));
  if (pending) return std::size_t{0};
  VOREL_ASSIGN(auto ids, conn.query_all<MessageId>(kOrphans, account));
  VOREL_TRY(messages::delete_messages(conn, ids));
  return ids.size();
}

Result<std::vector<MessageId>> store_new(Connection& conn, MailboxId all_mail,
                                         std::span<const NewGmail> batch) {
  std::vector<model::NewMessage> records;
  records.reserve(batch.size());
  for (const NewGmail& n : batch) records.push_back(n.message);
  VOREL_ASSIGN(auto inserted, messages::insert_messages(conn, records));
  std::vector<MessageId> created;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A message known already (restored from Trash, say) gets its labels back the same way.
    if (batch[i].labels)
      VOREL_TRY(messages::set_labels(conn, inserted[i].id, all_mail, *batch[i].labels));
    if (!inserted[i].known) created.push_back(inserted[i].id);
  }
  return created;
}

Result<void> update_labels(Connection& conn, model::AccountId account, MailboxId all_mail,
                           std::span<const LabelUpdate> updates) {
  VOREL_ASSIGN(auto busy, ops::pending_messages(conn, account));
  for (const LabelUpdate& u : updates) {
    // Local state wins until the queued operation has reached the server.
    if (busy.contains(u.id)) continue;
    if (u.flags)
      VOREL_TRY(conn.execute("UPDATE message SET flags = ?2 WHERE id = ?1", u.id,
                             static_cast<int64_t>(*u.flags)));
    if (u.labels) VOREL_TRY(messages::set_labels(conn, u.id, all_mail, *u.labels));
  }
  return {};
}

Result<std::size_t> settle_held(Connection& conn, std::span<const Held> held) {
  std::size_t unlinked = 0;
  for (const Held& h : held) {
    VOREL_ASSIGN(auto stored, messages::mailbox_uids(conn, h.folder));
    for (const auto& [uid, entry] : stored) {
      VOREL_ASSIGN(auto remote_id, conn.query_row<std::string>(kRemoteId, entry.id));
      if (!remote_id) continue;
      if (auto it = h.uids.find(*remote_id); it != h.uids.end()) {
        if (it->second != uid)
          VOREL_TRY(messages::link_mailbox(conn, entry.id, h.folder, it->second));
        continue;
      }
      // Moved between Trash and Spam: linked to its new folder before the old link goes, so it
      // is not taken for deleted.
      if (auto moved = holder(held, *remote_id))
        VOREL_TRY(messages::link_mailbox(conn, entry.id, moved->first, moved->second));
      const MessageId one[] = {entry.id};
      VOREL_TRY(messages::unlink_messages(conn, h.folder, one));
      ++unlinked;
    }
  }
  return unlinked;
}

}  // namespace vorel::store::gmail
