// The statements behind the people index: the addresses the user sent to and answered, and the
// addresses the user asked to forget. Plain functions over a connection; callers own the
// transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::people {

// A forgotten address, lower-cased in ASCII, and when it was forgotten.
using Forgotten = std::tuple<std::string, int64_t>;
// A message the user sent: its account, date, To and Cc.
using Sent = std::tuple<model::AccountId, int64_t, std::string, std::string>;
// A message the user answered: its account, date and sender's name and address.
using Answered = std::tuple<model::AccountId, int64_t, std::string, std::string>;

Result<std::vector<Forgotten>> forgotten(Connection& conn);
// The messages sent from an account's own address, in no set order.
Result<std::vector<Sent>> sent(Connection& conn);
// The messages with the Answered bit, in no set order.
Result<std::vector<Answered>> answered(Connection& conn);

// Records the address as forgotten at `at`, or moves an earlier forget to `at`.
Result<void> forget(Connection& conn, std::string_view address, int64_t at);

}  // namespace vorel::store::people
