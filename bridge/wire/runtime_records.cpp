// The parts of the runtime that need the generated records: the error status, and the listener
// proxy that sends CoreEvents to the front end's CoreListener.
#include <memory>

#include "bridge/records.h"
#include "bridge/wire/codec.h"
#include "bridge/wire/runtime.h"

namespace vorel::bridge {

namespace {

// A CoreListener of the front end, reached through its callback table. It holds one front-end
// handle and gives it back when dropped.
class FrontEndCoreListener final : public CoreListener {
 public:
  explicit FrontEndCoreListener(uint64_t handle) : handle_(handle) {}
  ~FrontEndCoreListener() override { core_listener_callbacks().free(handle_); }
  FrontEndCoreListener(const FrontEndCoreListener&) = delete;
  FrontEndCoreListener& operator=(const FrontEndCoreListener&) = delete;

  void on_event(const CoreEvent& event) override {
    const auto& table = core_listener_callbacks();
    call_listener_slot(table.on_event, handle_, lower(event), "CoreListener.on_event");
  }

  // A further front-end handle to the same listener, for handing it back.
  uint64_t hand_back() const { return core_listener_callbacks().clone(handle_); }

 private:
  uint64_t handle_;
};

}  // namespace

void set_error(CallStatus* status, const CoreError& error) {
  status->code = BRIDGE_STATUS_ERROR;
  status->error = lower(error);
}

std::shared_ptr<CoreListener> lift_core_listener(uint64_t handle) {
  if (handle == 0) throw ReadError("no CoreListener handle (0)");
  if (handle & 1) return std::make_shared<FrontEndCoreListener>(handle);
  return take_as<CoreListener>(ObjectKind::CoreListener, handle);
}

uint64_t lower_core_listener(const std::shared_ptr<CoreListener>& listener) {
  if (auto* front = dynamic_cast<FrontEndCoreListener*>(listener.get())) return front->hand_back();
  return issue(ObjectKind::CoreListener, listener);
}

}  // namespace vorel::bridge

using namespace vorel::bridge;

extern "C" uint64_t bridge_clone_corelistener(uint64_t handle, CallStatus* status) {
  return guarded(status, [&] { return clone(ObjectKind::CoreListener, handle); });
}

extern "C" void bridge_free_corelistener(uint64_t handle, CallStatus* status) {
  guarded(status, [&] { release(ObjectKind::CoreListener, handle); });
}

extern "C" void bridge_call_corelistener_on_event(uint64_t handle, ByteBuffer event,
                                                  CallStatus* status) {
  guarded(status, [&] {
    std::shared_ptr<CoreListener> listener;
    try {
      listener = take_as<CoreListener>(ObjectKind::CoreListener, handle);
    } catch (...) {
      free_buffer(event);
      throw;
    }
    listener->on_event(lift<CoreEvent>(event));
  });
}
