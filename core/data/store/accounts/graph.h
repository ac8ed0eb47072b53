// The store steps of Microsoft 365 mail: applying one page of a folder's delta query, the
// folder's delta link, the messages whose bodies are still to download, and the lookups the
// replay of queued operations makes. Plain functions over a connection; callers own the
// transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/model/message.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::graph {

// One item of a delta page, already read from Graph's JSON. `message` is filled only when the
// item is not a removal; `preview` becomes the snippet of a message stored for the first time.
struct DeltaItem {
  std::string remote_id;
  bool removed = false;
  model::NewMessage message;
  std::string preview;
};

// What one page changed: messages stored for the first time and messages taken out of the
// folder (ids in item order), and items that named messages already stored.
struct Delta {
  std::vector<model::MessageId> new_ids;
  std::vector<model::MessageId> removed_ids;
  size_t new_count = 0;
  size_t removed = 0;
  size_t known = 0;
  bool operator==(const Delta&) const = default;
};

// Applies a page to `mailbox` inside the caller's write transaction. Messages named by a pending
// or sending operation are left alone: local state wins until the server has the change. A
// removal unlinks the message from this folder only; the message row stays, since a move shows
// up as a removal here and an addition in another folder.
Result<Delta> apply_delta(Connection& conn, model::AccountId account, model::MailboxId mailbox,
                          std::span<const DeltaItem> items);

// The folder's last delta link; none when it has never finished a delta round or is gone.
Result<std::optional<std::string>> delta_link(Connection& conn, model::MailboxId mailbox);
Result<void> set_delta_link(Connection& conn, model::MailboxId mailbox, std::string_view link);

// Up to 200 of the account's messages without a stored body, newest first, with their Graph ids.
Result<std::vector<std::pair<model::MessageId, std::string>>> bodies_to_download(
    Connection& conn, model::AccountId account);

// The Graph ids of the messages in the given order; messages without a row are left out.
Result<std::vector<std::string>> remote_ids(Connection& conn,
                                            std::span<const model::MessageId> ids);
// The Graph id of one message; none when the message is gone.
Result<std::optional<std::string>> remote_id(Connection& conn, model::MessageId id);

// A mailbox's Graph folder id and display name. NotFound "mailbox {id}" when there is no row.
struct Folder {
  std::string remote_id;
  std::string name;
  bool operator==(const Folder&) const = default;
};
Result<Folder> folder(Connection& conn, model::MailboxId mailbox);
// Records the id Graph gave a folder created for a local mailbox.
Result<void> set_folder_id(Connection& conn, model::MailboxId mailbox, std::string_view id);

// Whether a mailbox's remote id is the placeholder of the local Snoozed folder, which has no
// Graph folder until something is moved there.
bool snoozed_placeholder(std::string_view remote_id);

}  // namespace vorel::store::graph
