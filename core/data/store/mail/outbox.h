// Drafts being written (table `draft`) and messages waiting to go out (table `outbox`). Undo
// send is a delay: a sent message is built at once, stored as a blob and waits here until its
// send_after moment, when the account's round sends it. The draft sync mirrors dirty drafts to
// the server's Drafts mailbox. Functions run inside the caller's transaction; none opens one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/compose.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::outbox {

// One due outbox row.
struct OutboxItem {
  int64_t id = 0;
  model::AccountId account_id;
  std::optional<int64_t> draft_id;
  std::string blob;
  std::string message_id;  // without angle brackets
  std::string sender;
  std::vector<std::string> recipients;
  std::optional<model::MessageId> replying_to;
  uint32_t attempts = 0;
  bool operator==(const OutboxItem&) const = default;
};

// A draft whose server copy must be replaced, or removed when `deleted`.
struct DirtyDraft {
  int64_t id = 0;
  model::Compose compose;
  std::optional<std::string> server_message_id;
  bool deleted = false;
  bool operator==(const DirtyDraft&) const = default;
};

// A sent message whose copy is still to be filed in the account's Sent mailbox.
struct SentCopy {
  int64_t outbox_id = 0;
  std::string blob;
  std::string message_id;  // without angle brackets
  uint32_t attempts = 0;   // failed filings so far
  bool operator==(const SentCopy&) const = default;
};

// A message set to go out later; `id` is the outbox id, handed out as the send token.
struct Scheduled {
  int64_t id = 0;
  model::AccountId account_id;
  std::string subject;  // the draft's, or empty when there is no draft
  int64_t send_after = 0;
  bool operator==(const Scheduled&) const = default;
};

// Saves a draft: a new row when compose.draft_id is absent, otherwise the row it names, which
// goes back to "editing" from any state. Either way the draft is marked dirty. A row that is gone
// (synced away after a discard) is written again under the same id, so the text is never lost.
// Returns the draft id.
Result<int64_t> save_draft(Connection& conn, const model::Compose& compose, int64_t now);
// One draft in any state; none when no such row.
Result<std::optional<model::Compose>> draft(Connection& conn, int64_t id);
// The drafts being edited, last saved first.
Result<std::vector<model::Compose>> drafts(Connection& conn);
// Reads a row of "id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, in_reply_to,
// refs, replying_to, attachments"; draft_id is the row's id.
Result<model::Compose> draft_row(const Row& row);

// Attachment lines: name, tab, MIME type, tab, path; lines joined by "\n". Nothing is escaped.
std::string encode_attachments(std::span<const model::AttachmentFile> files);
// Reads attachment lines back: "\r\n" ends a line too; each line is cut at its first two tabs,
// the path keeping any further ones; a line with fewer than two tabs is skipped.
std::vector<model::AttachmentFile> decode_attachments(std::string_view text);

// The account's drafts marked dirty, in no particular order.
Result<std::vector<DirtyDraft>> dirty_drafts(Connection& conn, model::AccountId account);
// Records a finished draft sync of the draft as `dirty_drafts` read it: a deleted draft's row
// goes; otherwise the server copy's id is kept and the dirty mark cleared. A draft saved or
// discarded since it was read keeps its dirty mark (and its row), with the server copy's id
// brought up to date, so the next round replaces or removes that copy.
Result<void> draft_synced(Connection& conn, const DirtyDraft& synced,
                          const std::optional<std::string>& server_message_id);
// Marks a draft deleted and dirty, so the draft sync removes its server copy.
Result<void> discard_draft(Connection& conn, int64_t id);
// The draft's account, none for a draft without one; no such draft is the database failure
// "query returned no rows".
Result<std::optional<model::AccountId>> draft_account(Connection& conn, int64_t id);
// Marks the draft as having nothing to upload.
Result<void> set_draft_clean(Connection& conn, int64_t id);

// Queues a built message, due at now + delay_seconds, and marks its draft (if any) "sending".
// Returns the outbox id.
Result<int64_t> queue_outbox(Connection& conn, model::AccountId account,
                             std::optional<int64_t> draft_id, std::string_view blob,
                             std::string_view message_id, std::string_view sender,
                             std::span<const std::string> recipients,
                             std::optional<model::MessageId> replying_to, int64_t delay_seconds,
                             int64_t now);
// The account's queued rows due at now, oldest row first.
Result<std::vector<OutboxItem>> due_outbox(Connection& conn, model::AccountId account, int64_t now);
// Seconds until the account's next queued row is due (0 when one is already due); none when
// nothing is queued.
Result<std::optional<uint64_t>> next_send_in(Connection& conn, model::AccountId account,
                                             int64_t now);
// Makes a queued row due at once; a row no longer queued is left alone.
Result<void> send_now(Connection& conn, int64_t id, int64_t now);
// Takes a queued message back: deletes the row and returns its draft, now "editing" again.
// None, with nothing changed, when the row is sent, failed or unknown. A row being sent fails
// with Other "The message is already being sent." and is left alone.
Result<std::optional<int64_t>> cancel_send(Connection& conn, int64_t id);
// Claims a queued row for sending ("queued" to "sending") so that no cancel can take it back
// while it goes out; false, with nothing changed, when the row is no longer queued.
Result<bool> claim_outbox(Connection& conn, int64_t id);
// The sentence a send interrupted mid-way is failed with.
extern const std::string_view kInterruptedSend;

// For the worker's start only: rows of the account left "sending" by an earlier run may or may
// not have gone out (a crash mid-send, or a send that went out but could not be recorded), so
// they are never sent again by themselves. A row whose message the Sent mailbox holds did go
// out and is marked sent; every other is failed with kInterruptedSend and its draft given back
// for editing. Returns how many were failed.
Result<size_t> release_sending(Connection& conn, model::AccountId account);
// Marks a row sent and its draft deleted and dirty, so the server's draft copy goes too.
Result<void> outbox_sent(Connection& conn, const OutboxItem& item);
// Counts a failed attempt and keeps its error. Giving up (the caller's decision) marks the row
// failed; otherwise it is queued again (also from "sending") and retried 30 seconds after now.
Result<void> outbox_failed(Connection& conn, int64_t id, std::string_view error, bool give_up,
                           int64_t now);
// Gives the row's draft back for editing, as a cancel does, once its send has failed for good;
// false when the row has no draft, or its draft is gone or was discarded meanwhile.
Result<bool> reopen_draft(Connection& conn, int64_t id);
// Queued rows due strictly after the moment, soonest first.
Result<std::vector<Scheduled>> scheduled(Connection& conn, int64_t moment);
// Notes that the sent row's copy is still to be filed in Sent. Written together with the row's
// sent mark, so that neither a crash nor a failed round loses the copy.
Result<void> add_sent_copy(Connection& conn, int64_t outbox_id);
// The account's copies still to be filed, in sending order.
Result<std::vector<SentCopy>> sent_copies(Connection& conn, model::AccountId account);
// The copy is in Sent, put there by us or by the server: nothing more to do.
Result<void> sent_copy_filed(Connection& conn, int64_t outbox_id);
// Counts a failed filing; giving up (the caller's decision) forgets the copy.
Result<void> sent_copy_failed(Connection& conn, int64_t outbox_id, bool give_up);

// Whether the account's Sent mailbox already holds a message with this Message-ID.
Result<bool> in_sent(Connection& conn, model::AccountId account, std::string_view message_id);

}  // namespace vorel::store::outbox
