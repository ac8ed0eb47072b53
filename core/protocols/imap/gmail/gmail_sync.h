// The sync session of a Gmail account. Gmail shows one message in a folder per label, so only All
// Mail is synced: X-GM-MSGID names the message, X-GM-THRID its conversation, and X-GM-LABELS
// become its links to the other mailboxes. Trash and Spam are looked at only to tell mail that
// left All Mail for them from mail that is gone.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/gmail.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/response.h"
#include "core/protocols/imap/sync/sync.h"

namespace vorel::imap::gmail {

// One FETCH reply with Gmail's items. Flags and labels are none when the reply lacks the item:
// that says nothing about them, where an empty list says there are none.
struct GmFetch {
  uint32_t uid = 0;
  std::optional<model::Flags> flags;  // \Seen \Answered \Flagged \Draft only
  std::optional<int64_t> date;
  // 64 bits: a message past 4 GiB has a size, and one that cannot be read counts as 0.
  int64_t size = 0;
  uint64_t msgid = 0;
  uint64_t thrid = 0;
  std::optional<std::vector<std::string>> labels;  // in the server's order
  std::optional<std::string> header;
  bool operator==(const GmFetch&) const = default;
};

// X-GM-LABELS text → mailbox.
using LabelMap = std::unordered_map<std::string, model::MailboxId>;

// Every mailbox under its remote id; the inbox, sent and drafts mailboxes also under "\Inbox",
// "\Sent" and "\Draft"; the folder LIST marked \Important (when given) under "\Important".
// A later mailbox with the same key wins.
LabelMap label_map(const std::vector<model::Mailbox>& mailboxes,
                   const std::optional<std::string>& important);

// The mailboxes the labels name, in label order; labels the map lacks are dropped.
std::vector<model::MailboxId> label_mailboxes(const std::vector<std::string>& labels,
                                              const LabelMap& map);

// The reply's Gmail record; none without a UID or with UID 0.
std::optional<GmFetch> gm_fetch_of(Fetch fetch);

// The stored form of a reply new to All Mail: remote id "gm:{X-GM-MSGID}", provider thread
// "gm:{X-GM-THRID}", the date from INTERNALDATE or else the Date header (0 without either).
store::gmail::NewGmail new_message(const GmFetch& f, model::AccountId account,
                                   model::MailboxId all_mail, const LabelMap& map);

// UID FETCH set items, read as Gmail records in reply order. A refusal fails with "Gmail FETCH
// failed: {the server's text}", a connection closed before the completion with "Gmail closed the
// connection during FETCH". What could not be read is noted in the session (take_unreadable).
asio::awaitable<Result<std::vector<GmFetch>>> fetch(
    Session& session, const UidSet& set, FetchItems items,
    std::optional<int64_t> changed_since = std::nullopt);

// The Gmail branch of sync_session: the folder list, then All Mail whole (a round's scope plays
// no part), then missing bodies when fetch_bodies is set. Same events and report.
asio::awaitable<Result<SessionReport>> sync(const root::Vorel& vorel, asio::thread_pool& pool,
                                            Session& session, const model::Account& account,
                                            bool condstore, bool fetch_bodies,
                                            const ProgressFn& progress);

}  // namespace vorel::imap::gmail
