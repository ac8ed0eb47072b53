// The status of a synchronous call and the start-up check. The check runs once per process,
// before anything else reaches the core, and registers the callback tables only when the two
// halves agree on every item of the interface.
#include "bridge-client/call.h"

#include <string>
#include <vector>

#include "bridge-client/contract.h"
#include "bridge-client/handles.h"
#include "bridge-client/records.h"

namespace vorel::client {
namespace {

constexpr std::string_view kRebuild =
    "the front end and the core were built from different interfaces; clean the project and "
    "rebuild it";

// The contract this front end was built with, from the generated list.
std::span<const ContractItem> builtItems() {
  // Built on the first call and kept until the process ends, so the returned span stays valid. The
  // items follow the order of kItems.
  static const std::vector<ContractItem> items = [] {
    std::vector<ContractItem> v;
    for (const auto& item : contract::kItems) v.push_back({item.name, item.expected});
    return v;
  }();
  return items;
}

class CoreContract final : public ContractSource {
 public:
  uint32_t version() override { return bridge_contract_version(); }
  // The position indexes kItems directly, so it names the item being compared only while
  // builtItems keeps that same order.
  uint16_t checksum(size_t item) override { return contract::kItems[item].checksum(); }
  void registerAiListenerTable() override {
    bridge_init_callbacks_ailistener(aiListenerCallbacks());
  }
  void registerCoreListenerTable() override {
    bridge_init_callbacks_corelistener(coreListenerCallbacks());
  }
};

}  // namespace

ContractResult checkContract(ContractSource& source, uint32_t expectedVersion,
                             std::span<const ContractItem> expected) {
  ContractResult result;
  result.coreVersion = source.version();
  if (result.coreVersion != expectedVersion) {
    result.outcome = ContractOutcome::versionMismatch;
    // No checksum is asked for once the versions differ, and mismatch keeps its default 0, which
    // says nothing about the first item here.
    return result;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (source.checksum(i) != expected[i].checksum) {
      result.outcome = ContractOutcome::checksumMismatch;
      result.mismatch = i;
      return result;
    }
  }
  source.registerAiListenerTable();
  source.registerCoreListenerTable();
  return result;
}

ContractResult checkContract(ContractSource& source) {
  return checkContract(source, contract::kVersion, builtItems());
}

void ensureContractWith(ContractSource& source, uint32_t expectedVersion,
                        std::span<const ContractItem> expected, std::once_flag& once) {
  // Other callers wait here while the check runs. A mismatch never returns from the lambda,
  // because fatal aborts; an exception from the source would leave the flag unset, so the next
  // caller would run the check again.
  std::call_once(once, [&] {
    const ContractResult result = checkContract(source, expectedVersion, expected);
    switch (result.outcome) {
      case ContractOutcome::ok:
        return;
      case ContractOutcome::versionMismatch:
        fatal("the bridge contract versions of the front end (" + std::to_string(expectedVersion) +
              ") and the core (" + std::to_string(result.coreVersion) +
              ") differ: " + std::string(kRebuild));
      case ContractOutcome::checksumMismatch:
        fatal("the interface checksums of the front end and the core differ (first at " +
              std::string(expected[result.mismatch].name) + "): " + std::string(kRebuild));
    }
  });
}

void ensureContractWith(ContractSource& source, std::once_flag& once) {
  ensureContractWith(source, contract::kVersion, builtItems(), once);
}

void ensureContract() {
  // One source and one flag serve the whole process; with a flag per call, the check would run and
  // register the tables each time.
  static CoreContract source;
  static std::once_flag once;
  ensureContractWith(source, once);
}

void throwCoreError(ByteBuffer buffer) { throw lift<CoreError>(buffer); }

void checkStatus(CallStatus& status, ErrorReader readError) {
  switch (status.code) {
    case BRIDGE_STATUS_OK:
      return;
    case BRIDGE_STATUS_ERROR:
      // The reader takes over the buffer and must throw: if it returned, freeBuffer below would
      // get the same buffer a second time.
      if (readError) readError(status.error);  // throws
      freeBuffer(status.error);
      throw BridgeInternalError(BridgeInternalError::Kind::undeclaredError);
    default:
      throw statusFault(status);
  }
}

BridgeInternalError statusFault(CallStatus& status) {
  switch (status.code) {
    case BRIDGE_STATUS_FAILURE: {
      // liftString gets a copy of the struct and frees its data, while status.error.len keeps its
      // value. A text of 4 bytes is therefore freed there and skipped by the next check, and a
      // buffer of length 0 is freed only by that check.
      std::string message = status.error.len == 0 ? std::string("The core stopped unexpectedly")
                                                  : liftString(status.error);  // frees
      if (status.error.len == 0) freeBuffer(status.error);
      return BridgeInternalError::coreFailure(std::move(message));
    }
    case BRIDGE_STATUS_CANCELLED:
      fatal("Cancellation not supported yet");
    default:
      return BridgeInternalError(BridgeInternalError::Kind::badStatusCode);
  }
}

}  // namespace vorel::client
