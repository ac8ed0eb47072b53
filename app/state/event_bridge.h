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
  // At most this many events wait; past it the oldest event that a reload can make good is
  // dropped. Agent requests, drafts, failures and the end of a sync are never dropped: nothing
  // would bring them back.
  static constexpr size_t kWaiting = 64;

  explicit EventBridge(platform::MainThread& main) : main_(main) {}

  // Where events go on the main thread; events taken while none is set are discarded.
  void setHandler(std::function<void(const client::CoreEvent&)> handler);

  void onEvent(client::CoreEvent event) override;
  // Whether a reload recovers what the event says, so it may be dropped under a backlog.
  static bool recoverable(const client::CoreEvent& event);

  size_t waiting() const;

 private:
  void drain();

  platform::MainThread& main_;
  mutable std::mutex mutex_;
  std::deque<client::CoreEvent> queue_;
  bool drainPosted_ = false;
  std::function<void(const client::CoreEvent&)> handler_;  // main thread only
};

}  // namespace vorel::app
