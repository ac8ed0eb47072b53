#include "app/views/calendar/calendar_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace vorel::views {

namespace {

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

double CalendarBench::mediaTime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void CalendarBench::mark(const std::string& label) {
  if (!posted || drawnAt) return;
  stages["at " + label].push_back((mediaTime() - *posted) * 1000);
}

void CalendarBench::drawn() {
  if (posted && !drawnAt) drawnAt = mediaTime();
}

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

}  // namespace vorel::views
