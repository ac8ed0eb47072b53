// The operation queue's statements: local application and reversal of changes, the queue's
// state transitions and the readers the syncs consult. Every function runs inside the caller's
// transaction; none opens one.
#include "core/data/store/mail/ops.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::ops {
namespace {

using model::MailboxId;
using model::MessageId;

// Empty text fails here, which std::all_of alone would accept; so neither "" nor a lone "+", once
// its sign is cut off, passes as a number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<uint32_t> parse_uid(std::string_view s) {
  // One sign at most is cut off: "+8" becomes "8", while "++8" leaves "+8" and fails the digit
  // test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value that does not fit instead of wrapping it: 4294967295 is accepted,
  // 4294967296 gives no UID.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The UID a message has in a mailbox; none when it has no link there or the UID is unknown.
// `linked` tells the two apart.
struct Link {
  bool linked = false;
  std::optional<uint32_t> uid;
};

Result<Link> link_in(Connection& conn, MessageId id, MailboxId mailbox) {
  VOREL_ASSIGN(auto row,
               conn.query_row<std::optional<uint32_t>>(
                   "SELECT uid FROM message_mailbox WHERE message_id = ?1 AND mailbox_id = ?2", id,
                   mailbox));
  // Two optionals are nested here. The outer one is empty when no row matched; the inner one is
  // empty when the row exists with a NULL uid, so a linked message can still come back without a
  // UID.
  if (!row) return Link{};
  return Link{true, *row};
}

// Stored flags are read on 32 bits, as the queue computes them.
Result<std::optional<model::Flags>> flags_of(Connection& conn, MessageId id) {
  VOREL_ASSIGN(auto flags, conn.query_row<int64_t>("SELECT flags FROM message WHERE id = ?1", id));
  if (!flags) return std::optional<model::Flags>();
  return std::optional<model::Flags>(static_cast<model::Flags>(*flags));
}

// Works from the stored flags of each message and writes only on a difference. An id listed twice
// is reported once, since on its second turn the flags already match.
Result<std::vector<OpMessage>> apply_flags(Connection& conn, const OpKind::Flags& f,
                                           std::span<const MessageId> ids) {
  std::vector<OpMessage> changed;
  for (MessageId id : ids) {
    VOREL_ASSIGN(auto old, flags_of(conn, id));
    if (!old) continue;
    // Removal is applied last, so a bit present in both masks ends up cleared. Stored 2 with add 1
    // and remove 4 gives (2 | 1) & ~4 = 3.
    model::Flags now = (*old | f.add) & ~f.remove;
    if (now == *old) continue;
    VOREL_TRY(conn.execute("UPDATE message SET flags = ?2 WHERE id = ?1", id, now));
    // A flag change is not tied to a mailbox, so the UID of whichever link has one will do.
    // Without any, the message is still reported, with an absent UID.
    VOREL_ASSIGN(auto uid, conn.query_row<uint32_t>(
                               "SELECT uid FROM message_mailbox WHERE message_id = ?1 AND uid IS "
                               "NOT NULL LIMIT 1",
                               id));
    changed.emplace_back(id, uid);
  }
  return changed;
}

// A Gmail move out of All Mail into a label (not Trash or Spam) only adds the label.
Result<bool> is_label_addition(Connection& conn, const OpKind::Move& m) {
  using Facts = std::tuple<bool, bool, std::string>;
  // Neither test can yield NULL: IS gives 0 for a source without a role, and coalesce covers a
  // destination that has no role or no longer exists.
  VOREL_ASSIGN(auto facts,
               conn.query_row<Facts>(
                   "SELECT f.role IS 'all', coalesce((SELECT role IN ('trash', 'spam') FROM "
                   "mailbox WHERE id = ?2), 0), a.kind\n"
                   "FROM mailbox f JOIN account a ON a.id = f.account_id WHERE f.id = ?1",
                   m.from, m.to));
  // No row means the source mailbox is gone; the caller then treats the change as a plain move.
  if (!facts) return false;
  auto& [from_all, to_bin, kind] = *facts;
  return from_all && !to_bin && kind == model::to_text(model::AccountKind::Gmail);
}

Result<std::vector<OpMessage>> apply_move(Connection& conn, const OpKind::Move& m,
                                          std::span<const MessageId> ids) {
  // Decided once for the whole list, because the answer depends on the two mailboxes and the
  // account, not on a message.
  VOREL_ASSIGN(bool label_only, is_label_addition(conn, m));
  std::vector<OpMessage> changed;
  for (MessageId id : ids) {
    VOREL_ASSIGN(bool in_source,
                 conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM message_mailbox WHERE "
                                      "message_id = ?1 AND mailbox_id = ?2)",
                                      id, m.from));
    if (!in_source) continue;
    // The UID has to be read before the source link is deleted below, as that row is what holds
    // it. It ends up in the queued operation, and revert_move writes it back.
    VOREL_ASSIGN(Link source, link_in(conn, id, m.from));
    if (label_only) {
      // The new link starts without a UID. When the message already carries the label, the insert
      // adds no row, so the message is not reported and a later revert will not take away a label
      // that was there before.
      VOREL_ASSIGN(int added, conn.execute("INSERT INTO message_mailbox (mailbox_id, message_id, "
                                           "uid) VALUES (?1, ?2, NULL) ON CONFLICT DO NOTHING",
                                           m.to, id));
      if (added > 0) changed.emplace_back(id, source.uid);
      continue;
    }
    VOREL_TRY(conn.execute("DELETE FROM message_mailbox WHERE message_id = ?1 AND mailbox_id = ?2",
                           id, m.from));
    // A message already linked to the destination keeps that row and its UID. It is reported all
    // the same, because its source link was removed.
    VOREL_TRY(conn.execute(
        "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (?1, ?2, NULL)\n"
        "ON CONFLICT DO NOTHING",
        m.to, id));
    changed.emplace_back(id, source.uid);
  }
  return changed;
}

Result<std::vector<OpMessage>> apply_empty(Connection& conn, const OpKind::Empty& e,
                                           std::span<const MessageId> ids) {
  std::vector<OpMessage> changed;
  for (MessageId id : ids) {
    VOREL_ASSIGN(Link link, link_in(conn, id, e.mailbox));
    // Ids not linked to this mailbox are passed over, so a caller's stale list cannot remove mail
    // filed somewhere else.
    if (!link.linked) continue;
    VOREL_TRY(conn.execute("DELETE FROM message_mailbox WHERE message_id = ?1 AND mailbox_id = ?2",
                           id, e.mailbox));
    // Asked after the unlink above, so only links to other mailboxes count. Asked earlier, it
    // would always be true and nothing would ever be deleted.
    VOREL_ASSIGN(bool filed_elsewhere,
                 conn.query_one<bool>(
                     "SELECT EXISTS (SELECT 1 FROM message_mailbox WHERE message_id = ?1)", id));
    if (!filed_elsewhere) {
      VOREL_TRY(conn.execute("DELETE FROM message_mailbox WHERE message_id = ?1", id));
      // The search index uses the message id as its rowid. Its entry is removed together with the
      // message, so that a search does not match a message that no longer exists.
      VOREL_TRY(conn.execute("DELETE FROM message_fts WHERE rowid = ?1", id));
      VOREL_TRY(conn.execute("DELETE FROM message WHERE id = ?1", id));
    }
    // Reported whether the message was deleted or only unlinked; in both cases it left this
    // mailbox.
    changed.emplace_back(id, link.uid);
  }
  return changed;
}

// Messages whose flags change the same way, queued together as one operation.
struct FlagGroup {
  OpKind::Flags change;
  std::vector<MessageId> ids;
};

// Groups the messages that `f` would change by the bits it would really add and remove on each.
Result<std::vector<FlagGroup>> group_by_change(Connection& conn, const OpKind::Flags& f,
                                               std::span<const MessageId> ids) {
  std::vector<FlagGroup> groups;
  for (MessageId id : ids) {
    VOREL_ASSIGN(auto old, flags_of(conn, id));
    if (!old) continue;
    // This must stay the same formula as in apply_flags. If the two differed, the change recorded
    // for a group would not be the one made to the rows.
    model::Flags now = (*old | f.add) & ~f.remove;
    if (now == *old) continue;
    // Keeps only the bits that flip. With stored flags 2, add 3 and remove 4, the result is 3 and
    // the change is add 1, remove 0: bit 2 was already set and bit 4 was not there to clear.
    OpKind::Flags change{now & ~*old, *old & ~now};
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const FlagGroup& g) { return g.change == change; });
    // New groups go to the end, which keeps them in order of first appearance. The iterator is
    // taken from insert because growing the vector invalidates the old one.
    if (group == groups.end()) group = groups.insert(groups.end(), FlagGroup{change, {}});
    // Nothing is written while grouping, so an id listed twice lands here twice; apply_flags drops
    // the second one later.
    group->ids.push_back(id);
  }
  return groups;
}

Result<void> revert_move(Connection& conn, const OpKind::Move& m,
                         std::span<const OpMessage> messages) {
  // A destination that is gone or has no role counts as not All Mail. The delete below then simply
  // finds no link if the mailbox's links went with it.
  VOREL_ASSIGN(
      auto to_all,
      conn.query_row<bool>("SELECT coalesce(role = 'all', 0) FROM mailbox WHERE id = ?1", m.to));
  bool keep_destination = to_all.value_or(false);
  // With the source folder gone there is nowhere to put the messages back; leaving them in the
  // destination keeps them visible instead of unfiling them.
  VOREL_ASSIGN(bool source_exists,
               conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM mailbox WHERE id = ?1)", m.from));
  // Returning success leaves the caller free to go on and close the operation.
  if (!source_exists) return {};
  for (const auto& [id, uid] : messages) {
    // A message deleted since (an emptied Trash, a sync) cannot be linked again.
    VOREL_ASSIGN(bool exists,
                 conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM message WHERE id = ?1)", id));
    if (!exists) continue;
    if (!keep_destination)
      VOREL_TRY(conn.execute(
          "DELETE FROM message_mailbox WHERE message_id = ?1 AND mailbox_id = ?2", id, m.to));
    // The conflict branch matters when the source link still exists, as after a Gmail label
    // addition, where All Mail was never unlinked. The recorded UID then replaces the one in the
    // row; an absent one is written as NULL.
    VOREL_TRY(conn.execute(
        "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT DO UPDATE SET uid = excluded.uid",
        m.from, id, uid));
  }
  return {};
}

std::vector<MessageId> ids_of(std::span<const OpMessage> messages) {
  std::vector<MessageId> ids;
  ids.reserve(messages.size());
  for (const auto& m : messages) ids.push_back(m.first);
  return ids;
}

}  // namespace

// These texts are stored in the table and compared again in op_row. Changing one here alone would
// make new rows of that kind read back as flag changes.
std::string_view kind_text(const OpKind& kind) {
  if (std::holds_alternative<OpKind::Flags>(kind.value)) return "flags";
  if (std::holds_alternative<OpKind::Move>(kind.value)) return "move";
  return "empty";
}

std::string encode(std::span<const OpMessage> messages) {
  std::string out;
  for (const auto& [id, uid] : messages) {
    if (!out.empty()) out += ',';
    out += std::to_string(id.value);
    // The colon is written even when no UID follows, because decode drops a piece without one.
    // Message 2 without a UID becomes "2:".
    out += ':';
    if (uid) out += std::to_string(*uid);
  }
  return out;
}

std::vector<OpMessage> decode(std::string_view text) {
  std::vector<OpMessage> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Only the first colon splits the piece. "1:2:3" gives id 1 and the UID text "2:3", which
    // parse_uid refuses, so the message is kept without a UID.
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      if (auto id = text::parse_i64(piece.substr(0, colon)))
        out.emplace_back(MessageId{*id}, parse_uid(piece.substr(colon + 1)));
    }
    // The test comes after the piece was handled, so the text behind the last comma is read too.
    // Empty text makes one pass with an empty piece and yields an empty list.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::vector<OpMessage>> apply_local(Connection& conn, const OpKind& kind,
                                           std::span<const MessageId> ids) {
  if (auto* f = std::get_if<OpKind::Flags>(&kind.value)) return apply_flags(conn, *f, ids);
  if (auto* m = std::get_if<OpKind::Move>(&kind.value)) return apply_move(conn, *m, ids);
  // The remaining alternative is fetched with std::get, which throws on a mismatch. A fourth kind
  // of operation needs its own branch before this line.
  return apply_empty(conn, std::get<OpKind::Empty>(kind.value), ids);
}

Result<OpId> insert_op(Connection& conn, model::AccountId account, const OpKind& kind,
                       std::span<const OpMessage> messages) {
  // Fields a kind does not use keep these defaults: NULL mailboxes for a flag change, zero masks
  // for a move or an emptying.
  std::optional<MailboxId> from;
  std::optional<MailboxId> to;
  model::Flags add = 0;
  model::Flags remove = 0;
  if (auto* f = std::get_if<OpKind::Flags>(&kind.value)) {
    add = f->add;
    remove = f->remove;
  } else if (auto* m = std::get_if<OpKind::Move>(&kind.value)) {
    from = m->from;
    to = m->to;
  } else {
    // The emptied mailbox goes into from_mailbox, the column op_row reads it from; to_mailbox
    // stays NULL.
    from = std::get<OpKind::Empty>(kind.value).mailbox;
  }
  // The state, attempts and tried columns are not named, so a new row takes the table's defaults
  // for them.
  VOREL_TRY(conn.execute(
      "INSERT INTO op (account_id, kind, messages, from_mailbox, to_mailbox, add_flags, "
      "remove_flags, created)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, unixepoch())",
      account, kind_text(kind), encode(messages), from, to, add, remove));
  // Must directly follow the insert: another insert on this connection would change the value.
  return conn.last_insert_rowid();
}

Result<std::vector<OpId>> queue(Connection& conn, model::AccountId account, const OpKind& kind,
                                std::span<const MessageId> ids) {
  std::vector<OpId> queued;
  if (auto* f = std::get_if<OpKind::Flags>(&kind.value)) {
    // All groups are worked out before the first write, since the old flags they are derived from
    // are overwritten by apply_local.
    VOREL_ASSIGN(auto groups, group_by_change(conn, *f, ids));
    for (const auto& group : groups) {
      VOREL_ASSIGN(auto changed, apply_local(conn, group.change, group.ids));
      if (changed.empty()) continue;
      // Stores the group's own change, not the requested one. That is what lets revert_local swap
      // the masks without clearing bits that were set before the action.
      VOREL_ASSIGN(OpId id, insert_op(conn, account, group.change, changed));
      queued.push_back(id);
    }
    return queued;
  }
  VOREL_ASSIGN(auto changed, apply_local(conn, kind, ids));
  bool is_empty = std::holds_alternative<OpKind::Empty>(kind.value);
  if (changed.empty() && !is_empty) return queued;
  VOREL_ASSIGN(OpId id, insert_op(conn, account, kind, changed));
  queued.push_back(id);
  return queued;
}

Result<std::optional<Op>> claim_op(Connection& conn, model::AccountId account) {
  // RETURNING yields the row as it is after the update, so the claimed operation already has tried
  // set. Its columns stand in the order op_row reads them.
  VOREL_ASSIGN(auto st,
               conn.prepare("UPDATE op SET state = 'sending', tried = 1\n"
                            "WHERE id = (SELECT id FROM op WHERE account_id = ?1 AND state = "
                            "'pending' ORDER BY id LIMIT 1)\n"
                            "RETURNING id, account_id, kind, messages, from_mailbox, to_mailbox, "
                            "add_flags, remove_flags, attempts, tried"));
  VOREL_TRY(st.bind(account));
  VOREL_ASSIGN(bool has, st.step());
  if (!has) return std::optional<Op>();
  VOREL_ASSIGN(Op claimed, op_row(st.row()));
  // Run the statement to its end so the change is complete before the statement is reset.
  VOREL_TRY(st.step());
  return std::optional<Op>(std::move(claimed));
}

// The row stays in the table with its message list, so op() can still find it, while the readers
// of pending work no longer see it.
Result<void> finish_op(Connection& conn, OpId id) {
  VOREL_TRY(conn.execute("UPDATE op SET state = 'done' WHERE id = ?1", id));
  return {};
}

// Only the row is updated. An operation marked failed is not claimed again, and undoing its local
// change takes a separate call to revert_local.
Result<void> fail_attempt(Connection& conn, OpId id, std::string_view error, bool give_up) {
  VOREL_TRY(conn.execute(
      "UPDATE op SET attempts = attempts + 1, error = ?2, state = CASE WHEN ?3 THEN 'failed' "
      "ELSE 'pending' END\n"
      "WHERE id = ?1",
      id, error, give_up));
  return {};
}

// Without this, an operation interrupted in "sending" would stay there, as claim_op looks at
// "pending" alone. The attempt count is left as it was, so an interruption is not counted as a
// failure.
Result<void> release_claims(Connection& conn, model::AccountId account) {
  VOREL_TRY(
      conn.execute("UPDATE op SET state = 'pending' WHERE account_id = ?1 AND state = "
                   "'sending'",
                   account));
  return {};
}

// Removes the row alone; the local change it recorded stays in place unless revert_local is
// called.
Result<void> cancel_op(Connection& conn, OpId id) {
  VOREL_TRY(conn.execute("DELETE FROM op WHERE id = ?1", id));
  return {};
}

Result<void> revert_local(Connection& conn, const Op& op) {
  if (auto* f = std::get_if<OpKind::Flags>(&op.kind.value)) {
    auto ids = ids_of(op.messages);
    // Swapping the masks is exact because queue recorded only bits that really flipped. A message
    // stored as 2 that gained bit 1 has add 1; the swap clears bit 1 and gives 2 again.
    VOREL_TRY(apply_local(conn, OpKind::Flags{f->remove, f->add}, ids));
    return {};
  }
  if (auto* m = std::get_if<OpKind::Move>(&op.kind.value))
    return revert_move(conn, *m, op.messages);
  // The operation holds ids and UIDs but no message content, so deleted mail cannot be rebuilt
  // from it and has to come from the server again.
  VOREL_TRY(conn.execute("UPDATE mailbox SET uidvalidity = NULL, delta_link = NULL WHERE id = ?1",
                         std::get<OpKind::Empty>(op.kind.value).mailbox));
  return {};
}

// Operations in "sending" are included because their outcome is not recorded yet, so their local
// changes still need protecting from a sync.
Result<std::vector<Op>> pending_ops(Connection& conn, model::AccountId account) {
  return conn.query_map(
      "SELECT id, account_id, kind, messages, from_mailbox, to_mailbox, add_flags, remove_flags, "
      "attempts, tried FROM op WHERE account_id = ?1 AND state IN ('pending', 'sending') ORDER "
      "BY id",
      op_row, account);
}

Result<bool> has_pending_ops(Connection& conn, model::AccountId account) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM op WHERE account_id = ?1 AND state IN ('pending', "
      "'sending'))",
      account);
}

Result<std::unordered_set<MessageId>> pending_messages(Connection& conn, model::AccountId account) {
  VOREL_ASSIGN(auto ops, pending_ops(conn, account));
  std::unordered_set<MessageId> ids;
  for (const auto& o : ops)
    for (const auto& m : o.messages) ids.insert(m.first);
  return ids;
}

Result<std::unordered_set<uint32_t>> pending_move_uids(Connection& conn, model::AccountId account,
                                                       MailboxId mailbox) {
  VOREL_ASSIGN(auto ops, pending_ops(conn, account));
  std::unordered_set<uint32_t> uids;
  for (const auto& o : ops) {
    auto* m = std::get_if<OpKind::Move>(&o.kind.value);
    // Only the source side counts: moves into this mailbox and emptyings of it add nothing to the
    // set.
    if (!m || m->from != mailbox) continue;
    // A message queued without a UID cannot be named here, so the set may be smaller than the
    // number of messages being moved.
    for (const auto& [id, uid] : o.messages)
      if (uid) uids.insert(*uid);
  }
  return uids;
}

Result<std::optional<std::pair<Op, std::string>>> op(Connection& conn, OpId id) {
  using Found = std::pair<Op, std::string>;
  VOREL_ASSIGN(auto found,
               conn.query_map(
                   "SELECT id, account_id, kind, messages, from_mailbox, to_mailbox, add_flags, "
                   "remove_flags, attempts, tried, state FROM op WHERE id = ?1",
                   [](const Row& row) -> Result<Found> {
                     VOREL_ASSIGN(Op o, op_row(row));
                     // Index 10 is the state, which follows the ten columns op_row reads as 0 to
                     // 9. A column added to op_row's list shifts this index.
                     VOREL_ASSIGN(std::string state, row.get<std::string>(10));
                     return Found{std::move(o), std::move(state)};
                   },
                   id));
  if (found.empty()) return std::optional<Found>();
  return std::optional<Found>(std::move(found.front()));
}

// Columns are read by position, so every query that feeds this function must list them in the same
// order.
Result<Op> op_row(const Row& row) {
  Op o;
  VOREL_ASSIGN(o.id, row.get<int64_t>(0));
  VOREL_ASSIGN(o.account_id, row.get<model::AccountId>(1));
  VOREL_ASSIGN(std::string kind, row.get<std::string>(2));
  VOREL_ASSIGN(std::string messages, row.get<std::string>(3));
  // Decoding cannot fail the read: a damaged message list yields fewer messages, not an error.
  o.messages = decode(messages);
  if (kind == "empty") {
    VOREL_ASSIGN(MailboxId mailbox, row.get<MailboxId>(4));
    o.kind = OpKind::Empty{mailbox};
  } else if (kind == "move") {
    VOREL_ASSIGN(MailboxId from, row.get<MailboxId>(4));
    VOREL_ASSIGN(MailboxId to, row.get<MailboxId>(5));
    o.kind = OpKind::Move{from, to};
  } else {
    // Reached by "flags" and also by any kind text not matched above; the mailbox columns are not
    // looked at.
    VOREL_ASSIGN(model::Flags add, row.get<model::Flags>(6));
    VOREL_ASSIGN(model::Flags remove, row.get<model::Flags>(7));
    o.kind = OpKind::Flags{add, remove};
  }
  VOREL_ASSIGN(o.attempts, row.get<uint32_t>(8));
  VOREL_ASSIGN(o.tried, row.get<bool>(9));
  return o;
}

}  // namespace vorel::store::ops
