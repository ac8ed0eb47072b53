// List rows: one statement for a page, however many rows it holds, plus one invitation lookup.
#include "core/data/store/search/rows.h"

#include <fmt/format.h>

#include <tuple>

#include "core/base/runtime/clock.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/search/plan.h"

namespace vorel::search {

namespace {

// ?1 is the page as a JSON array of [thread, message] pairs in order. Each thread's messages are
// summed once, grouped, rather than by a statement per row: a page right after a commit reads
// every page of the file again, and a hundred lookups of their own paid for that a hundred times.
const std::string kPage = fmt::format(
    "WITH page(pos, thread_id, message_id) AS (\n"
    "  SELECT key, json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?1)),\n"
    "counts(thread_id, messages, unread, flagged, attachments) AS (\n"
    "  SELECT thread_id, count(DISTINCT coalesce(message_id, id)), sum((flags & ?2) = 0),\n"
    "         max((flags & ?3) != 0), max(has_attachments)\n"
    "  FROM message WHERE thread_id IN (SELECT thread_id FROM page) GROUP BY thread_id)\n"
    "SELECT p.pos, x.account_id, x.date, x.from_name, x.from_addr, x.subject, x.snippet,\n"
    "       EXISTS (SELECT 1 FROM vip v WHERE v.address = x.from_addr),\n"
    "       EXISTS (SELECT 1 FROM message m WHERE m.thread_id = p.thread_id AND {}),\n"
    "       coalesce(c.messages, 0), coalesce(c.unread, 0), coalesce(c.flagged, 0),\n"
    "       coalesce(c.attachments, 0)\n"
    "FROM page p JOIN message x ON x.id = p.message_id\n"
    "     LEFT JOIN counts c ON c.thread_id = p.thread_id\n"
    "ORDER BY p.pos",
    needs_reply_condition());

}  // namespace

Result<std::vector<ThreadRow>> thread_rows(store::Connection& conn,
                                           std::span<const ListEntry> entries, int64_t now,
                                           std::string_view zone) {
  ReadSpan snapshot(conn);
  std::vector<model::ThreadId> threads;
  threads.reserve(entries.size());
  std::string page = "[";
  for (const auto& e : entries) {
    threads.push_back(e.thread_id);
    if (page.size() > 1) page += ',';
    page += fmt::format("[{},{}]", e.thread_id.value, e.message_id.value);
  }
  page += ']';
  VOREL_ASSIGN(auto states, store::invitations::thread_invitations(conn, threads, now, zone));
  using Row = std::tuple<int64_t, model::AccountId, int64_t, std::string, std::string, std::string,
                         std::string, bool, bool, uint32_t, uint32_t, bool, bool>;
  VOREL_ASSIGN(auto found,
               conn.query_all<Row>(kPage, page, model::flag::kSeen, model::flag::kFlagged));
  // A message deleted since the order was computed has no row. Left out, it would shift every
  // later row of the page one place up, and a selection by position would act on other
  // conversations than those shown; the page fails and is read again with the new order.
  if (found.size() != entries.size())
    return std::unexpected(
        Error::database("a message of the page was deleted since the list was ordered"));
  std::vector<ThreadRow> rows;
  rows.reserve(found.size());
  for (auto& f : found) {
    const auto at = static_cast<std::size_t>(std::get<0>(f));
    if (at >= entries.size()) return std::unexpected(Error::database("a page row out of place"));
    const ListEntry& e = entries[at];
    ThreadRow row;
    row.thread_id = e.thread_id;
    row.message_id = e.message_id;
    std::tie(std::ignore, row.account_id, row.date, row.from_name, row.from_addr, row.subject,
             row.snippet, row.vip, row.needs_reply, row.message_count, row.unread_count,
             row.flagged, row.has_attachments) = std::move(f);
    if (auto it = states.find(e.thread_id); it != states.end()) row.invitation = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vorel::search
