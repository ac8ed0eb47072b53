// Tells when the wall clock moved past what the program's timers count, which wait on a clock that
// stops while the machine sleeps and ignores a clock being set: after each wake from sleep
// (logind's PrepareForSleep(false) on the D-Bus system bus) and each set clock (a timerfd armed
// with TFD_TIMER_CANCEL_ON_SET, which the kernel cancels when CLOCK_REALTIME is set). A bus
// without logind leaves only the clock's half. Main thread, on Qt's event loop.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace vorel::platform {

class TimeWatch : public QObject {
  Q_OBJECT

 public:
  explicit TimeWatch(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
  ~TimeWatch() override;
  TimeWatch(const TimeWatch&) = delete;
  TimeWatch& operator=(const TimeWatch&) = delete;

  // Starts watching; `moved` runs after each wake and each set clock.
  void start(std::function<void()> moved);

 private Q_SLOTS:
  void prepareForSleep(bool sleeping);

 private:
  // Arms the timer far ahead, so it only ever ends by a set clock; false when the kernel refuses.
  bool arm();
  void clockRead();

  QDBusConnection bus_;
  std::function<void()> moved_;
  bool started_ = false;
  int timer_ = -1;
  std::unique_ptr<QSocketNotifier> readable_;
};

}  // namespace vorel::platform
