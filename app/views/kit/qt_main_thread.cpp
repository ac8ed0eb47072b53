#include "app/views/kit/qt_main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

#include <utility>

namespace vorel::views {

QtMainThread::QtMainThread(QObject* parent) : QObject(parent) {}

QtMainThread::~QtMainThread() {
  close();
  pool_.waitForDone();
}

void QtMainThread::post(std::function<void()> work) {
  // Queued to this object's thread (the main one), whichever thread posts.
  QMetaObject::invokeMethod(
      this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

platform::Task QtMainThread::after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto task = platform::Task::make();
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  // Precise: toasts and the mark-read delay are short enough that coarse timers show.
  timer->setTimerType(Qt::PreciseTimer);
  connect(timer, &QTimer::timeout, this, [timer, task, work = std::move(work)] {
    timer->deleteLater();
    if (!task.cancelled()) work();
  });
  timer->start(std::max<std::chrono::milliseconds>(delay, std::chrono::milliseconds(0)));
  return task;
}

void QtMainThread::background(std::function<void()> work) {
  pool_.start([work = std::move(work)] {
    platform::yield_to_main_thread();
    work();
  });
}

}  // namespace vorel::views
