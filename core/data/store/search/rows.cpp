// List rows, three small cached statements per row plus one invitation lookup per page.
#include "core/data/store/search/rows.h"

#include <fmt/format.h>

#include "core/base/runtime/clock.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/search/plan.h"

namespace vorel::search {

namespace {

constexpr std::string_view kMessage =
    "SELECT account_id, date, from_name, from_addr, subject, snippet,\n"
    "                EXISTS (SELECT 1 FROM vip v WHERE v.address = message.from_addr)\n"
    "         FROM message WHERE id = ?1";

constexpr std::string_view kCounts =
    "SELECT count(DISTINCT coalesce(message_id, id)), coalesce(sum((flags & ?2) = 0), 0),\n"
    "                coalesce(max((flags & ?3) != 0), 0), coalesce(max(has_attachments), 0)\n"
    "         FROM message WHERE thread_id = ?1";

}  // namespace

Result<std::optional<ThreadRow>> thread_row(
    store::Connection& conn, const ListEntry& entry,
    std::optional<store::invitations::InvitationState> invitation) {
  using Message = std::tuple<model::AccountId, int64_t, std::string, std::string, std::string,
                             std::string, bool>;
  VOREL_ASSIGN(auto message, conn.query_row<Message>(kMessage, entry.message_id));
  if (!message) return std::optional<ThreadRow>();
  ThreadRow row;
  row.thread_id = entry.thread_id;
  row.message_id = entry.message_id;
  std::tie(row.account_id, row.date, row.from_name, row.from_addr, row.subject, row.snippet,
           row.vip) = std::move(*message);
  const std::string needs =
      fmt::format("SELECT EXISTS (SELECT 1 FROM message m WHERE m.thread_id = ?1 AND {})",
                  needs_reply_condition());
  VOREL_ASSIGN(row.needs_reply, conn.query_one<bool>(needs, entry.thread_id));
  VOREL_ASSIGN(auto counts,
               (conn.query_one<std::tuple<uint32_t, uint32_t, bool, bool>>(
                   kCounts, entry.thread_id, model::flag::kSeen, model::flag::kFlagged)));
  std::tie(row.message_count, row.unread_count, row.flagged, row.has_attachments) = counts;
  row.invitation = invitation;
  return std::optional<ThreadRow>(std::move(row));
}

Result<std::vector<ThreadRow>> thread_rows(store::Connection& conn,
                                           std::span<const ListEntry> entries, int64_t now,
                                           std::string_view zone) {
  ReadSpan snapshot(conn);
  std::vector<model::ThreadId> threads;
  threads.reserve(entries.size());
  for (const auto& e : entries) threads.push_back(e.thread_id);
  VOREL_ASSIGN(auto states, store::invitations::thread_invitations(conn, threads, now, zone));
  std::vector<ThreadRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    std::optional<store::invitations::InvitationState> state;
    if (auto it = states.find(e.thread_id); it != states.end()) state = it->second;
    VOREL_ASSIGN(auto row, thread_row(conn, e, state));
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace vorel::search
