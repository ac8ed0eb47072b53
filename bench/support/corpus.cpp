// Finding, generating and reading the benchmark corpus, and the figures every bench prints
// beside its own: the load, medians, CPU time.
#include "bench/support/corpus.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench/support/peer.h"

namespace fs = std::filesystem;

namespace vorel::bench {

namespace {

fs::path queries_file(const fs::path& corpus, int count) {
  return corpus.parent_path() / ("queries-" + std::to_string(count) + ".txt");
}

}  // namespace

fs::path corpus(int count, const fs::path& given) {
  if (!given.empty()) return given;
  fs::path root = repo_root();
  fs::path out = root / "build" / "bench-data" / ("corpus-" + std::to_string(count));
  // Made beside its place and renamed into it once whole: a generation cut short leaves only a
  // ".partial" folder, which the next run removes and makes again. The intents are written last,
  // so a corpus without them is one an older run left half made.
  const fs::path queries = queries_file(out, count);
  if (fs::exists(out) && fs::exists(queries)) return out;
  const fs::path partial = out.string() + ".partial";
  // The generator writes the intents' JSON beside them, under the same stem.
  fs::path partial_queries = queries;
  partial_queries.replace_extension(".partial.txt");
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::remove_all(out, ec);
  const fs::path gen = bench_data_generator(root, "gen_corpus.py");
  fs::create_directories(out.parent_path());
  std::string cmd = "python3 '" + gen.string() + "' --count " + std::to_string(count) +
                    " --seed 1729 --out '" + partial.string() + "' --queries '" +
                    partial_queries.string() + "' >/dev/null";
  std::cerr << "generating " << count << " messages into " << out << "\n";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "corpus generation failed\n";
    std::exit(1);
  }
  fs::rename(partial, out);
  fs::rename(fs::path(partial_queries).replace_extension(".json"),
             fs::path(queries).replace_extension(".json"), ec);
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
