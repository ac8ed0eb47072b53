// Replaying queued operations on a Gmail account. Gmail keeps every message in All Mail and shows
// other folders as labels, so moves become label changes on All Mail's UIDs; only a move to Trash
// is a real move. The label helpers are pure and shared with the Gmail sync.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/ops.h"
#include "core/protocols/imap/client.h"

namespace vorel::imap::gmail {

// The label as an X-GM-LABELS argument: a system label (a backslash and a word, "\Inbox") as it
// stands; anything else between double quotes, each backslash and double quote escaped.
std::string quote(std::string_view text);

// The X-GM-LABELS label that stands for the mailbox: "\Inbox", "\Sent", "\Draft" for those roles,
// "\Important" for a folder named ".../Important", otherwise its remote id. None for trash, spam
// and All Mail, which are not labels.
std::optional<std::string> label_of(const model::Mailbox& mailbox);

// The store items that move a message from `source` to `target` by labels: first the
// "+X-GM-LABELS (...)" item for the target, then the "-X-GM-LABELS (...)" item for the source;
// each absent when its mailbox is absent or has no label.
std::pair<std::optional<std::string>, std::optional<std::string>> label_stores(
    const std::optional<model::Mailbox>& source, const std::optional<model::Mailbox>& target);

// Runs a "flags" or "move" operation in All Mail: the mailboxes whose contents changed ([All Mail]
// for a label move, none otherwise), or the first failure. "empty" operations do not come here.
// Leaves the session open with All Mail selected when anything was sent.
asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(const store::Store& store,
                                                                asio::thread_pool& pool,
                                                                Session& session, bool has_move,
                                                                bool has_uidplus,
                                                                const store::ops::Op& op);

}  // namespace vorel::imap::gmail
