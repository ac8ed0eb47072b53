// Storing a body and reading a stored source, the same for every provider.
#include "core/sync/sync.h"

#include "core/mime/mime.h"
#include "core/runtime/runtime.h"
#include "core/store/messages.h"
#include "core/synth/synth.h"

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

asio::awaitable<Result<std::optional<std::string>>> stored_source(const root::Vorel& vorel,
                                                                  asio::thread_pool& pool,
                                                                  model::MessageId id) {
  const store::Store& store = vorel.store();
  auto read_blob = [id](Connection& c) { return messages::message_blob(c, id); };
  VOREL_CO_ASSIGN(auto blob, co_await store.read_async(pool, std::move(read_blob)));
  if (!blob) co_return std::optional<std::string>();
  if (auto number = synth::blob_number(*blob)) {
    auto generate = [id, n = *number](Connection& c) { return synth::raw_message(c, id, n); };
    VOREL_CO_ASSIGN(std::string raw, co_await store.read_async(pool, std::move(generate)));
    co_return std::optional<std::string>(std::move(raw));
  }
  auto read_file = [vorel, name = *blob] { return vorel.blobs().get(name); };
  VOREL_CO_ASSIGN(std::string raw, co_await runtime::run_blocking(pool, std::move(read_file)));
  co_return std::optional<std::string>(std::move(raw));
}

}  // namespace vorel::sync
