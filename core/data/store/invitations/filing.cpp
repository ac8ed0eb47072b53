// Queries over settled_reply and the "file_responses" setting. The switch's value is the
// moment it was turned on, as decimal text; a missing row means off.
#include "core/data/store/invitations/filing.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::filing {
namespace {

constexpr std::string_view kUnsettled =
    "SELECT m.id, m.message_id, m.from_addr, m.from_name, m.date, m.blob FROM message m\n"
    "JOIN account a ON a.id = m.account_id\n"
    "WHERE m.account_id = ?1 AND m.id >= ?2 AND m.date >= ?3 AND m.date >= a.created\n"
    "AND coalesce(m.message_id, '') != '' AND coalesce(m.blob, '') != '' AND m.blob NOT LIKE "
    "'synth:%'\n"
    "AND EXISTS (SELECT 1 FROM invitation i WHERE i.message_id = m.id AND i.method = 'REPLY')\n"
    "AND EXISTS (SELECT 1 FROM message_mailbox mm JOIN mailbox b ON b.id = mm.mailbox_id WHERE "
    "mm.message_id = m.id AND b.role = 'inbox')\n"
    "AND NOT EXISTS (SELECT 1 FROM settled_reply s WHERE s.account_id = m.account_id AND "
    "s.message_id = m.message_id)\n"
    "ORDER BY m.id";

constexpr std::string_view kSettleFrom =
    "INSERT OR IGNORE INTO settled_reply (account_id, message_id)\n"
    "SELECT account_id, message_id FROM message WHERE date >= ?1 AND coalesce(message_id, '') != "
    "''";

// The smallest message id received at or after since. A time so far ahead that shifting it would
// overflow is held at the largest shiftable one; the date condition still excludes everything.
int64_t first_id_at(int64_t since) {
  constexpr int64_t kLatest = std::numeric_limits<int64_t>::max() >> model::kMessageIdShift;
  if (since < 0) return 0;
  if (since > kLatest) since = kLatest;
  return since << model::kMessageIdShift;
}

}  // namespace

Result<bool> settle_reply(Connection& conn, model::AccountId account, std::string_view message_id) {
  VOREL_ASSIGN(int changed,
               conn.execute("INSERT OR IGNORE INTO settled_reply (account_id, message_id) "
                            "VALUES (?1, ?2)",
                            account, message_id));
  return changed == 1;
}

Result<std::vector<UnsettledReply>> unsettled_replies(Connection& conn, model::AccountId account,
                                                      int64_t since) {
  return conn.query_map(
      kUnsettled,
      [](const Row& r) -> Result<UnsettledReply> {
        UnsettledReply reply;
        VOREL_ASSIGN(reply.id, r.get<model::MessageId>(0));
        VOREL_ASSIGN(reply.message_id, r.get<std::string>(1));
        VOREL_ASSIGN(reply.from_addr, r.get<std::string>(2));
        VOREL_ASSIGN(reply.from_name, r.get<std::string>(3));
        VOREL_ASSIGN(reply.date, r.get<int64_t>(4));
        VOREL_ASSIGN(reply.blob, r.get<std::string>(5));
        return reply;
      },
      account, first_id_at(since), since);
}

Result<void> set_file_responses(Connection& conn, bool on, int64_t now) {
  if (!on) {
    VOREL_TRY(conn.execute("DELETE FROM setting WHERE key = 'file_responses'"));
    return {};
  }
  VOREL_ASSIGN(int added, conn.execute("INSERT OR IGNORE INTO setting (key, value) VALUES "
                                       "('file_responses', ?1)",
                                       std::to_string(now)));
  // Already on: the first moment stands and what arrived since is left for filing.
  if (added == 0) return {};
  VOREL_TRY(conn.execute(kSettleFrom, now));
  return {};
}

Result<std::optional<int64_t>> file_responses_since(Connection& conn) {
  VOREL_ASSIGN(auto st, conn.prepare("SELECT value FROM setting WHERE key = 'file_responses'"));
  VOREL_TRY(st.bind());
  VOREL_ASSIGN(bool has, st.step());
  if (!has) return std::nullopt;
  // A value that cannot even be read as text is as bad as one that does not parse: off.
  auto value = st.row().get<std::string>(0);
  if (!value) return std::nullopt;
  return text::parse_i64(*value);
}

}  // namespace vorel::store::filing
