// The draft and outbox statements and the row mappings between model::Compose and `draft`,
// including the attachment lines and the space-joined references.
#include "core/data/store/mail/outbox.h"

#include <limits>
#include <tuple>

#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::outbox {

// Stored as the row's error by release_sending, which calls reopen_draft first; that call is what
// puts the message back in Drafts.
const std::string_view kInterruptedSend =
    "Vorel stopped while sending this message, so it may have gone out; Vorel found no copy of "
    "it in Sent. It is back in Drafts: send it again only if its recipients did not get it.";
namespace {

using model::AttachmentFile;
using model::Compose;

// now + seconds without overflow; callers pass times that far apart only by mistake.
int64_t later(int64_t now, int64_t seconds) {
  int64_t out = 0;
  if (!__builtin_add_overflow(now, seconds, &out)) return out;
  // The builtin reports overflow, and the sign of seconds tells which end was passed. With now =
  // 100 and seconds = INT64_MAX the result is INT64_MAX; a wrapped sum would be negative and make
  // the message due at once.
  return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The separator goes only between parts, so an empty span gives "" and a single part comes back
// unchanged. Nothing is escaped, so parts must not contain the separator if the text is to be
// split again.
std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Undoes join(recipients, ",") from queue_outbox. Empty pieces are dropped: "a,,b" gives a and b,
// and "" gives no recipients rather than one blank one. Spaces are kept as they are.
std::vector<std::string> split_recipients(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!piece.empty()) out.emplace_back(piece);
    // Tested after the piece is stored, because the last recipient has no comma behind it.
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Columns are read by position, so the numbers must follow the SELECT list in due_outbox.
Result<OutboxItem> outbox_row(const Row& row) {
  OutboxItem item;
  VOREL_ASSIGN(item.id, row.get<int64_t>(0));
  VOREL_ASSIGN(item.account_id, row.get<model::AccountId>(1));
  VOREL_ASSIGN(item.draft_id, row.get<std::optional<int64_t>>(2));
  VOREL_ASSIGN(item.blob, row.get<std::string>(3));
  VOREL_ASSIGN(item.message_id, row.get<std::string>(4));
  VOREL_ASSIGN(item.sender, row.get<std::string>(5));
  VOREL_ASSIGN(std::string recipients, row.get<std::string>(6));
  item.recipients = split_recipients(recipients);
  VOREL_ASSIGN(item.replying_to, row.get<std::optional<model::MessageId>>(7));
  VOREL_ASSIGN(item.attempts, row.get<uint32_t>(8));
  return item;
}

// Columns 0 to 10 are left to draft_row, so dirty_drafts must select them in the same order as
// draft and drafts, and append state and server_message_id as 11 and 12.
Result<DirtyDraft> dirty_row(const Row& row) {
  DirtyDraft d;
  VOREL_ASSIGN(d.compose, draft_row(row));
  // draft_row sets draft_id on every row it returns, so there is a value to dereference.
  d.id = *d.compose.draft_id;
  VOREL_ASSIGN(std::string state, row.get<std::string>(11));
  d.deleted = state == "deleted";
  VOREL_ASSIGN(d.server_message_id, row.get<std::optional<std::string>>(12));
  return d;
}

}  // namespace

// Inserts when the compose has no id, otherwise updates that row, and inserts it again under the
// same id if it is gone. All three set dirty = 1, so dirty_drafts returns the draft once it has an
// account. The caller must keep the returned id, or the next save makes a second draft.
Result<int64_t> save_draft(Connection& conn, const Compose& c, int64_t now) {
  std::string refs = join(c.references, " ");
  std::string attachments = encode_attachments(c.attachments);
  if (!c.draft_id) {
    VOREL_TRY(
        conn.execute("INSERT INTO draft (account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, "
                     "in_reply_to, refs,\n"
                     "replying_to, attachments, dirty, updated)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11)",
                     c.account_id, c.to, c.cc, c.bcc, c.subject, c.body, c.in_reply_to, refs,
                     c.replying_to, attachments, now));
    // Must be read right after the insert, since another insert on this connection would replace
    // the value.
    return conn.last_insert_rowid();
  }
  // Setting state to 'editing' also brings back a draft that was discarded or being sent.
  // server_message_id is left alone, so the next sync still knows which server copy belongs to the
  // draft.
  VOREL_ASSIGN(int changed,
               conn.execute("UPDATE draft SET account_id = ?2, to_addrs = ?3, cc_addrs = ?4, "
                            "bcc_addrs = ?5, subject = ?6,\n"
                            "body = ?7, in_reply_to = ?8, refs = ?9, replying_to = ?10, "
                            "attachments = ?11,\n"
                            "state = 'editing', dirty = 1, updated = ?12\n"
                            "WHERE id = ?1",
                            *c.draft_id, c.account_id, c.to, c.cc, c.bcc, c.subject, c.body,
                            c.in_reply_to, refs, c.replying_to, attachments, now));
  // SQLite counts a matched row even if its values stay the same, so zero means no row has this
  // id, not that the text was unchanged.
  if (changed > 0) return *c.draft_id;
  // The row went away (its discard was synced) while the window still held it: keep the text
  // under the id the window knows rather than dropping it.
  VOREL_TRY(conn.execute(
      "INSERT INTO draft (id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, "
      "in_reply_to, refs,\n"
      "replying_to, attachments, dirty, updated)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12)",
      *c.draft_id, c.account_id, c.to, c.cc, c.bcc, c.subject, c.body, c.in_reply_to, refs,
      c.replying_to, attachments, now));
  return *c.draft_id;
}

// Finds the draft in whatever state it is, including 'sending' and 'deleted', which drafts leaves
// out. An unknown id gives an empty optional, not an error.
Result<std::optional<Compose>> draft(Connection& conn, int64_t id) {
  VOREL_ASSIGN(auto rows, conn.query_map("SELECT id, account_id, to_addrs, cc_addrs, bcc_addrs, "
                                         "subject, body, in_reply_to, refs, replying_to, "
                                         "attachments FROM draft WHERE id = ?1",
                                         draft_row, id));
  if (rows.empty()) return std::optional<Compose>();
  return std::optional<Compose>(std::move(rows.front()));
}

// Newest save first. Drafts being sent or waiting for their deletion to be synced still have rows
// but are hidden by the state test.
Result<std::vector<Compose>> drafts(Connection& conn) {
  return conn.query_map(
      "SELECT id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, in_reply_to, refs, "
      "replying_to, attachments FROM draft WHERE state = 'editing' ORDER BY updated DESC",
      draft_row);
}

// Shared by draft, drafts and dirty_row and bound to column positions 0 to 10: a column added to
// one of those queries must go after these.
Result<Compose> draft_row(const Row& row) {
  Compose c;
  VOREL_ASSIGN(int64_t id, row.get<int64_t>(0));
  c.draft_id = id;
  // A draft may have no account yet. dirty_drafts then passes it over, as account_id = ?1 does not
  // match NULL.
  VOREL_ASSIGN(c.account_id, row.get<std::optional<model::AccountId>>(1));
  VOREL_ASSIGN(c.to, row.get<std::string>(2));
  VOREL_ASSIGN(c.cc, row.get<std::string>(3));
  VOREL_ASSIGN(c.bcc, row.get<std::string>(4));
  VOREL_ASSIGN(c.subject, row.get<std::string>(5));
  VOREL_ASSIGN(c.body, row.get<std::string>(6));
  VOREL_ASSIGN(c.in_reply_to, row.get<std::optional<std::string>>(7));
  VOREL_ASSIGN(std::string refs, row.get<std::string>(8));
  for (std::string_view r : text::split_space(refs)) c.references.emplace_back(r);
  VOREL_ASSIGN(c.replying_to, row.get<std::optional<model::MessageId>>(9));
  VOREL_ASSIGN(std::string attachments, row.get<std::string>(10));
  c.attachments = decode_attachments(attachments);
  return c;
}

// Writes one line per file as name, tab, type, tab, path, with newlines only between lines.
// draft_synced compares this text with the stored column, so the same list must always give the
// same bytes; with a new format, rows stored in the old one would no longer match.
std::string encode_attachments(std::span<const AttachmentFile> files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += '\n';
    out += files[i].name;
    out += '\t';
    out += files[i].mime_type;
    out += '\t';
    out += files[i].path;
  }
  return out;
}

// Reads back the lines of encode_attachments. Only the first two tabs divide a line, so a path may
// contain tabs but a name or type may not. Empty text gives no files.
std::vector<AttachmentFile> decode_attachments(std::string_view text) {
  std::vector<AttachmentFile> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // Moved on before the checks below, because their continue would otherwise read the same line
    // forever.
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Accepts CRLF line ends. A carriage return at the very end of the text, with no newline after
    // it, stays part of the path.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::size_t first = line.find('\t');
    // A line with fewer than two tabs is skipped, and the lines after it are still read.
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    // For "a\tb\tc" first is 1 and second is 3, so the middle field starts at 2 and is 3 - 1 - 1 =
    // 1 character long.
    out.push_back({std::string(line.substr(0, first)),
                   std::string(line.substr(first + 1, second - first - 1)),
                   std::string(line.substr(second + 1))});
  }
  return out;
}

// Discarded drafts are returned too, with deleted set, so that the sync can remove their server
// copies.
Result<std::vector<DirtyDraft>> dirty_drafts(Connection& conn, model::AccountId account) {
  return conn.query_map(
      "SELECT id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, in_reply_to, refs, "
      "replying_to, attachments, state, server_message_id FROM draft WHERE dirty = 1 AND "
      "account_id = ?1",
      dirty_row, account);
}

// Settling means deleting the row of a discarded draft, or else storing the new server id and
// clearing dirty. When synced.deleted is set, server_message_id is not used.
Result<void> draft_synced(Connection& conn, const DirtyDraft& synced,
                          const std::optional<std::string>& server_message_id) {
  // The user may save or discard the draft while its sync talks to the server. The row is
  // settled only when it still holds what the sync read; otherwise it stays dirty for the next
  // round, which then replaces the copy this sync left.
  const model::Compose& c = synced.compose;
  // Nullable columns are compared with IS, because = is never true for NULL and such a draft would
  // never settle. State is reduced to deleted or not: a move from 'editing' to 'sending' does not
  // count as a change, while a discard or a revival does.
  constexpr std::string_view kUnchanged =
      "id = ?1 AND account_id IS ?2 AND to_addrs = ?3 AND cc_addrs = ?4 AND bcc_addrs = ?5 AND "
      "subject = ?6 AND body = ?7 AND in_reply_to IS ?8 AND refs = ?9 AND replying_to IS ?10 AND "
      "attachments = ?11 AND (state = 'deleted') = ?12";
  // The condition uses ?1 to ?12, so values passed in more start at ?13. References and
  // attachments must be encoded just as save_draft does, or an untouched row would look changed.
  auto if_unchanged = [&](std::string_view head, const auto&... more) {
    return conn.execute(std::string(head) + std::string(kUnchanged), synced.id, c.account_id, c.to,
                        c.cc, c.bcc, c.subject, c.body, c.in_reply_to, join(c.references, " "),
                        c.replying_to, encode_attachments(c.attachments), synced.deleted, more...);
  };
  if (synced.deleted) {
    VOREL_ASSIGN(int removed, if_unchanged("DELETE FROM draft WHERE "));
    // Saved again meanwhile: the server copy is gone, the new text goes up next round.
    if (removed == 0)
      VOREL_TRY(conn.execute("UPDATE draft SET server_message_id = NULL WHERE id = ?1", synced.id));
    return {};
  }
  VOREL_ASSIGN(int settled,
               if_unchanged("UPDATE draft SET server_message_id = ?13, dirty = 0 WHERE ",
                            server_message_id));
  // The row was changed during the sync. Only the server id is recorded and dirty stays set, so
  // the next round can find the copy just uploaded. If the row is gone, this update matches
  // nothing.
  if (settled == 0)
    VOREL_TRY(conn.execute("UPDATE draft SET server_message_id = ?2 WHERE id = ?1", synced.id,
                           server_message_id));
  return {};
}

// The row is only marked, since the sync still needs its server_message_id. It disappears when
// draft_synced settles the deletion.
Result<void> discard_draft(Connection& conn, int64_t id) {
  VOREL_TRY(conn.execute("UPDATE draft SET state = 'deleted', dirty = 1 WHERE id = ?1", id));
  return {};
}

Result<std::optional<model::AccountId>> draft_account(Connection& conn, int64_t id) {
  return conn.query_one<std::optional<model::AccountId>>(
      "SELECT account_id FROM draft WHERE id = ?1", id);
}

// Clears the flag without comparing the text, unlike draft_synced, so a save made just before it
// is no longer returned by dirty_drafts.
Result<void> set_draft_clean(Connection& conn, int64_t id) {
  VOREL_TRY(conn.execute("UPDATE draft SET dirty = 0 WHERE id = ?1", id));
  return {};
}

// Stores the finished message and hides its draft from the drafts list. The draft row stays, so
// cancel_send or reopen_draft can bring it back. A delay of 0 makes the message due at now, as
// due_outbox includes equal times.
Result<int64_t> queue_outbox(Connection& conn, model::AccountId account,
                             std::optional<int64_t> draft_id, std::string_view blob,
                             std::string_view message_id, std::string_view sender,
                             std::span<const std::string> recipients,
                             std::optional<model::MessageId> replying_to, int64_t delay_seconds,
                             int64_t now) {
  VOREL_TRY(conn.execute(
      "INSERT INTO outbox (account_id, draft_id, blob, message_id, sender, recipients, "
      "replying_to, send_after, created)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      account, draft_id, blob, message_id, sender, join(recipients, ","), replying_to,
      later(now, delay_seconds), now));
  int64_t id = conn.last_insert_rowid();
  if (draft_id)
    VOREL_TRY(conn.execute("UPDATE draft SET state = 'sending' WHERE id = ?1", *draft_id));
  return id;
}

// Only lists the rows, in the order they were queued. Each must still be won with claim_outbox
// before it is sent, as it may be cancelled or claimed in the meantime.
Result<std::vector<OutboxItem>> due_outbox(Connection& conn, model::AccountId account,
                                           int64_t now) {
  return conn.query_map(
      "SELECT id, account_id, draft_id, blob, message_id, sender, recipients, replying_to, "
      "attempts\n"
      "FROM outbox WHERE account_id = ?1 AND state = 'queued' AND send_after <= ?2 ORDER BY id",
      outbox_row, account, now);
}

// Empty means nothing is queued, and 0 means a message is already due. min() over no rows still
// yields one row holding NULL, hence the optional column type.
Result<std::optional<uint64_t>> next_send_in(Connection& conn, model::AccountId account,
                                             int64_t now) {
  VOREL_ASSIGN(auto next,
               conn.query_one<std::optional<int64_t>>(
                   "SELECT min(send_after) FROM outbox WHERE account_id = ?1 AND state = 'queued'",
                   account));
  if (!next) return std::optional<uint64_t>();
  // Must come before the subtraction: with next = 100 and now = 130 the unsigned difference would
  // wrap to a huge wait.
  if (*next <= now) return std::optional<uint64_t>(0);
  // Unsigned arithmetic: the difference is positive and fits even when the signed one would not.
  return std::optional<uint64_t>(static_cast<uint64_t>(*next) - static_cast<uint64_t>(now));
}

// min keeps an earlier time, so a message already overdue is not moved later. Rows that are no
// longer queued are left alone.
Result<void> send_now(Connection& conn, int64_t id, int64_t now) {
  VOREL_TRY(conn.execute(
      "UPDATE outbox SET send_after = min(send_after, ?2) WHERE id = ?1 AND state = 'queued'", id,
      now));
  return {};
}

// Gives the id of the draft that was reopened. An empty result can mean an unknown id, a message
// already sent or failed, or a cancelled message that had no draft.
Result<std::optional<int64_t>> cancel_send(Connection& conn, int64_t id) {
  using Columns = std::tuple<std::optional<int64_t>, std::string>;
  VOREL_ASSIGN(auto row,
               conn.query_row<Columns>("SELECT draft_id, state FROM outbox WHERE id = ?1", id));
  // Once claimed, the message may be on its way and deleting the row would not stop it, so the
  // user gets an error instead.
  if (row && std::get<1>(*row) == "sending")
    return std::unexpected(Error::other("The message is already being sent."));
  if (!row || std::get<1>(*row) != "queued") return std::optional<int64_t>();
  VOREL_TRY(conn.execute("DELETE FROM outbox WHERE id = ?1", id));
  std::optional<int64_t> draft_id = std::get<0>(*row);
  if (draft_id)
    VOREL_TRY(conn.execute("UPDATE draft SET state = 'editing' WHERE id = ?1", *draft_id));
  return draft_id;
}

// Test and change are one statement, so only one caller gets true for a queued row. On false the
// message must not be sent: it was cancelled, claimed elsewhere or finished.
Result<bool> claim_outbox(Connection& conn, int64_t id) {
  VOREL_ASSIGN(
      int changed,
      conn.execute("UPDATE outbox SET state = 'sending' WHERE id = ?1 AND state = 'queued'", id));
  return changed > 0;
}

// Settles rows left in 'sending' by an interrupted send. Call it only while no send is running for
// the account, because a row claimed a moment ago looks just the same. The count covers messages
// marked failed, not those found in Sent.
Result<size_t> release_sending(Connection& conn, model::AccountId account) {
  using Columns = std::tuple<int64_t, std::optional<int64_t>, std::string>;
  VOREL_ASSIGN(auto rows, conn.query_all<Columns>(
                              "SELECT id, draft_id, message_id FROM outbox WHERE account_id = ?1 "
                              "AND state = 'sending' ORDER BY id",
                              account));
  size_t failed = 0;
  for (auto& [id, draft_id, message_id] : rows) {
    // A copy in Sent, filed by the server or seen there by a sync, proves the message went out.
    VOREL_ASSIGN(bool went_out, in_sent(conn, account, message_id));
    if (went_out) {
      // outbox_sent uses just the id and the draft id, so the blob and recipients need not be
      // loaded.
      VOREL_TRY(
          outbox_sent(conn, OutboxItem{.id = id, .account_id = account, .draft_id = draft_id}));
      continue;
    }
    VOREL_TRY(reopen_draft(conn, id));
    // Marked 'failed' rather than 'queued', because due_outbox would pick up a queued row and
    // might send the message twice.
    VOREL_TRY(conn.execute("UPDATE outbox SET state = 'failed', error = ?2 WHERE id = ?1", id,
                           kInterruptedSend));
    ++failed;
  }
  return failed;
}

// The draft is marked as discard_draft does, so the next sync removes its server copy too. The
// outbox row stays, since sent_copies reads the message from it.
Result<void> outbox_sent(Connection& conn, const OutboxItem& item) {
  VOREL_TRY(conn.execute("UPDATE outbox SET state = 'sent' WHERE id = ?1", item.id));
  if (item.draft_id)
    VOREL_TRY(conn.execute("UPDATE draft SET state = 'deleted', dirty = 1 WHERE id = ?1",
                           *item.draft_id));
  return {};
}

// Without give_up the row is queued again for 30 seconds later: a failure at 1000 is retried from
// 1030. Only a row in 'sending' goes back to 'queued', so one already sent or failed is not
// revived. The draft is not touched; reopen_draft does that.
Result<void> outbox_failed(Connection& conn, int64_t id, std::string_view error, bool give_up,
                           int64_t now) {
  VOREL_TRY(
      conn.execute("UPDATE outbox SET attempts = attempts + 1, error = ?2,\n"
                   "state = CASE WHEN ?3 THEN 'failed' WHEN state = 'sending' THEN 'queued' "
                   "ELSE state END,\n"
                   "send_after = CASE WHEN ?3 THEN send_after ELSE ?4 END\n"
                   "WHERE id = ?1",
                   id, error, give_up, later(now, 30)));
  return {};
}

// A draft already in 'editing' matches too and gives true, while a deleted one is not revived.
// With no outbox row or no draft the subquery is NULL, which matches nothing, so the result is
// false.
Result<bool> reopen_draft(Connection& conn, int64_t id) {
  VOREL_ASSIGN(int changed, conn.execute("UPDATE draft SET state = 'editing'\n"
                                         "WHERE id = (SELECT draft_id FROM outbox WHERE id = ?1)\n"
                                         "AND state IN ('sending', 'editing')",
                                         id));
  return changed > 0;
}

// Covers all accounts, soonest first. The left join keeps messages whose draft is missing and
// shows them with an empty subject. A message due exactly at moment is left out, as due_outbox
// already counts it as due.
Result<std::vector<Scheduled>> scheduled(Connection& conn, int64_t moment) {
  using Columns = std::tuple<int64_t, model::AccountId, std::string, int64_t>;
  VOREL_ASSIGN(auto rows, conn.query_all<Columns>(
                              "SELECT o.id, o.account_id, coalesce(d.subject, ''), o.send_after "
                              "FROM outbox o LEFT JOIN draft d ON d.id = o.draft_id\n"
                              "WHERE o.state = 'queued' AND o.send_after > ?1 ORDER BY "
                              "o.send_after",
                              moment));
  std::vector<Scheduled> out;
  out.reserve(rows.size());
  for (auto& [id, account, subject, send_after] : rows)
    out.push_back({id, account, std::move(subject), send_after});
  return out;
}

// OR IGNORE skips an insert that would break a uniqueness rule, leaving the existing row and its
// attempts as they were.
Result<void> add_sent_copy(Connection& conn, int64_t outbox_id) {
  VOREL_TRY(conn.execute("INSERT OR IGNORE INTO sent_copy (outbox_id) VALUES (?1)", outbox_id));
  return {};
}

// Lists messages whose copy has yet to be filed in Sent. The text comes from the outbox row, so
// that row must outlive its sent_copy entry or the join drops it.
Result<std::vector<SentCopy>> sent_copies(Connection& conn, model::AccountId account) {
  using Columns = std::tuple<int64_t, std::string, std::string, uint32_t>;
  VOREL_ASSIGN(auto rows,
               conn.query_all<Columns>(
                   "SELECT c.outbox_id, o.blob, o.message_id, c.attempts FROM sent_copy c\n"
                   "JOIN outbox o ON o.id = c.outbox_id WHERE o.account_id = ?1 ORDER BY o.id",
                   account));
  std::vector<SentCopy> out;
  out.reserve(rows.size());
  for (auto& [id, blob, message_id, attempts] : rows)
    out.push_back({id, std::move(blob), std::move(message_id), attempts});
  return out;
}

Result<void> sent_copy_filed(Connection& conn, int64_t outbox_id) {
  VOREL_TRY(conn.execute("DELETE FROM sent_copy WHERE outbox_id = ?1", outbox_id));
  return {};
}

// Giving up removes the entry just as success does, so it is not tried again. Otherwise it stays
// listed by sent_copies with a higher attempts count for the caller to judge.
Result<void> sent_copy_failed(Connection& conn, int64_t outbox_id, bool give_up) {
  if (give_up) return sent_copy_filed(conn, outbox_id);
  VOREL_TRY(
      conn.execute("UPDATE sent_copy SET attempts = attempts + 1 WHERE outbox_id = ?1", outbox_id));
  return {};
}

// The join uses the message's row id, while the argument is matched exactly against its message_id
// text, so both must be stored in the same form. EXISTS yields one row even when nothing matches,
// which gives false.
Result<bool> in_sent(Connection& conn, model::AccountId account, std::string_view message_id) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM message m JOIN message_mailbox mm ON mm.message_id = m.id\n"
      "JOIN mailbox b ON b.id = mm.mailbox_id AND b.role = 'sent'\n"
      "WHERE m.account_id = ?1 AND m.message_id = ?2)",
      account, message_id);
}

}  // namespace vorel::store::outbox
