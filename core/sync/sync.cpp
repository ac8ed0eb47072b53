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
  // The job owns its copy of vorel and the raw source while it runs on the pool. The blob is
  // stored first, because parsing takes the name that put returns; if the write then fails, the
  // blob has already been put. Parsing comes before the write, so the write covers the row change
  // alone.
  auto job = [vorel, id, raw = std::move(raw)]() -> Result<void> {
    VOREL_ASSIGN(std::string blob, vorel.blobs().put(raw));
    model::BodyInfo body = mime::parse_full(raw, blob).second;
    return vorel.store().write([&](Connection& c) { return messages::attach_body(c, id, body); });
  };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

// Blocks on the store and perhaps on a blob read, so stored_source runs it on the pool.
Result<std::optional<std::string>> read_stored_source(const root::Vorel& vorel,
                                                      model::MessageId id) {
  const store::Store& store = vorel.store();
  VOREL_ASSIGN(auto blob,
               store.read([id](Connection& c) { return messages::message_blob(c, id); }));
  // No blob is a success with an empty optional, distinct from an error, so callers must check
  // both.
  if (!blob) return std::optional<std::string>();
  // A blob text that yields a number has its source made from the store, so the blob storage is
  // not asked for it.
  if (auto number = synth::blob_number(*blob)) {
    VOREL_ASSIGN(std::string raw,
                 store.read([&](Connection& c) { return synth::raw_message(c, id, *number); }));
    return std::optional<std::string>(std::move(raw));
  }
  VOREL_ASSIGN(std::string raw, vorel.blobs().get(*blob));
  return std::optional<std::string>(std::move(raw));
}

asio::awaitable<Result<std::optional<std::string>>> stored_source(const root::Vorel& vorel,
                                                                  asio::thread_pool& pool,
                                                                  model::MessageId id) {
  // One trip to the pool for the lookup and the file: each trip is two thread wake-ups.
  auto job = [vorel, id] { return read_stored_source(vorel, id); };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

}  // namespace vorel::sync
