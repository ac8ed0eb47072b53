// The background AI worker's queue and loop.
#include "core/engine/ai/background.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/data/store/agents/ai.h"
#include "core/engine/ai/local/download.h"
#include "core/engine/ai/tasks.h"
#include "core/engine/ai/triage.h"

namespace vorel::ai::background {

// Feeds AI jobs through a queue without duplicates to a single coroutine loop that works them one
// by one. catch_up() and new_mail() turn settings and unsorted mail into jobs, and push_all()
// queues these under the mutex and then wakes the loop. For the local model the loop first checks
// that the model file is there and that work is allowed. A job that fails is logged and not queued
// again by the loop, while one whose token was fired goes back into the queue.
std::string job_text(const Job& job) {
  if (const auto* s = std::get_if<Sort>(&job))
    return fmt::format("Sort(MessageId({}))", s->id.value);
  return fmt::format("Summary(ThreadId({}))", std::get<Summary>(job).id.value);
}

void Queue::push(const Job& job) {
  // The set holds what is waiting in either deque, so a job pushed twice before it is popped runs
  // once.
  if (!queued_.insert(job).second) return;
  if (const auto* s = std::get_if<Sort>(&job))
    sorts_.push_back(s->id);
  else
    summaries_.push_back(std::get<Summary>(job).id);
}

std::optional<Job> Queue::pop() {
  std::optional<Job> job;
  // A summary is handed out only when no sort is waiting.
  if (!sorts_.empty()) {
    job = Sort{sorts_.front()};
    sorts_.pop_front();
  } else if (!summaries_.empty()) {
    job = Summary{summaries_.front()};
    summaries_.pop_front();
  }
  // Forgetting the job here, before it runs, lets the same job be queued again meanwhile; work()
  // needs that to put a job back.
  if (job) queued_.erase(*job);
  return job;
}

std::shared_ptr<Background> Background::start(root::Vorel vorel, std::shared_ptr<Ai> ai,
                                              reader::SourceFn source,
                                              std::function<void()> changed,
                                              asio::any_io_executor executor,
                                              std::shared_ptr<runtime::Clock> clock) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Background> b(new Background(std::move(vorel), std::move(ai), std::move(source),
                                               std::move(changed), std::move(clock)));
  // The lambda's copy of the pointer keeps the worker alive while run() is suspended, even if the
  // caller drops the returned one.
  asio::co_spawn(
      executor, [b]() { return b->run(); }, asio::detached);
  return b;
}

void Background::set_allowed(bool allowed) {
  allowed_.store(allowed, std::memory_order_release);
  // Only permission wakes the loop. A withdrawal is noticed before the next local job and does not
  // stop the one that is running.
  if (allowed) wake_.notify();
}

// The job the loop has already taken is not counted.
std::size_t Background::pending() const {
  std::lock_guard l(mutex_);
  return queue_.size();
}

void Background::push_all(const std::vector<Job>& jobs) {
  {
    std::lock_guard l(mutex_);
    for (const Job& j : jobs) queue_.push(j);
  }
  // Notified after the lock is released, and once for the whole batch.
  wake_.notify();
}

bool Background::without_model(const Settings& s) const {
  if (s.provider != Provider::Local) return false;
  // An unknown model id resolves to the first catalogue entry, so it is that entry's file that is
  // checked. Any state other than Ready counts as missing.
  const auto file = download::state(ai_->data_dir(), local::model(s.local_model));
  return !std::holds_alternative<download::Ready>(file);
}

void Background::catch_up(const root::Vorel& vorel) {
  const int64_t since = clock_->unix_now() - kCatchUp.count();
  auto read = vorel.store().read(
      [this, since](store::Connection& c) -> Result<std::optional<std::vector<model::MessageId>>> {
        VOREL_ASSIGN(auto s, settings(c));
        // Nothing is queued that could only fail: the download catches up once it is done.
        if (!s.sorts_mail() || without_model(s))
          return std::optional<std::vector<model::MessageId>>();
        VOREL_ASSIGN(auto ids, store::ai::unsorted_inbox(c, since));
        return std::optional(std::move(ids));
      });
  // A failed read and switched-off sorting both end here without queueing anything.
  if (!read || !*read) return;
  std::vector<Job> jobs;
  for (model::MessageId id : **read) jobs.push_back(Sort{id});
  push_all(jobs);
}

void Background::new_mail(const root::Vorel& vorel, model::ThreadId thread) {
  auto read = vorel.store().read(
      [thread](store::Connection& c) -> Result<std::pair<Settings, std::vector<model::MessageId>>> {
        VOREL_ASSIGN(auto s, settings(c));
        VOREL_ASSIGN(auto ids, store::ai::unsorted_in_thread(c, thread));
        return std::pair{std::move(s), std::move(ids)};
      });
  if (!read) return;
  const auto& [s, ids] = *read;
  if (without_model(s)) return;
  std::vector<Job> jobs;
  if (s.sorts_mail())
    for (model::MessageId id : ids) jobs.push_back(Sort{id});
  // With a remote provider new mail can queue sorts, if the user chose so, but no summary.
  if (s.provider == Provider::Local && s.auto_summary) jobs.push_back(Summary{thread});
  push_all(jobs);
}

asio::awaitable<Result<void>> Background::work(const Job& job) {
  // Nobody waits on this job: the local model puts it aside for a request the user makes.
  const Cancel cancel = Cancel::yielding();
  OnProgress ignore = [](const Progress&) {};
  Result<void> done;
  if (const auto* s = std::get_if<Sort>(&job)) {
    done = co_await triage::sort(vorel_, *ai_, source_, s->id, cancel, ignore);
  } else {
    auto made = co_await tasks::summarise(vorel_, *ai_, source_, std::get<Summary>(job).id, true,
                                          false, ignore, cancel);
    if (!made) done = std::unexpected(made.error());
  }
  // Put aside, not failed: it comes back once the user's request is through.
  if (cancel.is_cancelled()) push_all({job});
  co_return done;
}

asio::awaitable<void> Background::run() {
  int finished = 0;
  // Groups finished jobs into one changed_() call. It also runs before the idle and held waits, so
  // a last partial group is shown: 23 jobs in a row report after 10, after 20 and once the queue
  // is empty.
  const auto report = [&] {
    if (finished > 0) {
      changed_();
      finished = 0;
    }
  };
  for (;;) {
    std::optional<Job> job;
    {
      // The lock ends with this block, so the mutex is not held across a co_await.
      std::lock_guard l(mutex_);
      job = queue_.pop();
    }
    if (!job) {
      report();
      co_await clock_->wait(runtime::kUntilSignalled, &wake_);
      continue;
    }
    // Read afresh for each job, so a change of provider counts from the next job on.
    auto s = vorel_.store().read([](store::Connection& c) { return settings(c); });
    const bool local = s && s->provider == Provider::Local;
    if (local && without_model(*s)) {
      // The model went away: what waits could only fail, and the next download catches up.
      std::lock_guard l(mutex_);
      // The job in hand is dropped along with the queue; the next pass finds nothing and goes
      // idle.
      queue_ = Queue{};
      continue;
    }
    if (local) {
      // The job stays in hand while held. The flag is checked again at each wake-up, or after 60
      // seconds without one.
      while (!allowed_.load(std::memory_order_acquire)) {
        report();
        co_await clock_->wait(kHeldRetry, &wake_);
      }
    }
    auto done = co_await work(*job);
    if (!done) {
      spdlog::warn("background AI job {} failed: {}", job_text(*job), done.error().text());
      // No signal is passed, so new mail cannot cut the 30-second pause short.
      co_await clock_->wait(kAfterFailure, nullptr);
    }
    // Failed jobs count towards the ten as well.
    if (++finished >= kReportEvery) report();
  }
}

}  // namespace vorel::ai::background
