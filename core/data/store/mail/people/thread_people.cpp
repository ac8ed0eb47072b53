// The address fields of a conversation's messages.
#include "core/data/store/mail/people/thread_people.h"

#include "core/data/store/db/sql_model.h"

namespace vorel::store::thread_people {

Result<std::vector<MessageAddresses>> message_addresses(Connection& conn, model::ThreadId thread) {
  // Order follows the row id, not the date. The coalesce calls turn missing names and addresses
  // into empty strings, so the std::string reads below get text; account_id has no such fallback.
  return conn.query_map(
      "SELECT account_id, coalesce(from_name, ''), coalesce(from_addr, ''), "
      "coalesce(to_addrs, ''), coalesce(cc_addrs, '') FROM message WHERE thread_id = ?1 ORDER BY "
      "id",
      [](const Row& row) -> Result<MessageAddresses> {
        MessageAddresses m;
        // The indexes follow the SELECT list above, so a column added or moved there must be
        // renumbered here.
        VOREL_ASSIGN(m.account, row.get<model::AccountId>(0));
        VOREL_ASSIGN(m.from_name, row.get<std::string>(1));
        VOREL_ASSIGN(m.from_addr, row.get<std::string>(2));
        VOREL_ASSIGN(m.to_addrs, row.get<std::string>(3));
        VOREL_ASSIGN(m.cc_addrs, row.get<std::string>(4));
        return m;
      },
      thread);
}

Result<std::vector<std::string>> senders(Connection& conn, model::ThreadId thread) {
  // Gives one entry per message: a repeated sender appears again, and a message without one leaves
  // an empty string.
  return conn.query_all<std::string>(
      "SELECT coalesce(from_addr, '') FROM message WHERE thread_id = ?1 ORDER BY id DESC", thread);
}

Result<std::optional<model::AccountId>> message_account(Connection& conn,
                                                        model::MessageId message) {
  // An unknown id gives an empty optional, not an error.
  return conn.query_row<model::AccountId>("SELECT account_id FROM message WHERE id = ?1", message);
}

}  // namespace vorel::store::thread_people
