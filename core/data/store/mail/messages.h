// The message store: date-ordered message ids, storing what a sync finds (recognising known
// messages, adopting local copies, threading), mailbox links, full-text rows, bodies, server
// locations and the re-scan work lists. Plain functions over a connection; callers own the
// transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/model/message.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::messages {

// What insert_message did: the message's id, and whether it was stored already (found by its
// remote id, or an adopted local copy) rather than created by this call.
struct Inserted {
  model::MessageId id;
  bool known = false;
  bool operator==(const Inserted&) const = default;
};

// A subject without its reply and forward prefixes, normalised; `removed` tells whether a prefix
// was taken off.
struct BaseSubject {
  std::string text;
  bool removed = false;
  bool operator==(const BaseSubject&) const = default;
};

// A link of a mailbox that has a UID, as mailbox_uids maps it.
struct UidEntry {
  model::MessageId id;
  model::Flags flags = 0;
  bool operator==(const UidEntry&) const = default;
};

// Where the server holds a message: its account, one mailbox with that mailbox's remote id, its
// UID there, and the blob of its raw form when stored.
struct Location {
  model::AccountId account_id;
  model::MailboxId mailbox_id;
  std::string remote_id;
  uint32_t uid = 0;
  std::optional<std::string> blob;
  bool operator==(const Location&) const = default;
};

struct ServerLocation {
  model::MailboxId mailbox_id;
  uint32_t uid = 0;
  bool operator==(const ServerLocation&) const = default;
};

// A message whose body is still to be fetched, with one of its UID links.
struct BodyToFetch {
  model::MessageId id;
  model::MailboxId mailbox_id;
  uint32_t uid = 0;
  uint32_t size = 0;  // the size the server announced; 0 when unknown
  bool operator==(const BodyToFetch&) const = default;
};

// One entry of a re-scan work list; `blob` is empty when the message is gone or has no body.
struct ScanEntry {
  model::MessageId message_id;
  std::string blob;
  bool operator==(const ScanEntry&) const = default;
};

// --- Ids ---------------------------------------------------------------------------------

// The last received second whose whole id range fits in a signed 64-bit id. Received times are
// clamped into [0, kLastIdSecond] before they become ids; the stored date keeps the real value.
inline constexpr int64_t kLastIdSecond = INT64_MAX >> model::kMessageIdShift;

// The next id for a message received at `date`: one above the highest id that second ever gave
// out, counting deleted messages, so an id is never handed out twice and rows that still name a
// deleted message never come to name a new one. When the second's counter is used up, the first
// never-used id after its range, so the caller's insert never collides. Fails only on a database
// error, or when not a single id is left at the very end of the id space.
Result<model::MessageId> allocate_id(Connection& conn, int64_t date);

// The lowest id of second `date` (clamped like allocate_id); every message received at or after
// `date` has an id at least this large.
model::MessageId date_to_id_floor(int64_t date);

// The subject without leading reply and forward prefixes ("Re:", "Fwd:", "AW:", "Re[2]:", ...),
// its white space runs folded to single spaces and lower-cased.
BaseSubject base_subject(std::string_view subject);

// --- Storing and linking -----------------------------------------------------------------

// Stores one message as a sync found it, or recognises it: a message known by its remote id only
// gets its link and flags refreshed (its flags only when `flags_known`); an unconfirmed local
// copy (same Message-ID, link without UID in that mailbox) is adopted; otherwise a new row is
// created in the thread its keys point to, merging the threads they name. A merged thread takes
// the absorbed threads' snoozes and fired reminders; of several sleeping snoozes it keeps the one
// that wakes first. Must run inside a write transaction: on error the caller rolls back, leaving
// no partial row, thread, key, link or full-text entry.
Result<Inserted> insert_message(Connection& conn, const model::NewMessage& m);

// insert_message for each message of a batch, in order, inside the caller's transaction, with
// the full-text rows of the new messages written last in id order, which keeps indexing fast
// when a server's order differs from date order. The results line up with the batch.
//
// With `headers_later`, a new message that comes without a body gets no full-text row yet: its
// body is on its way, and attach_body writes the row once with the body's text instead of
// rewriting a row of headers alone. Whoever asks so runs index_headers_left once the bodies
// are in or have failed, so a message left without a body is still found by its headers.
Result<std::vector<Inserted>> insert_messages(Connection& conn,
                                              std::span<const model::NewMessage> batch,
                                              bool headers_later = false);

// Writes the full-text row, of headers alone, of each of the account's messages that has neither
// a body nor a full-text row (those insert_messages left for their bodies); returns how many.
Result<std::size_t> index_headers_left(Connection& conn, model::AccountId account);

// Adds the link of `message` to `mailbox`, or sets the UID of the existing one.
Result<void> link_mailbox(Connection& conn, model::MessageId message, model::MailboxId mailbox,
                          std::optional<uint32_t> uid);

// Overwrites the message's flags.
Result<void> set_flags(Connection& conn, model::MessageId message, model::Flags flags);

// Overwrites the message's size, as the server turned out to send it.
Result<void> set_size(Connection& conn, model::MessageId message, int64_t size);

// Inserts the message's full-text row. The caller makes sure no row exists for it yet.
Result<void> index_fts(Connection& conn, model::MessageId message, const model::Envelope& envelope,
                       std::string_view body);

// Pages one slice of merging the full-text index's segments writes at most: a slice holds the
// writer for some tens of milliseconds.
inline constexpr int kIndexMergePages = 256;

// One slice of merging the full-text index's segments, up to `pages` pages written, in the
// caller's transaction: every level of the index that holds two segments or more is merged into
// one. Returns whether it did any work; false once the index is merged, so repeating it until
// then converges.
Result<bool> merge_text_index(Connection& conn, int pages = kIndexMergePages);

// Slices of merging in one transaction: up to `slices` of them, the next only while `go_on` says
// no one else waits for the writer. A commit writes again the pages each slice rewrites (the
// index's structure, the start of every segment being merged), so a slice per commit wrote about
// twice what the merged segments hold. Returns whether the last slice did any work.
inline constexpr int kIndexMergeSlices = 8;
Result<bool> merge_text_index_while(Connection& conn, const std::function<bool()>& go_on,
                                    int slices = kIndexMergeSlices, int pages = kIndexMergePages);

// Makes the message's links other than `keep` exactly `labels` (without UIDs); writes nothing
// when they already are. The `keep` link is never touched.
Result<void> set_labels(Connection& conn, model::MessageId message, model::MailboxId keep,
                        std::span<const model::MailboxId> labels);

// Removes the links of `ids` to `mailbox`, in order; a message left in no mailbox is deleted with
// its full-text row.
Result<void> unlink_messages(Connection& conn, model::MailboxId mailbox,
                             std::span<const model::MessageId> ids);

// Unlinks every message of the mailbox (deleting those left in no mailbox).
Result<void> clear_mailbox(Connection& conn, model::MailboxId mailbox);

// Whether a message the mailbox holds under a UID was numbered by it under a UIDVALIDITY other
// than `uidvalidity`: a remote id "{mailbox}/{uidvalidity}/{uid}" with another middle part.
Result<bool> numbered_under_other(Connection& conn, model::MailboxId mailbox, uint32_t uidvalidity);

// Unlinks the mailbox's links that have no UID: local placements the server never confirmed.
Result<void> drop_unconfirmed(Connection& conn, model::MailboxId mailbox);

// Deletes the messages outright, with their links and full-text rows.
Result<void> delete_messages(Connection& conn, std::span<const model::MessageId> ids);

// Deletes those of the messages that are in no mailbox; returns how many message rows it deleted
// (an id of no stored message, or one given twice, is not counted).
Result<std::size_t> delete_unfiled(Connection& conn, std::span<const model::MessageId> ids);

// Every link of the mailbox that has a UID, keyed by UID.
Result<std::unordered_map<uint32_t, UidEntry>> mailbox_uids(Connection& conn,
                                                            model::MailboxId mailbox);

// --- Bodies, locations and re-scans --------------------------------------------------------

// Records a parsed body on a stored message and writes its full-text row (replacing the one of
// headers alone when there is one, and taking it off the list finish_text works on), and its
// invitation
// rows when the body says which it holds (a body nobody looked for invitations in keeps them).
// List headers the body lacks keep their stored values. A message that no longer exists is not
// an error: nothing is written.
Result<void> attach_body(Connection& conn, model::MessageId id, const model::BodyInfo& body);

// When a stored body's message reaches the full-text index: with the body, or later, by the idle
// indexer. Indexing is most of what storing a body costs, so a long download leaves it for later;
// such a message is listed in text_pending and found by no words until finish_text.
enum class BodyText { now, later };

// attach_body for each id with the body at the same place, taken in ascending id order whatever
// the order given: the full-text index then writes one segment for all of them instead of one
// per message. With BodyText::later, the full-text row is left as it is and the message listed
// for finish_text with the body's text, which the indexer then takes as it stands; but while
// `index_while` (when given) returns true, asked before each body, the body is indexed now.
Result<void> attach_bodies(Connection& conn, std::span<const model::MessageId> ids,
                           std::span<const model::BodyInfo> bodies, BodyText text = BodyText::now,
                           const std::function<bool()>& index_while = {});

// A message waiting for its body text to be indexed: its blob name (empty when it has no body),
// and the text read out of the body when it was stored, if it was kept.
struct PendingText {
  model::MessageId message_id;
  std::string blob;
  std::optional<std::string> text;
  bool operator==(const PendingText&) const = default;
};

// Up to `limit` messages with ids above `after` whose body text the full-text index lacks, in id
// order.
Result<std::vector<PendingText>> text_pending_batch(Connection& conn, model::MessageId after,
                                                    int64_t limit);

// Takes the message off the list of those whose body text the index lacks and, when it was still
// on it, writes its full-text row with the body's text. True when it did. Without `body` (the
// file could not be read) the message is found by its headers alone.
Result<bool> finish_text(Connection& conn, model::MessageId id,
                         std::optional<std::string_view> body);

// finish_text for the listed messages whose text was kept when their body was stored, in id
// order: at most `most`, each only while `go_on` returns true. How many it took off the list.
// Those listed without their text are left to the idle indexer, which reads their files.
Result<std::size_t> finish_kept_text(Connection& conn, std::size_t most,
                                     const std::function<bool()>& go_on);

// How many messages wait for their body text to be indexed.
Result<int64_t> text_pending_count(Connection& conn);

// The blob name of the message's raw form; none when the message is missing or has no body.
Result<std::optional<std::string>> message_blob(Connection& conn, model::MessageId id);
// The message's account and the blob name of its raw form (none before its body is stored);
// none when the message is missing.
Result<std::optional<std::tuple<model::AccountId, std::optional<std::string>>>>
message_account_blob(Connection& conn, model::MessageId id);

// One server location of the message (a link with a UID); none when it has none.
Result<std::optional<Location>> message_location(Connection& conn, model::MessageId id);

// The UID links of the messages, message by message in the given order.
Result<std::vector<ServerLocation>> server_locations(Connection& conn,
                                                     std::span<const model::MessageId> ids);

// Up to `limit` messages of the account without a body, at most `size_limit` bytes each, with an
// id below `bound`, newest first, each with one of its UID links.
Result<std::vector<BodyToFetch>> messages_without_body(Connection& conn, model::AccountId account,
                                                       uint32_t size_limit, model::MessageId bound,
                                                       int64_t limit);

// The Message-ID headers of the messages, in order; missing messages and messages without one
// are skipped, so the result may be shorter than `ids`.
Result<std::vector<std::string>> header_message_ids(Connection& conn,
                                                    std::span<const model::MessageId> ids);

// Up to `limit` entries of the list-header re-scan, in no set order.
Result<std::vector<ScanEntry>> header_scan_batch(Connection& conn, int64_t limit);

// Stores the list headers found on re-reading (absent ones keep the stored value) and takes the
// message off the work list.
Result<void> finish_header_scan(Connection& conn, model::MessageId id,
                                const std::optional<std::string>& list_id,
                                const std::optional<std::string>& list_unsubscribe);

// Up to `limit` entries of the S/MIME re-scan, in no set order.
Result<std::vector<ScanEntry>> smime_scan_batch(Connection& conn, int64_t limit);

// Takes the message off the S/MIME work list; the corrected body goes through attach_body.
Result<void> finish_smime_scan(Connection& conn, model::MessageId id);

}  // namespace vorel::store::messages
