// Finding, generating and reading the benchmark corpus, and the figures every bench prints
// beside its own: the load, medians, CPU time. The corpus is the sample mailbox's mail
// (core/content/synth/sample.h) written as a Maildir.
#include "bench/support/corpus.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench/support/peer.h"
#include "core/content/synth/sample.h"
#include "core/content/synth/synth.h"

namespace fs = std::filesystem;

namespace vorel::bench {

namespace {

// A corpus's intents: "<corpus>-queries.txt" beside it, or the "queries-<count>.txt" that a
// corpus given with --corpus may have beside it.
fs::path queries_file(const fs::path& corpus, int count) {
  const fs::path own = corpus.parent_path() / (corpus.filename().string() + "-queries.txt");
  if (fs::exists(own)) return own;
  return corpus.parent_path() / ("queries-" + std::to_string(count) + ".txt");
}

// The arrival of the newest mail: fixed, so that every run makes the same corpus.
constexpr int64_t kCorpusNow = 1'748'779'200;  // 2025-06-01 12:00 UTC

std::string day_of(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The lower-case words of a text: runs of ASCII letters and digits.
std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  for (const char c : std::string(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
  }
  return out;
}

// One term of an intent: its neutral text and whether a message matches it.
struct Term {
  std::string neutral;
  std::function<bool(const synth::MaildirEntry&, const std::set<std::string>&,
                     const std::set<std::string>&)>
      match;
};

// Whether a word of `words` begins with `w`, as the search reads a word: as the start of one.
bool has_prefix(const std::set<std::string>& words, const std::string& w) {
  const auto at = words.lower_bound(w);
  return at != words.end() && at->starts_with(w);
}

Term word_term(const std::string& w) {
  return {"word:" + w, [w](const auto&, const auto& body, const auto& subject) {
            return has_prefix(body, w) || has_prefix(subject, w);
          }};
}
Term subject_term(const std::string& w) {
  return {"subject:" + w,
          [w](const auto&, const auto&, const auto& subject) { return has_prefix(subject, w); }};
}
Term from_term(const std::string& a) {
  return {"from:" + a, [a](const auto& m, const auto&, const auto&) { return m.from == a; }};
}
Term to_term(const std::string& a) {
  return {"to:" + a, [a](const auto& m, const auto&, const auto&) {
            return std::find(m.recipients.begin(), m.recipients.end(), a) != m.recipients.end();
          }};
}
Term date_term(int64_t from, int64_t to) {
  const std::string a = day_of(from), b = day_of(to);
  return {"date:" + a + ".." + b, [a, b](const auto& m, const auto&, const auto&) {
            const std::string day = day_of(m.date);
            return a <= day && day <= b;
          }};
}
Term attachment_term() {
  return {"has:attachment", [](const auto& m, const auto&, const auto&) { return m.attachment; }};
}

// The addresses by how often they come up, most first; ties by address.
std::vector<std::string> ranked(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> all(counts.begin(), counts.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [address, n] : all) out.push_back(address);
  return out;
}

// The search intents over the corpus, each with the messages and conversations it matches,
// worked out from what was written: words (as the starts of words) of the bodies' own text and
// the subjects, senders and recipients by how often they write, whole days in UTC.
void write_intents(const std::vector<synth::MaildirEntry>& mail, const fs::path& file) {
  std::map<std::string, int> senders, recipients;
  for (const auto& m : mail) {
    ++senders[m.from];
    for (const auto& r : m.recipients)
      if (r != synth::kSampleAddress) ++recipients[r];
  }
  const auto from = ranked(senders), to = ranked(recipients);
  const auto nth = [](const std::vector<std::string>& v, std::size_t i) {
    return v.empty() ? std::string("nobody@example.org") : v[std::min(i, v.size() - 1)];
  };
  int64_t newest = 0;
  for (const auto& m : mail) newest = std::max(newest, m.date);
  constexpr int64_t kDay = 86'400;
  const std::vector<std::pair<std::string, std::vector<Term>>> intents = {
      {"word, very common", {word_term(synth::word(0))}},
      {"word, common", {word_term(synth::word(30))}},
      {"word, medium", {word_term(synth::word(150))}},
      {"word, uncommon", {word_term(synth::word(700))}},
      {"word, rare", {word_term(synth::word(5000))}},
      {"two words, both", {word_term(synth::word(5)), word_term(synth::word(90))}},
      {"two words, both (less common)", {word_term(synth::word(150)), word_term(synth::word(300))}},
      {"sender, most frequent", {from_term(nth(from, 0))}},
      {"sender, medium", {from_term(nth(from, from.size() / 2))}},
      {"sender, rare", {from_term(nth(from, from.size() - 1))}},
      {"recipient, most frequent", {to_term(nth(to, 0))}},
      {"subject word, common", {subject_term("review")}},
      {"subject word, rare", {subject_term("invoice")}},
      {"date range, one month", {date_term(newest - 60 * kDay, newest - 31 * kDay)}},
      {"date range, one year", {date_term(newest - 365 * kDay, newest)}},
      {"sender and word", {from_term(nth(from, 0)), word_term(synth::word(40))}},
      {"word, sender and quarter",
       {word_term(synth::word(20)), from_term(nth(from, 3)),
        date_term(newest - 120 * kDay, newest - 30 * kDay)}},
      {"attachment and date range", {attachment_term(), date_term(newest - 180 * kDay, newest)}},
  };
  std::ofstream out(file);
  out << "# benchmark queries: the sample's Maildir of " << mail.size() << " messages\n"
      << "# id\tneutral\t-\texpected_messages\texpected_threads\tintent\n";
  std::vector<std::set<std::string>> bodies, subjects;
  for (const auto& m : mail) {
    bodies.push_back(words_of(m.text));
    subjects.push_back(words_of(m.subject));
  }
  for (std::size_t q = 0; q < intents.size(); ++q) {
    const auto& [what, terms] = intents[q];
    std::string neutral;
    for (const auto& t : terms) neutral += (neutral.empty() ? "" : " AND ") + t.neutral;
    long messages = 0;
    std::set<std::size_t> threads;
    for (std::size_t i = 0; i < mail.size(); ++i) {
      if (std::all_of(terms.begin(), terms.end(),
                      [&](const Term& t) { return t.match(mail[i], bodies[i], subjects[i]); })) {
        ++messages;
        threads.insert(mail[i].thread);
      }
    }
    char id[24];
    std::snprintf(id, sizeof id, "q%02zu", q + 1);
    out << id << '\t' << neutral << "\t-\t" << messages << '\t' << threads.size() << '\t' << what
        << '\n';
  }
}

}  // namespace

fs::path corpus(int count, const fs::path& given) {
  if (!given.empty()) return given;
  fs::path root = repo_root();
  fs::path out = root / "build" / "bench-data" / ("sample-mail-" + std::to_string(count));
  // Made beside its place and renamed into it once whole: a generation cut short leaves only a
  // ".partial" folder, which the next run removes and makes again. The intents are written last,
  // so a corpus without them is one an older run left half made.
  const fs::path queries = out.parent_path() / (out.filename().string() + "-queries.txt");
  if (fs::exists(out) && fs::exists(queries)) return out;
  const fs::path partial = out.string() + ".partial";
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::remove_all(out, ec);
  fs::create_directories(out.parent_path());
  std::cerr << "generating " << count << " messages into " << out << "\n";
  // The sample mailbox's conversations, as many as give `count` messages: most are short, so
  // half as many conversations as messages is nearly always enough.
  const auto wanted = static_cast<std::size_t>(std::max(count, 1));
  std::vector<synth::MaildirEntry> mail;
  for (const std::size_t threads : {wanted / 2 + 8, wanted}) {
    fs::remove_all(partial, ec);
    auto written = synth::write_maildir(partial, {.now = kCorpusNow, .threads = threads}, wanted);
    if (!written) die("corpus generation failed: " + written.error().text());
    mail = std::move(*written);
    if (mail.size() >= wanted) break;
  }
  fs::rename(partial, out);
  const fs::path partial_queries = queries.string() + ".partial";
  write_intents(mail, partial_queries);
  fs::rename(partial_queries, queries);
  return out;
}

std::vector<MailFile> mail_files(const fs::path& corpus, int limit) {
  std::vector<MailFile> out;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    fs::path dir = e.path().parent_path();
    if (dir.filename() != "cur" && dir.filename() != "new") continue;
    // Maildir++: INBOX at the root, ".A.B" folders below it.
    std::string folder = dir.parent_path() == corpus ? "INBOX" : dir.parent_path().filename();
    if (folder.starts_with(".")) folder.erase(0, 1);
    std::replace(folder.begin(), folder.end(), '.', '/');
    out.push_back({e.path(), folder});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.path < b.path; });
  if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Intent> intents(const fs::path& corpus, int count) {
  std::vector<Intent> out;
  std::ifstream in(queries_file(corpus, count));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string col; std::getline(ls, col, '\t');) cols.push_back(col);
    if (cols.size() < 6) continue;
    out.push_back(
        {cols[0], cols[1], std::atol(cols[3].c_str()), std::atol(cols[4].c_str()), cols[5]});
  }
  return out;
}

std::string arg(int argc, char** argv, const std::string& key, const std::string& fallback) {
  std::string value = fallback;
  for (int i = 1; i + 1 < argc; ++i)
    if (key == argv[i]) value = argv[i + 1];
  return value;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  if (!(in >> one >> five >> fifteen)) return "load unknown";
  char text[96];
  std::snprintf(text, sizeof text, "load %.2f %.2f %.2f on %u cores", one, five, fifteen,
                std::thread::hardware_concurrency());
  return text;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double cpu_seconds(bool children) {
  rusage usage{};
  ::getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double written_bytes(bool children) {
  rusage usage{};
  ::getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_oublock) * 512;  // the kernel's unit for it
}

double handed_bytes() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("wchar:")) return std::atof(line.c_str() + 6);
  return 0;
}

double disk_bytes(const fs::path& dir) {
  double bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<double>(st.st_blocks) * 512;
  }
  return bytes;
}

}  // namespace vorel::bench
