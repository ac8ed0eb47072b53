// The credential store that keeps the user's secrets outside the database: an interface the core
// owns, with the Secret Service (libsecret) behind it in the program and an in-memory store for
// tests. Entries are generic passwords keyed by service and account name.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorel::platform::secrets {

// A store's failure in its own words. `missing` marks the one failure callers act on: no entry
// matches the service and account name.
struct Failure {
  bool missing = false;
  std::string message;

  bool operator==(const Failure&) const = default;
};

// The message of a missing entry, the same from every store so callers see one text.
inline constexpr std::string_view kNoEntry = "No matching credential found";

template <class T>
using Outcome = std::expected<T, Failure>;

// Every call is synchronous and blocks until the store answers; any thread may call.
class Store {
 public:
  virtual ~Store() = default;
  // Creates the entry or replaces its secret.
  virtual Outcome<void> set(std::string_view service, std::string_view account,
                            std::string_view secret) = 0;
  // The entry's secret; a Failure with `missing` set when there is no such entry.
  virtual Outcome<std::string> get(std::string_view service, std::string_view account) = 0;
  // Deletes the entry; true when one was there, false when none matched.
  virtual Outcome<bool> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the user's session (gnome-keyring, KWallet) through libsecret. Making it
// touches no bus; each call connects as needed and reports an unreachable service as a Failure.
std::unique_ptr<Store> libsecret_store();

// Entries that live only as long as the object; for tests.
std::unique_ptr<Store> memory_store();

}  // namespace vorel::platform::secrets
