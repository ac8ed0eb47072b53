// Queries over the reminder table. Firing reads and changes rows in the caller's one write
// transaction, so two rounds of an account never fire the same reminder twice.
#include "core/data/store/mail/reminders.h"

#include <optional>
#include <tuple>

#include "core/data/store/db/sql_model.h"

namespace vorel::store::reminders {
namespace {

constexpr std::string_view kAnswered =
    "SELECT EXISTS (SELECT 1 FROM message m WHERE m.thread_id = ?1 AND m.date > ?2\n"
    "AND NOT EXISTS (SELECT 1 FROM account a WHERE a.address = m.from_addr COLLATE NOCASE))";

// The Message-ID without the angle brackets that wrap it; brackets inside stay.
std::string_view strip_brackets(std::string_view id) {
  auto bracket = [](char c) { return c == '<' || c == '>'; };
  while (!id.empty() && bracket(id.front())) id.remove_prefix(1);
  while (!id.empty() && bracket(id.back())) id.remove_suffix(1);
  return id;
}

}  // namespace

Result<void> add_reminder(Connection& conn, model::AccountId account, std::string_view message_id,
                          int64_t sent_at, int64_t remind_at) {
  VOREL_TRY(conn.execute(
      "INSERT INTO reminder (account_id, message_id, sent_at, remind_at) VALUES (?1, ?2, ?3, ?4)",
      account, strip_brackets(message_id), sent_at, remind_at));
  return {};
}

Result<std::vector<std::pair<model::ThreadId, std::string>>> fire_due_reminders(
    Connection& conn, model::AccountId account, int64_t now) {
  using Due = std::tuple<int64_t, std::string, int64_t>;
  VOREL_ASSIGN(auto due, (conn.query_all<Due>("SELECT id, message_id, sent_at FROM reminder "
                                              "WHERE account_id = ?1 AND fired = 0 AND "
                                              "remind_at <= ?2",
                                              account, now)));
  std::vector<std::pair<model::ThreadId, std::string>> fired;
  for (const auto& [id, message_id, sent_at] : due) {
    // Until the sent copy is stored there is no thread to look at; try again next round.
    auto sent = conn.query_row<std::tuple<model::ThreadId, std::string>>(
        "SELECT thread_id, subject FROM message WHERE account_id = ?1 AND message_id = ?2 LIMIT 1",
        account, message_id);
    if (!sent || !*sent) continue;
    auto& [thread, subject] = **sent;

    VOREL_ASSIGN(bool answered, conn.query_one<bool>(kAnswered, thread, sent_at));
    if (answered) {
      VOREL_TRY(conn.execute("DELETE FROM reminder WHERE id = ?1", id));
      continue;
    }
    VOREL_TRY(
        conn.execute("UPDATE reminder SET fired = 1, thread_id = ?2 WHERE id = ?1", id, thread));
    fired.emplace_back(thread, std::move(subject));
  }
  return fired;
}

Result<std::vector<model::ThreadId>> reminded_threads(Connection& conn) {
  return conn.query_all<model::ThreadId>("SELECT DISTINCT thread_id FROM reminder WHERE fired = 1");
}

Result<size_t> clear_fired_reminders(Connection& conn, model::ThreadId thread) {
  VOREL_ASSIGN(int deleted,
               conn.execute("DELETE FROM reminder WHERE fired = 1 AND thread_id = ?1", thread));
  return static_cast<size_t>(deleted);
}

}  // namespace vorel::store::reminders
