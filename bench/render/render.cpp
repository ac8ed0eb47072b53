// Times the reader's document for a conversation of the benchmark corpus, its largest thread (of up
// to 20 messages, in date order, as the reader shows it):
// from the raw sources (S/MIME inspection, MIME parsing, sanitising, CSS scoping, attachment
// lists) to the finished HTML, the way the reader runs it once the sources are fetched.
// Prints the median and the slowest of the runs against the 50 ms target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "core/content/mime/mime.h"
#include "core/content/render/render.h"
#include "core/content/smime/smime.h"
#include "core/data/when/when.h"

namespace vorel::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Source {
  std::string raw;
  model::Envelope envelope;
  std::string snippet;
  int64_t date = 0;
};

// One open's worth of work after the sources are there.
std::size_t render_once(const std::vector<Source>& sources) {
  std::vector<std::string> dates;
  std::vector<smime::Protection> protections;
  for (const Source& s : sources) {
    dates.push_back(when::format_date(s.date, 3600));
    protections.push_back(smime::inspect(s.raw, s.envelope.from_addr));
  }
  std::vector<render::MessageView> views;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    std::string_view from =
        s.envelope.from_name.empty() ? s.envelope.from_addr : s.envelope.from_name;
    views.push_back({from,
                     s.envelope.to_addrs,
                     dates[i],
                     s.snippet,
                     s.raw,
                     {},
                     model::MessageId{static_cast<int64_t>(i + 1)},
                     protections[i],
                     i + 1 == sources.size(),
                     false});
  }
  return render::render_thread(views, "body{font:13px system-ui}").html.size();
}

}  // namespace

// The conversation render timing; `argv` may name the corpus with --corpus DIR.
void render_thread_timing(int argc, char** argv) {
  constexpr std::size_t kMessages = 20;
  constexpr int kRuns = 30;
  const int count = std::stoi(arg(argc, argv, "--count", "1000"));
  auto dir = corpus(count, arg(argc, argv, "--corpus", ""));
  // Every message of the corpus by its thread's first message: the first of its references, else
  // what it replies to, else itself.
  std::map<std::string, std::vector<Source>> threads;
  for (const MailFile& f : mail_files(dir, count)) {
    Source s;
    s.raw = read_file(f.path);
    auto [envelope, body] = mime::parse_full(s.raw, "");
    s.envelope = std::move(envelope);
    s.snippet = std::move(body.snippet);
    s.date = mime::header_date(s.raw).value_or(0);
    std::string root = !s.envelope.references.empty() ? s.envelope.references.front()
                       : !s.envelope.in_reply_to.empty()
                           ? s.envelope.in_reply_to.front()
                           : s.envelope.message_id.value_or(f.path.string());
    threads[root].push_back(std::move(s));
  }
  std::vector<Source> sources;
  for (auto& [root, messages] : threads)
    if (messages.size() > sources.size()) sources = std::move(messages);
  std::ranges::stable_sort(sources, {}, &Source::date);
  if (sources.size() > kMessages) sources.resize(kMessages);
  std::size_t bytes = 0, total = 0;
  for (const Source& s : sources) bytes += s.raw.size();
  std::vector<double> ms;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    total = render_once(sources);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "render: a %zu-message thread of the corpus (%zu KB of sources) to a %zu KB document: median "
      "%.2f ms, "
      "slowest %.2f ms over %d runs (target <= 50 ms)\n",
      sources.size(), bytes / 1024, total / 1024, ms[ms.size() / 2], ms.back(), kRuns);
}

}  // namespace vorel::bench
