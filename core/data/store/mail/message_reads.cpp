// Message reads for the modules above the store. Each runs on whatever connection the caller
// holds, inside or outside a transaction.
#include "core/data/store/mail/message_reads.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/data/store/db/sql_model.h"

namespace vorel::store::lookups {
namespace {

using model::MessageId;

// The order of these columns is a contract with thread_messages, which reads them by position: 9
// is the Message-ID, 10 the VIP test and 11 the account. Insert a column in the middle and every
// later index there must move. Sorting by id gives oldest first because allocate_id puts the
// second of the date in an id's high bits.
constexpr std::string_view kThreadMessages =
    "SELECT id, from_name, from_addr, to_addrs, cc_addrs, date, snippet, flags, subject, "
    "message_id, EXISTS (SELECT 1 FROM vip v WHERE v.address = message.from_addr), account_id "
    "FROM message WHERE thread_id = ?1 ORDER BY id";

// Newest here means the highest id, as in kNewestMessage, while kUnsubscribeSource goes by date.
constexpr std::string_view kNewestSubject =
    "SELECT subject FROM message WHERE thread_id = ?1 ORDER BY id DESC LIMIT 1";

constexpr std::string_view kNewestMessage = "SELECT max(id) FROM message WHERE thread_id = ?1";

// EXISTS yields one row of 0 or 1 even for a thread without messages, so query_one in
// has_list_unsubscribe always has a row to read.
constexpr std::string_view kHasListUnsubscribe =
    "SELECT EXISTS (SELECT 1 FROM message WHERE thread_id = ?1 AND list_unsubscribe IS NOT NULL)";

// The IS NULL test is 0 for a message with the header and 1 for one without, so those with it sort
// first and the date decides among them. With headers at dates 100 and 200 and none at 300, the
// row dated 200 wins. Nothing is filtered out, so a thread without any header still gives its
// latest message.
constexpr std::string_view kUnsubscribeSource =
    "SELECT id, account_id, CASE from_name WHEN '' THEN from_addr ELSE from_name END "
    "FROM message WHERE thread_id = ?1 ORDER BY list_unsubscribe IS NULL, date DESC LIMIT 1";

// A message linked to several inbox mailboxes joins to several rows; new_mail_row steps once, so
// it is still announced once. A message in no inbox joins to none.
const std::string kNewMail = fmt::format(
    "SELECT m.thread_id, CASE m.from_name WHEN '' THEN m.from_addr ELSE m.from_name END, "
    "m.subject,\n"
    "EXISTS (SELECT 1 FROM vip v WHERE v.address = m.from_addr)\n"
    "FROM message m JOIN message_mailbox mm ON mm.message_id = m.id\n"
    "JOIN mailbox b ON b.id = mm.mailbox_id AND b.role = 'inbox'\n"
    "WHERE m.id = ?1 AND (m.flags & {}) = 0 AND m.date >= ?2",
    model::flag::kSeen);

// Rows the store may recognise an import as: the same bytes imported before, or a local copy
// sharing the Message-ID.
// Two indexed lookups: joined by OR, SQLite scans every message of the account instead.
constexpr std::string_view kRecognisable =
    "SELECT id, flags FROM message WHERE account_id = ?1 AND remote_id = ?2\n"
    "UNION ALL\n"
    "SELECT id, flags FROM message WHERE account_id = ?1 AND message_id = ?3";

// UNION, unlike UNION ALL, drops duplicates, so a blob shared by a message and an event is listed
// once.
constexpr std::string_view kBlobsInUse =
    "SELECT blob FROM message WHERE blob IS NOT NULL UNION SELECT blob FROM outbox UNION SELECT "
    "blob FROM event WHERE blob IS NOT NULL";

// The one row of kNewMail for a message, or none when it is not to be announced or cannot be
// read; a single bad row never stops the others.
std::optional<NewMailRow> new_mail_row(Statement& st, MessageId id, int64_t since) {
  if (!st.bind(id, since)) return std::nullopt;
  auto has = st.step();
  // A failed step and an empty result are treated alike, which keeps one message's error out of
  // new_mail's result.
  if (!has || !*has) return std::nullopt;
  Row row = st.row();
  auto thread = row.get<model::ThreadId>(0);
  auto from = row.get<std::string>(1);
  auto subject = row.get<std::string>(2);
  auto vip = row.get<bool>(3);
  if (!thread || !from || !subject || !vip) return std::nullopt;
  return NewMailRow{*thread, std::move(*from), std::move(*subject), *vip};
}

}  // namespace

Result<model::AccountId> message_account(Connection& conn, MessageId id) {
  return conn.query_one<model::AccountId>("SELECT account_id FROM message WHERE id = ?1", id);
}

// query_row turns a missing row into an empty optional, where query_one in message_account makes
// it an error.
Result<std::optional<model::AccountId>> find_message_account(Connection& conn, MessageId id) {
  return conn.query_row<model::AccountId>("SELECT account_id FROM message WHERE id = ?1", id);
}

Result<std::tuple<model::AccountId, int64_t>> message_account_date(Connection& conn, MessageId id) {
  return conn.query_one<std::tuple<model::AccountId, int64_t>>(
      "SELECT account_id, date FROM message WHERE id = ?1", id);
}

Result<StoredHeaders> stored_headers(Connection& conn, MessageId id) {
  return conn.query_one<StoredHeaders>(
      "SELECT from_name, from_addr, to_addrs, subject FROM message WHERE id = ?1", id);
}

Result<std::vector<ThreadMessageRow>> thread_messages(Connection& conn, model::ThreadId thread) {
  std::vector<ThreadMessageRow> messages;
  std::set<std::string> seen;
  VOREL_ASSIGN(auto st, conn.prepare(kThreadMessages));
  VOREL_TRY(st.bind(thread));
  for (;;) {
    VOREL_ASSIGN(bool has, st.step());
    if (!has) break;
    Row row = st.row();
    VOREL_ASSIGN(auto message_id, row.get<std::optional<std::string>>(9));
    // The first row with a Message-ID wins, which is the lowest id; rows without one are all kept.
    // Ids 5, 6 and 7 with Message-IDs a, NULL and a give 5 and 6. Skipping before the other
    // columns are read means an unreadable column in a dropped copy cannot fail the call.
    if (message_id && !seen.insert(*message_id).second) continue;
    ThreadMessageRow m;
    VOREL_ASSIGN(m.id, row.get<MessageId>(0));
    VOREL_ASSIGN(m.from_name, row.get<std::string>(1));
    VOREL_ASSIGN(m.from_addr, row.get<std::string>(2));
    VOREL_ASSIGN(m.to_addrs, row.get<std::string>(3));
    VOREL_ASSIGN(m.cc_addrs, row.get<std::string>(4));
    VOREL_ASSIGN(m.date, row.get<int64_t>(5));
    VOREL_ASSIGN(m.snippet, row.get<std::string>(6));
    VOREL_ASSIGN(m.flags, row.get<model::Flags>(7));
    VOREL_ASSIGN(m.subject, row.get<std::string>(8));
    VOREL_ASSIGN(m.vip, row.get<bool>(10));
    VOREL_ASSIGN(m.account_id, row.get<model::AccountId>(11));
    messages.push_back(std::move(m));
  }
  return messages;
}

Result<std::optional<std::string>> newest_subject(Connection& conn, model::ThreadId thread) {
  return conn.query_row<std::string>(kNewestSubject, thread);
}

Result<MessageId> newest_message(Connection& conn, model::ThreadId thread) {
  // max() over no rows is one row of NULL.
  VOREL_ASSIGN(auto id, conn.query_one<std::optional<MessageId>>(kNewestMessage, thread));
  // A thread that does not exist and one that is empty both arrive here as NULL, so the two cannot
  // be told apart. Database failures have already returned above with their own error.
  if (!id) return std::unexpected(Error::not_found(fmt::format("thread {}", thread.value)));
  return *id;
}

Result<bool> has_list_unsubscribe(Connection& conn, model::ThreadId thread) {
  return conn.query_one<bool>(kHasListUnsubscribe, thread);
}

Result<std::optional<UnsubscribeSource>> unsubscribe_source(Connection& conn,
                                                            model::ThreadId thread) {
  using Columns = std::tuple<MessageId, model::AccountId, std::string>;
  VOREL_ASSIGN(auto row, conn.query_row<Columns>(kUnsubscribeSource, thread));
  // No row means only that the thread has no message. A source that is returned does not prove
  // there is a List-Unsubscribe header; has_list_unsubscribe answers that.
  if (!row) return std::optional<UnsubscribeSource>();
  auto& [message, account, list] = *row;
  return UnsubscribeSource{message, account, std::move(list)};
}

Result<std::vector<NewMailRow>> new_mail(Connection& conn, std::span<const MessageId> ids,
                                         int64_t since) {
  VOREL_ASSIGN(auto st, conn.prepare(kNewMail));
  std::vector<NewMailRow> found;
  // One prepared statement is bound anew for each id. The results can be fewer than the ids and
  // carry no message id, so they cannot be matched to the input by position; an id given twice is
  // looked up twice.
  for (MessageId id : ids)
    if (auto mail = new_mail_row(st, id, since)) found.push_back(std::move(*mail));
  return found;
}

Result<std::vector<std::tuple<MessageId, model::Flags>>> recognisable(Connection& conn,
                                                                      const model::NewMessage& m) {
  // A row matching on both remote id and Message-ID comes back twice, since UNION ALL keeps
  // duplicates. Without a Message-ID the second half compares with NULL, which is true for no row,
  // so only the remote id counts.
  return conn.query_all<std::tuple<MessageId, model::Flags>>(kRecognisable, m.account_id,
                                                             m.remote_id, m.envelope.message_id);
}

Result<std::vector<std::string>> blobs_in_use(Connection& conn) {
  return conn.query_all<std::string>(kBlobsInUse);
}

}  // namespace vorel::store::lookups
