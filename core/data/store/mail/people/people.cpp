// The people index's statements. Every function runs inside the caller's transaction, if any;
// none opens one.
#include "core/data/store/mail/people/people.h"

#include "core/base/model/ids.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::people {

// Lower-cases on read because forget binds the address exactly as given, so keys from here compare
// without regard to how they were typed.
Result<std::vector<Forgotten>> forgotten(Connection& conn) {
  return conn.query_all<Forgotten>("SELECT lower(address), at FROM forgotten_address");
}

Result<std::vector<Sent>> sent(Connection& conn) {
  // The join ties a message to its own account, so mail from another account's address does not
  // match. A NULL from_addr drops out too.
  return conn.query_all<Sent>(
      "SELECT m.account_id, m.date, m.to_addrs, m.cc_addrs FROM message m "
      "JOIN account a ON a.id = m.account_id WHERE m.from_addr = "
      "a.address COLLATE NOCASE");
}

Result<std::vector<Answered>> answered(Connection& conn) {
  return conn.query_all<Answered>(
      "SELECT account_id, date, from_name, from_addr FROM "
      "message WHERE (flags & ?1) != 0",
      static_cast<int64_t>(model::flag::kAnswered));
}

Result<void> forget(Connection& conn, std::string_view address, int64_t at) {
  // A conflict changes only the time and keeps the stored spelling. The last call wins, not the
  // latest time: forgetting at 500 and then at 300 leaves 300.
  VOREL_TRY(conn.execute(
      "INSERT INTO forgotten_address (address, at) VALUES (?1, ?2) ON CONFLICT (address) DO "
      "UPDATE SET at = ?2",
      std::string(address), at));
  return {};
}

}  // namespace vorel::store::people
