/*
 * Types page keys into a window one at a time and measures how long each takes to be drawn. A key
 * is in flight while `posted` is set: post() sets it and queues the key, the hooks mark(), time()
 * and drawn() record against it, and the first frame() tick after drawn() books the sample and
 * schedules the next post(). When the keys run out, finish() waits, reads the memory twice and
 * writes the report. It all runs on one event loop, so the shared fields have no lock.
 */
#include "app/views/calendar/calendar_bench.h"

#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QKeyEvent>
#include <QLocale>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

namespace vorel::views {

namespace {

// A null bench could mean "not asked yet" or "asked and off", so the decision has its own flag.
struct Holder {
  bool decided = false;
  std::unique_ptr<CalendarBench> bench;
};

Holder& holder() {
  static Holder h;
  return h;
}

}  // namespace

CalendarBench* CalendarBench::shared() { return holder().bench.get(); }

CalendarBench* CalendarBench::startIfAsked(const platform::Defaults& defaults) {
  auto& h = holder();
  if (!h.decided) {
    h.decided = true;
    if (defaults.flag("VorelCalBench")) h.bench = std::make_unique<CalendarBench>();
  }
  return h.bench.get();
}

// Destroys the bench, so pointers handed out earlier by shared() or startIfAsked() must not be
// used afterwards.
void CalendarBench::undecide() {
  auto& h = holder();
  h.decided = false;
  h.bench.reset();
}

// Only differences between two readings mean anything: the steady clock's zero is unspecified, but
// it never jumps when the wall clock is set.
double CalendarBench::mediaTime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void CalendarBench::mark(const std::string& label) {
  if (!posted || drawnAt) return;
  stages["at " + label].push_back((mediaTime() - *posted) * 1000);
}

void CalendarBench::drawn() {
  // Only the first draw counts; a repaint before the next tick must not lengthen the key's time.
  if (posted && !drawnAt) drawnAt = mediaTime();
}

// Takes a copy so that sorting leaves the caller's samples in order. `p` must lie within 0 to 1,
// or the index leaves the vector. Four samples at 0.95 give 0.95 × 3 = 2.85, so index 2.
double CalendarBench::percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

std::string CalendarBench::statistics(std::vector<double> samples) {
  if (samples.empty()) return "no samples";
  std::sort(samples.begin(), samples.end());
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "n %zu, p50 %.2f ms, p95 %.2f ms, max %.2f ms",
                samples.size(), percentile(samples, 0.5), percentile(samples, 0.95),
                samples.back());
  return buffer;
}

std::string CalendarBench::report(const std::string& when, double memoryAfter,
                                  double memoryLater) const {
  std::string out = "week switches, " + when + "\n";
  // Newlines go between stages and not after the last, because the "key to draw" line brings its
  // own.
  bool firstStage = true;
  for (const auto& [label, samples] : stages) {
    if (!firstStage) out += "\n";
    firstStage = false;
    out += label + ": " + statistics(samples);
  }
  out += "\nkey to draw: " + statistics(toDraw);
  out += "\nkey to frame: " + statistics(toFrame);
  char memory[256];
  std::snprintf(memory, sizeof memory,
                "\nmemory before calendar %.1f MB, week open %.1f MB (added %.1f), after 100 "
                "switches %.1f MB (added %.1f), 15 s later %.1f MB (added %.1f)\n",
                memoryBefore, memoryOpen, memoryOpen - memoryBefore, memoryAfter,
                memoryAfter - memoryBefore, memoryLater, memoryLater - memoryBefore);
  out += memory;
  return out;
}

double CalendarBench::footprint() {
  // statm's second field: the resident pages.
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // Pages to MiB: 25600 pages of 4096 bytes are 100.
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

void CalendarBench::run(QWidget* window, std::function<void()> open, platform::MainThread& main,
                        std::string reportFile) {
  window_ = window;
  main_ = &main;
  reportFile_ = std::move(reportFile);
  // Must be read before open(), since every "added" figure in the report is measured from it.
  memoryBefore = footprint();
  open();
  link_.setTimerType(Qt::PreciseTimer);
  // Integer division makes this a 16 ms tick.
  link_.setInterval(1000 / 60);
  QObject::connect(&link_, &QTimer::timeout, [this] { frame(); });
  waits_.push_back(main.after(std::chrono::seconds(2), [this] {
    memoryOpen = footprint();
    remaining = 100;
    link_.start();
    post();
  }));
}

void CalendarBench::post() {
  if (!window_ || remaining <= 0) return finish();
  // j pages forward and k back: fifty pages out and fifty home.
  const bool forward = remaining > 50;
  --remaining;
  // The last key's drawing time has to go first: left set, it would silence mark() and let the
  // next frame() close the new key at once.
  drawnAt.reset();
  // Taken before the event is queued, so time spent waiting in the event queue counts as part of
  // the key's delay.
  posted = mediaTime();
  // Typed: to the widget with the keyboard in the window, as the desktop would deliver it.
  QWidget* focus = QApplication::focusWidget();
  QWidget* target =
      focus && (focus == window_ || window_->isAncestorOf(focus)) ? focus : window_.data();
  // postEvent() takes ownership of the heap event and returns at once; the key is handled on a
  // later pass of the event loop.
  QCoreApplication::postEvent(
      target, new QKeyEvent(QEvent::KeyPress, forward ? Qt::Key_J : Qt::Key_K, Qt::NoModifier,
                            forward ? "j" : "k"));
}

void CalendarBench::frame() {
  if (!posted || !drawnAt) return;
  // Posted at 2.000 s, drawn at 2.009 and ticked at 2.016, a key adds 9 ms to `toDraw` and 16 ms
  // to `toFrame`.
  toDraw.push_back((*drawnAt - *posted) * 1000);
  toFrame.push_back((mediaTime() - *posted) * 1000);
  // Ends the flight, so the ticks during the pause before the next key do not count this one
  // again.
  posted.reset();
  waits_.push_back(main_->after(std::chrono::milliseconds(60), [this] { post(); }));
}

void CalendarBench::writeReport(const std::string& text) const {
  const QString path = QString::fromStdString(reportFile_);
  if (QFile file(path); file.exists() && file.open(QIODevice::Append)) {
    file.write(text.data(), static_cast<qint64>(text.size()));
    return;
  }
  // The first run's report: the whole file or none.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.commit();
}

std::string CalendarBench::reportTime(const QDateTime& moment, const QLocale& locale) {
  // The locale's long time has the seconds and then the zone; the report keeps the seconds.
  QString pattern = locale.timeFormat(QLocale::LongFormat);
  QString kept;
  bool quoted = false;
  // Drops each "t" outside quotes, then the brackets, commas and spaces it leaves behind:
  // "HH:mm:ss (t)" becomes "HH:mm:ss ()" and ends as "HH:mm:ss". Quoted text is literal in a Qt
  // pattern, so a "t" in it stays.
  for (const QChar c : pattern) {
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == 't') continue;
    kept += c;
  }
  kept = kept.simplified();
  while (kept.endsWith('(') || kept.endsWith(')') || kept.endsWith(',')) kept = kept.chopped(1);
  const QString when = locale.toString(moment.date(), QLocale::ShortFormat) + ", " +
                       locale.toString(moment.time(), kept.trimmed());
  return when.toStdString();
}

void CalendarBench::finish() {
  link_.stop();
  posted.reset();
  waits_.push_back(main_->after(std::chrono::seconds(1), [this] {
    const double after = footprint();
    // `after` is captured by value because the outer callback has returned long before this one
    // runs.
    waits_.push_back(main_->after(std::chrono::seconds(15), [this, after] {
      const double later = footprint();
      writeReport(report(reportTime(QDateTime::currentDateTime(), QLocale()), after, later));
      if (finished) finished();
    }));
  }));
}

}  // namespace vorel::views
