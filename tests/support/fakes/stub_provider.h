// A calendar provider that syncs nothing, lists nothing and refuses copies, for tests that
// override only the operation they watch (answers, free/busy).
#pragma once

#include <string_view>
#include <vector>

#include "core/protocols/calendar/sources/source.h"

namespace vorel::testing {

class StubProvider : public calendar::sources::Provider {
 public:
  asio::awaitable<Result<calendar::sources::SyncBatch>> sync(
      const calendar::model::Calendar&, const calendar::sources::Known&) override {
    co_return calendar::sources::SyncBatch{};
  }
  asio::awaitable<Result<store::calendar::Listing>> list_calendars() override {
    co_return store::calendar::Listing::reported_none();
  }
  asio::awaitable<Result<calendar::sources::Created>> create(
      const calendar::model::Calendar&, const calendar::sources::NewCopy&) override {
    co_return std::unexpected(Error::other("not here"));
  }
  asio::awaitable<Result<calendar::sources::RemoveOutcome>> remove(const calendar::model::Calendar&,
                                                                   std::string_view) override {
    co_return std::unexpected(Error::other("not here"));
  }
};

}  // namespace vorel::testing
