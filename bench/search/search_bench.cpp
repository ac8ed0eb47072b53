// Measures mail lists over an imported corpus: the import rate (blob, MIME reading, store and
// full-text index), then for each of the generator's search intents written in Vorel's search
// language the time of the first 100-row page and of the count (with p50 and p95 over all, and
// whether the thread counts match the generator's) on first reading and read again, then a
// 100-row inbox page in each order, either way, and the inbox count; then, each right after a
// commit as after an archive, the inbox order patched for one thread and its first page's rows.
//
// --store DIR keeps the imported store there and, when it already holds one, reads it without
// importing again.
//
// --merge N then merges the full-text index's segments as the engine's worker does when it is
// idle after a sync round, in slices of up to N pages each in its own write (by default the
// worker's own slice), and prints how long each held the writer; the figures that follow are then
// those of a store left idle for that long. 0 leaves the index as the import left it.
//
// --threads 0 imports each batch with import_batch on this thread alone; more reads MIME and
// writes blobs on that many pool threads while this thread stores.
//
//   bench_search [--count N] [--corpus DIR] [--batch N] [--threads N] [--runs N] [--store DIR]
//                [--merge N]
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "bench/support/usage.h"
#include "core/base/runtime/clock.h"
#include "core/content/import/import.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/search/lists.h"
#include "core/data/store/search/query.h"
#include "core/data/store/search/rows.h"

namespace fs = std::filesystem;
using namespace vorel;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// The generator's neutral form in Vorel's language; empty when the language cannot say it
// (it has no OR: every term must hold).
std::string to_vorel(const std::string& neutral) {
  std::string out, word;
  for (std::stringstream in(neutral); in >> word;) {
    if (word == "OR") return {};
    if (word == "AND") continue;
    if (!out.empty()) out += ' ';
    if (word.starts_with("word:")) {
      out += word.substr(5);
    } else if (word.starts_with("date:")) {
      // date:A..B, both days included: after A, before the day after B.
      std::string a = word.substr(5, 10), b = word.substr(17, 10);
      int y, m, d;
      std::sscanf(b.c_str(), "%d-%d-%d", &y, &m, &d);
      std::tm tm{};
      tm.tm_year = y - 1900, tm.tm_mon = m - 1, tm.tm_mday = d + 1;
      time_t t = timegm(&tm);
      char next[16];
      std::strftime(next, sizeof next, "%Y-%m-%d", gmtime(&t));
      out += "after:" + a + " before:" + next;
    } else {
      out += word;  // from:, to:, subject:, has:attachment read the same
    }
  }
  return out;
}

std::optional<model::MailboxRole> role_of(const std::string& folder) {
  if (folder == "INBOX") return model::MailboxRole::Inbox;
  if (folder == "Archive") return model::MailboxRole::Archive;
  if (folder == "Sent") return model::MailboxRole::Sent;
  return std::nullopt;
}

// Imports the first `count` messages of the corpus into a new data folder at `data`; false, with
// the reason printed, when that fails.
bool import_store(const fs::path& data, const fs::path& corpus, int count, int batch, int threads) {
  auto root = root::Vorel::open(data);
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().text().c_str());
    return false;
  }
  const store::Store& store = root->store();
  const auto files = bench::mail_files(corpus, count);
  std::vector<std::string> raws;
  raws.reserve(files.size());
  for (const auto& f : files) raws.push_back(bench::read_file(f.path));

  std::map<std::string, int64_t> mailboxes;
  for (const auto& f : files) mailboxes.emplace(f.folder, 0);
  auto seeded = store.write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("INSERT INTO account (id, kind, address, username, secret_ref, created) "
                  "VALUES (1, 'imap', 'sam.rivera@example.com', 'sam', 'bench', 0)"));
    for (auto& [name, id] : mailboxes) {
      auto role = role_of(name);
      VOREL_TRY(c.execute(
          "INSERT INTO mailbox (account_id, remote_id, name, role) VALUES (1, ?1, "
          "?1, ?2)",
          name, role ? std::optional<std::string_view>(model::to_text(*role)) : std::nullopt));
      id = c.last_insert_rowid();
    }
    return {};
  });
  if (!seeded) {
    std::fprintf(stderr, "%s\n", seeded.error().text().c_str());
    return false;
  }

  // Import: each folder's messages in batches, as blobs read by the MIME reader and stored.
  std::optional<asio::thread_pool> pool;
  if (threads > 0) pool.emplace(threads);
  std::vector<import::Source> sources;
  for (std::size_t i = 0; i < raws.size(); ++i)
    sources.push_back({model::MailboxId{mailboxes[files[i].folder]}, raws[i]});
  auto t0 = Clock::now();
  std::optional<Error> failed;
  if (pool) {
    import::Options options;
    options.batch = static_cast<std::size_t>(batch);
    options.threads = static_cast<std::size_t>(threads);
    failed = import::import_all(*root, model::AccountId{1}, sources, *pool, options).error;
  }
  for (std::size_t i = 0; !pool && !failed && i < raws.size();) {
    std::size_t end = i;
    while (end < raws.size() && end - i < static_cast<std::size_t>(batch) &&
           files[end].folder == files[i].folder)
      ++end;
    auto r = import::import_batch(*root, model::AccountId{1}, sources[i].mailbox,
                                  std::span<const std::string>(raws.data() + i, end - i));
    if (!r) failed = r.error();
    i = end;
  }
  if (failed) {
    std::fprintf(stderr, "import failed: %s\n", failed->text().c_str());
    return false;
  }
  double import_ms = ms_since(t0);
  std::printf(
      "import: %zu messages in %.2f s = %.0f messages/s (blob, MIME reading, store, index; %d "
      "pool threads)\n",
      raws.size(), import_ms / 1000, static_cast<double>(raws.size()) * 1000 / import_ms, threads);
  return true;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_search [--count N] [--corpus DIR] [--batch N] [--threads N] [--runs N] [--store "
    "DIR] [--merge N]\n"
    "  --count N    messages imported (20000)\n"
    "  --corpus DIR a Maildir corpus to use instead of the generated one\n"
    "  --batch N    messages a write transaction of the import (2000)\n"
    "  --threads N  threads parsing the import (4)\n"
    "  --runs N     runs of each query (50)\n"
    "  --store DIR  keep the imported store there, or read the one it holds\n"
    "  --merge N    merge the full-text index first, N pages a slice\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int count = std::stoi(bench::arg(argc, argv, "--count", "20000"));
  const int batch = std::stoi(bench::arg(argc, argv, "--batch", "2000"));
  const int threads = std::stoi(bench::arg(argc, argv, "--threads", "4"));
  const int runs = std::max(1, std::stoi(bench::arg(argc, argv, "--runs", "50")));
  const fs::path keep = bench::arg(argc, argv, "--store", "");
  const int merge_pages = std::stoi(
      bench::arg(argc, argv, "--merge", std::to_string(store::messages::kIndexMergePages)));
  const fs::path corpus = bench::corpus(count, bench::arg(argc, argv, "--corpus", ""));
  const fs::path dir = keep.empty() ? fs::temp_directory_path() /
                                          ("vorel-bench-search-" + std::to_string(::getpid()))
                                    : keep;
  // A kept store is imported beside its place and renamed into it once whole, so that a run
  // cut short never leaves a store that the next run (or bench_ui) takes as complete.
  const bool imported = !keep.empty() && fs::exists(dir / "Vorel");
  if (imported) {
    std::printf("import: skipped, reading the store kept in %s\n", dir.c_str());
  } else {
    const fs::path building = keep.empty() ? dir / "Vorel" : dir / "Vorel.partial";
    std::error_code ec;
    fs::remove_all(building, ec);
    if (!import_store(building, corpus, count, batch, threads)) return 1;
    if (building != dir / "Vorel") fs::rename(building, dir / "Vorel");
  }
  auto root = root::Vorel::open(dir / "Vorel");
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().text().c_str());
    return 1;
  }
  const store::Store& store = root->store();

  auto segments = [&] {
    return store
        .read([](store::Connection& c) {
          return c.query_one<int64_t>("SELECT count(DISTINCT segid) FROM message_fts_idx");
        })
        .value_or(-1);
  };
  const int64_t segments_before = segments();
  if (merge_pages > 0) {
    std::vector<double> holds;
    auto t0 = Clock::now();
    for (;;) {
      auto t = Clock::now();
      auto merged = store.write(
          [&](store::Connection& c) { return store::messages::merge_text_index(c, merge_pages); });
      holds.push_back(ms_since(t));
      if (!merged) {
        std::fprintf(stderr, "merge failed: %s\n", merged.error().text().c_str());
        return 1;
      }
      if (!*merged) break;
    }
    std::printf(
        "index merge, as the idle worker does after a sync round (the figures below are of the "
        "store once idle): %ld segments to %ld in %zu slices of up to %d pages, %.2f s; each held "
        "the writer p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
        segments_before, segments(), holds.size(), merge_pages, ms_since(t0) / 1000,
        percentile(holds, 0.5), percentile(holds, 0.95), percentile(holds, 1));
  } else {
    std::printf("index: %ld segments, not merged (--merge 0)\n", segments_before);
  }

  const int64_t now = runtime::system_clock()->unix_now();
  const std::string zone = calendar::tz::here();
  std::vector<double> pages, counts, warm_pages, warm_counts;
  std::optional<search::query::Query> largest;  // the query with the most matches
  long largest_matches = -1;
  int matched = 0, compared = 0;
  std::printf("%-4s %-62s %9s %9s %9s %8s %8s  %s\n", "id", "query", "page ms", "count ms",
              "again ms", "threads", "expected", "match");
  for (const auto& intent : bench::intents(corpus, count)) {
    std::string text = to_vorel(intent.neutral);
    if (text.empty()) {
      std::printf("%-4s %-62s %s\n", intent.id.c_str(), intent.neutral.c_str(),
                  "(not expressible: the language has no OR)");
      continue;
    }
    auto q = search::query::parse(text);
    if (!q) {
      std::printf("%-4s %-62s %s\n", intent.id.c_str(), text.c_str(), q.error().text().c_str());
      continue;
    }
    auto t1 = Clock::now();
    auto page = store.read(
        [&](store::Connection& c) { return search::query_page(c, *q, now, zone, 0, 100); });
    double page_ms = ms_since(t1);
    auto t2 = Clock::now();
    auto n =
        store.read([&](store::Connection& c) { return search::query_count(c, *q, now, zone); });
    double count_ms = ms_since(t2);
    if (!page || !n) {
      std::printf("%-4s %-62s failed: %s\n", intent.id.c_str(), text.c_str(),
                  (!page ? page.error() : n.error()).text().c_str());
      continue;
    }
    pages.push_back(page_ms);
    counts.push_back(count_ms);
    if (intent.expected_messages > largest_matches) {
      largest_matches = intent.expected_messages;
      largest = *q;
    }
    // Again a few times, as a list shown for a while is read: its pages are in memory.
    std::vector<double> again;
    for (int i = 0; i < 5; ++i) {
      auto t5 = Clock::now();
      (void)store.read(
          [&](store::Connection& c) { return search::query_page(c, *q, now, zone, 0, 100); });
      warm_pages.push_back(ms_since(t5));
      auto t6 = Clock::now();
      (void)store.read([&](store::Connection& c) { return search::query_count(c, *q, now, zone); });
      warm_counts.push_back(ms_since(t6));
      again.push_back(warm_counts.back());
    }
    bool same = static_cast<long>(*n) == intent.expected_threads;
    matched += same, ++compared;
    std::printf("%-4s %-62s %9.2f %9.2f %9.2f %8u %8ld  %s\n", intent.id.c_str(), text.c_str(),
                page_ms, count_ms, percentile(again, 0.5), *n, intent.expected_threads,
                same ? "yes" : "no");
  }
  std::printf(
      "pages: p50 %.2f ms, p95 %.2f ms; counts: p50 %.2f ms, p95 %.2f ms; thread counts "
      "matching the generator: %d of %d\n",
      percentile(pages, 0.5), percentile(pages, 0.95), percentile(counts, 0.5),
      percentile(counts, 0.95), matched, compared);
  std::printf("read again: pages p50 %.2f ms, p95 %.2f ms; counts p50 %.2f ms, p95 %.2f ms\n",
              percentile(warm_pages, 0.5), percentile(warm_pages, 0.95),
              percentile(warm_counts, 0.5), percentile(warm_counts, 0.95));

  // The largest count right after each of `runs` commits, as when mail keeps arriving: the first
  // count after a commit reads the map of threads again.
  if (largest) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto touched = store.write([](store::Connection& c) {
        return c.execute("UPDATE account SET created = created + 1 WHERE id = 1");
      });
      if (!touched) {
        std::fprintf(stderr, "write failed: %s\n", touched.error().text().c_str());
        return 1;
      }
      auto t = Clock::now();
      (void)store.read(
          [&](store::Connection& c) { return search::query_count(c, *largest, now, zone); });
      times.push_back(ms_since(t));
    }
    std::printf("largest count after a commit: p50 %.2f ms, p95 %.2f ms (%ld matches)\n",
                percentile(times, 0.5), percentile(times, 0.95), largest_matches);
  }

  // Inbox pages in each order, cut by the list itself, and the inbox count, each run `runs`
  // times: the first runs warm the statement cache and the pages they read.
  auto inbox = search::query::parse("in:inbox").value();
  const std::pair<const char*, search::SortKey> sorts[] = {{"date", search::SortKey::Date},
                                                           {"sender", search::SortKey::Sender},
                                                           {"subject", search::SortKey::Subject}};
  for (const auto& [name, key] : sorts) {
    for (bool reversed : {false, true}) {
      std::vector<double> times;
      std::size_t got = 0;
      for (int i = 0; i < runs; ++i) {
        auto t3 = Clock::now();
        auto rows = store.read([&](store::Connection& c) -> Result<std::vector<search::ThreadRow>> {
          VOREL_ASSIGN(auto order, search::order_page(c, inbox, now, zone, reversed, key, 0, 100));
          return search::thread_rows(c, order, now, zone);
        });
        times.push_back(ms_since(t3));
        if (!rows) {
          std::fprintf(stderr, "page failed: %s\n", rows.error().text().c_str());
          return 1;
        }
        got = rows->size();
      }
      std::printf("inbox by %-7s%s: 100-row page p50 %.2f ms, p95 %.2f ms (%zu rows)\n", name,
                  reversed ? " reversed" : "         ", percentile(times, 0.5),
                  percentile(times, 0.95), got);
    }
  }
  std::vector<double> inbox_counts;
  uint32_t inbox_threads = 0;
  for (int i = 0; i < runs; ++i) {
    auto t4 = Clock::now();
    auto n =
        store.read([&](store::Connection& c) { return search::query_count(c, inbox, now, zone); });
    inbox_counts.push_back(ms_since(t4));
    inbox_threads = n.value_or(0);
  }
  std::printf("inbox count: p50 %.2f ms, p95 %.2f ms (%u threads)\n", percentile(inbox_counts, 0.5),
              percentile(inbox_counts, 0.95), inbox_threads);

  // What the list reads after an archive or an undo, each right after a commit: the kept inbox
  // order brought up to date for the one thread, and the rows of its first page.
  {
    auto order = store.read([&](store::Connection& c) {
      return search::query_order(c, inbox, now, zone, false, search::SortKey::Date);
    });
    if (!order || order->empty()) {
      std::fprintf(stderr, "no inbox order\n");
      return 1;
    }
    const std::vector<model::ThreadId> touched{order->front().thread_id};
    const std::size_t page = std::min<std::size_t>(order->size(), 100);
    // Commits a change, then times `read` (false when it failed) into `times`.
    const auto after_commit = [&](std::vector<double>& times, const auto& read) {
      auto written = store.write([](store::Connection& c) {
        return c.execute("UPDATE account SET created = created + 1 WHERE id = 1");
      });
      if (!written) {
        std::fprintf(stderr, "write failed: %s\n", written.error().text().c_str());
        return false;
      }
      auto t5 = Clock::now();
      const bool ok = store.read(read).has_value();
      times.push_back(ms_since(t5));
      if (!ok) std::fprintf(stderr, "reading after a commit failed\n");
      return ok;
    };
    std::vector<double> patches, rows;
    for (int i = 0; i < runs; ++i) {
      const bool ok =
          after_commit(patches,
                       [&](store::Connection& c) {
                         return search::patch_order(c, inbox, now, zone, false,
                                                    search::SortKey::Date, *order, touched);
                       }) &&
          after_commit(rows, [&](store::Connection& c) {
            return search::thread_rows(c, std::span(*order).first(page), now, zone);
          });
      if (!ok) return 1;
    }
    std::printf(
        "right after a commit: the inbox order patched for one thread p50 %.2f ms, p95 %.2f ms; "
        "its first page's rows p50 %.2f ms, p95 %.2f ms\n",
        percentile(patches, 0.5), percentile(patches, 0.95), percentile(rows, 0.5),
        percentile(rows, 0.95));
  }
  if (!keep.empty()) return 0;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
