#include "platform/executor/executor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vorel::platform {

struct MainThread::Gate {
  std::mutex mutex;
  MainThread* target = nullptr;
  MainThread* standIn = nullptr;
};

namespace {

// Ten steps below the main thread: a busy main thread gets about nine tenths of a shared core.
constexpr int kBackgroundNice = 10;
constexpr int kLowestNice = 19;

class StandIn final : public MainThread {
 public:
  explicit StandIn(std::shared_ptr<void> owner) : owner_(std::move(owner)) {}
  void post(std::function<void()> work) override {
    with([&](MainThread& target) { target.post(std::move(work)); });
  }
  Task after(std::chrono::milliseconds delay, std::function<void()> work) override {
    Task task = Task::make();
    task.cancel();
    with([&](MainThread& target) { task = target.after(delay, std::move(work)); });
    return task;
  }
  void background(std::function<void()> work) override {
    with([&](MainThread& target) { target.background(std::move(work)); });
  }
  std::function<void(const std::function<void(MainThread&)>&)> with;

 private:
  std::shared_ptr<void> owner_;  // the gate `with` reads
};

// Stand-ins are never freed: a thread may hold one for as long as the process runs. Kept here so
// that they stay reachable.
std::mutex kept_mutex;
std::vector<StandIn*>* kept = new std::vector<StandIn*>;

}  // namespace

void yield_to_main_thread() {
  // A nice value applies to one thread on Linux when given its thread id. A failure leaves the
  // thread where it was: the main thread then only shares the cores as before.
  thread_local const bool lowered = [] {
    const auto self = static_cast<id_t>(gettid());
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, self);
    if (errno != 0) return false;
    return setpriority(PRIO_PROCESS, self, std::min(kLowestNice, now + kBackgroundNice)) == 0;
  }();
  (void)lowered;
}

MainThread::MainThread() : gate_(std::make_shared<Gate>()) { gate_->target = this; }

MainThread::~MainThread() { close(); }

void MainThread::close() {
  std::lock_guard lock(gate_->mutex);
  gate_->target = nullptr;
}

MainThread* MainThread::lasting() {
  std::lock_guard lock(gate_->mutex);
  if (gate_->standIn) return gate_->standIn;
  auto* standIn = new StandIn(gate_);
  standIn->with = [gate = gate_.get()](const std::function<void(MainThread&)>& act) {
    std::lock_guard open(gate->mutex);
    if (gate->target) act(*gate->target);
  };
  {
    std::lock_guard kept_lock(kept_mutex);
    kept->push_back(standIn);
  }
  gate_->standIn = standIn;
  return standIn;
}

}  // namespace vorel::platform
