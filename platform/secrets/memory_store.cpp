// The in-memory credential store: a map behind a mutex, for tests that must not reach the
// session's keyring.
#include <map>
#include <mutex>
#include <utility>

#include "platform/secrets/store.h"

namespace vorel::platform::secrets {

namespace {

class MemoryStore final : public Store {
 public:
  Outcome<void> set(std::string_view service, std::string_view account,
                    std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::string(secret);
    return {};
  }

  Outcome<std::string> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::unexpected(Failure{true, std::string(kNoEntry)});
    return it->second;
  }

  Outcome<bool> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    return entries_.erase(key(service, account)) > 0;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service,
                                                 std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace

std::unique_ptr<Store> memory_store() { return std::make_unique<MemoryStore>(); }

}  // namespace vorel::platform::secrets
