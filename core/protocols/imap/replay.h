// Carrying a queued operation (flags, move, empty) to the IMAP server on the account's session.
// The local change was made when the user acted; this only repeats it on the server and reports
// which mailboxes changed there, for the sync that follows in the same round.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/ops.h"
#include "core/protocols/imap/client.h"

namespace vorel::imap {

// Runs the operation on the server: the mailboxes whose contents changed, or the first failure
// (a refused command included), which the engine counts as an attempt. Leaves the session open
// with the last mailbox it selected.
asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(const store::Store& store,
                                                                asio::thread_pool& pool,
                                                                Session& session, bool has_move,
                                                                bool has_uidplus,
                                                                const store::ops::Op& op);

// Checks both replay branches (plain IMAP and Gmail) make after selecting a folder.
// Whether UIDs recorded under `stored` UIDVALIDITY now name other mail.
bool stale(std::optional<uint32_t> stored, const Selected& selected);
// A folder the server opens read-only answers STORE and EXPUNGE with OK and changes nothing;
// that must not pass for success.
Result<void> writable(const Selected& selected, std::string_view remote_id);
// Whether a failure asks for the target folder to be created first: its text names TRYCREATE
// or NONEXISTENT, in any letter case.
bool asks_to_create(const Error& e);

// The UIDs of the selected folder's messages with this Message-ID (given without angle
// brackets). The id goes out as an IMAP string, so nothing in it can change the command; one
// holding a line break or NUL cannot be searched for and finds nothing.
asio::awaitable<Result<std::vector<uint32_t>>> find_message_id(Session& session,
                                                               std::string_view message_id);
// The UIDs in the selected folder of the stored Message-IDs of these messages, for messages
// whose UIDs there are not known (or no longer hold). One without a Message-ID is not found.
asio::awaitable<Result<std::vector<uint32_t>>> find_messages(
    const store::Store& store, asio::thread_pool& pool, Session& session,
    const std::vector<model::MessageId>& ids);
// Marks the UIDs deleted and expunges them: only them with UIDPLUS; without it a plain EXPUNGE,
// which also takes mail another client had already marked deleted in the folder.
asio::awaitable<Result<void>> remove_uids(Session& session, const std::string& set,
                                          bool has_uidplus);

}  // namespace vorel::imap
