// The front end's CoreListener. The core calls onEvent on its own threads; the bridge queues the
// event and returns at once, and the main thread hands queued events to AppModel::handle one at a
// time, in the order the core sent them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "bridge-client/handles.h"
#include "bridge-client/records.h"
#include "platform/executor/executor.h"

namespace vorel::app {

class EventBridge final : public client::CoreListener,
                          public std::enable_shared_from_this<EventBridge> {
 public:
  // At most this many events wait while the main thread is busy. Past it the oldest event that
  // may go is dropped: one whose effect a later waiting event repeats (a list change followed by
  // another), or the start of a sync, whose end settles the status anyway. Nothing else is
  // dropped, since nothing would bring it back (a failure, a toast's undo tokens, an agent's
  // request, a banner); a backlog of those grows past the cap instead.
  static constexpr size_t kWaiting = 64;

  explicit EventBridge(platform::MainThread& main) : main_(main) {}

  // Where events go on the main thread; events taken while none is set are discarded.
  void setHandler(std::function<void(const client::CoreEvent&)> handler);

  void onEvent(client::CoreEvent event) override;

  // Whether handling `later` leaves the state as handling `earlier` and then `later` would.
  static bool supersedes(const client::CoreEvent& later, const client::CoreEvent& earlier);

  size_t waiting() const;

 private:
  void dropOne();  // with mutex_ held
  void drain();

  platform::MainThread& main_;
  mutable std::mutex mutex_;
  std::deque<client::CoreEvent> queue_;
  bool drainPosted_ = false;
  std::function<void(const client::CoreEvent&)> handler_;  // main thread only
};

}  // namespace vorel::app
