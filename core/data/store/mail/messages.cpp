// The message store: ids, insertion with threading, mailbox links, full-text rows, bodies,
// server locations and the re-scan work lists. Every statement goes through the connection's
// statement cache; insert_message runs for every synced message, so its path stays lean.
#include "core/data/store/mail/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>

#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::store::messages {

namespace {

using model::MailboxId;
using model::MessageId;
using model::ThreadId;

constexpr int64_t kIdsPerSecond = int64_t{1} << model::kMessageIdShift;
constexpr int64_t kLastBase = kLastIdSecond << model::kMessageIdShift;
static_assert(kLastBase + model::kMessageIdCounterMask == std::numeric_limits<int64_t>::max());

// --- Statements ---

// The highest id a second has ever given out: its highest stored id, or the mark its deleted
// messages left, whichever is higher; -1 when neither exists.
constexpr std::string_view kTopOfSecond =
    "SELECT max(coalesce((SELECT max(id) FROM message WHERE id BETWEEN ?1 AND ?2), -1),\n"
    "  coalesce((SELECT last FROM message_id_mark WHERE second = ?3), -1))";
constexpr std::string_view kMarkOf = "SELECT last FROM message_id_mark WHERE second = ?1";
constexpr std::string_view kIdTaken = "SELECT EXISTS (SELECT 1 FROM message WHERE id = ?1)";
// The first id at or after ?1 whose successor is free; below ?2 so that id + 1 cannot overflow.
constexpr std::string_view kEndOfRun =
    "SELECT m.id FROM message m WHERE m.id >= ?1 AND m.id < ?2\n"
    "  AND NOT EXISTS (SELECT 1 FROM message n WHERE n.id = m.id + 1) ORDER BY m.id LIMIT 1";

constexpr std::string_view kKnown =
    "SELECT id FROM message WHERE account_id = ?1 AND remote_id = ?2";
constexpr std::string_view kLinkUpsert =
    "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT (mailbox_id, message_id) DO UPDATE SET uid = excluded.uid";
constexpr std::string_view kSetFlags = "UPDATE message SET flags = ?2 WHERE id = ?1";
// CROSS JOIN keeps SQLite starting from the Message-ID index: left to itself it walks every
// link without a UID in the mailbox, which is every message of an imported folder.
constexpr std::string_view kLocalCopy =
    "SELECT m.id FROM message m CROSS JOIN message_mailbox mm ON mm.message_id = m.id\n"
    "WHERE m.account_id = ?1 AND m.message_id = ?2 AND mm.mailbox_id = ?3 AND mm.uid IS NULL\n"
    "LIMIT 1";
constexpr std::string_view kAdopt = "UPDATE message SET remote_id = ?2, flags = ?3 WHERE id = ?1";
constexpr std::string_view kAdoptKeepingFlags = "UPDATE message SET remote_id = ?2 WHERE id = ?1";

constexpr std::string_view kKeyLookup =
    "SELECT thread_id FROM thread_key WHERE account_id = ?1 AND key = ?2";
constexpr std::string_view kNewThread = "INSERT INTO thread (account_id) VALUES (?1)";
constexpr std::string_view kMoveMessages = "UPDATE message SET thread_id = ?1 WHERE thread_id = ?2";
constexpr std::string_view kMoveKeys = "UPDATE thread_key SET thread_id = ?1 WHERE thread_id = ?2";
constexpr std::string_view kDropThread = "DELETE FROM thread WHERE id = ?1";
// A merged thread keeps one sleeping snooze, the one that wakes first; ties go to the older row.
constexpr std::string_view kKeepFirstWake =
    "DELETE FROM snooze WHERE state = 'sleeping' AND thread_id IN (?1, ?2) AND id != (\n"
    "SELECT id FROM snooze WHERE state = 'sleeping' AND thread_id IN (?1, ?2)\n"
    "ORDER BY wake_at, id LIMIT 1)";
constexpr std::string_view kMoveSnoozes = "UPDATE snooze SET thread_id = ?1 WHERE thread_id = ?2";
// Only fired reminders name their thread; unfired ones find it through their Message-ID.
constexpr std::string_view kMoveReminders =
    "UPDATE reminder SET thread_id = ?1 WHERE fired = 1 AND thread_id = ?2";
constexpr std::string_view kRecordKey =
    "INSERT INTO thread_key (account_id, key, thread_id) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT (account_id, key) DO NOTHING";

constexpr std::string_view kInsertMessage =
    "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, from_name,\n"
    "from_addr, to_addrs, cc_addrs, subject, snippet, flags,\n"
    "has_attachments, size, blob, list_id, list_unsubscribe)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
constexpr std::string_view kInsertFts =
    "INSERT INTO message_fts (rowid, subject, sender, recipients, body) VALUES (?1, ?2, ?3, ?4, "
    "?5)";

// A positive page count merges only levels with at least the table's 'usermerge' segments.
constexpr std::string_view kMergeIndex =
    "INSERT INTO message_fts (message_fts, rank) VALUES ('merge', ?1)";

constexpr std::string_view kOtherLinks =
    "SELECT mailbox_id FROM message_mailbox WHERE message_id = ?1 AND mailbox_id != ?2";
constexpr std::string_view kDropOtherLinks =
    "DELETE FROM message_mailbox WHERE message_id = ?1 AND mailbox_id != ?2";
constexpr std::string_view kLabelLink =
    "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (?1, ?2, NULL)";

constexpr std::string_view kUnlink =
    "DELETE FROM message_mailbox WHERE mailbox_id = ?1 AND message_id = ?2";
constexpr std::string_view kHasLink =
    "SELECT EXISTS (SELECT 1 FROM message_mailbox WHERE message_id = ?1)";
constexpr std::string_view kDropLinks = "DELETE FROM message_mailbox WHERE message_id = ?1";
constexpr std::string_view kDropFts = "DELETE FROM message_fts WHERE rowid = ?1";
constexpr std::string_view kDropMessage = "DELETE FROM message WHERE id = ?1";

constexpr std::string_view kMailboxLinks =
    "SELECT message_id FROM message_mailbox WHERE mailbox_id = ?1";
constexpr std::string_view kUnconfirmedLinks =
    "SELECT message_id FROM message_mailbox WHERE mailbox_id = ?1 AND uid IS NULL";
constexpr std::string_view kMailboxUids =
    "SELECT mm.uid, m.id, m.flags FROM message_mailbox mm JOIN message m ON m.id = mm.message_id\n"
    "WHERE mm.mailbox_id = ?1 AND mm.uid IS NOT NULL";

constexpr std::string_view kEnvelopeColumns =
    "SELECT from_name, from_addr, to_addrs, cc_addrs, subject FROM message WHERE id = ?1";
// The index's own table of row sizes holds a row for every full-text row.
constexpr std::string_view kHasFts =
    "SELECT EXISTS (SELECT 1 FROM message_fts_docsize WHERE id = ?1)";
constexpr std::string_view kHeadersLeft =
    "SELECT id, from_name, from_addr, to_addrs, cc_addrs, subject FROM message m\n"
    "WHERE account_id = ?1 AND blob IS NULL\n"
    "AND NOT EXISTS (SELECT 1 FROM message_fts_docsize d WHERE d.id = m.id) ORDER BY id";
constexpr std::string_view kSetBody =
    "UPDATE message SET blob = ?2, snippet = ?3, has_attachments = ?4,\n"
    "list_id = coalesce(?5, list_id), list_unsubscribe = coalesce(?6, list_unsubscribe)\n"
    "WHERE id = ?1";
constexpr std::string_view kTextLater =
    "INSERT INTO text_pending (message_id, body_text) VALUES (?1, ?2)\n"
    "ON CONFLICT DO UPDATE SET body_text = excluded.body_text";
constexpr std::string_view kTextDone = "DELETE FROM text_pending WHERE message_id = ?1";
constexpr std::string_view kKeptTextBatch =
    "SELECT message_id, body_text FROM text_pending\n"
    "WHERE message_id > ?1 AND body_text IS NOT NULL ORDER BY message_id LIMIT ?2";
constexpr std::string_view kTextPendingBatch =
    "SELECT t.message_id, coalesce(m.blob, ''), t.body_text FROM text_pending t\n"
    "JOIN message m ON m.id = t.message_id WHERE t.message_id > ?1 ORDER BY t.message_id LIMIT ?2";
constexpr std::string_view kLocation =
    "SELECT m.account_id, b.id, b.remote_id, mm.uid, m.blob FROM message m\n"
    "JOIN message_mailbox mm ON mm.message_id = m.id AND mm.uid IS NOT NULL\n"
    "JOIN mailbox b ON b.id = mm.mailbox_id\n"
    "WHERE m.id = ?1 LIMIT 1";
constexpr std::string_view kUidLinks =
    "SELECT mailbox_id, uid FROM message_mailbox WHERE message_id = ?1 AND uid IS NOT NULL";
constexpr std::string_view kWithoutBody =
    "SELECT m.id, mm.mailbox_id, mm.uid, m.size FROM message m\n"
    "JOIN message_mailbox mm ON mm.message_id = m.id AND mm.uid IS NOT NULL\n"
    "WHERE m.account_id = ?1 AND m.blob IS NULL AND m.size <= ?2 AND m.id < ?3\n"
    "GROUP BY m.id ORDER BY m.id DESC LIMIT ?4";
constexpr std::string_view kHeaderMessageId =
    "SELECT message_id FROM message WHERE id = ?1 AND message_id IS NOT NULL";
constexpr std::string_view kHeaderScanBatch =
    "SELECT h.message_id, coalesce(m.blob, '') FROM header_scan h LEFT JOIN message m ON m.id = "
    "h.message_id LIMIT ?1";
constexpr std::string_view kSetListHeaders =
    "UPDATE message SET list_id = coalesce(?2, list_id), list_unsubscribe = coalesce(?3, "
    "list_unsubscribe) WHERE id = ?1";
constexpr std::string_view kSmimeScanBatch =
    "SELECT s.message_id, coalesce(m.blob, '') FROM smime_scan s LEFT JOIN message m ON m.id = "
    "s.message_id LIMIT ?1";

// Bound in place of the list headers of a missing body: NULL, without copying an optional.
const std::optional<std::string> kNoText;

int64_t second_base(int64_t date) {
  return std::clamp<int64_t>(date, 0, kLastIdSecond) << model::kMessageIdShift;
}

// The first id at or after `from` that no message holds; none when every id up to the largest
// is taken.
Result<std::optional<int64_t>> first_free_from(Connection& conn, int64_t from) {
  VOREL_ASSIGN(bool taken, conn.query_one<bool>(kIdTaken, from));
  if (!taken) return std::optional<int64_t>(from);
  // `from` starts a run of taken ids; the first free id follows the run's end.
  VOREL_ASSIGN(auto end,
               conn.query_row<int64_t>(kEndOfRun, from, std::numeric_limits<int64_t>::max()));
  if (!end) return std::optional<int64_t>();
  return std::optional<int64_t>(*end + 1);
}

// The first id at or after `from` that no message holds and none ever held: ids at or below
// their second's mark may have belonged to a deleted message, so they are skipped.
Result<std::optional<int64_t>> first_fresh_from(Connection& conn, int64_t from) {
  for (;;) {
    const int64_t second = from >> model::kMessageIdShift;
    VOREL_ASSIGN(auto mark, conn.query_row<int64_t>(kMarkOf, second));
    if (mark && *mark >= from) {
      if (*mark == std::numeric_limits<int64_t>::max()) return std::optional<int64_t>();
      from = *mark + 1;
      continue;
    }
    VOREL_ASSIGN(auto free, first_free_from(conn, from));
    // A free id in a later second still has to clear that second's mark.
    if (!free || (*free >> model::kMessageIdShift) == second) return free;
    from = *free;
  }
}

// A second whose counter is used up spills into the ids after its range, which keeps the id
// close to its date. The very last second has nothing after it, so any never-used gap inside it
// serves.
Result<MessageId> spill_id(Connection& conn, int64_t base) {
  const int64_t from = base < kLastBase ? base + kIdsPerSecond : base;
  VOREL_ASSIGN(auto free, first_fresh_from(conn, from));
  if (!free) return std::unexpected(Error::database("no free message id left"));
  return MessageId{*free};
}

bool is_reply_prefix(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kPrefixes = {"re", "aw", "fw",  "sv",  "vs",
                                                                 "tr", "wg", "fwd", "rif", "antw"};
  return std::ranges::any_of(kPrefixes,
                             [&](std::string_view p) { return text::ascii_iequals(word, p); });
}

std::string with_prefix(std::string_view prefix, std::string_view value) {
  std::string key;
  key.reserve(prefix.size() + value.size());
  key.append(prefix).append(value);
  return key;
}

// The thread a new message belongs to: found through its keys (Message-IDs, or the provider's
// thread id) and, for a message without reference headers whose subject had a reply prefix,
// through its subject. Threads the keys show to be one are merged into the smallest id, taking
// their snoozes and fired reminders along; every key is recorded for the target unless it
// already maps to a thread.
Result<ThreadId> resolve_thread(Connection& conn, const model::NewMessage& m) {
  const model::Envelope& env = m.envelope;
  const bool header_mode = !m.provider_thread;
  std::vector<std::string> keys;
  if (!header_mode) {
    keys.push_back(with_prefix("x:", *m.provider_thread));
  } else {
    keys.reserve(1 + env.references.size() + env.in_reply_to.size());
    if (env.message_id) keys.push_back(with_prefix("m:", *env.message_id));
    for (const auto& r : env.references) keys.push_back(with_prefix("m:", r));
    for (const auto& r : env.in_reply_to) keys.push_back(with_prefix("m:", r));
  }
  const BaseSubject subject = base_subject(env.subject);
  std::optional<std::string> subject_key;
  if (!subject.text.empty()) subject_key = with_prefix("s:", subject.text);

  std::vector<ThreadId> found;
  // Keys found here already map to a thread (merges below only re-point them), so recording
  // them again would change nothing; they are skipped to keep the per-message work down.
  std::vector<char> mapped(keys.size(), 0);
  bool subject_mapped = false;
  {
    VOREL_ASSIGN(auto lookup, conn.prepare(kKeyLookup));
    auto look_up = [&](const std::string& key) -> Result<bool> {
      VOREL_TRY(lookup.bind(m.account_id, key));
      VOREL_ASSIGN(bool has, lookup.step());
      if (!has) return false;
      VOREL_ASSIGN(auto thread, lookup.row().get<ThreadId>(0));
      if (std::ranges::find(found, thread) == found.end()) found.push_back(thread);
      return true;
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
      VOREL_ASSIGN(bool has, look_up(keys[i]));
      mapped[i] = has;
    }
    if (header_mode && env.references.empty() && env.in_reply_to.empty() && found.empty() &&
        subject_key && subject.removed) {
      VOREL_ASSIGN(subject_mapped, look_up(*subject_key));
    }
  }

  ThreadId target;
  if (found.empty()) {
    VOREL_TRY(conn.execute(kNewThread, m.account_id));
    target = ThreadId{conn.last_insert_rowid()};
  } else {
    target = *std::ranges::min_element(found);
    for (ThreadId other : found) {
      if (other == target) continue;
      VOREL_TRY(conn.execute(kMoveMessages, target, other));
      VOREL_TRY(conn.execute(kMoveKeys, target, other));
      VOREL_TRY(conn.execute(kKeepFirstWake, target, other));
      VOREL_TRY(conn.execute(kMoveSnoozes, target, other));
      VOREL_TRY(conn.execute(kMoveReminders, target, other));
      VOREL_TRY(conn.execute(kDropThread, other));
    }
  }

  VOREL_ASSIGN(auto record, conn.prepare(kRecordKey));
  auto record_key = [&](const std::string& key) -> Result<void> {
    VOREL_TRY(record.bind(m.account_id, key, target));
    VOREL_TRY(record.step());
    return {};
  };
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!mapped[i]) VOREL_TRY(record_key(keys[i]));
  if (subject_key && !subject_mapped) VOREL_TRY(record_key(*subject_key));
  return target;
}

// `primary` when present, else `fallback`: the envelope's list header wins over the body's.
const std::optional<std::string>& first_present(const std::optional<std::string>& primary,
                                                const std::optional<std::string>& fallback) {
  return primary ? primary : fallback;
}

// Deletes one message with its links and full-text row; true when a message row was there.
Result<bool> delete_one(Connection& conn, MessageId id) {
  VOREL_TRY(conn.execute(kDropLinks, id));
  VOREL_TRY(conn.execute(kDropFts, id));
  VOREL_ASSIGN(int deleted, conn.execute(kDropMessage, id));
  return deleted > 0;
}

template <class... A>
Result<std::vector<ScanEntry>> scan_batch(Connection& conn, std::string_view sql,
                                          const A&... args) {
  return conn.query_map(
      sql,
      [](const Row& row) -> Result<ScanEntry> {
        VOREL_ASSIGN(auto id, row.get<MessageId>(0));
        VOREL_ASSIGN(auto blob, row.get<std::string>(1));
        return ScanEntry{id, std::move(blob)};
      },
      args...);
}

}  // namespace

// --- Ids ---------------------------------------------------------------------------------

Result<MessageId> allocate_id(Connection& conn, int64_t date) {
  const int64_t base = second_base(date);
  const int64_t last = base + model::kMessageIdCounterMask;
  VOREL_ASSIGN(int64_t top,
               conn.query_one<int64_t>(kTopOfSecond, base, last, base >> model::kMessageIdShift));
  if (top < base) return MessageId{base};
  if (top < last) return MessageId{top + 1};
  return spill_id(conn, base);
}

MessageId date_to_id_floor(int64_t date) { return MessageId{second_base(date)}; }

BaseSubject base_subject(std::string_view subject) {
  std::string_view s = text::trim(subject);
  bool removed = false;
  for (;;) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) break;
    std::string_view word = s.substr(0, colon);
    word = text::trim(word.substr(0, word.find('[')));
    if (!is_reply_prefix(word)) break;
    s = text::trim_start(s.substr(colon + 1));
    removed = true;
  }
  std::string joined;
  joined.reserve(s.size());
  for (std::string_view w : text::split_space(s)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  return BaseSubject{text::to_lower(joined), removed};
}

// --- Storing and linking -----------------------------------------------------------------

namespace {

// insert_message without its full-text row when `index` is false; the caller then indexes the
// new message itself before the transaction ends.
Result<Inserted> insert_one(Connection& conn, const model::NewMessage& m, bool index) {
  VOREL_ASSIGN(auto known, conn.query_row<MessageId>(kKnown, m.account_id, m.remote_id));
  if (known) {
    VOREL_TRY(link_mailbox(conn, *known, m.mailbox_id, m.uid));
    if (m.flags_known) VOREL_TRY(set_flags(conn, *known, m.flags));
    return Inserted{*known, true};
  }

  const model::Envelope& env = m.envelope;
  if (env.message_id) {
    VOREL_ASSIGN(auto local, conn.query_row<MessageId>(kLocalCopy, m.account_id, *env.message_id,
                                                       m.mailbox_id));
    if (local) {
      if (m.flags_known)
        VOREL_TRY(conn.execute(kAdopt, *local, m.remote_id, m.flags));
      else
        VOREL_TRY(conn.execute(kAdoptKeepingFlags, *local, m.remote_id));
      VOREL_TRY(link_mailbox(conn, *local, m.mailbox_id, m.uid));
      return Inserted{*local, true};
    }
  }

  VOREL_ASSIGN(ThreadId thread, resolve_thread(conn, m));
  VOREL_ASSIGN(MessageId id, allocate_id(conn, m.date));
  const model::BodyInfo* body = m.body ? &*m.body : nullptr;
  // An empty view from a literal, never a null one: a null pointer would bind NULL.
  const std::string_view snippet = body ? std::string_view(body->snippet) : std::string_view("");
  const std::optional<std::string_view> blob =
      body ? std::optional<std::string_view>(body->blob) : std::nullopt;
  VOREL_TRY(
      conn.execute(kInsertMessage, id, m.account_id, m.remote_id, thread, env.message_id, m.date,
                   env.from_name, env.from_addr, env.to_addrs, env.cc_addrs, env.subject, snippet,
                   m.flags, body ? body->has_attachments : env.has_attachments, m.size, blob,
                   first_present(env.list_id, body ? body->list_id : kNoText),
                   first_present(env.list_unsubscribe, body ? body->list_unsubscribe : kNoText)));
  VOREL_TRY(link_mailbox(conn, id, m.mailbox_id, m.uid));
  if (index)
    VOREL_TRY(index_fts(conn, id, env, body ? std::string_view(body->text) : std::string_view("")));
  if (body && body->invitations)
    VOREL_TRY(invitations::set_invitations(conn, id, *body->invitations));
  return Inserted{id, false};
}

}  // namespace

Result<Inserted> insert_message(Connection& conn, const model::NewMessage& m) {
  return insert_one(conn, m, true);
}

Result<std::vector<Inserted>> insert_messages(Connection& conn,
                                              std::span<const model::NewMessage> batch,
                                              bool headers_later) {
  std::vector<Inserted> out;
  out.reserve(batch.size());
  std::vector<std::size_t> created;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    VOREL_ASSIGN(Inserted r, insert_one(conn, batch[i], false));
    if (!r.known) created.push_back(i);
    out.push_back(r);
  }
  // The full-text index keeps pending rows in memory only while rowids grow; a smaller rowid
  // flushes them to a new segment. Ids follow dates, not the order a server sends mail in, so
  // indexing in id order keeps one flush per batch instead of nearly one per message.
  std::ranges::sort(created, [&](std::size_t a, std::size_t b) { return out[a].id < out[b].id; });
  for (std::size_t i : created) {
    const model::NewMessage& m = batch[i];
    if (headers_later && !m.body) continue;
    VOREL_TRY(index_fts(conn, out[i].id, m.envelope,
                        m.body ? std::string_view(m.body->text) : std::string_view("")));
  }
  return out;
}

Result<std::size_t> index_headers_left(Connection& conn, model::AccountId account) {
  using Row =
      std::tuple<MessageId, std::string, std::string, std::string, std::string, std::string>;
  VOREL_ASSIGN(auto rows, conn.query_all<Row>(kHeadersLeft, account));
  for (const auto& [id, from_name, from_addr, to_addrs, cc_addrs, subject] : rows) {
    model::Envelope env;
    env.from_name = from_name;
    env.from_addr = from_addr;
    env.to_addrs = to_addrs;
    env.cc_addrs = cc_addrs;
    env.subject = subject;
    VOREL_TRY(index_fts(conn, id, env, ""));
  }
  return rows.size();
}

Result<void> link_mailbox(Connection& conn, MessageId message, MailboxId mailbox,
                          std::optional<uint32_t> uid) {
  VOREL_TRY(conn.execute(kLinkUpsert, mailbox, message, uid));
  return {};
}

Result<void> set_flags(Connection& conn, MessageId message, model::Flags flags) {
  VOREL_TRY(conn.execute(kSetFlags, message, flags));
  return {};
}

Result<void> set_size(Connection& conn, MessageId message, int64_t size) {
  VOREL_TRY(conn.execute("UPDATE message SET size = ?2 WHERE id = ?1", message, size));
  return {};
}

Result<bool> merge_text_index(Connection& conn, int pages) {
  // The command reports no result of its own: the merge's own writes to the index's tables
  // count as changes, the command itself as one.
  const int64_t before = sqlite3_total_changes64(conn.raw());
  VOREL_TRY(conn.execute(kMergeIndex, std::max(pages, 1)));
  return sqlite3_total_changes64(conn.raw()) - before > 1;
}

Result<bool> merge_text_index_while(Connection& conn, const std::function<bool()>& go_on,
                                    int slices, int pages) {
  for (int n = 1;; ++n) {
    VOREL_ASSIGN(bool merged, merge_text_index(conn, pages));
    if (!merged || n >= slices || !go_on()) return merged;
  }
}

Result<void> index_fts(Connection& conn, MessageId message, const model::Envelope& envelope,
                       std::string_view body) {
  std::string sender;
  sender.reserve(envelope.from_name.size() + 1 + envelope.from_addr.size());
  sender.append(envelope.from_name).append(" ").append(envelope.from_addr);
  std::string recipients;
  recipients.reserve(envelope.to_addrs.size() + 1 + envelope.cc_addrs.size());
  recipients.append(envelope.to_addrs).append(" ").append(envelope.cc_addrs);
  if (body.data() == nullptr) body = "";
  VOREL_TRY(conn.execute(kInsertFts, message, envelope.subject, sender, recipients, body));
  return {};
}

Result<void> set_labels(Connection& conn, MessageId message, MailboxId keep,
                        std::span<const MailboxId> labels) {
  VOREL_ASSIGN(auto current, conn.query_all<MailboxId>(kOtherLinks, message, keep));
  std::ranges::sort(current);
  std::vector<MailboxId> wanted;
  wanted.reserve(labels.size());
  for (MailboxId l : labels)
    if (l != keep) wanted.push_back(l);
  std::ranges::sort(wanted);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (current == wanted) return {};
  VOREL_TRY(conn.execute(kDropOtherLinks, message, keep));
  for (MailboxId l : wanted) VOREL_TRY(conn.execute(kLabelLink, l, message));
  return {};
}

Result<void> unlink_messages(Connection& conn, MailboxId mailbox, std::span<const MessageId> ids) {
  for (MessageId id : ids) {
    VOREL_TRY(conn.execute(kUnlink, mailbox, id));
    VOREL_ASSIGN(bool linked, conn.query_one<bool>(kHasLink, id));
    if (linked) continue;
    VOREL_TRY(conn.execute(kDropFts, id));
    VOREL_TRY(conn.execute(kDropMessage, id));
  }
  return {};
}

Result<void> clear_mailbox(Connection& conn, MailboxId mailbox) {
  VOREL_ASSIGN(auto ids, conn.query_all<MessageId>(kMailboxLinks, mailbox));
  return unlink_messages(conn, mailbox, ids);
}

Result<bool> numbered_under_other(Connection& conn, MailboxId mailbox, uint32_t uidvalidity) {
  const std::string folder = fmt::format("{}/", mailbox.value);
  const std::string numbering = fmt::format("{}/{}/", mailbox.value, uidvalidity);
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM message_mailbox mm JOIN message m ON m.id = mm.message_id\n"
      "WHERE mm.mailbox_id = ?1 AND mm.uid IS NOT NULL AND substr(m.remote_id, 1, length(?2)) = "
      "?2\n"
      "AND substr(m.remote_id, 1, length(?3)) != ?3)",
      mailbox, folder, numbering);
}

Result<void> drop_unconfirmed(Connection& conn, MailboxId mailbox) {
  VOREL_ASSIGN(auto ids, conn.query_all<MessageId>(kUnconfirmedLinks, mailbox));
  return unlink_messages(conn, mailbox, ids);
}

Result<void> delete_messages(Connection& conn, std::span<const MessageId> ids) {
  for (MessageId id : ids) VOREL_TRY(delete_one(conn, id));
  return {};
}

Result<std::size_t> delete_unfiled(Connection& conn, std::span<const MessageId> ids) {
  std::size_t deleted = 0;
  for (MessageId id : ids) {
    VOREL_ASSIGN(bool linked, conn.query_one<bool>(kHasLink, id));
    if (linked) continue;
    // Only rows really deleted count: a missing or repeated id has no link either.
    VOREL_ASSIGN(bool was_there, delete_one(conn, id));
    if (was_there) ++deleted;
  }
  return deleted;
}

Result<std::unordered_map<uint32_t, UidEntry>> mailbox_uids(Connection& conn, MailboxId mailbox) {
  VOREL_ASSIGN(auto st, conn.prepare(kMailboxUids));
  VOREL_TRY(st.bind(mailbox));
  std::unordered_map<uint32_t, UidEntry> out;
  for (;;) {
    VOREL_ASSIGN(bool has, st.step());
    if (!has) break;
    auto row = st.row();
    VOREL_ASSIGN(auto uid, row.get<uint32_t>(0));
    VOREL_ASSIGN(auto id, row.get<MessageId>(1));
    VOREL_ASSIGN(auto flags, row.get<model::Flags>(2));
    out.insert_or_assign(uid, UidEntry{id, flags});
  }
  return out;
}

// --- Bodies, locations and re-scans --------------------------------------------------------

namespace {

// The header fields of a stored message that its full-text row holds; none when it is gone.
Result<std::optional<model::Envelope>> indexed_envelope(Connection& conn, MessageId id) {
  using Columns = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  VOREL_ASSIGN(auto columns, conn.query_row<Columns>(kEnvelopeColumns, id));
  if (!columns) return std::optional<model::Envelope>();
  model::Envelope env;
  std::tie(env.from_name, env.from_addr, env.to_addrs, env.cc_addrs, env.subject) =
      std::move(*columns);
  return std::optional<model::Envelope>(std::move(env));
}

Result<void> attach_one(Connection& conn, MessageId id, const model::BodyInfo& body,
                        BodyText text) {
  VOREL_ASSIGN(int updated,
               conn.execute(kSetBody, id, body.blob, body.snippet, body.has_attachments,
                            body.list_id, body.list_unsubscribe));
  if (updated == 0) return {};
  if (text == BodyText::now) {
    VOREL_ASSIGN(auto stored, indexed_envelope(conn, id));
    // Deleting a row leaves a tombstone that every later merge of the index checks; a message
    // whose headers were left for its body has no row to delete.
    VOREL_ASSIGN(bool indexed, conn.query_one<bool>(kHasFts, id));
    if (indexed) VOREL_TRY(conn.execute(kDropFts, id));
    if (stored) VOREL_TRY(index_fts(conn, id, *stored, body.text));
    VOREL_TRY(conn.execute(kTextDone, id));
  } else {
    // The indexer writes the row whole: a row of headers now would have to be deleted then, and
    // deletions cost every later merge of the index far more than the row saves.
    VOREL_TRY(conn.execute(kTextLater, id, body.text));
  }
  if (body.invitations) VOREL_TRY(invitations::set_invitations(conn, id, *body.invitations));
  return {};
}

}  // namespace

Result<void> attach_body(Connection& conn, MessageId id, const model::BodyInfo& body) {
  return attach_one(conn, id, body, BodyText::now);
}

Result<void> attach_bodies(Connection& conn, std::span<const MessageId> ids,
                           std::span<const model::BodyInfo> bodies, BodyText text,
                           const std::function<bool()>& index_while) {
  assert(ids.size() == bodies.size());
  // Rewriting a full-text row whose id is below the last one written flushes the index's
  // pending rows to a new segment; in id order the whole batch stays in memory until commit.
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  for (std::size_t i : order) {
    const bool now = text == BodyText::now || (index_while && index_while());
    VOREL_TRY(attach_one(conn, ids[i], bodies[i], now ? BodyText::now : BodyText::later));
  }
  return {};
}

Result<std::vector<PendingText>> text_pending_batch(Connection& conn, MessageId after,
                                                    int64_t limit) {
  return conn.query_map(
      kTextPendingBatch,
      [](const Row& row) -> Result<PendingText> {
        VOREL_ASSIGN(auto id, row.get<MessageId>(0));
        VOREL_ASSIGN(auto blob, row.get<std::string>(1));
        VOREL_ASSIGN(auto text, row.get<std::optional<std::string>>(2));
        return PendingText{id, std::move(blob), std::move(text)};
      },
      after, limit);
}

Result<bool> finish_text(Connection& conn, MessageId id, std::optional<std::string_view> body) {
  // Off the list first: a message no longer on it was indexed since, with a body as new.
  VOREL_ASSIGN(int taken, conn.execute(kTextDone, id));
  if (taken == 0) return false;
  VOREL_ASSIGN(auto stored, indexed_envelope(conn, id));
  if (!stored) return false;
  const model::Envelope& env = *stored;
  VOREL_ASSIGN(bool indexed, conn.query_one<bool>(kHasFts, id));
  if (indexed) {
    if (!body) return false;
    VOREL_TRY(conn.execute(kDropFts, id));
  }
  VOREL_TRY(index_fts(conn, id, env, body.value_or("")));
  return body.has_value();
}

Result<std::size_t> finish_kept_text(Connection& conn, std::size_t most,
                                     const std::function<bool()>& go_on) {
  // A few at a time: the writer may be wanted again after any one of them.
  constexpr int64_t kPage = 32;
  using Kept = std::tuple<MessageId, std::string>;
  std::vector<Kept> page;
  std::size_t at = 0;
  std::size_t done = 0;
  while (done < most && go_on()) {
    if (at == page.size()) {
      const MessageId after = page.empty() ? MessageId{0} : std::get<0>(page.back());
      VOREL_ASSIGN(page, conn.query_all<Kept>(kKeptTextBatch, after, kPage));
      at = 0;
      if (page.empty()) break;
    }
    const auto& [id, text] = page[at++];
    VOREL_TRY(finish_text(conn, id, text));
    ++done;
  }
  return done;
}

Result<int64_t> text_pending_count(Connection& conn) {
  return conn.query_one<int64_t>("SELECT count(*) FROM text_pending");
}

Result<std::optional<std::string>> message_blob(Connection& conn, MessageId id) {
  VOREL_ASSIGN(auto blob, conn.query_row<std::optional<std::string>>(
                              "SELECT blob FROM message WHERE id = ?1", id));
  if (!blob) return std::optional<std::string>();
  return std::move(*blob);
}

Result<std::optional<std::tuple<model::AccountId, std::optional<std::string>>>>
message_account_blob(Connection& conn, MessageId id) {
  return conn.query_row<std::tuple<model::AccountId, std::optional<std::string>>>(
      "SELECT account_id, blob FROM message WHERE id = ?1", id);
}

Result<std::optional<Location>> message_location(Connection& conn, MessageId id) {
  using Columns =
      std::tuple<model::AccountId, MailboxId, std::string, uint32_t, std::optional<std::string>>;
  VOREL_ASSIGN(auto row, conn.query_row<Columns>(kLocation, id));
  if (!row) return std::optional<Location>();
  auto& [account, mailbox, remote_id, uid, blob] = *row;
  return Location{account, mailbox, std::move(remote_id), uid, std::move(blob)};
}

Result<std::vector<ServerLocation>> server_locations(Connection& conn,
                                                     std::span<const MessageId> ids) {
  VOREL_ASSIGN(auto st, conn.prepare(kUidLinks));
  std::vector<ServerLocation> out;
  for (MessageId id : ids) {
    VOREL_TRY(st.bind(id));
    for (;;) {
      VOREL_ASSIGN(bool has, st.step());
      if (!has) break;
      VOREL_ASSIGN(auto mailbox, st.row().get<MailboxId>(0));
      VOREL_ASSIGN(auto uid, st.row().get<uint32_t>(1));
      out.push_back(ServerLocation{mailbox, uid});
    }
  }
  return out;
}

Result<std::vector<BodyToFetch>> messages_without_body(Connection& conn, model::AccountId account,
                                                       uint32_t size_limit, MessageId bound,
                                                       int64_t limit) {
  return conn.query_map(
      kWithoutBody,
      [](const Row& row) -> Result<BodyToFetch> {
        VOREL_ASSIGN(auto id, row.get<MessageId>(0));
        VOREL_ASSIGN(auto mailbox, row.get<MailboxId>(1));
        VOREL_ASSIGN(auto uid, row.get<uint32_t>(2));
        VOREL_ASSIGN(auto size, row.get<uint32_t>(3));
        return BodyToFetch{id, mailbox, uid, size};
      },
      account, size_limit, bound, limit);
}

Result<std::vector<std::string>> header_message_ids(Connection& conn,
                                                    std::span<const MessageId> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (MessageId id : ids) {
    VOREL_ASSIGN(auto found, conn.query_row<std::string>(kHeaderMessageId, id));
    if (found) out.push_back(std::move(*found));
  }
  return out;
}

Result<std::vector<ScanEntry>> header_scan_batch(Connection& conn, int64_t limit) {
  return scan_batch(conn, kHeaderScanBatch, limit);
}

Result<void> finish_header_scan(Connection& conn, MessageId id,
                                const std::optional<std::string>& list_id,
                                const std::optional<std::string>& list_unsubscribe) {
  VOREL_TRY(conn.execute(kSetListHeaders, id, list_id, list_unsubscribe));
  VOREL_TRY(conn.execute("DELETE FROM header_scan WHERE message_id = ?1", id));
  return {};
}

Result<std::vector<ScanEntry>> smime_scan_batch(Connection& conn, int64_t limit) {
  return scan_batch(conn, kSmimeScanBatch, limit);
}

Result<void> finish_smime_scan(Connection& conn, MessageId id) {
  VOREL_TRY(conn.execute("DELETE FROM smime_scan WHERE message_id = ?1", id));
  return {};
}

}  // namespace vorel::store::messages
