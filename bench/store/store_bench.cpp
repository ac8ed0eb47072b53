// Measures the message store: messages stored per second (threading, full-text indexing of
// headers and bodies, mailbox links; one write transaction per batch as a sync does) over a
// generated corpus, and the time of single full-text matches over the result.
//
//   bench_store [--count N] [--corpus DIR] [--batch N]
//
// Without --corpus it generates N messages (default 100,000, seed 1729) with the shared
// generator into build/bench-data/ and reuses them on later runs.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/store/messages.h"
#include "core/store/sql_model.h"
#include "core/store/store.h"

namespace fs = std::filesystem;
using namespace vorel;

namespace {

struct Options {
  int count = 100000;
  int batch = 1000;
  fs::path corpus;
  std::vector<std::pair<std::string, std::string>> fts_config;  // key=value settings to try
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--count")
      o.count = std::atoi(argv[i + 1]);
    else if (a == "--corpus")
      o.corpus = argv[i + 1];
    else if (a == "--batch")
      o.batch = std::atoi(argv[i + 1]);
    else if (a == "--fts") {
      std::string kv = argv[i + 1];
      auto eq = kv.find('=');
      if (eq != std::string::npos) o.fts_config.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
  return o;
}

fs::path repo_root() {
  fs::path p = fs::current_path();
  for (fs::path q = p; !q.empty() && q != q.root_path(); q = q.parent_path())
    if (fs::exists(q / "scripts" / "setup")) return q;
  return p;
}

fs::path ensure_corpus(const Options& o) {
  if (!o.corpus.empty()) return o.corpus;
  fs::path root = repo_root();
  fs::path out = root / "build" / "bench-data" / ("corpus-" + std::to_string(o.count));
  if (fs::exists(out / "cur") || fs::exists(out / "new")) return out;
  fs::path gen = root.parent_path() / "shared" / "bench-data" / "gen_corpus.py";
  std::string cmd = "python3 '" + gen.string() + "' --count " + std::to_string(o.count) +
                    " --seed 1729 --out '" + out.string() + "' --queries '" +
                    (out.parent_path() / ("queries-" + std::to_string(o.count) + ".txt")).string() +
                    "' >/dev/null";
  std::cerr << "generating " << o.count << " messages into " << out << "\n";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "corpus generation failed\n";
    std::exit(1);
  }
  return out;
}

// A header field's value with folded lines joined; empty when absent.
std::string header(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t eol = head.find('\n', pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string value(line.substr(name.size() + 1));
      for (std::size_t next = eol + 1;
           next < head.size() && (head[next] == ' ' || head[next] == '\t');) {
        std::size_t e = head.find('\n', next);
        if (e == std::string_view::npos) e = head.size();
        value += head.substr(next, e - next);
        next = e + 1;
        eol = e;
      }
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
    pos = eol + 1;
  }
  return {};
}

std::vector<std::string> ids_in(const std::string& v) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = v.find('<', pos)) != std::string::npos) {
    std::size_t end = v.find('>', pos);
    if (end == std::string::npos) break;
    out.push_back(v.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

int64_t parse_date(const std::string& v) {
  struct tm tm = {};
  const char* s = v.c_str();
  if (const char* comma = std::strchr(s, ',')) s = comma + 1;
  if (!strptime(s, " %d %b %Y %H:%M:%S %z", &tm)) return 0;
  return static_cast<int64_t>(timegm(&tm)) - tm.tm_gmtoff;
}

// What the MIME reader hands the index: the first text/plain part of a multipart message, or
// the whole body of a single-part one. The corpus writes its text parts unencoded.
std::string plain_text(std::string_view head, const std::string& body) {
  std::string type = header(head, "Content-Type");
  std::size_t b = type.find("boundary=\"");
  if (type.rfind("multipart/", 0) != 0 || b == std::string::npos) return body;
  std::string boundary = "--" + type.substr(b + 10, type.find('"', b + 10) - b - 10);
  for (std::size_t pos = body.find(boundary); pos != std::string::npos;) {
    std::size_t start = body.find("\n\n", pos);
    if (start == std::string::npos) break;
    std::size_t next = body.find(boundary, start);
    std::string_view part_head(body.data() + pos, start - pos);
    if (part_head.find("text/plain") != std::string_view::npos)
      return body.substr(start + 2, (next == std::string::npos ? body.size() : next) - start - 2);
    pos = next;
  }
  return {};
}

struct Loaded {
  std::vector<model::NewMessage> messages;
  std::size_t bytes = 0;
  std::size_t text_bytes = 0;
};

Loaded load(const fs::path& corpus, int limit) {
  Loaded out;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus))
    if (e.is_regular_file() &&
        (e.path().parent_path().filename() == "cur" || e.path().parent_path().filename() == "new"))
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (static_cast<int>(files.size()) > limit) files.resize(limit);
  int n = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str();
    out.bytes += raw.size();
    std::size_t split = raw.find("\n\n");
    std::string_view head(raw.data(), split == std::string::npos ? raw.size() : split);
    std::string body = split == std::string::npos ? "" : raw.substr(split + 2);
    body = plain_text(head, body);

    model::NewMessage m;
    m.account_id = model::AccountId{1};
    m.mailbox_id = model::MailboxId{1};
    m.remote_id = "1/1/" + std::to_string(++n);
    m.uid = static_cast<uint32_t>(n);
    m.date = parse_date(header(head, "Date"));
    m.size = static_cast<uint32_t>(raw.size());
    auto& env = m.envelope;
    env.subject = header(head, "Subject");
    env.from_addr = header(head, "From");
    env.to_addrs = header(head, "To");
    env.cc_addrs = header(head, "Cc");
    auto mid = ids_in(header(head, "Message-ID"));
    if (!mid.empty()) env.message_id = mid.front();
    env.references = ids_in(header(head, "References"));
    env.in_reply_to = ids_in(header(head, "In-Reply-To"));
    if (auto list = header(head, "List-Id"); !list.empty()) env.list_id = list;
    model::BodyInfo b;
    b.blob = std::string(64, 'a');
    b.snippet = body.substr(0, 200);
    out.text_bytes += body.size();
    b.text = std::move(body);
    m.body = std::move(b);
    out.messages.push_back(std::move(m));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_args(argc, argv);
  fs::path corpus = ensure_corpus(opt);
  Loaded data = load(corpus, opt.count);
  std::printf("corpus: %zu messages, %.1f MiB raw, %.1f MiB of body text indexed\n",
              data.messages.size(), static_cast<double>(data.bytes) / (1 << 20),
              static_cast<double>(data.text_bytes) / (1 << 20));

  fs::path dir = fs::temp_directory_path() / ("vorel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = store::Store::open(dir / "vorel.sqlite");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  auto seeded = store->write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("INSERT INTO account (id, kind, address, username, secret_ref, created) "
                  "VALUES (1, 'imap', 'me@example.com', 'me', 'bench', 0)"));
    VOREL_TRY(
        c.execute("INSERT INTO mailbox (id, account_id, remote_id, name, role) "
                  "VALUES (1, 1, 'INBOX', 'Inbox', 'inbox')"));
    for (const auto& [key, value] : opt.fts_config)
      VOREL_TRY(c.execute("INSERT INTO message_fts (message_fts, rank) VALUES (?1, ?2)", key,
                          std::stoll(value)));
    return {};
  });
  if (!seeded) {
    std::fprintf(stderr, "%s\n", seeded.error().text().c_str());
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  const auto& msgs = data.messages;
  for (std::size_t i = 0; i < msgs.size(); i += opt.batch) {
    std::size_t end = std::min(msgs.size(), i + static_cast<std::size_t>(opt.batch));
    auto r = store->write([&](store::Connection& c) -> Result<void> {
      VOREL_TRY(store::messages::insert_messages(
          c, std::span<const model::NewMessage>(msgs.data() + i, end - i)));
      return {};
    });
    if (!r) {
      std::fprintf(stderr, "insert failed: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  double secs = seconds_since(t0);
  std::printf(
      "store: %zu messages in %.2f s = %.0f messages/s (batches of %d, threading + FTS of "
      "headers and bodies)\n",
      msgs.size(), secs, static_cast<double>(msgs.size()) / secs, opt.batch);

  auto threads = store->read(
      [](store::Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM thread"); });
  std::printf("threads: %lld\n", static_cast<long long>(threads.value_or(-1)));

  // The generator's word and subject intents, with the counts it expects, when it wrote them.
  struct Query {
    std::string fts, expected;
  };
  std::vector<Query> queries;
  std::ifstream qf(corpus.parent_path() / ("queries-" + std::to_string(opt.count) + ".txt"));
  for (std::string line; std::getline(qf, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string col; std::getline(ls, col, '\t');) cols.push_back(col);
    if (cols.size() < 4 || cols[1].find_first_of(".@") != std::string::npos) continue;
    std::string fts;
    std::stringstream words(cols[1]);
    bool usable = true;
    for (std::string w; words >> w;) {
      if (w == "AND" || w == "OR")
        fts += " " + w + " ";
      else if (w.rfind("word:", 0) == 0)
        fts += w.substr(5);
      else if (w.rfind("subject:", 0) == 0)
        fts += w;
      else
        usable = false;
    }
    if (usable) queries.push_back({fts, cols[3]});
  }
  if (queries.empty()) queries = {{"budget", "?"}, {"subject:meeting", "?"}};
  for (const auto& q : queries) {
    auto t1 = std::chrono::steady_clock::now();
    auto hits = store->read([&](store::Connection& c) {
      return c.query_one<int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1",
                                  q.fts);
    });
    double ms = seconds_since(t1) * 1000;
    std::printf("fts match %-22s %7lld hits (generator counts %6s) in %7.2f ms\n", q.fts.c_str(),
                static_cast<long long>(hits.value_or(-1)), q.expected.c_str(), ms);
  }
  // What a list shows first: the newest 50 matches, walked by rowid from the top.
  auto t2 = std::chrono::steady_clock::now();
  auto page = store->read([&](store::Connection& c) {
    return c.query_all<int64_t>(
        "SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rowid DESC LIMIT 50",
        queries.front().fts);
  });
  std::printf("fts newest 50 of %-15s %zu rows in %7.2f ms\n", queries.front().fts.c_str(),
              page ? page->size() : 0, seconds_since(t2) * 1000);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
