// The cost of the bridge. Imports a corpus into a data folder, opens it once through the front
// end's Core (every call crossing the C entries: handle clone, lowering, status, lifting) and
// once as the core's own Core, and prints:
//   - a synchronous call returning a 100-row page of the inbox, through the bridge and directly,
//     with the bridge's share (target: at most 5 % above the direct call);
//   - a week of occurrences of the five synthetic calendars (about 600), through the bridge and
//     directly (targets: at most 5 % above the direct call, and at most 2 ms for the call);
//   - asynchronous round trips (start, poll, wake, complete, free) one after the other and all
//     at once, with the thread wake-ups each takes one at a time.
// Both halves are linked into this program, so the C entries are plain calls here; through
// libvorel_core.so each costs one more indirect jump.
//
//   bench_bridge [--count N] [--corpus DIR] [--runs N] [--async N] [--only page|week|async]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/thread_pool.hpp>

#include "bench/support/corpus.h"
#include "bench/support/usage.h"
#include "bridge-client/core.h"
#include "bridge/core.h"
#include "bridge/wire/runtime.h"
#include "core/content/calendar/synth/synth.h"
#include "core/content/import/import.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/engine/engine/rescan.h"

namespace fs = std::filesystem;
using namespace vorel;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct QuietClient : client::CoreListener {
  void onEvent(client::CoreEvent) override {}
};
struct QuietCore : bridge::CoreListener {
  void on_event(const bridge::CoreEvent&) override {}
};

// Imports `count` messages of the corpus into dir, each folder its own mailbox.
bool import_corpus(const fs::path& dir, const fs::path& corpus, int count) {
  auto root = root::Vorel::open(dir);
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().text().c_str());
    return false;
  }
  const auto files = bench::mail_files(corpus, count);
  std::map<std::string, int64_t> mailboxes;
  for (const auto& f : files) mailboxes.emplace(f.folder, 0);
  auto seeded = root->store().write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("INSERT INTO account (id, kind, address, username, secret_ref, created) "
                  "VALUES (1, 'imap', 'sam.rivera@example.com', 'sam', 'bench', 0)"));
    for (auto& [name, id] : mailboxes) {
      std::optional<std::string_view> role;
      if (name == "INBOX") role = "inbox";
      VOREL_TRY(c.execute(
          "INSERT INTO mailbox (account_id, remote_id, name, role) VALUES (1, ?1, ?1, ?2)", name,
          role));
      id = c.last_insert_rowid();
    }
    return {};
  });
  if (!seeded) {
    std::fprintf(stderr, "%s\n", seeded.error().text().c_str());
    return false;
  }
  std::vector<std::string> raws;
  std::vector<import::Source> sources;
  raws.reserve(files.size());
  for (const auto& f : files) raws.push_back(bench::read_file(f.path));
  for (std::size_t i = 0; i < raws.size(); ++i)
    sources.push_back({model::MailboxId{mailboxes[files[i].folder]}, raws[i]});
  asio::thread_pool pool(4);
  import::Options options;
  options.threads = 4;
  auto done = import::import_all(*root, model::AccountId{1}, sources, pool, options);
  if (done.error) {
    std::fprintf(stderr, "import failed: %s\n", done.error->text().c_str());
    return false;
  }
  // The body text indexed now, so that no core's idle indexer competes with the calls measured.
  if (auto indexed = engine::index_pending_text(*root); !indexed) {
    std::fprintf(stderr, "indexing failed: %s\n", indexed.error().text().c_str());
    return false;
  }
  return true;
}

// One way's timings: wall-clock and the calling thread's processor time per call (both calls run
// wholly on the calling thread, so the processor time is what a loaded machine disturbs least),
// and the minor page faults the calls took.
struct Timings {
  std::vector<double> wall, cpu;
  long faults = 0;
};

// The bridged and the direct timings at p50 and p95, and the bridge's share at p50 against its
// target of 5 %; with `longest`, the bridged p50's target in microseconds too.
void compare(const Timings& bridged, const Timings& plain, std::optional<double> longest) {
  const double b50 = percentile(bridged.wall, 0.5), p50 = percentile(plain.wall, 0.5);
  const auto calls = static_cast<double>(bridged.wall.size());
  std::printf("  load average %s\n", bench::load_average().c_str());
  std::printf("  through the bridge: p50 %.1f us, p95 %.1f us", b50,
              percentile(bridged.wall, 0.95));
  if (longest)
    std::printf(" (target: at most %.0f us) %s", *longest, b50 <= *longest ? "MET" : "MISSED");
  std::printf("; processor p50 %.1f us; %.1f page faults a call\n", percentile(bridged.cpu, 0.5),
              static_cast<double>(bridged.faults) / calls);
  std::printf(
      "  calling the core:   p50 %.1f us, p95 %.1f us; processor p50 %.1f us; %.1f page "
      "faults a call\n",
      p50, percentile(plain.wall, 0.95), percentile(plain.cpu, 0.5),
      static_cast<double>(plain.faults) / calls);
  std::printf(
      "  the bridge's share: %+.1f %% at p50 (target: at most +5 %%) %s; processor %+.1f %%\n",
      (b50 / p50 - 1) * 100, b50 <= p50 * 1.05 ? "MET" : "MISSED",
      (percentile(bridged.cpu, 0.5) / percentile(plain.cpu, 0.5) - 1) * 100);
}

// The rows of a direct call; none when it failed.
template <class T>
std::size_t size_of(const std::expected<std::vector<T>, bridge::CoreError>& result) {
  return result ? result->size() : std::numeric_limits<std::size_t>::max();
}

// The calling thread's processor time in microseconds, and its minor page faults so far.
double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}
long thread_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}
// How many times the process's threads have gone to sleep, each a wake-up to come.
long process_sleeps() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Times `runs` pairs of calls through the bridge and directly, each way going first every other
// time (the second call of a pair finds the caches warmer) so that drift hits both alike. False
// when a call answers another number of rows than `rows`.
template <class Through, class Direct>
bool interleave(int runs, std::size_t rows, Through through, Direct direct, Timings& bridged,
                Timings& plain) {
  for (int i = 0; i < runs; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool first = (turn + i) % 2 == 0;
      Timings& into = first ? bridged : plain;
      const long faults = thread_faults();
      const double cpu = thread_cpu_us();
      const auto t = Clock::now();
      const std::size_t got = first ? through() : direct();
      into.wall.push_back(us_since(t));
      into.cpu.push_back(thread_cpu_us() - cpu);
      into.faults += thread_faults() - faults;
      if (got != rows) return false;
    }
  }
  return true;
}

// The five synthetic calendars around `now`.
bool add_calendars(const fs::path& dir, int64_t now) {
  auto root = root::Vorel::open(dir);
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().text().c_str());
    return false;
  }
  auto built = calendar::synth::generate(root->store(), calendar::model::Instant{now, 0});
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return false;
  }
  return true;
}

// The local midnights that start this week's Monday and the next one.
std::pair<int64_t, int64_t> this_week(int64_t now) {
  namespace model = calendar::model;
  namespace tz = calendar::tz;
  const model::Zone here = tz::here_zone();
  const model::Date today = tz::wall(model::Instant{now, 0}, here, here).date;
  const int64_t monday = today.days() - (today.days() + 3) % 7;  // 1970-01-05 was a Monday
  const auto midnight = [&](int64_t day) {
    return tz::instant(model::WallTime{*model::Date::from_days(day)}, here).seconds;
  };
  return {midnight(monday), midnight(monday + 7)};
}

// Waits for `total` asynchronous completions.
class Latch {
 public:
  explicit Latch(int total) : left_(total) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--left_ == 0) done_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int left_;
};

}  // namespace

constexpr char kUsage[] =
    "usage: bench_bridge [--count N] [--corpus DIR] [--runs N] [--async N] [--only "
    "page|week|async]\n"
    "  --count N    messages imported from the corpus (5000)\n"
    "  --corpus DIR a Maildir corpus to use instead of the generated one\n"
    "  --runs N     calls timed for each figure (2000)\n"
    "  --async N    asynchronous round trips (10000)\n"
    "  --only X     one section alone: page, week or async\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int count = std::stoi(bench::arg(argc, argv, "--count", "5000"));
  const int runs = std::max(10, std::stoi(bench::arg(argc, argv, "--runs", "2000")));
  const int async_calls = std::max(1, std::stoi(bench::arg(argc, argv, "--async", "10000")));
  // One section alone, for profiling it.
  const std::string only = bench::arg(argc, argv, "--only", "");
  const auto runs_section = [&](std::string_view name) { return only.empty() || only == name; };
  const fs::path corpus = bench::corpus(count, bench::arg(argc, argv, "--corpus", ""));
  const fs::path dir =
      fs::temp_directory_path() / ("vorel-bench-bridge-" + std::to_string(::getpid()));
  if (!import_corpus(dir, corpus, count)) return 1;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!add_calendars(dir, now)) return 1;

  auto through = client::Core::open(dir.string(), std::make_shared<QuietClient>());
  auto direct = bridge::Core::open(dir.string(), std::make_shared<QuietCore>());
  if (!direct) {
    std::fprintf(stderr, "%s\n", direct.error().message().c_str());
    return 1;
  }
  bool ok = true;
  if (runs_section("page")) {
    const std::string query = "in:inbox";
    const client::ListSort client_sort{client::SortKey::date, false};
    const bridge::ListSort core_sort{bridge::SortKey::Date, false};
    // Both keep the list's order after their first call; every later call slices it and reads
    // the page's rows, which is what scrolling costs. Interleaved, so that drift hits both alike.
    std::size_t rows = through->queryPage(query, client_sort, 0, 100).size();
    (void)(*direct)->query_page(query, core_sort, 0, 100);
    Timings bridged, plain;
    const bool steady = interleave(
        runs, rows, [&] { return through->queryPage(query, client_sort, 0, 100).size(); },
        [&] { return size_of((*direct)->query_page(query, core_sort, 0, 100)); }, bridged, plain);
    if (!steady) {
      std::fprintf(stderr, "the page changed between calls\n");
      return 1;
    }
    std::printf("%d messages; a %zu-row inbox page, %d calls each way\n", count, rows, runs);
    compare(bridged, plain, std::nullopt);
  }

  if (runs_section("week")) {
    // A week of occurrences, as the week view reads it on every page turn.
    const auto [from, to] = this_week(now);
    const std::size_t occurrences = through->calendarOccurrences(from, to).size();
    Timings week_bridged, week_plain;
    const bool same_week = interleave(
        runs, occurrences, [&] { return through->calendarOccurrences(from, to).size(); },
        [&] { return size_of((*direct)->calendar_occurrences(from, to)); }, week_bridged,
        week_plain);
    if (!same_week) {
      std::fprintf(stderr, "the week changed between calls\n");
      return 1;
    }
    std::printf("a week of the synthetic calendars: %zu occurrences, %d calls each way\n",
                occurrences, runs);
    compare(week_bridged, week_plain, 2000);
  }

  if (runs_section("async")) {
    // Asynchronous round trips: an attachment of a message that does not exist, which the core
    // answers with NotFound after one store read, so the figure is mostly the bridge's own.
    std::printf("load average %s\n", bench::load_average().c_str());
    const double cpu0 = bench::cpu_seconds();
    const long sleeps0 = process_sleeps();
    auto t0 = Clock::now();
    for (int i = 0; i < async_calls; ++i) {
      Latch one(1);
      through->attachment(-1 - i, 0,
                          [&](client::Outcome<client::AttachmentData>) { one.count_down(); });
      one.wait();
    }
    const double sequential = us_since(t0);
    const double sequential_cpu = (bench::cpu_seconds() - cpu0) * 1e6;
    const double sleeps = static_cast<double>(process_sleeps() - sleeps0) / async_calls;
    std::atomic<int> failed = 0;
    Latch all(async_calls);
    auto t1 = Clock::now();
    for (int i = 0; i < async_calls; ++i)
      through->attachment(-1 - i, 0, [&](client::Outcome<client::AttachmentData> r) {
        if (r || !std::holds_alternative<client::CoreError>(r.error())) ++failed;
        all.count_down();
      });
    all.wait();
    const double together = us_since(t1);
    std::printf(
        "%d asynchronous round trips: one at a time %.1f us each (%.2f s; the process's "
        "processor time %.1f us and %.1f thread wake-ups each); all at once %.1f us each "
        "(%.2f s)%s\n",
        async_calls, sequential / async_calls, sequential / 1e6, sequential_cpu / async_calls,
        sleeps, together / async_calls, together / 1e6,
        failed ? " - SOME DID NOT END WITH NotFound" : "");
    ok = failed == 0;
  }

  through.reset();
  direct->reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ok ? 0 : 1;
}
