// The core's events on their way to the front end's listener: the engine's sink, changed(), and
// the list-refresh timer. No lock of the Core is held while the listener runs, so it may call
// back into the Core.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/core.h"
#include "bridge/mail/lists.h"
#include "bridge/wire/runtime.h"
#include "core/base/text/unicode.h"

namespace vorel::bridge {

namespace {

// The timer reads the wall clock again at least this often, so that a clock set forward (or a
// machine that slept) is noticed.
constexpr int64_t kRefreshStepSeconds = 60;

CoreEvent to_core_event(const engine::Event& event) {
  namespace e = engine::event;
  return std::visit(
      [](const auto& v) -> CoreEvent {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, e::ListsChanged>) {
          return CoreEvent{CoreEvent::ListsChanged{}};
        } else if constexpr (std::is_same_v<T, e::SyncStarted>) {
          return CoreEvent{CoreEvent::SyncStarted{v.account_id.value}};
        } else if constexpr (std::is_same_v<T, e::SyncFinished>) {
          return CoreEvent{CoreEvent::SyncFinished{v.account_id.value}};
        } else if constexpr (std::is_same_v<T, e::SyncFailed>) {
          return CoreEvent{CoreEvent::SyncFailed{v.account_id.value, v.message}};
        } else if constexpr (std::is_same_v<T, e::NewMail>) {
          return CoreEvent{
              CoreEvent::NewMail{v.account_id.value, v.thread_id.value, v.from, v.subject, v.vip}};
        } else if constexpr (std::is_same_v<T, e::Sent>) {
          return CoreEvent{CoreEvent::Sent{v.account_id.value, v.subject}};
        } else if constexpr (std::is_same_v<T, e::Woke>) {
          return CoreEvent{CoreEvent::Woke{v.account_id.value, v.thread_id.value, v.subject}};
        } else if constexpr (std::is_same_v<T, e::NoReply>) {
          return CoreEvent{CoreEvent::NoReply{v.account_id.value, v.thread_id.value, v.subject}};
        } else if constexpr (std::is_same_v<T, e::AgentRequest>) {
          // The name the approval card and its toast show, as the Agents page shows it.
          return CoreEvent{CoreEvent::AgentRequest{v.agent_id, text::peer_words(v.name)}};
        } else if constexpr (std::is_same_v<T, e::AgentDraft>) {
          return CoreEvent{CoreEvent::AgentDraft{v.draft_id, v.subject}};
        } else if constexpr (std::is_same_v<T, e::AgentActivity>) {
          return CoreEvent{CoreEvent::AgentActivity{}};
        } else if constexpr (std::is_same_v<T, e::SendFailed>) {
          return CoreEvent{CoreEvent::SendFailed{v.message}};
        } else if constexpr (std::is_same_v<T, e::ActionFailed>) {
          return CoreEvent{CoreEvent::ActionFailed{v.message}};
        } else if constexpr (std::is_same_v<T, e::CalendarChanged>) {
          return CoreEvent{CoreEvent::CalendarChanged{v.calendar_ids}};
        } else if constexpr (std::is_same_v<T, e::CalendarSynced>) {
          return CoreEvent{CoreEvent::CalendarSynced{v.calendar_id, v.error}};
        } else if constexpr (std::is_same_v<T, e::ResponsesFiled>) {
          return CoreEvent{CoreEvent::ResponsesFiled{v.text, {v.token}}};
        } else {
          static_assert(std::is_same_v<T, e::AgentServerStopped>);
          return CoreEvent{CoreEvent::AgentServerStopped{v.reason}};
        }
      },
      event);
}

}  // namespace

engine::Listener Core::make_sink() {
  // The sink lives as long as the engine, which the Core owns: a weak share keeps that loop
  // open, and events raised while the Core goes away are dropped with it.
  std::weak_ptr<Core> weak = weak_from_this();
  return [weak](const engine::Event& event) {
    auto core = weak.lock();
    if (!core) return;
    if (const auto* lists = std::get_if<engine::event::ListsChanged>(&event)) {
      core->patch_order(lists->threads);
    } else if (std::holds_alternative<engine::event::CalendarChanged>(event)) {
      core->drop_order();
    }
    // The background AI worker takes the thread first, so sorting starts as soon as it can.
    if (const auto* news = std::get_if<engine::event::NewMail>(&event); news && core->background_)
      core->background_->new_mail(*core->vorel_, news->thread_id);
    core->notify(to_core_event(event));
  };
}

void Core::notify(const CoreEvent& event) {
  if (listener_) listener_->on_event(event);
}

void Core::drop_order() {
  std::lock_guard lock(order_mutex_);
  order_.reset();
}

void Core::changed() {
  drop_order();
  notify(CoreEvent{CoreEvent::ListsChanged{}});
}

void Core::refresh_at(int64_t at) {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_ && at >= *refresh_ && now() < *refresh_) return;  // the pending timer acts first
  refresh_ = at;
  std::weak_ptr<Core> weak = weak_from_this();
  std::shared_ptr<runtime::Clock> clock = context_->clock;
  auto timer = [weak, clock, at]() -> asio::awaitable<void> {
    const int64_t target = std::max<int64_t>(at, 0);
    for (int64_t now = clock->unix_now(); now < target; now = clock->unix_now()) {
      const int64_t step = std::min(target - now, kRefreshStepSeconds);
      co_await clock->wait(std::chrono::seconds(step), nullptr);
    }
    auto core = weak.lock();
    if (!core) co_return;
    {
      std::lock_guard refresh_lock(core->refresh_mutex_);
      if (core->refresh_ != at) co_return;  // a later refresh_at took its place
      core->refresh_.reset();
    }
    core->changed();
  };
  asio::co_spawn(executor(), std::move(timer), asio::detached);
}

}  // namespace vorel::bridge
