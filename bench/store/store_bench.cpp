// Measures the message store: messages stored per second (threading, full-text indexing of
// headers and bodies, mailbox links; one write transaction per batch as a sync does) over the
// generated corpus, and the time of single full-text matches over the result.
//
//   bench_store [--count N] [--corpus DIR] [--batch N]
//
// Messages are parsed by the MIME reader before the clock starts; only storing is timed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "bench/support/usage.h"
#include "core/base/model/message.h"
#include "core/content/mime/mime.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/messages.h"

namespace fs = std::filesystem;
using namespace vorel;

namespace {

// The steady clock never jumps when the system time is adjusted, so an elapsed time cannot come
// out negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_store [--count N] [--corpus DIR] [--batch N]\n"
    "  --count N    messages stored (100000)\n"
    "  --corpus DIR a Maildir corpus to use instead of the generated one\n"
    "  --batch N    messages a write transaction (1000)\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int count = std::stoi(bench::arg(argc, argv, "--count", "100000"));
  const int batch = std::stoi(bench::arg(argc, argv, "--batch", "1000"));
  // `count` sizes the generated corpus and also caps what mail_files returns, so a larger folder
  // given with --corpus is cut to its first `count` paths in sorted order.
  const fs::path corpus = bench::corpus(count, bench::arg(argc, argv, "--corpus", ""));

  std::map<std::string, int64_t> mailboxes;
  std::vector<model::NewMessage> messages;
  std::size_t raw_bytes = 0, text_bytes = 0;
  for (const auto& file : bench::mail_files(corpus, count)) {
    std::string raw = bench::read_file(file.path);
    raw_bytes += raw.size();
    auto [envelope, body] = mime::parse_full(raw, std::string(64, 'a'));
    text_bytes += body.text.size();
    // The new id is worked out before emplace inserts, so folders are numbered from 1 in the order
    // they are first met: INBOX 1, the next new folder 2. For a folder already in the map the
    // number is discarded and `it` points to the existing entry.
    auto [it, added] = mailboxes.emplace(file.folder, static_cast<int64_t>(mailboxes.size() + 1));
    model::NewMessage m;
    m.account_id = model::AccountId{1};
    m.mailbox_id = model::MailboxId{it->second};
    // Both numbers run over the whole corpus, not per folder, and are taken before the push_back:
    // the third message gets "3" and 3 whichever mailbox it is in.
    m.remote_id = std::to_string(messages.size() + 1);
    m.uid = static_cast<uint32_t>(messages.size() + 1);
    // A message whose date cannot be read is stored at the Unix epoch.
    m.date = mime::header_date(raw).value_or(0);
    m.size = static_cast<uint32_t>(raw.size());
    m.envelope = std::move(envelope);
    m.body = std::move(body);
    messages.push_back(std::move(m));
  }
  std::printf("corpus: %zu messages, %.1f MiB raw, %.1f MiB of body text to index\n",
              messages.size(), static_cast<double>(raw_bytes) / (1 << 20),
              static_cast<double>(text_bytes) / (1 << 20));

  // The process id keeps runs going on at the same time in separate folders.
  fs::path dir = fs::temp_directory_path() / ("vorel-bench-store-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = store::Store::open(dir / "vorel.sqlite");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  // The account and mailbox rows take the very ids already put in the messages, so they must be
  // written before the first insert.
  auto seeded = store->write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("INSERT INTO account (id, kind, address, username, secret_ref, created) "
                  "VALUES (1, 'imap', 'sam.rivera@example.com', 'sam', 'bench', 0)"));
    for (const auto& [name, id] : mailboxes)
      VOREL_TRY(
          c.execute("INSERT INTO mailbox (id, account_id, remote_id, name) VALUES (?1, 1, "
                    "?2, ?2)",
                    id, name));
    return {};
  });
  if (!seeded) {
    std::fprintf(stderr, "%s\n", seeded.error().text().c_str());
    return 1;
  }

  // Seeding is done by now, so the time covers only the batch writes.
  auto t0 = std::chrono::steady_clock::now();
  // The last batch may be short: 2500 messages at 1000 a batch go in as 0-999, 1000-1999 and
  // 2000-2499.
  for (std::size_t i = 0; i < messages.size(); i += static_cast<std::size_t>(batch)) {
    std::size_t end = std::min(messages.size(), i + static_cast<std::size_t>(batch));
    auto r = store->write([&](store::Connection& c) -> Result<void> {
      VOREL_TRY(store::messages::insert_messages(
          c, std::span<const model::NewMessage>(messages.data() + i, end - i)));
      return {};
    });
    if (!r) {
      std::fprintf(stderr, "insert failed: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  double secs = seconds_since(t0);
  std::printf(
      "store: %zu messages in %.2f s = %.0f messages/s (batches of %d; threading, links, "
      "full-text index of headers and bodies)\n",
      messages.size(), secs, static_cast<double>(messages.size()) / secs, batch);
  auto threads = store->read(
      [](store::Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM thread"); });
  std::printf("threads: %lld\n", static_cast<long long>(threads.value_or(-1)));

  // The generator's word and subject intents as full-text matches.
  for (const auto& intent : bench::intents(corpus, count)) {
    // Builds an FTS5 expression: "word:alpha AND word:beta" becomes "alpha AND beta", while
    // "subject:alpha" stays as it is because FTS5 reads it as a column filter.
    std::string fts;
    bool usable = true;
    std::string word;
    for (std::stringstream words(intent.neutral); words >> word;) {
      if (word == "AND" || word == "OR")
        fts += " " + word + " ";
      else if (word.starts_with("word:"))
        fts += word.substr(5);
      else if (word.starts_with("subject:"))
        fts += word;
      else
        usable = false;
    }
    // One sender, recipient, date or attachment term drops the whole intent, since matching only
    // its words would count a different set of messages.
    if (!usable) continue;
    auto t1 = std::chrono::steady_clock::now();
    // Terms carry no trailing `*`, so FTS5 matches whole tokens, whereas the generated corpus's
    // expected figures count words that merely begin with the term; the two can differ.
    auto hits = store->read([&](store::Connection& c) {
      return c.query_one<int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1",
                                  fts);
    });
    // Each match runs once, without a warm-up; -1 hits means the query failed.
    std::printf("fts match %-22s %7lld hits (generator counts %6ld) in %7.2f ms\n", fts.c_str(),
                static_cast<long long>(hits.value_or(-1)), intent.expected_messages,
                seconds_since(t1) * 1000);
  }
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
