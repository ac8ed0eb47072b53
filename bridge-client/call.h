// Synchronous bridge calls: the one-time check that both halves were built from one interface,
// and callSync, which turns a CallStatus into a result, a thrown CoreError or a
// BridgeInternalError. A call that cannot fail stops the process on any of these instead.
#pragma once

#include <bridge/wire/abi.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>

#include "bridge-client/codec.h"

namespace vorel::client {

// What the front end was built against: the contract version and one checksum per item of the
// interface, in the order the check compares them.
struct ContractItem {
  std::string_view name;
  uint16_t checksum;
};

// What the start-up check asks of the core. The real source calls the exported entries; tests
// give fakes.
class ContractSource {
 public:
  virtual ~ContractSource() = default;
  virtual uint32_t version() = 0;
  virtual uint16_t checksum(size_t item) = 0;  // position in the check order, from 0
  virtual void registerAiListenerTable() = 0;
  virtual void registerCoreListenerTable() = 0;
};

enum class ContractOutcome { ok, versionMismatch, checksumMismatch };

struct ContractResult {
  ContractOutcome outcome = ContractOutcome::ok;
  uint32_t coreVersion = 0;  // what the core reported
  size_t mismatch = 0;       // checksumMismatch: the first item that differs
};

// Compares version and checksums in order, stopping at the first difference; registers the two
// callback tables (AiListener first) only when everything matches.
ContractResult checkContract(ContractSource& source, uint32_t expectedVersion,
                             std::span<const ContractItem> expected);
// The same against the contract this front end was built with.
ContractResult checkContract(ContractSource& source);

// Runs the check once per `once` however many threads arrive together; every caller returns
// only after it has passed. A mismatch stops the process.
void ensureContractWith(ContractSource& source, std::once_flag& once);
void ensureContractWith(ContractSource& source, uint32_t expectedVersion,
                        std::span<const ContractItem> expected, std::once_flag& once);

// The once-only start-up check over the core's real entries; stops the process on a mismatch.
void ensureContract();

// Throws the error of a status whose code is 1; frees the buffer.
using ErrorReader = void (*)(ByteBuffer);
[[noreturn]] void throwCoreError(ByteBuffer buffer);

// Acts on a finished call's status: returns on 0; on 1 throws what readError reads, or
// undeclaredError (after freeing the buffer) when there is no reader; on 2 coreFailure with the
// core's text; stops the process on 3; badStatusCode otherwise.
void checkStatus(CallStatus& status, ErrorReader readError);

// The fault of a status whose code is neither 0 nor 1, as checkStatus would throw it, returned
// instead (for callers that hand failures on as values); frees the buffer; stops on 3.
BridgeInternalError statusFault(CallStatus& status);

// Runs f for a call that cannot fail: any bridge error stops the process with its description.
template <class F>
decltype(auto) stopOnError(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    fatal(std::string("a call that cannot fail failed: ") + e.what());
  }
}

// One synchronous call: the check, the entry with a fresh status, the status's verdict. With
// throwsCoreError false, any error stops the process.
template <class R>
R callSync(std::function<R(CallStatus*)> entry, bool throwsCoreError) {
  ensureContract();
  CallStatus status{};
  auto check = [&] {
    if (throwsCoreError) {
      checkStatus(status, &throwCoreError);
    } else {
      stopOnError([&] { checkStatus(status, nullptr); });
    }
  };
  if constexpr (std::is_void_v<R>) {
    entry(&status);
    check();
  } else {
    R result = entry(&status);
    check();
    return result;
  }
}

}  // namespace vorel::client
