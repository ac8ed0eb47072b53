// The engine's start, its account workers and IDLE watchers, and the wake-ups that steer them.
#include "core/engine/engine/engine.h"

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cassert>

#include "core/base/runtime/runtime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/ops.h"
#include "core/data/store/mail/sections.h"
#include "core/engine/engine/internal.h"
#include "core/engine/engine/rescan.h"
#include "core/protocols/providers/providers.h"

namespace vorel::engine {
namespace {

namespace accounts = store::accounts;
using std::chrono::milliseconds;
using std::chrono::seconds;
using store::Connection;

// An IMAP or Gmail account needs a server to talk to; one without an IMAP host has no tasks.
bool has_server(const model::Account& account) {
  return account.kind == model::AccountKind::Graph || !account.imap_host.empty();
}

// The settings a connection is made from: when any of them changes, an open session belongs to
// the old account and must not be kept.
bool same_server(const model::Account& a, const model::Account& b) {
  // The secret is compared by its reference, not its content, so a new password stored under the
  // same reference still counts as the same server.
  return a.imap_host == b.imap_host && a.imap_port == b.imap_port &&
         a.imap_security == b.imap_security && a.verify_certs == b.verify_certs &&
         a.username == b.username && a.secret_ref == b.secret_ref && a.kind == b.kind;
}

}  // namespace

Engine::Engine(root::Vorel vorel, Listener listener, asio::any_io_executor io,
               asio::thread_pool& pool, Options options)
    : vorel_(std::move(vorel)),
      listener_(std::make_shared<const Listener>(std::move(listener))),
      io_(std::move(io)),
      pool_(&pool),
      options_(std::move(options)) {
  assert(options_.context && options_.context->clock);
}

Result<std::shared_ptr<Engine>> Engine::start(root::Vorel vorel, Listener listener,
                                              asio::any_io_executor io, asio::thread_pool& pool,
                                              Options options) {
  // The accounts are read before anything starts, so a failed start leaves nothing running.
  VOREL_ASSIGN(auto all, vorel.store().read([](Connection& c) { return accounts::accounts(c); }));
  auto engine = std::make_shared<Engine>(std::move(vorel), std::move(listener), std::move(io), pool,
                                         std::move(options));
  // This comes before the loop that spawns workers, since calendars_ has no lock and must not
  // change once they run.
  if (engine->options_.start_calendars)
    engine->calendars_ =
        engine->options_.start_calendars(engine->vorel_, *engine->listener_, engine->io_);
  for (const auto& account : all) engine->spawn(account);

  struct Scan {
    Result<size_t> (*run)(const root::Vorel&);
    const char* failure;
  };
  static constexpr Scan kScans[] = {
      {scan_list_headers, "list header scan stopped: {}"},
      {scan_smime, "S/MIME scan stopped: {}"},
      {scan_invitations, "invitation scan stopped: {}"},
  };
  for (const Scan& scan : kScans) {
    // Each scan is its own pool job. The captured engine pointer keeps the engine alive until the
    // job is done, and the entry is copied because the loop variable is gone by then.
    asio::post(pool, [engine, scan] {
      auto handled = scan.run(engine->vorel());
      if (!handled)
        spdlog::warn(fmt::runtime(scan.failure), handled.error().text());
      else if (*handled > 0)
        engine->emit(event::ListsChanged{});
    });
  }

  auto collect = [engine]() -> asio::awaitable<void> {
    // No signal is passed, so only the passing of time ends this wait; waking an account does not
    // bring the clean-up forward.
    co_await engine->clock().wait(engine->options().blob_collection_delay, nullptr);
    auto job = [vorel = engine->vorel()] { return vorel.collect_blobs(seconds(3600)); };
    auto collected = co_await runtime::run_blocking(engine->pool(), std::move(job));
    if (!collected)
      spdlog::warn("message file clean-up stopped: {}", collected.error().text());
    else if (collected->files > 0)
      spdlog::info("deleted {} unused message files ({} bytes)", collected->files,
                   collected->bytes);
  };
  asio::co_spawn(engine->io_, std::move(collect), asio::detached);
  return engine;
}

void Engine::spawn(const model::Account& account) {
  if (!has_server(account)) return;
  auto wake = std::make_shared<Wake>();
  {
    // The handle is registered before the tasks are spawned, so a wake-up sent right after spawn
    // returns already finds it. A second spawn for the same id replaces the handle in the map.
    std::lock_guard lock(wakes_mutex_);
    wakes_[account.id] = wake;
  }
  auto self = shared_from_this();
  if (providers::pushes(account)) {
    // The closure owns the engine pointer and co_spawn keeps the closure until the coroutine ends,
    // so `this` stays valid inside watch_idle. The worker below relies on the same.
    auto watcher = [self, account, wake] { return self->watch_idle(account, wake); };
    asio::co_spawn(asio::make_strand(io_), std::move(watcher), asio::detached);
  }
  auto worker = [self, account, wake] { return self->work(account, wake); };
  asio::co_spawn(asio::make_strand(io_), std::move(worker), asio::detached);
}

std::shared_ptr<Wake> Engine::wake_of(model::AccountId account) const {
  std::lock_guard lock(wakes_mutex_);
  auto it = wakes_.find(account);
  return it == wakes_.end() ? nullptr : it->second;
}

void Engine::wake(model::AccountId account) {
  std::lock_guard lock(wakes_mutex_);
  if (auto it = wakes_.find(account); it != wakes_.end()) it->second->notify.notify();
}

void Engine::wake_all(std::span<const actions::Queued> queued) {
  std::vector<model::AccountId> ids;
  for (const auto& q : queued) ids.push_back(q.account);
  // Sorting puts equal ids side by side, which std::unique needs: accounts 2, 1, 2 become 1, 2, 2
  // and then 1, 2.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (auto id : ids) wake(id);
}

void Engine::sync_now() {
  if (calendars_) calendars_->sync_all();
  std::lock_guard lock(wakes_mutex_);
  for (auto& [id, wake] : wakes_) {
    // The flag is set before the signal, so a worker that wakes at once already sees that a full
    // round is wanted.
    wake->full = true;
    wake->notify.notify();
  }
}

void Engine::emit(const Event& e) const {
  if (*listener_) (*listener_)(e);
}

asio::awaitable<Result<std::unique_ptr<sync::Provider>>> Steps::connect(
    const model::Account& account) {
  co_return co_await providers::connect(vorel_, pool(), account, options_->context);
}

asio::awaitable<void> Engine::work(model::Account account, std::shared_ptr<Wake> wake) {
  const int64_t started = clock().unix_now();
  auto last_full = clock().steady_now();
  {
    // Operations and sends an earlier run left half-done go back to waiting.
    auto release = [id = account.id](Connection& c) -> Result<size_t> {
      // If releasing the operations fails, the function returns here and the sends are not
      // released. The count it returns covers the sends alone, so released operations raise no
      // SendFailed, and several interrupted sends raise just one.
      VOREL_TRY(store::ops::release_claims(c, id));
      return store::outbox::release_sending(c, id);
    };
    auto released = co_await vorel_.store().write_async(pool(), std::move(release));
    if (!released)
      spdlog::warn("releasing claimed ops: {}", released.error().text());
    else if (*released > 0)
      emit(event::SendFailed{std::string(store::outbox::kInterruptedSend)});
  }

  Steps steps(*this);
  std::unique_ptr<sync::Provider> link;
  Backoff backoff;
  // Graph has no IDLE: its worker looks at the inbox at least this often instead.
  constexpr std::chrono::seconds kGraphPoll{30};
  for (;;) {
    auto read_account = [id = account.id](Connection& c) { return accounts::account(c, id); };
    auto fresh = co_await vorel_.store().read_async(pool(), std::move(read_account));
    // Only a missing account ends the worker. With another read error the loop goes on with the
    // account as last known.
    if (!fresh && fresh.error().kind() == Error::Kind::NotFound) {
      std::lock_guard lock(wakes_mutex_);
      // The handle is erased only if it is still this worker's own. If the account was spawned
      // again meanwhile, the map holds the newer worker's handle, which must stay.
      if (auto it = wakes_.find(account.id); it != wakes_.end() && it->second == wake)
        wakes_.erase(it);
      co_return;
    }
    // A change in any compared field drops the session, not only one in the server settings, so
    // the next round cannot go on with a link made for the old account.
    if (fresh && *fresh != account) {
      account = std::move(*fresh);
      link.reset();
    }

    auto done = co_await steps.round(account, *wake, link, started);
    if (!done) {
      link.reset();
      emit(event::SyncFailed{account.id, done.error().text()});
      // A wake-up cuts this wait short but leaves the back-off where it is: woken during the 256 s
      // wait, a round that fails again waits 256 s once more. Only a round that succeeds resets
      // it.
      co_await clock().wait(backoff.next(), &wake->notify);
      continue;
    }
    backoff.reset();
    co_await steps.tidy_index(*wake);
    auto since_full = clock().steady_now() - last_full;
    // When a full round is due the loop starts over without sleeping. last_full moves only here,
    // so a full round asked for by sync_now does not postpone the regular one.
    if (since_full >= options_.full_interval) {
      wake->full = true;
      last_full = clock().steady_now();
      continue;
    }
    // The sleep is what remains of the interval: 150 s into the default 600 s leaves 450 s. The
    // deadlines and the poll below can only shorten it.
    auto sleep = std::chrono::duration_cast<milliseconds>(options_.full_interval - since_full);
    auto deadlines =
        [id = account.id, now = clock().unix_now()](
            Connection& c) -> Result<std::pair<std::optional<int64_t>, std::optional<uint64_t>>> {
      // A failed lookup counts as no deadline.
      auto woken = store::sections::next_wake(c, id, now);
      // The wake time above is a point in unix seconds, while this is a number of seconds still to
      // go, so the two are converted differently below.
      auto send = store::outbox::next_send_in(c, id, now);
      return std::pair{woken ? *woken : std::nullopt, send ? *send : std::nullopt};
    };
    auto next = co_await vorel_.store().read_async(pool(), std::move(deadlines));
    if (next) {
      // A wake time already past gives a sleep of zero, not a negative one. One 90 s ahead cuts a
      // 450 s sleep to 90 s.
      if (next->first)
        sleep = std::min(
            sleep, milliseconds(std::max<int64_t>(0, *next->first - clock().unix_now()) * 1000));
      // A send set far ahead (up to the end of time) waits no longer than the sleep it can
      // only shorten; the milliseconds would overflow otherwise.
      if (next->second) {
        // The added second makes up for the division rounding down. With a sleep of 450,500 ms the
        // cap is 451 s, which is longer than the sleep, so a distant send leaves it unchanged.
        auto seconds = std::min<uint64_t>(*next->second, sleep.count() / 1000 + 1);
        sleep = std::min(sleep, milliseconds(static_cast<int64_t>(seconds) * 1000));
      }
    }
    bool polls = !providers::pushes(account);
    if (polls) sleep = std::min<milliseconds>(sleep, kGraphPoll);
    bool woken = co_await clock().wait(sleep, &wake->notify);
    // Only a wait that ran out marks the inbox for a look. After a signal, whoever sent it has set
    // the flags it wanted.
    if (!woken && polls) wake->inbox = true;
  }
}

asio::awaitable<void> Engine::watch_idle(model::Account account, std::shared_ptr<Wake> wake) {
  Backoff backoff;
  for (;;) {
    // The account is read afresh before every connection: a removed account ends the watcher,
    // and a password is never sent to a server the account no longer uses.
    auto read_account = [id = account.id](Connection& c) { return accounts::account(c, id); };
    auto fresh = co_await vorel_.store().read_async(pool(), std::move(read_account));
    if (!fresh && fresh.error().kind() == Error::Kind::NotFound) co_return;
    if (fresh) account = std::move(*fresh);
    if (!has_server(account) || !providers::pushes(account)) co_return;

    auto began = clock().steady_now();
    auto news = [&wake] {
      // As in sync_now, the flag goes first and the signal second, so the worker finds the reason
      // when it wakes.
      wake->inbox = true;
      wake->notify.notify();
    };
    // Compares the stored account with the one this connection was made from, which does not
    // change while watch_inbox runs. A failed read counts as no longer current. The references
    // held here are to locals that outlive the awaited call.
    providers::StillCurrent current = [&]() -> asio::awaitable<bool> {
      auto check = [id = account.id](Connection& c) { return accounts::account(c, id); };
      auto now = co_await vorel_.store().read_async(pool(), std::move(check));
      co_return now&& same_server(*now, account);
    };
    auto ended = co_await providers::watch_inbox(account, pool(), options_.context,
                                                 options_.idle_limit, news, current);
    spdlog::debug("IDLE for {} ended: {}", account.address,
                  ended ? std::string("without error") : ended.error().text());
    // A session that lasted over a minute starts the back-off again.
    if (clock().steady_now() - began > seconds(60)) backoff.reset();
    // The wake signal is not used here: it keeps a single permit, and taking it would rob the
    // worker of its wake-up. So a removed account's watcher ends only after its back-off has
    // passed.
    co_await clock().wait(backoff.next(), nullptr);
  }
}

}  // namespace vorel::engine
