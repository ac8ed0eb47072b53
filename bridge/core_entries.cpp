// The C entries of the Core object's life and of the free function: open, clone, free and the
// greeting. Each reports through its call status and lets nothing escape.
#include <memory>
#include <string>

#include "bridge/core.h"
#include "bridge/wire/codec.h"
#include "bridge/wire/runtime.h"

namespace vorel::bridge {
// "Vorel core {} is running", with the core's version.
std::string core_greeting();
}  // namespace vorel::bridge

using namespace vorel::bridge;

extern "C" ByteBuffer bridge_function_core_greeting(CallStatus* status) {
  return guarded(status, [] { return lower_string(core_greeting()); });
}

extern "C" uint64_t bridge_open_core(ByteBuffer data_dir, uint64_t listener, CallStatus* status) {
  return guarded(status, [&]() -> uint64_t {
    // Both arguments are ours from here on: the folder's buffer is freed and the listener's
    // handle given back on every path.
    std::shared_ptr<CoreListener> events;
    try {
      events = lift_core_listener(listener);
    } catch (...) {
      free_buffer(data_dir);
      throw;
    }
    auto opened = Core::open(lift_string(data_dir), std::move(events));
    if (!opened) {
      set_error(status, opened.error());
      return 0;
    }
    return issue(ObjectKind::Core, std::move(*opened));
  });
}

extern "C" uint64_t bridge_clone_core(uint64_t handle, CallStatus* status) {
  return guarded(status, [&] { return clone(ObjectKind::Core, handle); });
}

extern "C" void bridge_free_core(uint64_t handle, CallStatus* status) {
  guarded(status, [&] { release(ObjectKind::Core, handle); });
}
