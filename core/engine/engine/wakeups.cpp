// Three steps of a sync round that turn stored timers and freshly synced mail into events: due
// snoozes come back to the inbox (Woke), due no-reply reminders fire (NoReply), and new unread
// inbox mail is announced (NewMail).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/content/actions/actions.h"
#include "core/data/store/mail/message_reads.h"
#include "core/data/store/mail/reminders.h"
#include "core/data/store/mail/sections.h"
#include "core/engine/engine/engine.h"
#include "core/engine/engine/internal.h"

namespace vorel::engine {
namespace {

using store::Connection;

// Mail dated this long before the worker started still counts as new: it may have arrived
// while the program was closed.
constexpr int64_t kAnnounceWindow = 900;
// A first sync can find hundreds of messages; only a handful are worth a notification.
constexpr size_t kAnnounceLimit = 5;

}  // namespace

asio::awaitable<Result<void>> Steps::wake_snoozes(const model::Account& account) {
  auto read_due = [id = account.id, now = clock().unix_now()](Connection& c) {
    return store::sections::due_snoozes(c, id, now);
  };
  VOREL_CO_ASSIGN(auto due, co_await vorel_.store().read_async(pool(), std::move(read_due)));
  for (const auto& entry : due) {
    int64_t snooze = entry.first;
    model::ThreadId thread = entry.second;
    // Each snooze in its own transaction, so one that fails leaves those before it woken. The
    // operations wake queues go out in this round's replay.
    auto wake_one = [snooze, thread](Connection& c) -> Result<std::optional<std::string>> {
      VOREL_ASSIGN(auto woken, actions::wake(c, snooze, thread));
      if (!woken) return std::optional<std::string>();
      // The subject only names the thread in a notification; not finding it is no reason to
      // keep the thread asleep.
      auto subject = store::lookups::newest_subject(c, thread);
      return std::optional<std::string>(subject && *subject ? std::move(**subject) : "");
    };
    VOREL_CO_ASSIGN(auto subject, co_await vorel_.store().write_async(pool(), std::move(wake_one)));
    if (subject) emit(event::Woke{account.id, thread, std::move(*subject)});
    emit(event::ListsChanged{});
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Steps::fire_reminders(const model::Account& account) {
  auto fire = [id = account.id, now = clock().unix_now()](Connection& c) {
    return store::reminders::fire_due_reminders(c, id, now);
  };
  VOREL_CO_ASSIGN(auto fired, co_await vorel_.store().write_async(pool(), std::move(fire)));
  for (auto& [thread, subject] : fired)
    emit(event::NoReply{account.id, thread, std::move(subject)});
  if (!fired.empty()) emit(event::ListsChanged{});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Steps::announce(const model::Account& account,
                                              const RoundState& state, int64_t started) {
  if (state.new_mail.empty()) co_return Result<void>{};
  std::vector<model::MessageId> ids(
      state.new_mail.begin(),
      state.new_mail.begin() + std::min(state.new_mail.size(), kAnnounceLimit));
  auto read = [account = account.id, ids = std::move(ids), since = started - kAnnounceWindow](
                  Connection& c) -> Result<std::vector<event::NewMail>> {
    VOREL_ASSIGN(auto rows, store::lookups::new_mail(c, ids, since));
    std::vector<event::NewMail> found;
    for (auto& row : rows)
      found.push_back(event::NewMail{account, row.thread_id, std::move(row.from),
                                     std::move(row.subject), row.vip});
    return found;
  };
  VOREL_CO_ASSIGN(auto found, co_await vorel_.store().read_async(pool(), std::move(read)));
  for (const auto& mail : found) emit(mail);
  co_return Result<void>{};
}

}  // namespace vorel::engine
