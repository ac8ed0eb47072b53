// The queue of local mail changes waiting for the server (table `op`). Actions change the local
// rows at once and queue what they changed; the account's worker claims operations oldest first,
// replays them and marks them done, or counts a failed attempt and finally reverts the change.
// Syncs read the pending operations so that server state does not overwrite local changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::ops {

// The `op` row id; ids grow, so id order is queue order. Also the front end's undo token.
using OpId = int64_t;

// What an operation does. Stored as the kind text "flags", "move" or "empty" with the columns
// from_mailbox, to_mailbox, add_flags and remove_flags.
struct OpKind {
  struct Flags {
    model::Flags add = 0;
    model::Flags remove = 0;
    bool operator==(const Flags&) const = default;
  };
  struct Move {
    model::MailboxId from;
    model::MailboxId to;
    bool operator==(const Move&) const = default;
  };
  struct Empty {
    model::MailboxId mailbox;
    bool operator==(const Empty&) const = default;
  };

  OpKind(Flags f) : value(f) {}
  OpKind(Move m) : value(m) {}
  OpKind(Empty e) : value(e) {}

  std::variant<Flags, Move, Empty> value;
  bool operator==(const OpKind&) const = default;
};
using Kind = OpKind;

// The kind text stored in op.kind: "flags", "move" or "empty".
std::string_view kind_text(const OpKind& kind);

// A message an operation concerns, with its server UID when it was known at queue time.
using OpMessage = std::pair<model::MessageId, std::optional<uint32_t>>;

// One queued operation as read back.
struct Op {
  OpId id = 0;
  model::AccountId account_id;
  OpKind kind = OpKind::Flags{};
  std::vector<OpMessage> messages;
  uint32_t attempts = 0;  // failed attempts so far
  bool tried = false;     // a worker has claimed it at least once
  bool operator==(const Op&) const = default;
};

// The message-list text: "id:uid" pairs joined by ",", the uid empty when unknown.
std::string encode(std::span<const OpMessage> messages);
// Reads a message-list text back. Pieces without ":" or with an id that is not a signed 64-bit
// decimal are dropped; a UID that is empty, not decimal or wider than 32 bits is left absent.
std::vector<OpMessage> decode(std::string_view text);

// Applies kind to the local rows and returns the messages it really changed, in input order,
// each with its UID (for a move or an empty, the UID in the source mailbox; for flags, any known
// UID). Messages that are gone, not in the source, or already as wanted are skipped.
Result<std::vector<OpMessage>> apply_local(Connection& conn, const OpKind& kind,
                                           std::span<const model::MessageId> ids);

// Queues a pending operation for the account; returns its id.
Result<OpId> insert_op(Connection& conn, model::AccountId account, const OpKind& kind,
                       std::span<const OpMessage> messages);

// Applies kind locally and queues what changed; returns the ids of the queued operations.
// - Flags: the changed messages are grouped by the change really made to each (bits actually
//   added, bits actually removed) and one operation is queued per group, in the order of each
//   group's first message, with exactly that change. Reverting any of them (add and remove
//   swapped) then restores every message's flags as they were. A change of one bit always
//   queues a single operation.
// - Move: one operation when any message moved.
// - Empty: always one operation, even when nothing was removed locally, since the server
//   folder may hold mail the store never saw.
// A change that touched nothing queues nothing and returns an empty list.
Result<std::vector<OpId>> queue(Connection& conn, model::AccountId account, const OpKind& kind,
                                std::span<const model::MessageId> ids);

// Claims the account's lowest pending operation (state "sending", tried for good) and returns
// it; none when nothing is pending. One statement, so nothing is claimed twice.
Result<std::optional<Op>> claim_op(Connection& conn, model::AccountId account);
// Marks an operation done.
Result<void> finish_op(Connection& conn, OpId id);
// Counts a failed attempt and keeps its error: back to pending, or failed when give_up.
Result<void> fail_attempt(Connection& conn, OpId id, std::string_view error, bool give_up);
// Puts the account's operations left mid-replay back to pending; their tried mark stays.
Result<void> release_claims(Connection& conn, model::AccountId account);
// Deletes an operation in any state.
Result<void> cancel_op(Connection& conn, OpId id);

// Undoes an operation's local change. Flags: applied again with add and remove swapped. Move:
// the destination link is removed (kept when the destination is All Mail) and the source link
// restored with the recorded UID; messages or a source mailbox deleted since are left alone.
// Empty: the mailbox forgets its sync state so that its next sync reads it whole again.
Result<void> revert_local(Connection& conn, const Op& op);

// The account's pending and sending operations, oldest first.
Result<std::vector<Op>> pending_ops(Connection& conn, model::AccountId account);
Result<bool> has_pending_ops(Connection& conn, model::AccountId account);
// Every message named by the account's pending or sending operations.
Result<std::unordered_set<model::MessageId>> pending_messages(Connection& conn,
                                                              model::AccountId account);
// The UIDs that the account's pending or sending moves take out of the mailbox.
Result<std::unordered_set<uint32_t>> pending_move_uids(Connection& conn, model::AccountId account,
                                                       model::MailboxId mailbox);
// One operation in any state, with its state text; none when there is no such row.
Result<std::optional<std::pair<Op, std::string>>> op(Connection& conn, OpId id);

// Reads a row of the columns "id, account_id, kind, messages, from_mailbox, to_mailbox,
// add_flags, remove_flags, attempts, tried". A kind text other than "move" or "empty" reads as
// a flag change; a NULL in a column the kind needs fails the read.
Result<Op> op_row(const Row& row);

}  // namespace vorel::store::ops
