// The background AI worker: sorts new mail and, with the local model and automatic summaries
// on, summarises threads that got new mail, one job at a time, while the front end's power policy
// lets it use the local model.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/base/model/ids.h"
#include "core/base/runtime/clock.h"
#include "core/content/reader/reader.h"
#include "core/data/root/vorel.h"
#include "core/engine/ai/service.h"

namespace vorel::ai::background {

struct Sort {
  model::MessageId id;
  auto operator<=>(const Sort&) const = default;
};
struct Summary {
  model::ThreadId id;
  auto operator<=>(const Summary&) const = default;
};
// Every Sort orders before every Summary.
using Job = std::variant<Sort, Summary>;
// "Sort(MessageId(42))", "Summary(ThreadId(7))".
std::string job_text(const Job& job);

class Queue {
 public:
  void push(const Job& job);
  std::optional<Job> pop();
  std::size_t size() const { return queued_.size(); }

 private:
  std::deque<model::MessageId> sorts_;
  std::deque<model::ThreadId> summaries_;
  std::set<Job> queued_;
};

inline constexpr std::chrono::seconds kCatchUp{14 * 86400};
inline constexpr std::chrono::seconds kHeldRetry{60};
inline constexpr std::chrono::seconds kAfterFailure{30};
inline constexpr int kReportEvery = 10;

class Background : public std::enable_shared_from_this<Background> {
 public:
  // Starts the worker on `executor`; `changed` is called when results should be shown.
  static std::shared_ptr<Background> start(root::Vorel vorel, std::shared_ptr<Ai> ai,
                                           reader::SourceFn source, std::function<void()> changed,
                                           asio::any_io_executor executor,
                                           std::shared_ptr<runtime::Clock> clock);

  void set_allowed(bool allowed);
  std::size_t pending() const;
  // Queues the unsorted inbox mail of the last 14 days when sorting is on (and, for the local
  // model, its file is there).
  void catch_up(const root::Vorel& vorel);
  // Queues the thread's newest unsorted messages (at most 3) and, with the local model and
  // automatic summaries on, a summary.
  void new_mail(const root::Vorel& vorel, model::ThreadId thread);

  // Runs one job to its end.
  asio::awaitable<Result<void>> work(const Job& job);

 private:
  Background(root::Vorel vorel, std::shared_ptr<Ai> ai, reader::SourceFn source,
             std::function<void()> changed, std::shared_ptr<runtime::Clock> clock)
      : vorel_(std::move(vorel)),
        ai_(std::move(ai)),
        source_(std::move(source)),
        changed_(std::move(changed)),
        clock_(std::move(clock)) {}
  asio::awaitable<void> run();
  void push_all(const std::vector<Job>& jobs);
  // The settings choose the local model and its file is not there.
  bool without_model(const Settings& s) const;

  root::Vorel vorel_;
  std::shared_ptr<Ai> ai_;
  reader::SourceFn source_;
  std::function<void()> changed_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;
  Queue queue_;
  runtime::Signal wake_;
  std::atomic<bool> allowed_{true};
};

}  // namespace vorel::ai::background
