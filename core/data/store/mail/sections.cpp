// Queries over section, vip, trusted_sender, snippet and snooze. Each function is a few plain
// statements on the caller's connection; the caller owns the transaction.
#include "core/data/store/mail/sections.h"

#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::sections {
namespace {

// A snooze row `s` holds while its thread has a message in the account's Snoozed mailbox.
#define VOREL_SNOOZE_HOLDS                                                                   \
  "EXISTS (SELECT 1 FROM message m\n"                                                        \
  "JOIN message_mailbox mm ON mm.message_id = m.id JOIN mailbox b ON b.id = mm.mailbox_id\n" \
  "WHERE m.thread_id = s.thread_id AND b.account_id = s.account_id AND b.role = 'snoozed')"

// Built from the same condition as kSnoozed, so the list and this check agree. The outer FROM
// yields no row for an unknown id, which is why that case is an error and not false.
constexpr std::string_view kSnoozeHolds =
    "SELECT " VOREL_SNOOZE_HOLDS " FROM snooze s WHERE s.id = ?1";

// The subject comes from the message with the highest id in the thread, whatever its mailbox. The
// held condition guarantees such a message, so a NULL here means that message has no subject.
constexpr std::string_view kSnoozed =
    "SELECT s.thread_id, s.account_id, s.wake_at,\n"
    "(SELECT subject FROM message WHERE thread_id = s.thread_id ORDER BY id DESC LIMIT 1)\n"
    "FROM snooze s WHERE s.state = 'sleeping' AND " VOREL_SNOOZE_HOLDS " ORDER BY s.wake_at";

#undef VOREL_SNOOZE_HOLDS

// Each inner min gives NULL when nothing matches, and the outer min skips NULLs: a snooze at 400
// and a reminder at 900 give 400, and two NULLs give NULL. Only reminders are bounded by ?2. One
// that is due but waits for its sent copy stays unfired, and without the bound it would keep the
// answer in the past round after round.
constexpr std::string_view kNextWake =
    "SELECT min(t) FROM (\n"
    "SELECT min(wake_at) AS t FROM snooze WHERE account_id = ?1 AND state = 'sleeping'\n"
    "UNION ALL\n"
    "SELECT min(remind_at) FROM reminder WHERE account_id = ?1 AND fired = 0 AND remind_at > "
    "?2)";

constexpr const char* kEmptyAddress = "There is no sender address to mark.";

}  // namespace

Result<std::vector<Section>> sections(Connection& conn) {
  return conn.query_map("SELECT id, name, query FROM section ORDER BY position, id",
                        [](const Row& r) -> Result<Section> {
                          VOREL_ASSIGN(auto id, r.get<int64_t>(0));
                          VOREL_ASSIGN(auto name, r.get<std::string>(1));
                          VOREL_ASSIGN(auto query, r.get<std::string>(2));
                          return Section{id, std::move(name), std::move(query)};
                        });
}

Result<void> set_sections(Connection& conn,
                          std::span<const std::pair<std::string, std::string>> list) {
  // The rows are inserted anew without ids, so an id read earlier from sections must not be relied
  // on afterwards. An empty list just leaves the table empty.
  VOREL_TRY(conn.execute("DELETE FROM section"));
  int64_t position = 0;
  for (const auto& [name, query] : list) {
    ++position;
    VOREL_TRY(conn.execute("INSERT INTO section (name, position, query) VALUES (?1, ?2, ?3)", name,
                           position, query));
  }
  return {};
}

Result<std::vector<std::string>> vips(Connection& conn) {
  return conn.query_all<std::string>("SELECT address FROM vip ORDER BY address");
}

Result<bool> is_vip(Connection& conn, std::string_view address) {
  // Trims as set_vip does, or padded input would miss its row. A blank address looks up '', which
  // set_vip refuses to add.
  return conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM vip WHERE address = ?1)",
                              text::trim(address));
}

Result<void> set_vip(Connection& conn, std::string_view address, bool vip) {
  // Trimmed before the emptiness test, so white space alone counts as empty. The refusal covers
  // adding only; removing a blank address goes on to the DELETE and succeeds.
  auto trimmed = text::trim(address);
  // An empty address would mark every message without a sender.
  if (vip && trimmed.empty()) return std::unexpected(Error::other(kEmptyAddress));
  if (vip) {
    // OR IGNORE makes a repeat succeed and leaves the existing row, with its spelling, in place.
    VOREL_TRY(conn.execute("INSERT OR IGNORE INTO vip (address) VALUES (?1)", trimmed));
    return {};
  }
  VOREL_TRY(conn.execute("DELETE FROM vip WHERE address = ?1", trimmed));
  return {};
}

Result<bool> is_sender_trusted(Connection& conn, std::string_view address) {
  return conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM trusted_sender WHERE address = ?1)",
                              text::trim(address));
}

// Keeps the same rules as set_vip on a table of its own, so marking a VIP does not trust the
// sender. A change to the rules of one belongs in the other.
Result<void> set_sender_trusted(Connection& conn, std::string_view address, bool trusted) {
  auto trimmed = text::trim(address);
  // A blank address is never trusted: it would trust every message without a sender.
  if (trusted && trimmed.empty()) return std::unexpected(Error::other(kEmptyAddress));
  if (trusted) {
    VOREL_TRY(conn.execute("INSERT OR IGNORE INTO trusted_sender (address) VALUES (?1)", trimmed));
    return {};
  }
  VOREL_TRY(conn.execute("DELETE FROM trusted_sender WHERE address = ?1", trimmed));
  return {};
}

Result<std::vector<Snippet>> snippets(Connection& conn) {
  return conn.query_map("SELECT id, name, body FROM snippet ORDER BY name COLLATE NOCASE, id",
                        [](const Row& r) -> Result<Snippet> {
                          VOREL_ASSIGN(auto id, r.get<int64_t>(0));
                          VOREL_ASSIGN(auto name, r.get<std::string>(1));
                          VOREL_ASSIGN(auto body, r.get<std::string>(2));
                          return Snippet{id, std::move(name), std::move(body)};
                        });
}

Result<int64_t> save_snippet(Connection& conn, const Snippet& snippet) {
  // Only the name is trimmed; the body is stored as given. A blank name is accepted and becomes an
  // empty one.
  auto name = text::trim(snippet.name);
  if (snippet.id != 0) {
    // ?1 is the id although it stands last in the statement, so the arguments are bound as id,
    // name, body.
    VOREL_TRY(conn.execute("UPDATE snippet SET name = ?2, body = ?3 WHERE id = ?1", snippet.id,
                           name, snippet.body));
    return snippet.id;
  }
  VOREL_TRY(conn.execute("INSERT INTO snippet (name, body) VALUES (?1, ?2)", name, snippet.body));
  // The rowid is state of the connection, so it has to be read before anything else inserts on it.
  return conn.last_insert_rowid();
}

Result<void> delete_snippet(Connection& conn, int64_t id) {
  VOREL_TRY(conn.execute("DELETE FROM snippet WHERE id = ?1", id));
  return {};
}

Result<std::vector<Snoozed>> snoozed(Connection& conn) {
  return conn.query_map(kSnoozed, [](const Row& r) -> Result<Snoozed> {
    VOREL_ASSIGN(auto thread, r.get<model::ThreadId>(0));
    VOREL_ASSIGN(auto account, r.get<model::AccountId>(1));
    VOREL_ASSIGN(auto wake_at, r.get<int64_t>(2));
    // Read as an optional because the subject subquery can give NULL.
    VOREL_ASSIGN(auto subject, r.get<std::optional<std::string>>(3));
    return Snoozed{thread, account, wake_at, std::move(subject)};
  });
}

Result<std::vector<std::pair<int64_t, model::ThreadId>>> due_snoozes(Connection& conn,
                                                                     model::AccountId account,
                                                                     int64_t now) {
  // The bound is inclusive: a wake_at of 400 is returned at 400 but not at 399. The rows come in
  // no set order, and a snooze is returned again on later calls until snooze_woken takes it out of
  // 'sleeping'.
  return conn.query_map(
      "SELECT id, thread_id FROM snooze WHERE account_id = ?1 AND state = 'sleeping' AND "
      "wake_at <= ?2",
      [](const Row& r) -> Result<std::pair<int64_t, model::ThreadId>> {
        VOREL_ASSIGN(auto id, r.get<int64_t>(0));
        VOREL_ASSIGN(auto thread, r.get<model::ThreadId>(1));
        return std::pair{id, thread};
      },
      account, now);
}

Result<bool> snooze_holds(Connection& conn, int64_t snooze_id) {
  return conn.query_one<bool>(kSnoozeHolds, snooze_id);
}

Result<void> snooze_woken(Connection& conn, int64_t snooze_id) {
  // Leaving 'sleeping' takes the row out of snoozed, due_snoozes and next_wake at once; the row
  // itself stays. Were it skipped for a handled snooze, next_wake would go on returning its past
  // time. An unknown id changes nothing and succeeds.
  VOREL_TRY(conn.execute("UPDATE snooze SET state = 'woken' WHERE id = ?1", snooze_id));
  return {};
}

Result<std::optional<int64_t>> next_wake(Connection& conn, model::AccountId account, int64_t now) {
  // The outer min always yields exactly one row, so query_one fits, and "nothing to wake for"
  // arrives as a NULL in it.
  return conn.query_one<std::optional<int64_t>>(kNextWake, account, now);
}

}  // namespace vorel::store::sections
