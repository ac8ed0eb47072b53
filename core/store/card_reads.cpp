// The invitation card's own reads.
#include "core/store/card_reads.h"

#include <cstdint>
#include <string>

#include "core/model/ids.h"
#include "core/store/sql_model.h"
#include "core/text/unicode.h"

namespace vorel::store::cards {

Result<bool> any_calendar_shown(Connection& conn) {
  return conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM calendar WHERE shown)");
}

// A uid is looked up in this one calendar only; the same uid held by another calendar gives false.
Result<bool> holds_uid(Connection& conn, ::vorel::calendar::model::CalendarId calendar,
                       std::string_view uid) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM event WHERE calendar_id = ?1 AND uid = ?2)", calendar, uid);
}

// True in two cases: a stored message from the address carries the answered flag, or a message
// sent from an account's own address names it in To or Cc.
Result<bool> has_written_to(Connection& conn, std::string_view address) {
  // instr is case-sensitive, so the address is lowered here and the recipient columns by SQL
  // lower() before they are compared.
  std::string lower = text::ascii_lower(text::trim(address));
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM message WHERE from_addr = ?1 COLLATE NOCASE AND (flags & ?2) "
      "!= 0) OR EXISTS (SELECT 1 FROM message m JOIN account a ON a.id = m.account_id WHERE "
      "m.from_addr = a.address COLLATE NOCASE AND (instr(lower(m.to_addrs), ?1) > 0 OR "
      "instr(lower(m.cc_addrs), ?1) > 0))",
      lower, static_cast<int64_t>(model::flag::kAnswered));
}

}  // namespace vorel::store::cards
