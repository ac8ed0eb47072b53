// vorel_sample: fills a test data folder with the sample mailbox (a synthetic account with a few
// thousand generated conversations) and the synthetic calendars when it has none, for
// `./run --sample`. A sample made before it had calendars gets them.
//
//   vorel_sample [-VorelTestData NAME] [--dir FOLDER] [--threads N]
//
// The folder is the one vorel opens with the same -VorelTestData (default "Sample"), or FOLDER.
// The user's own data folder is never a test folder, so it is never filled; a folder holding any
// other account is refused. --threads makes fewer conversations, for tests that need only a few.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "app/state/shell/data_folder.h"
#include "core/content/calendar/synth/synth.h"
#include "core/content/synth/sample.h"
#include "core/data/root/vorel.h"
#include "platform/defaults/defaults.h"

int main(int argc, char** argv) {
  using namespace vorel;
  std::string dir;
  synth::SampleOptions options{.now = static_cast<int64_t>(std::time(nullptr))};
  platform::TextMap arguments = platform::launchArguments(argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
    if (std::string(argv[i]) == "--threads")
      options.threads = static_cast<std::size_t>(std::max(1L, std::atol(argv[i + 1])));
  }
  if (dir.empty()) {
    if (!arguments.contains("VorelTestData")) arguments["VorelTestData"] = "Sample";
    platform::MemoryDefaults defaults(arguments);
    if (!app::testFolder(defaults)) {
      std::fprintf(stderr, "vorel_sample: -VorelTestData names no test folder\n");
      return 2;
    }
    dir = app::dataDirectory(defaults);
  }

  const auto started = std::chrono::steady_clock::now();
  auto core = root::Vorel::open(dir);
  if (!core) {
    std::fprintf(stderr, "vorel_sample: %s: %s\n", dir.c_str(), core.error().text().c_str());
    return 1;
  }
  auto made = synth::fill_sample(*core, options);
  if (!made) {
    std::fprintf(stderr, "vorel_sample: %s: %s\n", dir.c_str(), made.error().text().c_str());
    return 1;
  }
  auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (made->created)
    std::printf("Sample mail: %zu conversations, %zu messages in %s (%.1f s)\n", made->threads,
                made->messages, dir.c_str(), since(started));
  else
    std::printf("Sample mail: already in %s\n", dir.c_str());

  auto has = calendar::synth::generated(core->store());
  if (!has) {
    std::fprintf(stderr, "vorel_sample: %s: %s\n", dir.c_str(), has.error().text().c_str());
    return 1;
  }
  if (*has) return 0;
  const auto calendars = std::chrono::steady_clock::now();
  auto built = calendar::synth::generate(
      core->store(), calendar::model::Instant{static_cast<int64_t>(std::time(nullptr)), 0});
  if (!built) {
    std::fprintf(stderr, "vorel_sample: %s: %s\n", dir.c_str(), built.error().text().c_str());
    return 1;
  }
  // Finding a time, proposing one and offering availability need free hours to show.
  if (auto busy = calendar::synth::busy_only_first(core->store()); !busy) {
    std::fprintf(stderr, "vorel_sample: %s: %s\n", dir.c_str(), busy.error().text().c_str());
    return 1;
  }
  std::printf("Sample calendars: %llu events, %lld occurrences (%.1f s)\n",
              static_cast<unsigned long long>(built->items),
              static_cast<long long>(built->occurrences), since(calendars));
  return 0;
}
