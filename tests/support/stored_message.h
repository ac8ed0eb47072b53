// A message source for tests of answering that reads only the stored text of a message.
#pragma once

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <string>

#include "core/data/root/vorel.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/calendar/answer_actions/respond.h"

namespace vorel::testing {

inline calendar::respond::MessageSource stored_message(const root::Vorel& vorel) {
  return [&vorel](model::MessageId id) -> asio::awaitable<Result<std::string>> {
    auto mail = vorel.store().read(
        [&](store::Connection& c) { return store::invitations::invitation_mail(c, id); });
    if (!mail) co_return std::unexpected(mail.error());
    if (!*mail || !(*mail)->blob)
      co_return std::unexpected(Error::other(fmt::format("message {} has no text", id.value)));
    co_return vorel.blobs().get(*(*mail)->blob);
  };
}

}  // namespace vorel::testing
