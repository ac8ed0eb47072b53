// Invitation rows of stored messages and the invitation re-scan's work list.
#include "core/store/invitations.h"

#include <unordered_set>

#include "core/store/sql_model.h"

namespace vorel::store::invitations {

namespace {

constexpr std::string_view kDelete = "DELETE FROM invitation WHERE message_id = ?1";
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO invitation (message_id, uid, recurrence_id, sequence, method, "
    "organizer, ends, timing)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kToCome =
    "SELECT DISTINCT m.thread_id FROM invitation i JOIN message m ON m.id = i.message_id WHERE "
    "i.method = 'REQUEST' AND i.ends > ?1";
constexpr std::string_view kWaiting =
    "SELECT DISTINCT m.thread_id FROM invitation i JOIN message m ON m.id = i.message_id "
    "JOIN account a ON a.id = m.account_id WHERE i.method = 'REQUEST' AND i.ends > ?1 "
    "AND trim(i.organizer, ' ' || char(9, 10, 13)) != a.address COLLATE NOCASE "
    "AND NOT EXISTS (SELECT 1 FROM invitation_answer x WHERE x.account_id = m.account_id "
    "AND x.uid = i.uid AND x.recurrence_id = i.recurrence_id)";

}  // namespace

Result<void> set_invitations(Connection& conn, model::MessageId message,
                             std::span<const calendar::invitation::Invitation> found) {
  VOREL_TRY(conn.execute(kDelete, message));
  if (found.empty()) return {};
  VOREL_ASSIGN(auto insert, conn.prepare(kInsert));
  for (const auto& inv : found) {
    VOREL_TRY(insert.bind(message, inv.uid, inv.recurrence_id, inv.sequence, inv.method,
                          inv.organizer, inv.ends, inv.timing));
    VOREL_TRY(insert.step());
  }
  return {};
}

Result<std::vector<ScanEntry>> invitation_scan_batch(Connection& conn, int64_t limit) {
  return conn.query_map(
      "SELECT s.message_id, coalesce(m.blob, '') FROM invitation_scan s LEFT JOIN message m ON "
      "m.id = s.message_id LIMIT ?1",
      [](const Row& row) -> Result<ScanEntry> {
        VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
        VOREL_ASSIGN(auto blob, row.get<std::string>(1));
        return ScanEntry{id, std::move(blob)};
      },
      limit);
}

Result<void> finish_invitation_scan(Connection& conn, model::MessageId message,
                                    std::span<const calendar::invitation::Invitation> found) {
  VOREL_ASSIGN(bool exists, conn.query_one<bool>(
                                "SELECT EXISTS (SELECT 1 FROM message WHERE id = ?1)", message));
  if (exists) VOREL_TRY(set_invitations(conn, message, found));
  VOREL_TRY(conn.execute("DELETE FROM invitation_scan WHERE message_id = ?1", message));
  return {};
}

Result<std::vector<model::ThreadId>> to_come(Connection& conn, int64_t now) {
  return conn.query_all<model::ThreadId>(kToCome, now);
}

Result<std::vector<model::ThreadId>> unanswered_threads(Connection& conn, int64_t now,
                                                        std::string_view /*zone*/) {
  VOREL_ASSIGN(auto all, to_come(conn, now));
  VOREL_ASSIGN(auto waiting, conn.query_all<model::ThreadId>(kWaiting, now));
  const std::unordered_set<model::ThreadId> open(waiting.begin(), waiting.end());
  std::erase_if(all, [&](model::ThreadId t) { return !open.contains(t); });
  return all;
}

}  // namespace vorel::store::invitations
