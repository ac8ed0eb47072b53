/*
 * Carries events from the core's threads to the main thread through a mutex-guarded queue. One
 * posted drain serves everything that arrives until it finds the queue empty. Past the cap, the
 * oldest recoverable event gives way.
 */
#include "app/state/event_bridge.h"

#include <algorithm>
#include <utility>

namespace vorel::app {

using client::CoreEvent;

bool EventBridge::recoverable(const CoreEvent& event) {
  return std::holds_alternative<CoreEvent::ListsChanged>(event.value) ||
         std::holds_alternative<CoreEvent::SyncStarted>(event.value) ||
         std::holds_alternative<CoreEvent::NewMail>(event.value) ||
         std::holds_alternative<CoreEvent::AgentActivity>(event.value) ||
         std::holds_alternative<CoreEvent::ModelChanged>(event.value) ||
         std::holds_alternative<CoreEvent::CalendarChanged>(event.value) ||
         std::holds_alternative<CoreEvent::CalendarSynced>(event.value);
}

void EventBridge::setHandler(std::function<void(const CoreEvent&)> handler) {
  handler_ = std::move(handler);
}

void EventBridge::onEvent(CoreEvent event) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
    if (queue_.size() > kWaiting) {
      // The search includes the event just added: behind 64 that must be kept, a recoverable 65th
      // is itself dropped.
      auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                 [](const CoreEvent& e) { return recoverable(e); });
      // A backlog of events that must all be kept grows past the cap rather than lose one.
      if (oldest != queue_.end()) queue_.erase(oldest);
    }
    if (!drainPosted_) drainPosted_ = post = true;
  }
  // The captured shared pointer keeps the bridge alive until the drain has run.
  if (post) main_.post([self = shared_from_this()] { self->drain(); });
}

void EventBridge::drain() {
  for (;;) {
    CoreEvent event;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Cleared under the same lock that saw the queue empty, so the next event posts a new
        // drain.
        drainPosted_ = false;
        return;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so onEvent can queue more meanwhile.
    if (handler_) handler_(event);
  }
}

size_t EventBridge::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace vorel::app
