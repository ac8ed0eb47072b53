// The main thread and clocks of the running app: work posted from any thread runs on Qt's event
// loop, delayed work on single-shot timers, background work on a pool of its own.
#pragma once

#include <QObject>
#include <QThreadPool>

#include "platform/executor/executor.h"

namespace vorel::views {

class QtMainThread final : public QObject, public platform::MainThread {
  Q_OBJECT

 public:
  explicit QtMainThread(QObject* parent = nullptr);
  // Waits for the background work it started: that work posts its results here, and must not
  // find this gone. Work posted and not yet run is dropped.
  ~QtMainThread() override;

  void post(std::function<void()> work) override;
  platform::Task after(std::chrono::milliseconds delay, std::function<void()> work) override;
  void background(std::function<void()> work) override;

 private:
  QThreadPool pool_;
};

}  // namespace vorel::views
