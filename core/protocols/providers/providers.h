// The mail providers by account kind: the one place that knows which provider serves which
// account. The engine connects through it; readers of a message's source go through it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/root/vorel.h"
#include "core/protocols/context/context.h"
#include "core/protocols/sync/provider.h"

namespace vorel::providers {

// A new connection for the account: Microsoft Graph for "graph" accounts, a logged-in IMAP
// session for everyone else.
asio::awaitable<Result<std::unique_ptr<sync::Provider>>> connect(
    const root::Vorel& vorel, asio::thread_pool& pool, const model::Account& account,
    std::shared_ptr<const context::Context> context);

// The raw message: from the store, else downloaded from its account's server and stored on the
// way. NotFound "message N is no longer on the server" when the server has lost it.
asio::awaitable<Result<std::string>> message_source(
    const root::Vorel& vorel, asio::thread_pool& pool, model::MessageId id,
    std::shared_ptr<const context::Context> context);

// Whether the account's server tells of new mail as it comes (IMAP IDLE); Graph is polled.
bool pushes(const model::Account& account);

// Watches the account's inbox over a connection of its own, calling `news` whenever the server
// reports a change, each wait at most `limit`; after each wait `current` says whether the account
// still has the settings the watch began with. Ends with the connection's failure, or when the
// account changed. Only for accounts whose server pushes.
using StillCurrent = std::function<asio::awaitable<bool>()>;
asio::awaitable<Result<void>> watch_inbox(const model::Account& account, asio::thread_pool& pool,
                                          std::shared_ptr<const context::Context> context,
                                          std::chrono::seconds limit,
                                          const std::function<void()>& news,
                                          const StillCurrent& current);

}  // namespace vorel::providers
