// The front end's handle maps and the callback tables through which the core reaches the
// front end's listeners. A slot never lets an exception out to the core: faults become a
// failing status (method slots), a diagnostic line (free) or a stop (clone).
#include "bridge-client/handles.h"

#include <cinttypes>
#include <cstdio>

#include "bridge-client/call.h"

namespace vorel::client {
namespace {

// A failing callback tells the core why in the status, as a buffer the core will own.
void reportFailure(CallStatus* status, std::string_view interface, std::string_view what) {
  // The map's name leads the text, so a failure raised in the AiListener map reads "AiListener
  // callback failed: " and then the cause.
  const std::string text = std::string(interface) + " callback failed: " + std::string(what);
  status->code = BRIDGE_STATUS_FAILURE;
  status->error = lowerString(text);
}

template <class V>
void freeSlot(HandleMap<V>& map, uint64_t handle) {
  // The removed reference goes after the map's lock is released.
  if (!map.tryRemove(handle)) {
    // A string_view carries no terminating zero, so the name is printed with an explicit length,
    // which printf takes as an int.
    std::printf("Vorel bridge: %.*s handle %" PRIu64 " was missing on free\n",
                static_cast<int>(map.name().size()), map.name().data(), handle);
    // Flushing at once keeps the line from sitting in stdout's buffer, where it would be lost if
    // the process stopped abruptly later.
    std::fflush(stdout);
  }
}

template <class V>
uint64_t cloneSlot(HandleMap<V>& map, uint64_t handle) {
  // This slot has no status to report through, and no value it could return would be a valid
  // handle, so a missing entry ends in fatal. Nothing follows that call, so it must not return.
  try {
    return map.clone(handle);
  } catch (const BridgeInternalError&) {
    fatal(std::string(map.name()) + " handle " + std::to_string(handle) + " was missing on clone");
  }
}

// Looks the listener up, decodes the whole argument (freeing its buffer in every case) and only
// then calls the listener, outside every lock.
template <class Listener, class Arg, class Decode, class Call>
void methodSlot(HandleMap<std::shared_ptr<Listener>>& map, uint64_t handle, ByteBuffer argument,
                CallStatus* status, Decode decode, Call call) {
  // This reference of our own keeps the listener alive until the call ends, even if another thread
  // frees the handle in the meantime.
  std::shared_ptr<Listener> listener;
  try {
    listener = map.get(handle);
  } catch (const BridgeInternalError& e) {
    // The decoder never runs on this path, so the argument has to be released here. On the decode
    // failure below the decoder has already taken the buffer, and a second release there would be
    // a double free.
    freeBuffer(argument);
    reportFailure(status, map.name(), e.what());
    return;
  }
  std::optional<Arg> value;
  try {
    value = decode(argument);
  } catch (const BridgeInternalError& e) {
    reportFailure(status, map.name(), e.what());
    return;
  }
  try {
    // On success the status is left as it came in, so the caller has to pass it with an OK code.
    call(*listener, std::move(*value));
  } catch (const std::exception& e) {
    // A listener has no way to fail; one that throws anyway must not unwind into the core.
    reportFailure(status, map.name(), e.what());
  } catch (...) {
    // Catches what does not derive from std::exception, such as a thrown int, which has no what()
    // to quote.
    reportFailure(status, map.name(), "the listener threw");
  }
}

void coreListenerFree(uint64_t handle) { freeSlot(coreListenerMap(), handle); }
uint64_t coreListenerClone(uint64_t handle) { return cloneSlot(coreListenerMap(), handle); }
void coreListenerOnEvent(uint64_t handle, ByteBuffer event, void*, CallStatus* status) {
  methodSlot<CoreListener, CoreEvent>(
      coreListenerMap(), handle, event, status, [](ByteBuffer b) { return lift<CoreEvent>(b); },
      [](CoreListener& l, CoreEvent e) { l.onEvent(std::move(e)); });
}

void aiListenerFree(uint64_t handle) { freeSlot(aiListenerMap(), handle); }
uint64_t aiListenerClone(uint64_t handle) { return cloneSlot(aiListenerMap(), handle); }
// Text arrives as bare bytes with no tag in front, hence liftString instead of the lift used by
// the other slots.
void aiListenerOnText(uint64_t handle, ByteBuffer text, void*, CallStatus* status) {
  methodSlot<AiListener, std::string>(
      aiListenerMap(), handle, text, status, [](ByteBuffer b) { return liftString(b); },
      [](AiListener& l, std::string t) { l.onText(std::move(t)); });
}
void aiListenerOnPhase(uint64_t handle, ByteBuffer phase, void*, CallStatus* status) {
  methodSlot<AiListener, AiPhase>(
      aiListenerMap(), handle, phase, status, [](ByteBuffer b) { return lift<AiPhase>(b); },
      [](AiListener& l, AiPhase p) { l.onPhase(p); });
}
void aiListenerOnFinish(uint64_t handle, ByteBuffer outcome, void*, CallStatus* status) {
  methodSlot<AiListener, AiOutcome>(
      aiListenerMap(), handle, outcome, status, [](ByteBuffer b) { return lift<AiOutcome>(b); },
      [](AiListener& l, AiOutcome o) { l.onFinish(std::move(o)); });
}

// Each ObjectHandle keeps a pointer to this table and uses it in its destructor, so it has to
// outlive every proxy.
const ObjectEntries kCoreListenerEntries{"CoreListener", bridge_clone_corelistener,
                                         bridge_free_corelistener};

}  // namespace

HandleMap<std::shared_ptr<CoreListener>>& coreListenerMap() {
  // Allocated and never deleted, so a core thread that calls in while the process is exiting still
  // finds a live map and mutex.
  static auto* map = new HandleMap<std::shared_ptr<CoreListener>>("CoreListener");
  return *map;
}

HandleMap<std::shared_ptr<AiListener>>& aiListenerMap() {
  static auto* map = new HandleMap<std::shared_ptr<AiListener>>("AiListener");
  return *map;
}

HandleMap<std::shared_ptr<Continuation>>& continuationMap() {
  // Each map counts for itself, so handle 1 can be live in all three at once; a handle means
  // something only together with its map.
  static auto* map = new HandleMap<std::shared_ptr<Continuation>>("continuation");
  return *map;
}

const CoreListenerCallbacks* coreListenerCallbacks() {
  static const CoreListenerCallbacks table{coreListenerFree, coreListenerClone,
                                           coreListenerOnEvent};
  return &table;
}

const AiListenerCallbacks* aiListenerCallbacks() {
  // The order must match the struct's fields: phase, text, finish. All three method slots have the
  // same signature, so swapping two would compile and send bytes to the wrong decoder.
  static const AiListenerCallbacks table{aiListenerFree, aiListenerClone, aiListenerOnPhase,
                                         aiListenerOnText, aiListenerOnFinish};
  return &table;
}

ObjectHandle::~ObjectHandle() {
  if (handle_ == 0) return;
  CallStatus status{};
  entries_->free(handle_, &status);
  // A destructor has no caller to report to and must not throw, so a failed free stops the
  // process.
  if (status.code != BRIDGE_STATUS_OK) {
    fatal("freeing a " + std::string(entries_->name) + " handle failed");
  }
}

uint64_t ObjectHandle::cloneHandle() const {
  // No object stands behind handle 0, so there is nothing to clone and going on would pass the
  // core a handle it never issued.
  if (handle_ == 0) fatal("a placeholder " + std::string(entries_->name) + " was used");
  ensureContract();
  CallStatus status{};
  const uint64_t clone = entries_->clone(handle_, &status);
  if (status.code != BRIDGE_STATUS_OK) {
    fatal("cloning a " + std::string(entries_->name) + " handle failed");
  }
  return clone;
}

CoreListenerImpl::CoreListenerImpl(uint64_t handle) : object_(kCoreListenerEntries, handle) {}
CoreListenerImpl::CoreListenerImpl(NoHandle) : object_(kCoreListenerEntries, NoHandle{}) {}

void CoreListenerImpl::onEvent(CoreEvent event) {
  // The call consumes the handle it is given. Passing a clone keeps the proxy's own handle valid
  // for later calls and for the free in its destructor.
  const uint64_t clone = cloneHandle();
  ByteBuffer buffer = lower(event);
  CallStatus status{};
  bridge_call_corelistener_on_event(clone, buffer, &status);
  stopOnError([&] { checkStatus(status, nullptr); });
}

uint64_t lowerListener(const std::shared_ptr<CoreListener>& listener) {
  // A proxy goes back as a clone of the core's own even handle. Inserting it in the map instead
  // would make the core reach its own object by way of the front end.
  if (auto* proxy = dynamic_cast<CoreListenerImpl*>(listener.get())) return proxy->cloneHandle();
  return coreListenerMap().insert(listener);
}

uint64_t lowerListener(const std::shared_ptr<AiListener>& listener) {
  return aiListenerMap().insert(listener);
}

std::shared_ptr<CoreListener> liftCoreListener(uint64_t handle) {
  // The lowest bit tells the owner: 6 is the core's and gets a proxy that adopts it, 7 is the
  // front end's and yields the original object. Removing the entry uses up the core's reference,
  // so lifting 7 twice throws.
  if ((handle & 1) == 0) return std::make_shared<CoreListenerImpl>(handle);
  return coreListenerMap().remove(handle);
}

}  // namespace vorel::client
