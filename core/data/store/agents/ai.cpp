// The AI features' SQL: the 'ai' setting, ai_summary and ai_triage.
#include "core/data/store/agents/ai.h"

#include <tuple>

#include "core/data/store/db/sql_model.h"

namespace vorel::store::ai {

namespace {

constexpr std::string_view kSettings = "SELECT value FROM setting WHERE key = 'ai'";
constexpr std::string_view kSaveSettings =
    "INSERT INTO setting (key, value) VALUES ('ai', ?1) ON CONFLICT (key) DO UPDATE SET value = "
    "excluded.value";
constexpr std::string_view kSummary =
    "SELECT text, model, last_message FROM ai_summary WHERE thread_id = ?1";
constexpr std::string_view kSaveSummary =
    "INSERT INTO ai_summary (thread_id, last_message, model, text, at) VALUES (?1, ?2, ?3, ?4, "
    "unixepoch()) ON CONFLICT (thread_id) DO UPDATE SET last_message = excluded.last_message, "
    "model = excluded.model, text = excluded.text, at = excluded.at";
constexpr std::string_view kThreadOf = "SELECT thread_id FROM message WHERE id = ?1";
constexpr std::string_view kVerdict =
    "SELECT category, needs_reply FROM ai_triage WHERE message_id = ?1";
constexpr std::string_view kSaveVerdict =
    "INSERT OR REPLACE INTO ai_triage (message_id, category, needs_reply, model, at) VALUES (?1, "
    "?2, ?3, ?4, unixepoch())";
constexpr std::string_view kSender =
    "SELECT from_name, from_addr, subject, EXISTS (SELECT 1 FROM account a WHERE a.address = "
    "from_addr COLLATE NOCASE) FROM message WHERE id = ?1";
constexpr std::string_view kUnsortedInbox =
    "SELECT m.id FROM message m JOIN message_mailbox mm ON mm.message_id = m.id JOIN mailbox b ON "
    "b.id = mm.mailbox_id AND b.role = 'inbox' WHERE m.date >= ?1 AND NOT EXISTS (SELECT 1 FROM "
    "ai_triage t WHERE t.message_id = m.id) AND NOT EXISTS (SELECT 1 FROM account a WHERE "
    "a.address = m.from_addr COLLATE NOCASE) GROUP BY m.id ORDER BY m.date DESC";
constexpr std::string_view kUnsortedInThread =
    "SELECT m.id FROM message m WHERE m.thread_id = ?1 AND NOT EXISTS (SELECT 1 FROM ai_triage t "
    "WHERE t.message_id = m.id) AND NOT EXISTS (SELECT 1 FROM account a WHERE a.address = "
    "m.from_addr COLLATE NOCASE) ORDER BY m.date DESC LIMIT 3";

}  // namespace

Result<std::optional<std::string>> settings_text(Connection& conn) {
  return conn.query_row<std::string>(kSettings);
}

Result<void> set_settings_text(Connection& conn, const std::string& json) {
  VOREL_TRY(conn.execute(kSaveSettings, std::string_view(json)));
  return {};
}

Result<std::optional<StoredSummary>> summary(Connection& conn, model::ThreadId thread) {
  VOREL_ASSIGN(auto row, (conn.query_row<std::tuple<std::string, std::string, model::MessageId>>(
                             kSummary, thread)));
  if (!row) return std::optional<StoredSummary>();
  auto& [text, model, last] = *row;
  return std::optional<StoredSummary>(StoredSummary{std::move(text), std::move(model), last});
}

Result<void> save_summary(Connection& conn, model::ThreadId thread, const StoredSummary& summary) {
  VOREL_TRY(conn.execute(kSaveSummary, thread, summary.last_message,
                         std::string_view(summary.model), std::string_view(summary.text)));
  return {};
}

Result<std::optional<model::ThreadId>> thread_of(Connection& conn, model::MessageId message) {
  return conn.query_row<model::ThreadId>(kThreadOf, message);
}

Result<std::optional<Verdict>> verdict(Connection& conn, model::MessageId message) {
  VOREL_ASSIGN(auto row, (conn.query_row<std::tuple<std::string, bool>>(kVerdict, message)));
  if (!row) return std::optional<Verdict>();
  return std::optional<Verdict>(Verdict{std::get<0>(*row), std::get<1>(*row)});
}

Result<void> save_verdict(Connection& conn, model::MessageId message, const Verdict& verdict,
                          const std::string& model) {
  VOREL_TRY(conn.execute(kSaveVerdict, message, std::string_view(verdict.category),
                         verdict.needs_reply, std::string_view(model)));
  return {};
}

Result<std::optional<Sender>> sender(Connection& conn, model::MessageId message) {
  VOREL_ASSIGN(auto row, (conn.query_row<std::tuple<std::string, std::string, std::string, bool>>(
                             kSender, message)));
  if (!row) return std::optional<Sender>();
  auto& [name, address, subject, own] = *row;
  return std::optional<Sender>(
      Sender{std::move(name), std::move(address), std::move(subject), own});
}

Result<std::vector<model::MessageId>> unsorted_inbox(Connection& conn, int64_t since) {
  return conn.query_all<model::MessageId>(kUnsortedInbox, since);
}

Result<std::vector<model::MessageId>> unsorted_in_thread(Connection& conn, model::ThreadId thread) {
  return conn.query_all<model::MessageId>(kUnsortedInThread, thread);
}

}  // namespace vorel::store::ai
