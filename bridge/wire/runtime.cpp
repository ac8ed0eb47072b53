// Buffers, call statuses, handles, futures and callback tables of the core's half of the bridge.
// No lock here is held while the front end is called back: a continuation or a listener may call
// straight back into the core.
#include "bridge/wire/runtime.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "bridge/wire/codec.h"
#include "core/base/runtime/first_step.h"
#include "core/base/text/unicode.h"

namespace vorel::bridge {

CoreListener::~CoreListener() = default;

// Stores a new buffer without freeing one already in the status, so the status must not hold an
// error yet. The code is set first: if lower_string throws for want of memory, the failure is
// still on record.
void set_failure(CallStatus* status, std::string_view text) {
  status->code = BRIDGE_STATUS_FAILURE;
  status->error = lower_string(text);
}

void fatal(std::string_view message) {
  spdlog::critical("{}", message);
  // The view need not end in a zero byte, so its length is passed along with the pointer.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Handles ------------------------------------------------------------------------------------

namespace {

std::string_view kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Core:
      return "Core";
    case ObjectKind::SignIn:
      return "SignIn";
    case ObjectKind::AiTask:
      return "AiTask";
    case ObjectKind::CoreListener:
      return "CoreListener";
    case ObjectKind::AiListener:
      return "AiListener";
  }
  return "object";
}

// A future moves forward only: Running to Done to Taken, with Cancelled reachable from Running or
// Done and Freed from every phase. A result is held for complete in Done alone.
enum class Phase { Running, Done, Cancelled, Taken, Freed };

// Shared by the registry, the frame of the running work and whichever call is using it, so it
// outlives its handle while the work goes on. The mutex guards the fields that change after the
// future is registered; kind, signal and strand are set before that.
struct Future {
  Future(FutureKind k, std::shared_ptr<void> kept) : kind(k), keep(std::move(kept)) {}

  std::mutex mutex;
  const FutureKind kind;
  Phase phase = Phase::Running;
  // Kept apart from phase because a cancelled future may still have work running, and free_future
  // has to know whether there is work to stop.
  bool finished = false;  // the work has ended, whatever became of its result
  bool woken = false;     // a wake that no poll has been told of yet
  // The parked poll, or null when there is none; waiting_handle means something only together with
  // it. Whoever answers takes it out under the lock, so one poll gets one answer.
  BridgeContinuation waiting = nullptr;
  uint64_t waiting_handle = 0;
  FutureResult result;
  // Holds an object alive for the work, until the work ends or the future is freed, whichever
  // comes first.
  std::shared_ptr<void> keep;
  // Empty, like strand, in a future made by failed_future; such a future is marked finished, so
  // neither is used.
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor strand;
};

// Handles count from 2 in steps of 2 and are never issued twice, objects and futures alike.
struct Registry {
  struct Object {
    ObjectKind kind;
    std::shared_ptr<void> object;
    // References held through the handle, counted apart from the shared_ptr's own owners: when
    // this reaches 0 the entry goes, but a call that fetched the object earlier keeps it alive.
    uint64_t refs;
  };
  std::mutex mutex;
  uint64_t next = 2;
  std::unordered_map<uint64_t, Object> objects;
  std::unordered_map<uint64_t, std::shared_ptr<Future>> futures;

  uint64_t next_handle() {
    // Steps of 2 from 2 reach 0 when the 64-bit counter wraps, so this stops before a number is
    // issued twice. It also keeps 0 free to mean no handle, as drop_result reads it.
    if (next == 0) fatal("the core has run out of handles");
    uint64_t h = next;
    next += 2;
    return h;
  }
};

// Never destroyed: the front end may give handles back while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The caller must hold r.mutex, and may use the reference only while it does and the entry stands.
// A handle of another kind is refused just as an unknown one is, which keeps the later cast from
// void sound.
Registry::Object& find(Registry& r, ObjectKind kind, uint64_t handle) {
  auto it = r.objects.find(handle);
  if (it == r.objects.end())
    throw ReadError(fmt::format("unknown {} handle {}", kind_name(kind), handle));
  if (it->second.kind != kind)
    throw ReadError(fmt::format("handle {} is a {}, not a {}", handle, kind_name(it->second.kind),
                                kind_name(kind)));
  return it->second;
}

// Drops one reference; the object itself goes outside the lock, since its destructor may give
// other handles back.
std::shared_ptr<void> drop_one(ObjectKind kind, uint64_t handle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& entry = find(r, kind, handle);
  // Copied before the erase, which would end the entry it comes from. The caller receives what may
  // be the last owner, after the lock has gone.
  auto object = entry.object;
  if (--entry.refs == 0) r.objects.erase(handle);
  return object;
}

}  // namespace

uint64_t issue(ObjectKind kind, std::shared_ptr<void> object) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  uint64_t h = r.next_handle();
  // The one reference belongs to whoever receives the handle, and ends with take or release.
  r.objects.emplace(h, Registry::Object{kind, std::move(object), 1});
  return h;
}

std::shared_ptr<void> get(ObjectKind kind, uint64_t handle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The pointer is copied under the lock, so the object stays alive for this caller even if
  // another thread releases the handle right after.
  return find(r, kind, handle).object;
}

std::shared_ptr<void> take(ObjectKind kind, uint64_t handle) { return drop_one(kind, handle); }

// Gives the same number back with one more reference, so a handle cloned once needs two releases.
uint64_t clone(ObjectKind kind, uint64_t handle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  ++find(r, kind, handle).refs;
  return handle;
}

// The returned pointer dies at the end of this statement, when drop_one has already unlocked, so a
// destructor that gives other handles back does not lock the registry twice.
void release(ObjectKind kind, uint64_t handle) { drop_one(kind, handle); }

std::size_t live_handles() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Counts entries, not references: an object cloned three times counts once, and a future counts
  // until it is freed, even when its result has been taken.
  return r.objects.size() + r.futures.size();
}

// Futures ------------------------------------------------------------------------------------

namespace {

std::string_view future_kind_name(FutureKind kind) {
  switch (kind) {
    case FutureKind::U8:
      return "u8";
    case FutureKind::I8:
      return "i8";
    case FutureKind::U16:
      return "u16";
    case FutureKind::I16:
      return "i16";
    case FutureKind::U32:
      return "u32";
    case FutureKind::I32:
      return "i32";
    case FutureKind::U64:
      return "u64";
    case FutureKind::I64:
      return "i64";
    case FutureKind::F32:
      return "f32";
    case FutureKind::F64:
      return "f64";
    case FutureKind::Buffer:
      return "buffer";
    case FutureKind::Void:
      return "void";
  }
  return "?";
}

// Gives back what a result holds when nobody takes it: its buffers, and a U64 result's object.
void drop_result(FutureKind kind, FutureResult& result) {
  // Swapping in an empty buffer before freeing means that a second drop of the same result frees
  // nothing.
  free_buffer(std::exchange(result.value, ByteBuffer{}));
  free_buffer(std::exchange(result.error, ByteBuffer{}));
  uint64_t handle = std::exchange(result.handle, 0);
  // A U64 result with code 0 carries an object handle whose reference nobody will now release. In
  // the other kinds handle is plain number bits and must not be looked up.
  if (kind != FutureKind::U64 || result.code != 0 || handle == 0) return;
  std::shared_ptr<void> object;  // destroyed after the lock
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.objects.find(handle);
  // A handle already gone is let pass. find() would throw here, and this also runs from the
  // destructor of Finisher, where an exception would end the process.
  if (it == r.objects.end()) return;
  object = it->second.object;
  if (--it->second.refs == 0) r.objects.erase(it);
}

// The future of `handle` if it is live and of `kind`; else logs why and gives none.
std::shared_ptr<Future> find_future(FutureKind kind, uint64_t handle, std::string* why) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.futures.find(handle);
  if (it == r.futures.end()) {
    *why = fmt::format("unknown future handle {}", handle);
    return nullptr;
  }
  if (it->second->kind != kind) {
    *why = fmt::format("future {} is of kind {}, not {}", handle,
                       future_kind_name(it->second->kind), future_kind_name(kind));
    return nullptr;
  }
  return it->second;
}

// The work's end: the result waits for complete, or goes when nobody will take it.
void finish(Future& f, FutureResult result) {
  BridgeContinuation waiting = nullptr;
  uint64_t waiting_handle = 0;
  std::shared_ptr<void> keep;
  {
    std::lock_guard lock(f.mutex);
    // Moved out so that the kept object is destroyed when this function returns, outside the lock,
    // as its destructor may come back into the core.
    keep = std::move(f.keep);
    f.finished = true;
    if (f.phase == Phase::Running) {
      f.phase = Phase::Done;
      // Leaves result empty, so the drop below does nothing. If the future was cancelled or freed
      // first, this branch is skipped and the drop gives the unwanted result back.
      f.result = std::exchange(result, FutureResult{});
      waiting = std::exchange(f.waiting, nullptr);
      waiting_handle = f.waiting_handle;
    }
  }
  drop_result(f.kind, result);
  // Called last, with the phase already Done and the lock gone, so the continuation may call
  // complete at once.
  if (waiting) waiting(waiting_handle, BRIDGE_POLL_READY);
}

FutureResult failure_result(std::string_view text) {
  FutureResult r;
  r.code = BRIDGE_STATUS_FAILURE;
  r.error = lower_string(text);
  return r;
}

// Ends the future when the work's frame goes without a result: the runtime was shut down under
// it, so the caller is answered rather than left polling for ever.
struct Finisher {
  std::shared_ptr<Future> future;
  bool done = false;
  ~Finisher() {
    if (done) return;
    try {
      // Building the text needs memory. Should that fail, the handler below ends the future with a
      // bare code, and complete then supplies an empty error buffer.
      finish(*future, failure_result("the core stopped before the call finished"));
    } catch (...) {
      finish(*future, FutureResult{.code = BRIDGE_STATUS_FAILURE});
    }
  }
};

// Both parameters are taken by value so that the coroutine's frame owns them: a lambda coroutine
// reads its captures through the function object, which must therefore live as long as the work.
asio::awaitable<void> run_work(std::shared_ptr<Future> future,
                               std::function<asio::awaitable<FutureResult>()> work) {
  Finisher finisher{future};
  FutureResult result;
  try {
    result = co_await work();
  } catch (const std::exception& e) {
    // Exceptions become failure results here because the completion handler given to co_spawn
    // ignores the one it receives.
    result = failure_result(e.what());
  } catch (...) {
    result = failure_result("unknown failure");
  }
  // Set before finishing, so that the destructor of finisher does not end the future a second
  // time.
  finisher.done = true;
  finish(*future, std::move(result));
}

// A poll has one of three outcomes: READY at once when the future is past Running, AGAIN at once
// when a wake came earlier, or parking until finish, cancel, free_future, wake_future or a newer
// poll answers it.
void poll(FutureKind kind, uint64_t handle, BridgeContinuation continuation,
          uint64_t continuation_handle) {
  if (continuation == nullptr) {
    spdlog::error("poll of future {} without a continuation", handle);
    return;
  }
  std::string why;
  auto f = find_future(kind, handle, &why);
  if (!f) {
    // Answered as finished, so that the caller goes on to complete, which reports the fault.
    spdlog::error("poll: {}", why);
    continuation(continuation_handle, BRIDGE_POLL_READY);
    return;
  }
  // Stays -1 when the poll is parked; the poll codes must be 0 or more for the test at the end to
  // tell them apart.
  int8_t code = -1;
  BridgeContinuation replaced = nullptr;
  uint64_t replaced_handle = 0;
  {
    std::lock_guard lock(f->mutex);
    if (f->phase != Phase::Running) {
      code = BRIDGE_POLL_READY;
    } else if (f->woken) {
      // Cleared as it is told, so one remembered wake answers one poll and the next can park.
      f->woken = false;
      code = BRIDGE_POLL_AGAIN;
    } else {
      // A second poll before the first was answered: the first is answered now, each once.
      replaced = std::exchange(f->waiting, continuation);
      replaced_handle = std::exchange(f->waiting_handle, continuation_handle);
    }
  }
  // Both answers are given after the lock has gone, since a continuation may poll again from
  // inside its call.
  if (replaced) replaced(replaced_handle, BRIDGE_POLL_AGAIN);
  if (code >= 0) continuation(continuation_handle, code);
}

// The result of a finished future, once; the status says whether it holds a value.
FutureResult complete(FutureKind kind, uint64_t handle, CallStatus* status) {
  std::string why;
  auto f = find_future(kind, handle, &why);
  if (!f) {
    set_failure(status, why);
    return {};
  }
  FutureResult result;
  {
    std::lock_guard lock(f->mutex);
    switch (f->phase) {
      case Phase::Running:
        // The future is left as it was, so the caller can go on polling and complete it later.
        set_failure(status, fmt::format("future {} has not finished yet", handle));
        return {};
      case Phase::Done:
        // Marked while still locked, so of two calls at once just one gets the result. The other
        // falls to the default below and reports cancelled. The handle itself stays until
        // free_future.
        f->phase = Phase::Taken;
        result = std::exchange(f->result, FutureResult{});
        break;
      default:
        status->code = BRIDGE_STATUS_CANCELLED;
        return {};
    }
  }
  if (result.code == BRIDGE_STATUS_OK) {
    // A success leaves status unwritten, so its code stays as the caller set it. An error buffer
    // left in a successful result would reach nobody, hence the free.
    free_buffer(std::exchange(result.error, ByteBuffer{}));
    if (kind == FutureKind::Buffer && result.value.data == nullptr) {
      // The front end gets a buffer with data even when the work produced none.
      result.value = make_buffer({});
    } else if (kind != FutureKind::Buffer) {
      // The other kinds return just the bits of handle, so a value buffer would be lost if it were
      // not freed here.
      free_buffer(std::exchange(result.value, ByteBuffer{}));
    }
    return result;
  }
  // Two codes pass to the caller from here, error and failure; whatever other code the work set is
  // reported as a failure.
  status->code = result.code == BRIDGE_STATUS_ERROR ? BRIDGE_STATUS_ERROR : BRIDGE_STATUS_FAILURE;
  status->error = std::exchange(result.error, ByteBuffer{});
  if (status->error.data == nullptr) status->error = make_buffer({});
  result.code = status->code;
  // The error buffer now belongs to status, so what is left to free is a value buffer that came
  // with the failure.
  drop_result(kind, result);
  return {};
}

// Gives up the result but does not stop the work: raising the signal is left to free_future. Later
// polls answer READY, and complete then reports cancelled.
void cancel(FutureKind kind, uint64_t handle) {
  std::string why;
  auto f = find_future(kind, handle, &why);
  if (!f) {
    spdlog::error("cancel: {}", why);
    return;
  }
  BridgeContinuation waiting = nullptr;
  uint64_t waiting_handle = 0;
  FutureResult dropped;
  {
    std::lock_guard lock(f->mutex);
    if (f->phase == Phase::Running || f->phase == Phase::Done) {
      // The work was already done, so its result has no taker left and is dropped once the lock
      // has gone.
      if (f->phase == Phase::Done) dropped = std::exchange(f->result, FutureResult{});
      f->phase = Phase::Cancelled;
      waiting = std::exchange(f->waiting, nullptr);
      waiting_handle = f->waiting_handle;
    }
  }
  drop_result(kind, dropped);
  if (waiting) waiting(waiting_handle, BRIDGE_POLL_READY);
}

void free_future(FutureKind kind, uint64_t handle) {
  std::shared_ptr<Future> f;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.futures.find(handle);
    // A second free of the same handle ends here with a log line, as does a free through the entry
    // point of another kind.
    if (it == r.futures.end() || it->second->kind != kind) {
      spdlog::error("free of {} future {}: no such future", future_kind_name(kind), handle);
      return;
    }
    // The local takes over the registry's share, so the future is still there for the steps below
    // after the entry has gone.
    f = std::move(it->second);
    r.futures.erase(it);
  }
  BridgeContinuation waiting = nullptr;
  uint64_t waiting_handle = 0;
  FutureResult dropped;
  std::shared_ptr<void> keep;
  bool running = false;
  {
    std::lock_guard lock(f->mutex);
    // Read from finished, not from phase: a future cancelled earlier is past Running while its
    // work may still be going.
    running = !f->finished;
    f->phase = Phase::Freed;
    dropped = std::exchange(f->result, FutureResult{});
    keep = std::move(f->keep);
    waiting = std::exchange(f->waiting, nullptr);
    waiting_handle = f->waiting_handle;
  }
  drop_result(kind, dropped);
  // Let go outside both locks, as the kept object's destructor may release handles and so lock the
  // registry.
  keep.reset();
  if (running) {
    // The work runs on its strand, so the signal is raised there; it ends the work at its next
    // suspension, and with it what the work holds.
    asio::post(f->strand,
               [signal = f->signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  // A poll still parked is answered rather than forgotten. If its caller goes on to complete, the
  // handle is no longer known and the status reports a failure.
  if (waiting) waiting(waiting_handle, BRIDGE_POLL_READY);
}

}  // namespace

uint64_t start_future(FutureKind kind, asio::any_io_executor ex,
                      std::function<asio::awaitable<FutureResult>()> work,
                      std::shared_ptr<void> keep) {
  auto f = std::make_shared<Future>(kind, std::move(keep));
  f->signal = std::make_shared<asio::cancellation_signal>();
  // Calls nearly all begin with a store read: the first step goes straight to the blocking pool.
  f->strand = asio::make_strand(runtime::first_on_blocking_pool(ex));
  uint64_t handle;
  {
    // Registered before the work is spawned, so the handle can be found however soon the work
    // ends.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    handle = r.next_handle();
    r.futures.emplace(handle, f);
  }
  // Copied out first because the next statement moves f away, and C++ does not fix the order in
  // which a call's arguments are evaluated.
  auto signal = f->signal;
  auto strand = f->strand;
  // The completion handler holds the signal as well, which keeps the slot bound here valid until
  // the work has ended, even if the future goes earlier. The exception pointer is ignored because
  // run_work turns exceptions into results.
  asio::co_spawn(strand, run_work(std::move(f), std::move(work)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return handle;
}

// A future born finished, so a call that fails before it has work to start is answered through the
// same poll and complete. Marking it finished matters: free_future would otherwise post to a
// strand that was never set.
uint64_t failed_future(FutureKind kind, std::string_view text) {
  auto f = std::make_shared<Future>(kind, nullptr);
  f->phase = Phase::Done;
  f->finished = true;
  f->result = failure_result(text);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  uint64_t handle = r.next_handle();
  r.futures.emplace(handle, std::move(f));
  return handle;
}

void wake_future(uint64_t handle) {
  std::shared_ptr<Future> f;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.futures.find(handle);
    // Passed over without a log line, since a wake may arrive after the front end has freed the
    // future.
    if (it == r.futures.end()) return;
    f = it->second;
  }
  BridgeContinuation waiting = nullptr;
  uint64_t waiting_handle = 0;
  {
    std::lock_guard lock(f->mutex);
    if (f->phase != Phase::Running) return;
    waiting = std::exchange(f->waiting, nullptr);
    waiting_handle = f->waiting_handle;
    // With no poll parked the wake is remembered for the next one. Several wakes before that poll
    // merge into a single AGAIN.
    if (!waiting) f->woken = true;
  }
  if (waiting) waiting(waiting_handle, BRIDGE_POLL_AGAIN);
}

// Callback tables ----------------------------------------------------------------------------

namespace {
// Just the pointers are kept, not copies, so a registered table must stay valid for as long as
// listeners may be called.
std::atomic<const CoreListenerCallbacks*> core_listener_table{nullptr};
std::atomic<const AiListenerCallbacks*> ai_listener_table{nullptr};
}  // namespace

const CoreListenerCallbacks& core_listener_callbacks() {
  // The acquire pairs with the release store at registration: a thread that sees the pointer also
  // sees the entries written to the table before it was registered.
  const auto* table = core_listener_table.load(std::memory_order_acquire);
  if (table == nullptr)
    fatal("a front-end CoreListener was called before its callback table was registered");
  return *table;
}

const AiListenerCallbacks& ai_listener_callbacks() {
  const auto* table = ai_listener_table.load(std::memory_order_acquire);
  // A call without a table has nowhere to go, so the process stops here rather than following a
  // null pointer.
  if (table == nullptr)
    fatal("a front-end AiListener was called before its callback table was registered");
  return *table;
}

bool call_listener_slot(void (*slot)(uint64_t, ByteBuffer, void*, CallStatus*), uint64_t handle,
                        ByteBuffer argument, std::string_view what) {
  CallStatus status{};
  // The slot's signature asks for somewhere to put a return value; what it writes there is not
  // read.
  uint8_t ret = 0;
  slot(handle, argument, &ret, &status);
  if (status.code == BRIDGE_STATUS_OK) return true;
  std::string message;
  // Ill-formed text is mended, not refused, so a bad error message can still be logged. The result
  // is a copy, which allows the buffer to be freed right below.
  if (status.error.data != nullptr)
    message = text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(status.error.data),
                                                static_cast<std::size_t>(status.error.len)));
  free_buffer(status.error);
  if (status.code == BRIDGE_STATUS_ERROR)
    spdlog::error("{}: Callback interface method returned unexpected error", what);
  else if (status.code == BRIDGE_STATUS_FAILURE)
    spdlog::error("{}: Callback interface failure: {}", what, message);
  else
    spdlog::error("{}: Callback interface returned the unexpected status code {}", what,
                  status.code);
  // The failure has been logged and goes no further than this false; nothing is thrown on account
  // of the status.
  return false;
}

}  // namespace vorel::bridge

using namespace vorel::bridge;

// Buffers ------------------------------------------------------------------------------------

extern "C" ByteBuffer bridge_buffer_alloc(uint64_t size, CallStatus* status) {
  // The same ceiling as the i32 counts on the wire, 2147483647 bytes.
  if (size > static_cast<uint64_t>(INT32_MAX)) {
    set_failure(status, fmt::format("a buffer of {} bytes is larger than a buffer may be", size));
    return {};
  }
  // Zeroed because len covers the whole size from the start, so bytes the front end leaves
  // unwritten read as 0. Size 0 still allocates one byte, so the pointer is set.
  auto* data = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (data == nullptr) {
    set_failure(status, fmt::format("no memory for a buffer of {} bytes", size));
    return {};
  }
  return ByteBuffer{size, size, data};
}

extern "C" ByteBuffer bridge_buffer_from_bytes(ByteSpan bytes, CallStatus* status) {
  // Checked before the cast to size_t below, which would turn -1 into the largest size there is.
  if (bytes.len < 0) {
    set_failure(status, fmt::format("a byte span has the negative length {}", bytes.len));
    return {};
  }
  if (bytes.data == nullptr && bytes.len != 0) {
    set_failure(status, fmt::format("a byte span of {} bytes has no data", bytes.len));
    return {};
  }
  // The span's bytes are copied and stay the caller's. make_buffer throws when memory runs out,
  // which is why it is called through guarded with the status.
  return guarded(status, [&] {
    return make_buffer(std::span<const uint8_t>(bytes.data, static_cast<std::size_t>(bytes.len)));
  });
}

extern "C" uint64_t bridge_debug_live_handles(void) { return vorel::bridge::live_handles(); }

extern "C" void bridge_buffer_free(ByteBuffer buffer, CallStatus* /*status*/) {
  free_buffer(buffer);
}

extern "C" ByteBuffer bridge_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                            CallStatus* status) {
  // additional is tested alone first so that a huge value cannot wrap the sum: 10 plus 2^64 - 5
  // would come out as 5 and pass.
  if (additional > static_cast<uint64_t>(INT32_MAX) ||
      buffer.len + additional > static_cast<uint64_t>(INT32_MAX)) {
    set_failure(status, fmt::format("a buffer of {} bytes cannot grow by {} bytes", buffer.len,
                                    additional));
    // On failure the caller gets its own buffer back unchanged and still has to free it.
    return buffer;
  }
  uint64_t wanted = buffer.len + additional;
  // A length of 10 in a capacity of 32 already has room for 8 more, so the buffer goes back
  // untouched.
  if (buffer.data != nullptr && buffer.capacity >= wanted) return buffer;
  // The block may move, so the caller must go on with the returned buffer and drop the one it
  // passed in. Null data makes this a plain allocation.
  auto* data = static_cast<uint8_t*>(std::realloc(buffer.data, wanted == 0 ? 1 : wanted));
  if (data == nullptr) {
    set_failure(status, fmt::format("no memory to grow a buffer to {} bytes", wanted));
    return buffer;
  }
  // Capacity is exactly what was asked for, with no doubling: length 10 and 8 more give capacity
  // 18, and the length stays 10.
  return ByteBuffer{wanted, buffer.len, data};
}

// Contract -----------------------------------------------------------------------------------

extern "C" uint32_t bridge_contract_version(void) { return 30; }

extern "C" void bridge_init_callbacks_corelistener(const CoreListenerCallbacks* callbacks) {
  core_listener_table.store(callbacks, std::memory_order_release);
}

extern "C" void bridge_init_callbacks_ailistener(const AiListenerCallbacks* callbacks) {
  ai_listener_table.store(callbacks, std::memory_order_release);
}

// Futures ------------------------------------------------------------------------------------

#define VOREL_FUTURE_ENTRIES(suffix, Kind, type, value_of)                                      \
  extern "C" void bridge_future_poll_##suffix(uint64_t future, BridgeContinuation continuation, \
                                              uint64_t continuation_handle) {                   \
    poll(FutureKind::Kind, future, continuation, continuation_handle);                          \
  }                                                                                             \
  extern "C" type bridge_future_complete_##suffix(uint64_t future, CallStatus* status) {        \
    [[maybe_unused]] FutureResult r = complete(FutureKind::Kind, future, status);               \
    return value_of;                                                                            \
  }                                                                                             \
  extern "C" void bridge_future_free_##suffix(uint64_t future) {                                \
    free_future(FutureKind::Kind, future);                                                      \
  }                                                                                             \
  extern "C" void bridge_future_cancel_##suffix(uint64_t future) {                              \
    cancel(FutureKind::Kind, future);                                                           \
  }

// The last argument picks the returned value out of r. Integers are cut from the low bits of
// handle, while f32 and f64 take those bits as a float's pattern without converting the number.
// After a failure r is an empty result, so the caller must read the status before using the value.
// The void() entry is an expression of type void, which a void function may return.
VOREL_FUTURE_ENTRIES(u8, U8, uint8_t, static_cast<uint8_t>(r.handle))
VOREL_FUTURE_ENTRIES(i8, I8, int8_t, static_cast<int8_t>(r.handle))
VOREL_FUTURE_ENTRIES(u16, U16, uint16_t, static_cast<uint16_t>(r.handle))
VOREL_FUTURE_ENTRIES(i16, I16, int16_t, static_cast<int16_t>(r.handle))
VOREL_FUTURE_ENTRIES(u32, U32, uint32_t, static_cast<uint32_t>(r.handle))
VOREL_FUTURE_ENTRIES(i32, I32, int32_t, static_cast<int32_t>(r.handle))
VOREL_FUTURE_ENTRIES(u64, U64, uint64_t, r.handle)
VOREL_FUTURE_ENTRIES(i64, I64, int64_t, static_cast<int64_t>(r.handle))
VOREL_FUTURE_ENTRIES(f32, F32, float, std::bit_cast<float>(static_cast<uint32_t>(r.handle)))
VOREL_FUTURE_ENTRIES(f64, F64, double, std::bit_cast<double>(r.handle))
VOREL_FUTURE_ENTRIES(buffer, Buffer, ByteBuffer, r.value)
VOREL_FUTURE_ENTRIES(void, Void, void, void())

#undef VOREL_FUTURE_ENTRIES
