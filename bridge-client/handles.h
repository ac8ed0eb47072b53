// Handles across the bridge. The front end's own objects that the core holds (its listeners, and
// the waiting asynchronous calls) live in HandleMaps under odd handles; the core's objects that
// the front end holds are ObjectHandles over even handles. The callback tables let the core call
// a front-end listener by its handle.
#pragma once

#include <bridge/wire/abi.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge-client/codec.h"
#include "bridge-client/records.h"

namespace vorel::client {

// Odd handles from 1 in steps of 2, never reused. Each entry holds a strong reference, so an
// object lives while the core holds a handle to it. The lock is held only for the map
// operation itself, never across a call into the core or a listener.
template <class V>
class HandleMap {
 public:
  // `first` is for tests that need to reach the end of the counter.
  explicit HandleMap(std::string_view name, uint64_t first = 1) : name_(name), next_(first) {}
  HandleMap(const HandleMap&) = delete;
  HandleMap& operator=(const HandleMap&) = delete;

  uint64_t insert(V value) {
    std::lock_guard lock(mutex_);
    return insertLocked(std::move(value));
  }

  // staleHandle when the handle names nothing.
  V get(uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BridgeInternalError(BridgeInternalError::Kind::staleHandle);
    return it->second;
  }

  // A second handle to the same value; both stay valid until each is removed.
  uint64_t clone(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BridgeInternalError(BridgeInternalError::Kind::staleHandle);
    V value = it->second;
    return insertLocked(std::move(value));
  }

  V remove(uint64_t handle) {
    std::optional<V> value = tryRemove(handle);
    if (!value) throw BridgeInternalError(BridgeInternalError::Kind::staleHandle);
    return std::move(*value);
  }

  // Removes without throwing; empty when the handle names nothing. The value is handed out, so
  // its last reference may go after the lock is released.
  std::optional<V> tryRemove(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second);
    map_.erase(it);
    return value;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

  std::string_view name() const { return name_; }

 private:
  uint64_t insertLocked(V value) {
    // The counter never wraps: a wrapped counter would hand out a handle the core may still hold.
    if (next_ > std::numeric_limits<uint64_t>::max() - 2) {
      fatal("the " + std::string(name_) + " handle map has issued every handle it can");
    }
    const uint64_t handle = next_;
    next_ += 2;
    map_.emplace(handle, std::move(value));
    return handle;
  }

  std::string name_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, V> map_;
  uint64_t next_;
};

// The front end's receiver of core events. Called on the core's threads, possibly at once, so an
// implementation hands the event on and returns.
class CoreListener {
 public:
  virtual ~CoreListener() = default;
  virtual void onEvent(CoreEvent event) = 0;
};

// The front end's follower of one AI request: its phases, all the text so far after every new
// piece, and its one outcome. Called on the core's threads.
class AiListener {
 public:
  virtual ~AiListener() = default;
  virtual void onPhase(AiPhase phase) = 0;
  virtual void onText(std::string text) = 0;
  virtual void onFinish(AiOutcome outcome) = 0;
};

class Continuation;  // a waiting asynchronous call (async.h)

HandleMap<std::shared_ptr<CoreListener>>& coreListenerMap();
HandleMap<std::shared_ptr<AiListener>>& aiListenerMap();
HandleMap<std::shared_ptr<Continuation>>& continuationMap();

// The tables the core calls the front end's listeners through; built once, never freed.
const CoreListenerCallbacks* coreListenerCallbacks();
const AiListenerCallbacks* aiListenerCallbacks();

// A reference to one object of the core, given back when this goes. A placeholder (handle 0)
// never calls the core.
struct ObjectEntries {
  std::string_view name;
  uint64_t (*clone)(uint64_t handle, CallStatus* status);
  void (*free)(uint64_t handle, CallStatus* status);
};

class ObjectHandle {
 public:
  struct NoHandle {};
  // Adopts a handle the core issued; makes no call.
  ObjectHandle(const ObjectEntries& entries, uint64_t handle)
      : entries_(&entries), handle_(handle) {}
  ObjectHandle(const ObjectEntries& entries, NoHandle) : entries_(&entries), handle_(0) {}
  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  ~ObjectHandle();

  uint64_t handle() const { return handle_; }
  // A reference of its own to the same object, for the core to consume.
  uint64_t cloneHandle() const;

 private:
  const ObjectEntries* entries_;
  uint64_t handle_;
};

// A CoreListener that lives in the core (an even handle).
class CoreListenerImpl final : public CoreListener {
 public:
  using NoHandle = ObjectHandle::NoHandle;
  explicit CoreListenerImpl(uint64_t handle);
  explicit CoreListenerImpl(NoHandle);
  uint64_t cloneHandle() const { return object_.cloneHandle(); }
  uint64_t handle() const { return object_.handle(); }
  void onEvent(CoreEvent event) override;

 private:
  ObjectHandle object_;
};

// There is no AiListenerImpl: the core exports no entries to call, clone or free an AI listener
// of its own and never makes one, so every AiListener is the front end's and a proxy for the
// core's would have nothing to stand for.

// Lowering hands the core a handle it owns: a proxy's clone, or a new odd handle.
uint64_t lowerListener(const std::shared_ptr<CoreListener>& listener);
uint64_t lowerListener(const std::shared_ptr<AiListener>& listener);
// Lifting an odd handle takes it out of the map (staleHandle if it is not there); an even one
// becomes a proxy. No call returns an AiListener yet, so there is no lift for it.
std::shared_ptr<CoreListener> liftCoreListener(uint64_t handle);

}  // namespace vorel::client
