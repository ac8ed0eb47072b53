// List rows: one row per thread of a list page, the matched message's sender, subject and date
// with marks that summarise the whole thread. The list queries decide which threads a page
// holds; this builds what the front end shows for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::search {

// One entry of a list order: a thread and its newest message that matched the query.
struct ListEntry {
  model::ThreadId thread_id;
  model::MessageId message_id;
  bool operator==(const ListEntry&) const = default;
};

struct ThreadRow {
  model::ThreadId thread_id;
  model::MessageId message_id;
  model::AccountId account_id;
  int64_t date = 0;
  std::string from_name;
  std::string from_addr;
  std::string subject;
  std::string snippet;
  uint32_t message_count = 0;  // copies sharing a Message-ID count once
  uint32_t unread_count = 0;   // every stored copy counts
  bool flagged = false;
  bool has_attachments = false;
  bool vip = false;
  bool needs_reply = false;
  std::optional<store::invitations::InvitationState> invitation;
  bool operator==(const ThreadRow&) const = default;
};

// The rows of the entries, in their order, one per entry. An entry whose message was deleted
// since the order was computed fails the whole page, as does any database error; no rows are
// returned then. Invitation states are judged at `now` (unix seconds
// from the caller's clock) in `zone`.
Result<std::vector<ThreadRow>> thread_rows(store::Connection& conn,
                                           std::span<const ListEntry> entries, int64_t now,
                                           std::string_view zone);

}  // namespace vorel::search
