// Reads of stored messages that other modules make: a message's account and headers, a thread's
// messages as the reader shows them, its newest message and its mailing list, the mail worth
// announcing, what an import may be recognised as, and the blobs still in use. Plain functions over
// a connection; no writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/model/message.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::lookups {

// One message of a thread as the reader lists it.
struct ThreadMessageRow {
  model::MessageId id;
  std::string from_name;
  std::string from_addr;
  std::string to_addrs;
  std::string cc_addrs;
  int64_t date = 0;
  std::string snippet;
  model::Flags flags = 0;
  std::string subject;
  bool vip = false;  // the sender is on the VIP list
  model::AccountId account_id;
  bool operator==(const ThreadMessageRow&) const = default;
};

// A new message worth a notification.
struct NewMailRow {
  model::ThreadId thread_id;
  std::string from;  // the sender's name, or address when the name is empty
  std::string subject;
  bool vip = false;
  bool operator==(const NewMailRow&) const = default;
};

// The message whose headers say how to leave a thread's mailing list, with its account and the
// list's name as its sender shows it.
struct UnsubscribeSource {
  model::MessageId message_id;
  model::AccountId account_id;
  std::string list;  // the sender's name, or address when the name is empty
  bool operator==(const UnsubscribeSource&) const = default;
};

// The headers a generated message is written from: from_name, from_addr, to_addrs, subject.
using StoredHeaders = std::tuple<std::string, std::string, std::string, std::string>;

// The message's account; no such message is the database failure "query returned no rows".
Result<model::AccountId> message_account(Connection& conn, model::MessageId id);
// The message's account; none when the store holds no such message.
Result<std::optional<model::AccountId>> find_message_account(Connection& conn, model::MessageId id);
// The message's account and date, failing like message_account.
Result<std::tuple<model::AccountId, int64_t>> message_account_date(Connection& conn,
                                                                   model::MessageId id);
// The message's stored headers, failing like message_account.
Result<StoredHeaders> stored_headers(Connection& conn, model::MessageId id);

// The thread's messages oldest first, a copy sharing an earlier message's Message-ID left out.
// Fails on the first row that cannot be read.
Result<std::vector<ThreadMessageRow>> thread_messages(Connection& conn, model::ThreadId thread);

// The subject of the thread's newest message; none when the thread has no message.
Result<std::optional<std::string>> newest_subject(Connection& conn, model::ThreadId thread);

// The thread's newest message (highest id); NotFound "thread {id}" when the thread is unknown or
// has no message.
Result<model::MessageId> newest_message(Connection& conn, model::ThreadId thread);

// Whether some message of the thread carries a List-Unsubscribe header.
Result<bool> has_list_unsubscribe(Connection& conn, model::ThreadId thread);

// The newest message of the thread (by date) with a List-Unsubscribe header, else its newest;
// none when the thread has no message.
Result<std::optional<UnsubscribeSource>> unsubscribe_source(Connection& conn,
                                                            model::ThreadId thread);

// Those of the messages that are unread, in an inbox and dated at or after `since`, in the order
// given. A message whose row cannot be read is left out; only a statement that cannot be prepared
// fails.
Result<std::vector<NewMailRow>> new_mail(Connection& conn, std::span<const model::MessageId> ids,
                                         int64_t since);

// The id and flags of every stored message of m's account that insert_message may recognise m
// as: the same remote id, or the same Message-ID.
Result<std::vector<std::tuple<model::MessageId, model::Flags>>> recognisable(
    Connection& conn, const model::NewMessage& m);

// Every blob name a message, an outbox item or an event still refers to.
Result<std::vector<std::string>> blobs_in_use(Connection& conn);

}  // namespace vorel::store::lookups
