// Declining a guest's proposal of a new time: a DECLINECOUNTER mail to the guest, queued once as
// the reply to the proposal's message. No calendar changes; the meeting keeps its time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/calendar/model/time.h"
#include "core/data/root/vorel.h"
#include "core/protocols/context/context.h"

namespace vorel::calendar::proposal {

struct Declined {
  std::string text;  // the words for the user
  // The account whose worker sends the decline: none when the reply went out already.
  std::optional<vorel::model::AccountId> wake;
};

// Declines the proposal the stored message's card shows, to the guest who sent it. The message's
// text is fetched from its server when it is not downloaded. Declining again sends nothing new:
// a reply still queued goes at once. Store work runs on `pool`.
asio::awaitable<Result<Declined>> decline(const root::Vorel& vorel, asio::thread_pool& pool,
                                          std::shared_ptr<const context::Context> context,
                                          vorel::model::MessageId message, model::Zone zone,
                                          int64_t now);

}  // namespace vorel::calendar::proposal
