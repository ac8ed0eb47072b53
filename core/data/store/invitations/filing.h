// State of File responses: the switch with the moment it was turned on, and the replies to the
// user's meetings already settled (filed or left for good), remembered per account and
// Message-ID so that no reply is ever filed twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::filing {

// One reply mail in the inbox waiting to be filed.
struct UnsettledReply {
  model::MessageId id;
  std::string message_id;
  std::string from_addr;
  std::string from_name;
  int64_t date = 0;
  std::string blob;
  bool operator==(const UnsettledReply&) const = default;
};

// Marks the reply settled; true when it was not settled before.
Result<bool> settle_reply(Connection& conn, model::AccountId account, std::string_view message_id);

// The account's inbox messages recognised as meeting replies (method REPLY) that arrived and are
// dated at or after since, are not older than the account, have a Message-ID and a real stored
// body, and were never settled; oldest id first.
Result<std::vector<UnsettledReply>> unsettled_replies(Connection& conn, model::AccountId account,
                                                      int64_t since);

// Turning on stores now and settles every stored message dated at or after now, only when the
// switch was off; turning on again keeps the first moment. Turning off forgets the moment and
// keeps what was settled.
Result<void> set_file_responses(Connection& conn, bool on, int64_t now);

// The moment File responses was turned on; absent while off or when the stored value is not a
// decimal integer.
Result<std::optional<int64_t>> file_responses_since(Connection& conn);

}  // namespace vorel::store::filing
