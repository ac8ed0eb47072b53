#include "app/state/shell/events/event_bridge.h"

#include <utility>

namespace vorel::app {

using client::CoreEvent;

namespace {

template <class E>
const E* as(const CoreEvent& event) {
  return std::get_if<E>(&event.value);
}

}  // namespace

bool EventBridge::supersedes(const CoreEvent& later, const CoreEvent& earlier) {
  // Each of these only reloads or bumps a revision, so a later one of its kind does all it would.
  if (as<CoreEvent::ListsChanged>(earlier)) return as<CoreEvent::ListsChanged>(later) != nullptr;
  if (as<CoreEvent::CalendarChanged>(earlier)) {
    return as<CoreEvent::CalendarChanged>(later) != nullptr;
  }
  if (as<CoreEvent::CalendarSynced>(earlier)) {
    return as<CoreEvent::CalendarSynced>(later) || as<CoreEvent::CalendarChanged>(later);
  }
  if (as<CoreEvent::AgentActivity>(earlier)) {
    return as<CoreEvent::AgentActivity>(later) || as<CoreEvent::AgentRequest>(later);
  }
  // A waiting agent asks at every call; its later request asks for the same card.
  if (const auto* request = as<CoreEvent::AgentRequest>(earlier)) {
    const auto* next = as<CoreEvent::AgentRequest>(later);
    return next && next->agentId == request->agentId;
  }
  if (const auto* model = as<CoreEvent::ModelChanged>(earlier)) {
    const auto* next = as<CoreEvent::ModelChanged>(later);
    if (!next || next->id != model->id) return false;
    // Becoming ready also reloads the AI settings; only another "ready" repeats that.
    const auto ready = [](const client::ModelState& s) {
      return std::holds_alternative<client::ModelState::Ready>(s.value);
    };
    return !ready(model->state) || ready(next->state);
  }
  return false;
}

void EventBridge::setHandler(std::function<void(const CoreEvent&)> handler) {
  handler_ = std::move(handler);
}

void EventBridge::onEvent(CoreEvent event) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
    if (queue_.size() > kWaiting) dropOne();
    if (!drainPosted_) drainPosted_ = post = true;
  }
  if (post) main_.post([self = shared_from_this()] { self->drain(); });
}

void EventBridge::dropOne() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    // A sync's start only lights the status until its end, which is always kept.
    bool goes = std::holds_alternative<CoreEvent::SyncStarted>(it->value);
    for (auto later = it + 1; !goes && later != queue_.end(); ++later) {
      goes = supersedes(*later, *it);
    }
    if (goes) {
      queue_.erase(it);
      return;
    }
  }
}

void EventBridge::drain() {
  for (;;) {
    CoreEvent event;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        drainPosted_ = false;
        return;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    if (handler_) handler_(event);
  }
}

size_t EventBridge::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace vorel::app
