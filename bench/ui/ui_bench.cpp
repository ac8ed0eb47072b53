// Measures the window as a person feels it, on a data folder of 100,000 imported messages (made
// on first use by bench_search --store): launch to the first rows drawn (fresh processes), the
// frame time of scrolling the list one page at a time, Return to a 20-message conversation shown
// and to its page loaded in the web view, and the resident memory then, the web engine's
// processes included. The memory compared with the target counts each physical page once over
// the process tree (from the page frame numbers, readable as root); the sum of the processes'
// resident sets counts the engine's library once per process, and the proportional figure hands
// part of every shared page to programs outside the tree, so neither is what the program costs.
//
// Then the keys people press most, each from the key to the frame that shows what it did: e, z,
// g i and Tab.
//
// Then, writing: a keypress to its character drawn in a 2,000-line body, and a keypress in To to
// the suggestion list drawn with 20,000 known addresses; and the resident memory after those.
//
// With --calendar, the calendar timing run instead, on its own data folder holding the five
// synthetic calendars (20,000 items, made on first use by bench_calendar_sync --data): the week
// grid open, 100 page keys (50 forward, 50 back), each timed from the posted key to the grid's
// first drawing and to the next 60 Hz frame after it, the stages on that path, and the resident
// memory before, at open, after the switches and 15 s later. The report is also appended to
// calbench.txt in the data folder.
//
// With --agents, the agents' burst instead, on the sample mailbox (400 conversations, made on
// first use by vorel_sample): Settings › Activity open, a key in the settings search to its frame
// and the resident memory idle, then the same while one approved agent writes 10,000 `search` calls
// (--calls N) to the agent socket as fast as the server takes them, and the memory after.
//
// VOREL_BENCH_PHASES=1 prints each launch's phases and each process's memory with its largest
// mappings.
//
//   xvfb-run -a bench_ui [--count N] [--store DIR] [--launches N] [--pages N] [--keys N]
//   xvfb-run -a bench_ui --calendar [--store DIR]
//   xvfb-run -a bench_ui --agents [--store DIR] [--calls N]
//
// Run it under a window system (Xvfb is enough); offscreen drawing would flatter the figures.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/mail_list/list_pages.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/data_folder.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/calendar_bench.h"
#include "app/views/calendar/pages/week_grid.h"
#include "app/views/compose/recipient_field.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/kit/qt_main_thread.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/mail_list_view.h"
#include "app/views/reader/reader_column.h"
#include "app/views/reader/reader_engine.h"
#include "app/views/reader/reader_page.h"
#include "app/views/reader/reader_view.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/key_monitor.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/real_core.h"
#include "bench/support/usage.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"

namespace fs = std::filesystem;
using namespace vorel;

namespace {

std::string arg(int argc, char** argv, const std::string& key, const std::string& fallback) {
  std::string value = fallback;
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == key) value = argv[i + 1];
  return value;
}

bool flag(int argc, char** argv, const std::string& key) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == key) return true;
  return false;
}

// Milliseconds on the machine's monotonic clock, comparable between processes.
double monotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Resident memory in MiB of this process and every process below it (the web engine's), three
// ways. `unique` counts each physical page once however many of the processes map it: the memory
// the machine gives the program, and the figure the target is about. `summed` adds each process's
// resident set, so a page the processes share (the engine's library, mapped by both) counts once
// per process. `proportional` splits each shared page between all the processes mapping it, those
// outside the tree (the X server, other Qt programs) included, so it charges the program less than
// it holds and moves with whatever else runs on the machine.
struct Resident {
  double summed = 0;
  double proportional = 0;
  std::optional<double> unique;  // empty where page frame numbers cannot be read
};

// The page frames resident in `pid`, appended to `frames`: /proc/PID/pagemap has one 64-bit entry
// per virtual page, bit 63 set when the page is present, bits 0-54 its frame number. The kernel
// hides frame numbers (reads them as 0) from a reader without CAP_SYS_ADMIN; false then.
bool residentFrames(const std::string& pid, std::vector<uint64_t>& frames) {
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const int fd = ::open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone in the meantime
  std::ifstream maps("/proc/" + pid + "/maps");
  std::vector<uint64_t> entries(4096);
  bool readable = true;
  for (std::string line; readable && std::getline(maps, line);) {
    // The legacy vsyscall page lies outside the process's page tables.
    if (line.find("[vsyscall]") != std::string::npos) continue;
    uint64_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &start, &end) != 2) continue;
    for (uint64_t at = start; at < end;) {
      const uint64_t n = std::min<uint64_t>((end - at) / page, entries.size());
      const ssize_t got = ::pread(fd, entries.data(), n * sizeof(uint64_t),
                                  static_cast<off_t>(at / page * sizeof(uint64_t)));
      if (got <= 0) break;
      for (size_t k = 0; k < static_cast<size_t>(got) / sizeof(uint64_t); ++k) {
        if (!(entries[k] >> 63)) continue;
        const uint64_t frame = entries[k] & ((uint64_t{1} << 55) - 1);
        if (frame == 0) readable = false;
        frames.push_back(frame);
      }
      at += n * page;
    }
  }
  ::close(fd);
  return readable;
}

// Prints the mappings of `pid` holding the most resident memory, by file (a library's segments
// together) or by kind: "[heap]", "[anon]" for unnamed anonymous memory, thread stacks among it.
void printLargestMappings(const std::string& pid) {
  std::map<std::string, std::pair<double, double>> byName;  // resident, anonymous (KiB)
  std::ifstream smaps("/proc/" + pid + "/smaps");
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    double kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf", &kib) == 1) {
      byName[name].first += kib;
    } else if (std::sscanf(line.c_str(), "Anonymous: %lf", &kib) == 1) {
      byName[name].second += kib;
    } else if (line.find(':') > line.find(' ')) {  // a mapping's line, not a field's
      const auto path = line.find_first_of("/[");
      name = path == std::string::npos ? "[anon]" : line.substr(path);
    }
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> largest(byName.begin(),
                                                                         byName.end());
  std::sort(largest.begin(), largest.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  for (size_t i = 0; i < std::min<size_t>(largest.size(), 8); ++i) {
    std::fprintf(stderr, "      %6.1f MiB (%5.1f anonymous) %s\n", largest[i].second.first / 1024,
                 largest[i].second.second / 1024, largest[i].first.c_str());
  }
}

Resident residentTreeMiB() {
  auto field = [](const std::string& file, const std::string& key) -> double {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024;
    return 0;
  };
  auto rss = [&](const std::string& pid) { return field("/proc/" + pid + "/status", "VmRSS:"); };
  auto pss = [&](const std::string& pid) {
    return field("/proc/" + pid + "/smaps_rollup", "Pss:");
  };
  auto parent = [](const std::string& pid) -> std::string {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    // After ") S " comes the parent's pid.
    const auto start = close + 4;
    return text.substr(start, text.find(' ', start) - start);
  };
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> tree{self};
  std::vector<uint64_t> frames;
  bool framesReadable = true;
  Resident total;
  for (size_t i = 0; i < tree.size(); ++i) {
    total.summed += rss(tree[i]);
    total.proportional += pss(tree[i]);
    if (framesReadable) framesReadable = residentFrames(tree[i], frames);
    if (std::getenv("VOREL_BENCH_PHASES")) {
      std::ifstream cmdline("/proc/" + tree[i] + "/cmdline");
      std::string command;
      std::getline(cmdline, command, '\0');
      std::string type;
      for (std::string word; std::getline(cmdline, word, '\0');)
        if (word.rfind("--type=", 0) == 0) type = word;
      std::ifstream status("/proc/" + tree[i] + "/status");
      std::string parts;
      for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssFile:", 0) == 0) parts += " " + line;
      std::fprintf(stderr, "  %s %s %s: %.0f MiB, proportional %.0f MiB (%s)\n", tree[i].c_str(),
                   command.c_str(), type.c_str(), rss(tree[i]), pss(tree[i]), parts.c_str());
      printLargestMappings(tree[i]);
    }
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      if (parent(name) == tree[i]) tree.push_back(name);
    }
  }
  if (framesReadable) {
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    total.unique = static_cast<double>(frames.size()) *
                   static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  }
  return total;
}

// Prints the tree's resident memory, leading with the figure the target is compared with.
void printResident(const char* when, const Resident& r, bool withTarget) {
  // 250 MB is 238 MiB.
  const char* target = withTarget ? " (target <= 250 MB = 238 MiB)" : "";
  if (r.unique) {
    std::printf(
        "resident memory %s, web engine included: %.0f MiB, each physical page counted once%s; "
        "summed over the processes %.0f MiB, with shared pages split %.0f MiB\n",
        when, *r.unique, target, r.summed, r.proportional);
    return;
  }
  std::printf(
      "resident memory %s, web engine included: %.0f MiB with shared pages split%s; summed over "
      "the processes %.0f MiB (page frames unreadable without CAP_SYS_ADMIN: the pages counted "
      "once "
      "are not measured, and the split figure stands in for them)\n",
      when, r.proportional, target, r.summed);
}

// The app model over the data folder in $XDG_DATA_HOME/Vorel, as the program builds it; none,
// with the reason printed, when the core cannot open it.
std::unique_ptr<app::AppModel> openModel(views::QtMainThread& main, platform::SystemClock& clock,
                                         platform::MemoryDefaults& defaults) {
  app::AppEnvironment env = views::testing::realCoreEnvironment(main, clock, defaults);
  env.appCss = views::ReaderStyle::appCss();
  auto made = app::AppModel::create(env);
  if (!made) {
    std::fprintf(stderr, "Vorel could not open its data: %s\n", made.error().c_str());
    return nullptr;
  }
  return std::move(*made);
}

// The window over the data folder in $XDG_DATA_HOME/Vorel, as the program builds it.
struct Window {
  views::QtMainThread main;
  platform::SystemClock clock;
  platform::MemoryDefaults defaults;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<app::AppModel> model;
  std::unique_ptr<views::MainWindow> window;

  bool open() {
    theme = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    const double t0 = monotonicMs();
    model = openModel(main, clock, defaults);
    if (!model) return false;
    if (std::getenv("VOREL_BENCH_PHASES"))
      std::fprintf(stderr, "model (core opened) %.0f ms\n", monotonicMs() - t0);
    window = std::make_unique<views::MainWindow>(*model, *theme);
    if (std::getenv("VOREL_BENCH_PHASES"))
      std::fprintf(stderr, "window made %.0f ms\n", monotonicMs() - t0);
    window->resize(views::MainWindow::kDefaultWidth, views::MainWindow::kDefaultHeight);
    window->show();
    if (std::getenv("VOREL_BENCH_PHASES"))
      std::fprintf(stderr, "window shown %.0f ms\n", monotonicMs() - t0);
    return true;
  }

  views::MailListView* list() const {
    return static_cast<views::MailListView*>(window->listView());
  }
};

// Calls `done` right after the list's viewport paints with rows loaded.
class FirstRows : public QObject {
 public:
  FirstRows(views::MailListView* list, double entered, std::function<void()> done)
      : list_(list), entered_(entered), done_(std::move(done)) {
    list_->viewport()->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || fired_) return false;
    if (std::getenv("VOREL_BENCH_PHASES"))
      std::fprintf(stderr, "list painted %.0f ms after main, %u rows counted\n",
                   monotonicMs() - entered_, list_->pages().count());
    if (list_->pages().count() == 0) return false;
    watched->removeEventFilter(this);
    fired_ = true;
    // Reported once this paint and its flush are done.
    QTimer::singleShot(0, done_);
    return false;
  }

 private:
  views::MailListView* list_;
  double entered_;
  std::function<void()> done_;
  bool fired_ = false;
};

// One launch in a fresh process: prints the monotonic time at which the first rows were drawn.
int launchOnce(int argc, char** argv) {
  const double entered = monotonicMs();
  views::prepareReaderEngine();
  QApplication app(argc, argv);
  const double appMade = monotonicMs();
  Window w;
  if (!w.open()) return 1;
  if (std::getenv("VOREL_BENCH_PHASES"))
    std::fprintf(stderr, "application %.0f ms, model and window %.0f ms\n", appMade - entered,
                 monotonicMs() - appMade);
  FirstRows first(w.list(), entered, [entered] {
    std::printf("entered %.3f\nrows-drawn %.3f\n", entered, monotonicMs());
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
  QTimer::singleShot(20'000, [] {
    std::fprintf(stderr, "no rows drawn within 20 s\n");
    QCoreApplication::exit(1);
  });
  return app.exec();
}

// Processes events until `ready` or the deadline; false at the deadline.
bool waitFor(const std::function<bool()>& ready, int ms) {
  QElapsedTimer t;
  t.start();
  while (!ready()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Key to the next frame that shows what it did: the keys are posted to the focused widget as the
// desktop sends them, then the loop runs until `shown` holds and the main window has painted
// since; the time is taken when that painting is done. None when it never showed within 10 s.
class KeyToFrame : public QObject {
 public:
  explicit KeyToFrame(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~KeyToFrame() override { qApp->removeEventFilter(this); }

  std::optional<double> time(const std::vector<std::pair<Qt::Key, QString>>& keys,
                             const std::function<bool()>& shown) {
    shown_ = shown;
    painted_ = false;
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window_;
    const double t0 = monotonicMs();
    for (const auto& [key, text] : keys)
      QCoreApplication::postEvent(target,
                                  new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
    while (!painted_) {
      if (monotonicMs() - t0 > 10'000) return std::nullopt;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return monotonicMs() - t0;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !painted_ && shown_ && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == window_ && shown_())
      painted_ = true;
    return false;
  }

 private:
  QWidget* window_;
  std::function<bool()> shown_;
  bool painted_ = false;
};

// Figures with a target that could not be measured; the run fails when there are any.
int unmeasured = 0;

// Prints a figure with a target that could not be measured, and counts it.
void printUnmeasured(const char* name, const char* why) {
  std::printf("%s: NOT MEASURED, %s\n", name, why);
  ++unmeasured;
}

void printKeyFigure(const char* name, const std::vector<double>& ms, int missed) {
  if (missed) {
    std::fprintf(stderr, "%s: %d of %zu keys never showed within 10 s\n", name, missed,
                 ms.size() + static_cast<size_t>(missed));
    ++unmeasured;
  }
  if (ms.empty()) {
    printUnmeasured(name, "no key showed");
    return;
  }
  std::printf("%s: p50 %.1f ms, p95 %.1f ms, max %.1f ms over %zu keys (target p95 <= 50 ms)%s\n",
              name, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1), ms.size(),
              missed ? " (some keys never showed)" : "");
}

// The keys people press most, each timed from the key to the frame that shows it: e (archive the
// conversation under the cursor) and z (undo it) in turn, g i from the starred mail, and Tab to
// the next section of the inbox.
void keyFigures(Window& w, int rounds) {
  if (rounds <= 0) return;
  auto& model = *w.model;
  auto* list = w.list();
  list->setFocus();
  waitFor([] { return false; }, 300);
  KeyToFrame timer(w.window.get());
  const auto firstRow = [&]() -> std::optional<int64_t> {
    const auto& row = model.list().cursorRow.get();
    return row ? std::optional<int64_t>(row->threadId) : std::nullopt;
  };
  std::vector<double> archive, undo, inbox, tab;
  int missedArchive = 0, missedUndo = 0, missedInbox = 0, missedTab = 0;
  const auto record = [](std::optional<double> ms, std::vector<double>& into, int& missed) {
    if (ms)
      into.push_back(*ms);
    else
      ++missed;
  };
  for (int i = 0; i < rounds; ++i) {
    const auto before = firstRow();
    if (!before) break;
    const int64_t count = model.list().listCount.get();
    record(timer.time({{Qt::Key_E, "e"}}, [&] { return firstRow() && firstRow() != before; }),
           archive, missedArchive);
    waitFor([] { return false; }, 100);
    // Undo brings the conversation back into the list without selecting it: its frame is the
    // one that shows the list whole again.
    record(timer.time({{Qt::Key_Z, "z"}}, [&] { return model.list().listCount.get() == count; }),
           undo, missedUndo);
    // The next round starts from the conversation that came back.
    w.list()->setFocus();
    for (int k = 0; k < 2 && firstRow() != before; ++k)
      timer.time({{Qt::Key_K, "k"}}, [&] { return firstRow() == before; });
    waitFor([] { return false; }, 100);
  }
  for (int i = 0; i < rounds; ++i) {
    timer.time({{Qt::Key_G, "g"}, {Qt::Key_S, "s"}},
               [&] { return model.list().source().get() == app::ListSource::starred(); });
    waitFor([] { return false; }, 100);
    record(timer.time({{Qt::Key_G, "g"}, {Qt::Key_I, "i"}},
                      [&] {
                        return model.list().source().get() == app::ListSource::unifiedInbox() &&
                               firstRow().has_value();
                      }),
           inbox, missedInbox);
    waitFor([] { return false; }, 100);
  }
  if (model.list().showsSections()) {
    for (int i = 0; i < rounds; ++i) {
      const auto before = model.list().section().get();
      record(
          timer.time({{Qt::Key_Tab, "\t"}}, [&] { return model.list().section().get() != before; }),
          tab, missedTab);
      waitFor([] { return false; }, 100);
    }
  }
  printKeyFigure("e (archive) to the next frame", archive, missedArchive);
  printKeyFigure("z (undo) to the next frame", undo, missedUndo);
  printKeyFigure("g i (from Starred) to the next frame", inbox, missedInbox);
  if (model.list().showsSections())
    printKeyFigure("Tab (next section) to the next frame", tab, missedTab);
  else
    printUnmeasured("Tab (next section) to the next frame", "the inbox shows no sections");
  // Back to the inbox's first tab, as the keys found it.
  if (model.list().section().get()) model.list().setSection(std::nullopt);
}

// The figure the memory targets are compared with: each physical page once where readable.
double residentMiB() {
  const Resident r = residentTreeMiB();
  return r.unique ? *r.unique : r.proportional;
}

// Calendar mode's week body as the window hosts it, on the main column's background: the keys go
// to the app model's calendar handler, marked for the bench on the way.
class CalendarHost : public QWidget {
 public:
  CalendarHost(app::AppModel& model, const app::ThemeStore& theme)
      : model_(model), theme_(theme), grid_(new views::WeekGrid(model.calendar(), theme)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(grid_);
    grid_->setBackdrop(&app::ThemeTokens::bg);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), views::tokenColor(theme_, &app::ThemeTokens::bg));
  }
  void keyPressEvent(QKeyEvent* event) override {
    auto* bench = views::CalendarBench::shared();
    if (bench) bench->mark("key received");
    model_.handleCalendarKey(views::keyPress(*event));
    if (bench) bench->mark("key handled");
  }

 private:
  app::AppModel& model_;
  const app::ThemeStore& theme_;
  views::WeekGrid* grid_;
};

int calendarRun(int argc, char** argv, const fs::path& data) {
  if (!fs::exists(data / "Vorel" / "calendar-made")) {
    // Made beside its place and renamed into it once whole, so that a run cut short leaves
    // nothing the next one takes as made.
    const fs::path partial = data / "Vorel.partial";
    std::printf("making the data folder: bench_calendar_sync --data %s\n", partial.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(partial, ec);
    fs::create_directories(partial);
    const std::string command =
        std::string(VOREL_BENCH_CALENDAR) + " --data '" + partial.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "bench_calendar_sync could not make the data folder\n");
      return 1;
    }
    std::ofstream(partial / "calendar-made") << "synthetic calendars\n";
    fs::remove_all(data / "Vorel", ec);
    fs::rename(partial, data / "Vorel");
  }
  QApplication app(argc, argv);
  views::QtMainThread main;
  platform::SystemClock clock;
  platform::MemoryDefaults defaults;
  defaults.set("VorelCalBench", true);
  auto* bench = views::CalendarBench::startIfAsked(defaults);
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  auto opened = openModel(main, clock, defaults);
  if (!opened) return 1;
  auto& model = *opened;
  auto waitMs = [](int ms) { waitFor([] { return false; }, ms); };
  waitMs(500);
  bench->memoryBefore = residentMiB();
  model.setMode(app::AppMode::calendar);
  model.calendar().setSpan(app::CalendarSpan::week);
  CalendarHost host(model, theme);
  host.resize(1100, 760);
  host.show();
  host.activateWindow();
  host.setFocus();
  waitMs(2000);
  bench->memoryOpen = residentMiB();
  std::printf("calendar week open: %zu occurrences on the page\n", model.calendar().events->size());

  // The display link: a 60 Hz tick; the frame after a key's drawing ends its measurement.
  QTimer link;
  link.setTimerType(Qt::PreciseTimer);
  link.setInterval(1000 / 60);
  bool done = false;
  std::function<void()> post = [&] {
    if (bench->remaining <= 0) {
      done = true;
      return;
    }
    const bool forward = bench->remaining > 50;
    --bench->remaining;
    bench->drawnAt.reset();
    bench->posted = views::CalendarBench::mediaTime();
    QCoreApplication::postEvent(
        &host, new QKeyEvent(QEvent::KeyPress, forward ? Qt::Key_J : Qt::Key_K, Qt::NoModifier,
                             forward ? "j" : "k"));
  };
  QObject::connect(&link, &QTimer::timeout, [&] {
    if (!bench->posted || !bench->drawnAt) return;
    const double now = views::CalendarBench::mediaTime();
    bench->toDraw.push_back((*bench->drawnAt - *bench->posted) * 1000);
    bench->toFrame.push_back((now - *bench->posted) * 1000);
    bench->posted.reset();
    QTimer::singleShot(60, post);
  });
  link.start();
  post();
  if (!waitFor([&] { return done; }, 120'000)) {
    std::fprintf(stderr, "a page key was never drawn\n");
    return 1;
  }
  link.stop();
  waitMs(1000);
  const double after = residentMiB();
  waitMs(15'000);
  const double later = residentMiB();
  const QString when = QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
  const std::string report = bench->report(when.toStdString(), after, later);
  std::printf("%s", report.c_str());
  std::ofstream(data / "Vorel" / "calbench.txt", std::ios::app) << report;
  std::printf(
      "page switch to first drawing of the grid: p95 %.2f ms (target <= 8 ms); to the next "
      "frame: p95 %.2f ms (target <= 16 ms); memory after 100 switches %.1f MiB above open "
      "(target <= 20 MiB)\n",
      views::CalendarBench::percentile(bench->toDraw, 0.95),
      views::CalendarBench::percentile(bench->toFrame, 0.95), after - bench->memoryOpen);
  return 0;
}

// One agent on the socket: writes its calls as fast as the server reads them, and counts the
// answers on a thread of its own.
class BurstAgent {
 public:
  explicit BurstAgent(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  BurstAgent(const BurstAgent&) = delete;
  BurstAgent& operator=(const BurstAgent&) = delete;
  ~BurstAgent() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // The handshake, answered before it returns.
  bool initialize(const std::string& name) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","clientInfo":{"name":")" +
        name + "\"}}}\n";
    if (!writeAll(line)) return false;
    char c = 0;
    while (::read(fd_, &c, 1) == 1)
      if (c == '\n') return true;
    return false;
  }

  void start(int calls) {
    reader_ = std::thread([this, calls] {
      char buffer[65536];
      while (answered_.load() < calls) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) return;
        answered_ += static_cast<int>(std::count(buffer, buffer + got, '\n'));
      }
    });
    writer_ = std::thread([this, calls] {
      for (int i = 1; i <= calls; ++i) {
        const std::string line =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
            R"(,"method":"tools/call","params":{"name":"search","arguments":{"query":"invoice )" +
            std::to_string(i) + "\"}}}\n";
        if (!writeAll(line)) return;
      }
    });
  }
  int answered() const { return answered_.load(); }

 private:
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  int fd_ = -1;
  std::thread writer_;
  std::thread reader_;
  std::atomic<int> answered_{0};
};

// A key typed into the settings search, and Backspace taking it out again, each to its frame.
std::optional<double> searchKey(KeyToFrame& timer, QLineEdit* search) {
  search->setFocus();
  const auto typed = timer.time({{Qt::Key_A, "a"}}, [&] { return search->text() == "a"; });
  const auto erased =
      timer.time({{Qt::Key_Backspace, ""}}, [&] { return search->text().isEmpty(); });
  if (!typed || !erased) return std::nullopt;
  return std::max(*typed, *erased);
}

int agentsRun(int argc, char** argv, const fs::path& data) {
  const int calls = std::stoi(arg(argc, argv, "--calls", "10000"));
  // Not a test folder: the agent server starts only outside test mode. vorel_sample fills the
  // folder once and leaves a filled one as it is.
  platform::MemoryDefaults defaults;
  const std::string folder = app::dataDirectory(defaults);
  const std::string command =
      std::string(VOREL_BENCH_SAMPLE) + " --dir '" + folder + "' --threads 400 > /dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "vorel_sample could not make the data folder %s\n", folder.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  views::QtMainThread main;
  platform::SystemClock clock;
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  app::AppEnvironment env = views::testing::realCoreEnvironment(main, clock, defaults);
  const std::string sockets = (data / "run").string();
  fs::create_directories(sockets);
  ::chmod(sockets.c_str(), 0700);
  env.agentFolder = [sockets]() -> std::expected<std::string, std::string> { return sockets; };
  auto made = app::AppModel::create(env);
  if (!made) {
    std::fprintf(stderr, "Vorel could not open its data: %s\n", made.error().c_str());
    return 1;
  }
  auto& model = **made;
  if (!model.mcpStatus.get().starts_with("Listening on ")) {
    std::fprintf(stderr, "the agent server is off: %s\n", model.mcpStatus.get().c_str());
    return 1;
  }
  views::SettingsWindow settings(&model, theme);
  settings.setPage(app::SettingsPage{app::SettingsPage::Kind::activity});
  settings.present();
  settings.activateWindow();
  auto* search = settings.findChild<QLineEdit*>();
  if (!search) {
    std::fprintf(stderr, "the settings window has no search field\n");
    return 1;
  }
  waitFor([] { return false; }, 2000);

  // The agent connects and is allowed, as the approval card would.
  BurstAgent agent(sockets + "/vorel.sock");
  // A name of its own each run: an agent seen before is not asked about again.
  if (!agent.connected() || !agent.initialize("Burst agent " + std::to_string(::getpid()))) {
    std::fprintf(stderr, "the agent could not connect\n");
    return 1;
  }
  if (!waitFor([&] { return model.pendingAgent.get().has_value(); }, 10'000)) {
    std::fprintf(stderr, "the agent was never asked about\n");
    return 1;
  }
  model.decideAgent(model.pendingAgent.get()->id, true,
                    {client::AgentGrant::read, client::AgentGrant::draft});
  waitFor([] { return false; }, 2000);

  KeyToFrame timer(&settings);
  const auto keys = [&](const std::function<bool()>& more, std::vector<double>& ms, int& missed,
                        double& peak) {
    while (more()) {
      if (auto t = searchKey(timer, search))
        ms.push_back(*t);
      else
        ++missed;
      peak = std::max(peak, residentMiB());
      waitFor([] { return false; }, 40);
    }
  };
  std::vector<double> idleKeys;
  int idleMissed = 0;
  double idlePeak = 0;
  int idleRounds = 0;
  keys([&] { return idleRounds++ < 30; }, idleKeys, idleMissed, idlePeak);
  const double idle = residentMiB();

  std::vector<double> burstKeys;
  int burstMissed = 0;
  double burstPeak = 0;
  const double started = monotonicMs();
  agent.start(calls);
  keys([&] { return agent.answered() < calls && monotonicMs() - started < 600'000; }, burstKeys,
       burstMissed, burstPeak);
  const double took = monotonicMs() - started;
  // The page catches up with the last calls.
  waitFor([] { return false; }, 2000);
  const double after = residentMiB();
  std::printf(
      "Settings › Activity open, idle: keys p50 %.1f ms, p95 %.1f ms, max %.1f ms over %zu "
      "keys; memory %.1f MiB\n",
      percentile(idleKeys, 0.5), percentile(idleKeys, 0.95), percentile(idleKeys, 1),
      idleKeys.size(), idle);
  std::printf(
      "Settings › Activity open, one agent writing %d search calls (%d answered in %.1f s): keys "
      "p50 %.1f ms, p95 %.1f ms, max %.1f ms over %zu keys (target p95 <= 100 ms)%s\n",
      calls, agent.answered(), took / 1000, percentile(burstKeys, 0.5), percentile(burstKeys, 0.95),
      percentile(burstKeys, 1), burstKeys.size(),
      burstMissed ? " (some keys never showed within 10 s)" : "");
  std::printf(
      "memory during the burst: peak %.1f MiB, %+.1f MiB over idle (target <= +50 MiB); after it "
      "%.1f MiB, %+.1f MiB over idle\n",
      burstPeak, burstPeak - idle, after, after - idle);
  return agent.answered() == calls && !idleMissed && !burstMissed ? 0 : 1;
}

}  // namespace

constexpr char kUsage[] =
    "usage: xvfb-run -a bench_ui [--count N] [--store DIR] [--launches N] [--pages N] [--keys N]\n"
    "       xvfb-run -a bench_ui --calendar [--store DIR]\n"
    "       xvfb-run -a bench_ui --agents [--store DIR] [--calls N]\n"
    "  --count N     messages in the data folder (100000)\n"
    "  --store DIR   the data folder, made on first use by bench_search\n"
    "  --launches N  fresh launches timed\n"
    "  --pages N     list pages scrolled\n"
    "  --keys N      rounds of each key timed (30); 0 leaves the key figures out\n"
    "  --calendar    the calendar timing run instead, on the synthetic calendars\n"
    "  --agents      one agent's burst of calls with Settings › Activity open instead\n"
    "  --calls N     the agent's calls in the burst (10000)\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  // A desktop session's bus, and the keyring it starts, run before Vorel does. Without one, the
  // start-up's keyring lookups would first start a bus of their own in every launch, a cost no
  // user waits for; so the run goes on inside a session bus of its own.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
      !flag(argc, argv, "--launch-once")) {
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    ::setenv("VOREL_BENCH_OWN_BUS", "1", 1);
    ::execvp("dbus-run-session", args.data());
    std::fprintf(stderr, "no session bus, and dbus-run-session could not start one (%s)\n",
                 std::strerror(errno));
    ::unsetenv("VOREL_BENCH_OWN_BUS");
  }
  const int count = std::stoi(arg(argc, argv, "--count", "100000"));
  const fs::path store = arg(argc, argv, "--store", "build/bench-data/ui-" + std::to_string(count));
  const fs::path data = fs::absolute(store);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
  if (flag(argc, argv, "--launch-once")) return launchOnce(argc, argv);
  if (flag(argc, argv, "--calendar")) {
    const fs::path folder = fs::absolute(arg(argc, argv, "--store", "build/bench-data/calendar"));
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    return calendarRun(argc, argv, folder);
  }
  if (flag(argc, argv, "--agents")) {
    const fs::path folder = fs::absolute(arg(argc, argv, "--store", "build/bench-data/agents"));
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    return agentsRun(argc, argv, folder);
  }

  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "bench_ui needs a window system: run it as xvfb-run -a %s\n", argv[0]);
    return 1;
  }
  if (!fs::exists(data / "Vorel")) {
    std::printf("making the data folder: bench_search --count %d --store %s --runs 1\n", count,
                data.c_str());
    std::fflush(stdout);
    const std::string command = std::string(VOREL_BENCH_SEARCH) + " --count " +
                                std::to_string(count) + " --store '" + data.string() +
                                "' --runs 1 > /dev/null";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "bench_search could not make the data folder\n");
      return 1;
    }
  }

  // Launches: each a fresh process, from the moment it is started to the first rows drawn.
  const int launches = std::stoi(arg(argc, argv, "--launches", "5"));
  std::vector<double> launch;
  std::vector<double> loading;  // from the start to main(): the loader and static initialisers
  for (int i = 0; i < launches; ++i) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double started = monotonicMs();
    child.start(QString::fromLocal8Bit(argv[0]),
                {"--launch-once", "--count", QString::number(count), "--store",
                 QString::fromStdString(data.string())});
    if (!child.waitForFinished(60'000) || child.exitCode() != 0) {
      std::fprintf(stderr, "a launch failed\n");
      return 1;
    }
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    const auto at = out.indexOf("rows-drawn ");
    if (at < 0) {
      std::fprintf(stderr, "a launch reported no rows drawn\n");
      return 1;
    }
    launch.push_back(out.mid(at + 11).trimmed().toDouble() - started);
    const auto in = out.indexOf("entered ");
    if (in >= 0) loading.push_back(out.mid(in + 8, at - in - 8).trimmed().toDouble() - started);
  }
  std::printf(
      "launch to first rows drawn, %d messages: p50 %.0f ms, min %.0f ms, max %.0f ms "
      "(%d launches; target <= 300 ms)\n",
      count, percentile(launch, 0.5), percentile(launch, 0), percentile(launch, 1), launches);
  std::printf("  of which starting the process up to main(): p50 %.0f ms\n",
              percentile(loading, 0.5));
  if (qEnvironmentVariableIsSet("VOREL_BENCH_OWN_BUS"))
    std::printf("  in a session bus the bench started, as a desktop session has one running\n");
  else if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    std::printf("  without a session bus: each launch's keyring lookups started one\n");
  if (launch.size() >= 2) {
    const std::vector<double> warm(launch.begin() + 1, launch.end());
    std::printf(
        "warm start to first rows drawn (launches 2 to %d): p50 %.0f ms, max %.0f ms "
        "(target <= 300 ms)\n",
        launches, percentile(warm, 0.5), percentile(warm, 1));
  }

  views::prepareReaderEngine();
  QApplication app(argc, argv);
  Window w;
  if (!w.open()) return 1;
  auto* list = w.list();
  if (!waitFor([&] { return list->pages().count() > 0; }, 20'000)) {
    std::fprintf(stderr, "the list stayed empty\n");
    return 1;
  }
  waitFor([] { return false; }, 300);

  // Scrolling: one page down at a time, each frame drawn at once.
  const int pages = std::stoi(arg(argc, argv, "--pages", "300"));
  std::vector<double> frames;
  auto* bar = list->verticalScrollBar();
  for (int i = 0; i < pages && bar->value() < bar->maximum(); ++i) {
    const double t0 = monotonicMs();
    bar->setValue(bar->value() + bar->pageStep());
    list->viewport()->repaint();
    frames.push_back(monotonicMs() - t0);
    QCoreApplication::processEvents();
  }
  std::printf(
      "scrolling one page at a time: p50 %.2f ms, p95 %.2f ms, p99 %.2f ms over %zu "
      "frames (target p95 <= 16 ms)\n",
      percentile(frames, 0.5), percentile(frames, 0.95), percentile(frames, 0.99), frames.size());

  // The conversation to open afterwards, chosen now: the keys archive and bring back the rows at
  // the top and leave other pages unread, so it is found again by its id. 20 messages, or the
  // nearest size above when there is none.
  auto& rows = list->pages();
  std::optional<int64_t> chosen;
  uint32_t best = UINT32_MAX;
  for (uint32_t i = 0; i < rows.count() && best != 20; ++i) {
    const auto* row = rows.row(i);
    if (row && row->messageCount >= 20 && row->messageCount < best) {
      best = row->messageCount;
      chosen = row->threadId;
    }
  }

  bar->setValue(0);
  waitFor([] { return false; }, 300);
  keyFigures(w, std::stoi(arg(argc, argv, "--keys", "30")));

  bar->setValue(0);
  std::optional<uint32_t> pick;
  if (chosen) {
    const auto found = w.model->list().rows({*chosen});
    if (!found.empty()) pick = *found.begin();
  }
  if (!pick) {
    printUnmeasured("Return to a 20-message conversation shown",
                    chosen ? "the conversation chosen left the list during the keys"
                           : "no conversation of 20 messages or more in the list");
    printUnmeasured("resident memory with that conversation open", "no conversation open");
  } else {
    const int64_t id = *chosen;
    list->scrollTo(list->model()->index(static_cast<int>(*pick), 0));
    waitFor([] { return false; }, 200);
    auto* reader = w.window->readerColumn()->readerView();
    const int loadsBefore = reader->loads();
    const double t0 = monotonicMs();
    rows.select({*pick});
    const bool shown = waitFor(
        [&] {
          return w.model->reader().openThread.get() &&
                 w.model->reader().openThread.get()->threadId == id;
        },
        10'000);
    w.window->repaint();
    const double opened = monotonicMs() - t0;
    if (!shown) {
      std::fprintf(stderr, "the conversation did not open within 10 s\n");
      return 1;
    }
    // Its page: the document loaded into the web view (no engine: the header alone).
    const bool loaded =
        reader->hasPage() && waitFor([&] { return reader->loads() > loadsBefore; }, 10'000);
    const double paged = monotonicMs() - t0;
    std::printf("Return to a %u-message conversation shown: %.1f ms (target <= 100 ms)", best,
                opened);
    if (loaded) std::printf(", its page loaded in the web view: %.1f ms", paged);
    std::printf("\n");
    waitFor([] { return false; }, 500);
    // The next conversation down: the page the reader already has gives way to another.
    if (loaded && *pick + 1 < rows.count() && rows.row(*pick + 1)) {
      const int64_t next = rows.row(*pick + 1)->threadId;
      const int before = reader->loads();
      const double t1 = monotonicMs();
      rows.select({*pick + 1});
      const bool again = waitFor(
                             [&] {
                               return w.model->reader().openThread.get() &&
                                      w.model->reader().openThread.get()->threadId == next;
                             },
                             10'000) &&
                         waitFor([&] { return reader->loads() > before; }, 10'000);
      if (again) {
        std::printf("the next conversation (%u messages) after it, page loaded: %.1f ms\n",
                    w.model->reader().openThread.get()->messageCount, monotonicMs() - t1);
      }
      waitFor([] { return false; }, 500);
    }
    // As a person reads it: the window hands freed memory back a second after it settles.
    waitFor([] { return false; }, 1500);
    printResident("with that conversation open", residentTreeMiB(), true);
  }
  // Typing at the end of a 2,000-line body.
  {
    views::RichTextEditor editor(*w.theme);
    editor.setCore(&w.model->core());
    editor.setFontSize(14);
    editor.setMessageBody(true);
    std::string body;
    for (int i = 0; i < 2000; ++i)
      body += "Line " + std::to_string(i) + " of a long message, with **some** words to lay out.\n";
    editor.setText(body);
    editor.resize(700, 800);
    editor.show();
    editor.activateWindow();
    editor.setFocus();
    editor.moveCursor(QTextCursor::End);
    waitFor([] { return false; }, 300);
    std::vector<double> keys;
    for (int i = 0; i < 200; ++i) {
      const double t0 = monotonicMs();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
      QApplication::sendEvent(&editor, &press);
      editor.viewport()->repaint();
      keys.push_back(monotonicMs() - t0);
      QCoreApplication::processEvents();
    }
    std::printf(
        "keypress to character drawn in a 2,000-line body: p50 %.2f ms, p95 %.2f ms "
        "(target p95 <= 16 ms)\n",
        percentile(keys, 0.5), percentile(keys, 0.95));
  }

  // Suggestions among 20,000 known addresses.
  {
    std::vector<client::PersonInfo> people;
    for (int i = 0; i < 20'000; ++i) {
      people.push_back({"Person " + std::to_string(i),
                        "p" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".org"});
    }
    w.model->core().setAddressBook(people);
    QWidget host;
    host.resize(600, 400);
    views::RecipientField field(*w.model, *w.theme, &host);
    field.resize(560, 40);
    host.show();
    host.activateWindow();
    field.edit()->setFocus();
    waitFor([] { return false; }, 300);
    std::vector<double> shown;
    int missed = 0;
    for (int i = 0; i < 40; ++i) {
      field.setText("");
      const QString letter(QChar('a' + i % 26));
      const double t0 = monotonicMs();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier, letter);
      QApplication::sendEvent(field.edit(), &press);
      host.repaint();
      if (!field.listVisible()) ++missed;
      shown.push_back(monotonicMs() - t0);
      QCoreApplication::processEvents();
    }
    std::printf(
        "keypress to suggestions drawn among 20,000 addresses: p50 %.1f ms, p95 %.1f ms "
        "(target <= 30 ms)%s\n",
        percentile(shown, 0.5), percentile(shown, 0.95),
        missed ? " (some keys showed no list)" : "");
  }
  waitFor([] { return false; }, 500);
  if (const char* hold = std::getenv("VOREL_BENCH_HOLD")) {
    std::fprintf(stderr, "holding for %s s\n", hold);
    waitFor([] { return false; }, std::atoi(hold) * 1000);
  }
  printResident("after the writing figures too", residentTreeMiB(), false);
  if (unmeasured > 0) {
    std::fprintf(stderr, "bench_ui: %d figure%s with a target could not be measured\n", unmeasured,
                 unmeasured == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
