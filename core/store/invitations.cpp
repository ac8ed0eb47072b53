// Invitation rows of stored messages and the invitation re-scan's work list.
#include "core/store/invitations.h"

#include <optional>
#include <tuple>

#include "core/store/sql_model.h"

namespace vorel::store::invitations {

namespace {

constexpr std::string_view kDelete = "DELETE FROM invitation WHERE message_id = ?1";
// OR IGNORE skips a row whose key is already taken instead of failing the statement, which is what
// lets the first of two invitations with the same uid and recurrence id win.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO invitation (message_id, uid, recurrence_id, sequence, method, "
    "organizer, ends, timing)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Looks only at method and end, so a thread whose request was later cancelled or answered is still
// selected here; unanswered_threads filters those out.
constexpr std::string_view kToCome =
    "SELECT DISTINCT m.thread_id FROM invitation i JOIN message m ON m.id = i.message_id WHERE "
    "i.method = 'REQUEST' AND i.ends > ?1";
// MIN over no rows still yields one row holding NULL, which next_invitation_change reads as none.
constexpr std::string_view kNextChange =
    "SELECT MIN(ends) FROM invitation WHERE method = 'REQUEST' AND ends > ?1";
// The order decides the result, because thread_invitations takes the first row of each thread. The
// IN test gives 0 or 1, so replies come after everything else; then the highest message id leads;
// within one message the row with an empty recurrence id comes before single occurrences. A
// REQUEST in message 7 therefore beats a REPLY in message 9.
constexpr std::string_view kShown =
    "SELECT i.message_id, m.thread_id, m.account_id, a.address, m.from_addr, i.uid, "
    "i.recurrence_id, i.sequence, i.method, i.organizer, i.ends, i.timing\n     FROM invitation i "
    "JOIN message m ON m.id = i.message_id JOIN account a ON a.id = m.account_id WHERE "
    "m.thread_id IN (SELECT value FROM json_each(?1))\n     ORDER BY m.thread_id, i.method IN "
    "('REPLY', 'COUNTER', 'REFRESH'), m.id DESC, i.recurrence_id != ''";
constexpr std::string_view kAnswer =
    "SELECT answer FROM invitation_answer WHERE account_id = ?1 AND uid = ?2 AND recurrence_id = "
    "?3";

// Packs the ids into one JSON text, so that a single parameter serves a list of any length: 3 and
// 7 become [3,7]. No ids give [], which matches no thread.
std::string json_ids(std::span<const model::ThreadId> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i].value);
  }
  return out + "]";
}

std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view kWs = " \t\r\n";
  const auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Any other stored text gives none, and the caller then falls back to the rule about the event's
// end.
std::optional<InvitationState> answered(std::string_view answer) {
  if (iequals(answer, "accepted")) return InvitationState::Accepted;
  if (iequals(answer, "tentative")) return InvitationState::Tentative;
  if (iequals(answer, "declined")) return InvitationState::Declined;
  if (iequals(answer, "delegated")) return InvitationState::Delegated;
  return std::nullopt;
}
}  // namespace

Result<void> set_invitations(Connection& conn, model::MessageId message,
                             std::span<const model::Invitation> found) {
  // Deleting first makes this a replacement and also covers the empty list, which needs nothing
  // more.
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
  // The LEFT JOIN keeps entries whose message is gone, so they can still be finished and leave the
  // list; coalesce gives them, and messages with a NULL blob, an empty text.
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
                                    std::span<const model::Invitation> found) {
  VOREL_ASSIGN(bool exists, conn.query_one<bool>(
                                "SELECT EXISTS (SELECT 1 FROM message WHERE id = ?1)", message));
  // Invitation rows depend on their message, and OR IGNORE does not cover foreign keys, so storing
  // rows for a deleted message would fail and its entry would stay on the list.
  if (exists) VOREL_TRY(set_invitations(conn, message, found));
  VOREL_TRY(conn.execute("DELETE FROM invitation_scan WHERE message_id = ?1", message));
  return {};
}

Result<std::vector<model::ThreadId>> to_come(Connection& conn, int64_t now) {
  return conn.query_all<model::ThreadId>(kToCome, now);
}

Result<std::optional<int64_t>> next_invitation_change(Connection& conn, int64_t now,
                                                      std::string_view /*zone*/) {
  return conn.query_one<std::optional<int64_t>>(kNextChange, now);
}

Result<std::vector<model::ThreadId>> unanswered_threads(Connection& conn, int64_t now,
                                                        std::string_view zone) {
  VOREL_ASSIGN(auto all, to_come(conn, now));
  VOREL_ASSIGN(auto states, thread_invitations(conn, all, now, zone));
  // A thread stays only if its deciding row is a waiting request; erase_if keeps the order of
  // to_come.
  std::erase_if(all, [&](model::ThreadId t) {
    auto it = states.find(t);
    return it == states.end() || it->second != InvitationState::Unanswered;
  });
  return all;
}

Result<std::unordered_map<model::ThreadId, InvitationState>> thread_invitations(
    Connection& conn, std::span<const model::ThreadId> threads, int64_t now,
    std::string_view /*zone*/) {
  using Row =
      std::tuple<model::MessageId, model::ThreadId, model::AccountId, std::string, std::string,
                 std::string, std::string, int64_t, std::string, std::string, int64_t, std::string>;
  VOREL_ASSIGN(auto rows, conn.query_all<Row>(kShown, json_ids(threads)));
  std::unordered_map<model::ThreadId, InvitationState> out;
  for (const auto& [message, thread, account, address, from, uid, recurrence, sequence, method,
                    organizer, ends, timing] : rows) {
    // Rows arrive with the deciding one first, so later rows of the same thread are skipped.
    if (out.contains(thread)) continue;
    if (method == "CANCEL") {
      out.emplace(thread, InvitationState::Cancelled);
      continue;
    }
    // Replies reach this point only when the thread holds no other kind of row. An organizer equal
    // to the account's address, ignoring outer spaces and ASCII case, marks the user's own
    // meeting.
    if (method != "REQUEST" || iequals(trim_ws(organizer), address)) {
      out.emplace(thread, InvitationState::Plain);
      continue;
    }
    // The recurrence id is part of the lookup, so an answer to the whole series does not count for
    // a request about one occurrence.
    VOREL_ASSIGN(auto answer, conn.query_row<std::string>(kAnswer, account, uid, recurrence));
    if (auto state = answer ? answered(*answer) : std::nullopt) {
      out.emplace(thread, *state);
      continue;
    }
    // Strict like the test in kToCome: a request whose end equals now is already Plain.
    out.emplace(thread, ends > now ? InvitationState::Unanswered : InvitationState::Plain);
  }
  return out;
}

}  // namespace vorel::store::invitations
