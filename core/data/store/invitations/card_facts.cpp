// The invitation card's own reads.
#include "core/data/store/invitations/card_facts.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>

#include "core/base/model/ids.h"
#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::cards {

Result<bool> any_calendar_shown(Connection& conn) {
  return conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM calendar WHERE shown)");
}

Result<bool> holds_uid(Connection& conn, ::vorel::calendar::model::CalendarId calendar,
                       std::string_view uid) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM event WHERE calendar_id = ?1 AND uid = ?2)", calendar, uid);
}

namespace {

// Whether the text holds a letter or a digit of any script.
bool has_letter_or_digit(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = text::decode(s, i, c);
    if (u_isalnum(static_cast<UChar32>(c))) return true;
    i += n == 0 ? 1 : n;
  }
  return false;
}

}  // namespace

Result<bool> has_written_to(Connection& conn, std::string_view address,
                            const AddressesOf& addresses_of) {
  const std::string wanted = text::ascii_lower(text::trim(address));
  if (!has_letter_or_digit(wanted)) return false;
  VOREL_ASSIGN(bool answered,
               conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM message WHERE from_addr = ?1 "
                                    "COLLATE NOCASE AND (flags & 4) != 0)",
                                    wanted));
  if (answered) return true;
  // The index only narrows the rows to those naming the address's words; the parsed recipients
  // decide, so that a longer address holding this one does not count.
  const std::string match =
      fmt::format("recipients : \"{}\"", text::replace_all(wanted, "\"", "\"\""));
  VOREL_ASSIGN(auto rows,
               conn.query_all<std::string>(
                   "SELECT m.to_addrs || ', ' || m.cc_addrs FROM message_fts f\n"
                   "     JOIN message m ON m.id = f.rowid JOIN account a ON a.id = m.account_id\n"
                   "     WHERE message_fts MATCH ?1 AND m.from_addr = a.address COLLATE NOCASE "
                   "ORDER BY f.rowid DESC",
                   match));
  for (const std::string& row : rows)
    for (const std::string& named : addresses_of(row))
      if (text::ascii_iequals(text::trim(named), wanted)) return true;
  return false;
}

}  // namespace vorel::store::cards
