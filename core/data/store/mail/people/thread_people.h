// The addresses a conversation's messages carry, for finding a time with its people.
#pragma once

#include <string>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::thread_people {

// One message's account and address fields, as stored.
struct MessageAddresses {
  model::AccountId account;
  std::string from_name;
  std::string from_addr;
  std::string to_addrs;
  std::string cc_addrs;
};

// The conversation's messages, oldest first.
Result<std::vector<MessageAddresses>> message_addresses(Connection& conn, model::ThreadId thread);

// The conversation's senders, newest first.
Result<std::vector<std::string>> senders(Connection& conn, model::ThreadId thread);

// The message's account, if the message is stored.
Result<std::optional<model::AccountId>> message_account(Connection& conn, model::MessageId message);

}  // namespace vorel::store::thread_people
