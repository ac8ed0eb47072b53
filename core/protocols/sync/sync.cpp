// Storing a body and reading a stored source, the same for every provider.
#include "core/protocols/sync/sync.h"

#include <fmt/format.h>

#include "core/base/runtime/runtime.h"
#include "core/content/mime/mime.h"
#include "core/content/synth/synth.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"

namespace vorel::sync {

namespace messages = store::messages;
using store::Connection;

asio::awaitable<Result<void>> store_body(const root::Vorel& vorel, asio::thread_pool& pool,
                                         model::MessageId id, std::string raw) {
  auto job = [vorel, id, raw = std::move(raw)]() -> Result<void> {
    VOREL_ASSIGN(std::string blob, vorel.blobs().put(raw));
    model::BodyInfo body = mime::parse_full(raw, blob).second;
    return vorel.store().write([&](Connection& c) { return messages::attach_body(c, id, body); });
  };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

namespace {

// A stored body as one read of the store finds it: synthetic mail's text, read on the same
// connection, or the blob to read once the reader is given back. Each read begins and ends a
// read transaction of its own, so a lookup takes one.
struct Stored {
  std::optional<std::string> text;
  std::string blob;
};

Result<Stored> stored_on(Connection& c, model::MessageId id, std::string blob) {
  if (auto number = synth::blob_number(blob)) {
    VOREL_ASSIGN(std::string raw, synth::raw_message(c, id, *number));
    return Stored{std::move(raw), {}};
  }
  return Stored{std::nullopt, std::move(blob)};
}

Result<std::string> text_of(const root::Vorel& vorel, Stored stored) {
  if (stored.text) return std::move(*stored.text);
  return vorel.blobs().get(stored.blob);
}

}  // namespace

Result<std::optional<std::string>> read_stored_source(const root::Vorel& vorel,
                                                      model::MessageId id) {
  VOREL_ASSIGN(auto stored,
               vorel.store().read([id](Connection& c) -> Result<std::optional<Stored>> {
                 VOREL_ASSIGN(auto blob, messages::message_blob(c, id));
                 if (!blob) return std::optional<Stored>();
                 VOREL_ASSIGN(Stored found, stored_on(c, id, std::move(*blob)));
                 return std::optional<Stored>(std::move(found));
               }));
  if (!stored) return std::optional<std::string>();
  VOREL_ASSIGN(std::string raw, text_of(vorel, std::move(*stored)));
  return std::optional<std::string>(std::move(raw));
}

Result<std::variant<std::string, model::Account>> read_source_or_account(const root::Vorel& vorel,
                                                                         model::MessageId id) {
  using Found = std::variant<Stored, model::Account>;
  VOREL_ASSIGN(Found found, vorel.store().read([id](Connection& c) -> Result<Found> {
    VOREL_ASSIGN(auto row, messages::message_account_blob(c, id));
    // An id the store does not hold is a message that does not exist, not a database fault.
    if (!row) return std::unexpected(Error::not_found(fmt::format("message {}", id.value)));
    auto& [account_id, blob] = *row;
    if (blob) {
      VOREL_ASSIGN(Stored stored, stored_on(c, id, std::move(*blob)));
      return Found(std::move(stored));
    }
    VOREL_ASSIGN(model::Account account, store::accounts::account(c, account_id));
    return Found(std::move(account));
  }));
  using Out = std::variant<std::string, model::Account>;
  if (auto* account = std::get_if<model::Account>(&found)) return Out(std::move(*account));
  VOREL_ASSIGN(std::string raw, text_of(vorel, std::get<Stored>(std::move(found))));
  return Out(std::move(raw));
}

asio::awaitable<Result<std::optional<std::string>>> stored_source(const root::Vorel& vorel,
                                                                  asio::thread_pool& pool,
                                                                  model::MessageId id) {
  // One trip to the pool for the lookup and the file: each trip is two thread wake-ups.
  auto job = [vorel, id] { return read_stored_source(vorel, id); };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

}  // namespace vorel::sync
