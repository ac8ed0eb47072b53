// The main thread and clocks of the running app: work posted from any thread runs on Qt's event
// loop, delayed work on single-shot timers.
#pragma once

#include <QObject>

#include "platform/executor/executor.h"

namespace vorel::views {

class QtMainThread final : public QObject, public platform::MainThread {
  Q_OBJECT

 public:
  explicit QtMainThread(QObject* parent = nullptr);
  ~QtMainThread() override;

  void post(std::function<void()> work) override;
  platform::Task after(std::chrono::milliseconds delay, std::function<void()> work) override;
  void background(std::function<void()> work) override;
};

}  // namespace vorel::views
