// The calendar's timing bench, off unless the user default "VorelCalBench" is on: the code on
// the path from a page key to the drawn week grid marks when it is reached and times its steps,
// and the timing run, which the app starts a few seconds after it opens, types 100 page keys into
// the window and appends what it measured to calbench.txt in the data folder. Without the bench
// every hook only runs its body. Main thread only.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"

namespace vorel::views {

class CalendarBench {
 public:
  // The bench, or none while it is off.
  static CalendarBench* shared();
  // Makes the bench when `defaults` switch it on; the first call decides for the process.
  static CalendarBench* startIfAsked(const platform::Defaults& defaults);
  // Forgets the decision and the bench, so the next startIfAsked decides afresh: for tests,
  // which start many windows in one process.
  static void undecide();

  // The monotonic clock the figures are taken on, in seconds.
  static double mediaTime();

  // Records how long after the key in flight a stage was reached, until the hour grid drew.
  void mark(const std::string& label);
  // Runs `body`, recording its time under `label` while a key is in flight.
  template <class F>
  auto time(const std::string& label, F&& body) {
    const double started = mediaTime();
    struct Record {
      CalendarBench& bench;
      const std::string& label;
      double started;
      ~Record() {
        if (bench.posted) bench.stages[label].push_back((mediaTime() - started) * 1000);
      }
    } record{*this, label, started};
    return body();
  }
  // The hour grid finished drawing: the first time after a key, the key's drawing time.
  void drawn();

  // The sample at p × (count − 1), truncated, of the sorted samples; 0 without samples.
  static double percentile(std::vector<double> samples, double p);
  // "n 100, p50 1.00 ms, p95 2.00 ms, max 3.00 ms", or "no samples".
  static std::string statistics(std::vector<double> samples);
  // The report's moment: the locale's numeric date, then its time with seconds and no zone.
  static std::string reportTime(const QDateTime& moment, const QLocale& locale);
  // The run's report block, memory figures in MiB.
  std::string report(const std::string& when, double memoryAfter, double memoryLater) const;

  // The process's resident memory in MiB; 0 when it cannot be read.
  static double footprint();
  // The timing run: `open` switches the window to calendar mode; 2 s later the page keys go to
  // the window one at a time, each once the last one's drawing reached a frame; the report is
  // appended to `reportFile` 16 s after the last. Waits run on `main`. `finished` (for tests)
  // runs once the report is written.
  void run(QWidget* window, std::function<void()> open, platform::MainThread& main,
           std::string reportFile);
  std::function<void()> finished;

  std::optional<double> posted;
  std::optional<double> drawnAt;
  std::vector<double> toDraw;
  std::vector<double> toFrame;
  double memoryBefore = 0;
  double memoryOpen = 0;
  int remaining = 100;
  std::map<std::string, std::vector<double>> stages;

 private:
  void post();
  void frame();
  void finish();
  // Appends to the report file, or writes it whole when there is none yet; errors are ignored.
  void writeReport(const std::string& text) const;

  QPointer<QWidget> window_;
  platform::MainThread* main_ = nullptr;
  std::string reportFile_;
  // The display link: a 60 Hz tick; the frame after a key's drawing ends its measurement.
  QTimer link_;
  std::vector<platform::Task> waits_;
};

}  // namespace vorel::views
