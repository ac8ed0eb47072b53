#include "platform/resume/time_watch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace vorel::platform {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Far enough that the timer never ends by itself while the program runs; should it, it is armed
// again.
constexpr time_t kAhead = 365L * 86400;

}  // namespace

TimeWatch::TimeWatch(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

TimeWatch::~TimeWatch() {
  readable_.reset();
  if (timer_ >= 0) ::close(timer_);
}

void TimeWatch::start(std::function<void()> moved) {
  moved_ = std::move(moved);
  if (started_) return;
  started_ = true;
  // Only logind's own name: a signal of the same name from anyone else on the bus is not heard.
  bus_.connect(kLogin, kLoginPath, kManager, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
  timer_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) return;
  if (!arm()) {
    ::close(timer_);
    timer_ = -1;
    return;
  }
  readable_ = std::make_unique<QSocketNotifier>(timer_, QSocketNotifier::Read);
  connect(readable_.get(), &QSocketNotifier::activated, this, [this] { clockRead(); });
}

bool TimeWatch::arm() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  itimerspec spec{};
  spec.it_value.tv_sec = now.tv_sec + kAhead;
  return ::timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) ==
         0;
}

void TimeWatch::clockRead() {
  uint64_t expired = 0;
  const ssize_t got = ::read(timer_, &expired, sizeof expired);
  const bool set = got < 0 && errno == ECANCELED;
  if (got < 0 && !set) return;  // EAGAIN: nothing to read after all
  if (!arm()) readable_->setEnabled(false);
  if (set && moved_) moved_();
}

void TimeWatch::prepareForSleep(bool sleeping) {
  if (!sleeping && moved_) moved_();
}

}  // namespace vorel::platform
