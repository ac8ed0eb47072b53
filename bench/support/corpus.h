// The benchmarks' shared corpus: the sample mailbox's conversations (core/content/synth/sample.h,
// a fixed seed and a fixed date, so every run has the same mail) written as a Maildir++ tree, made
// on first use under build/bench-data/ and reused; its files, and its search intents with the
// counts worked out from what was written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorel::bench {

// The corpus of `count` messages: `given` when not empty, else the cached one, generated when
// missing. Exits the program when generation fails.
std::filesystem::path corpus(int count, const std::filesystem::path& given = {});

struct MailFile {
  std::filesystem::path path;
  std::string folder;  // "INBOX", "Archive", "Sent", "Lists/dev", ...
};

// The message files of a corpus in a stable order, at most `limit`.
std::vector<MailFile> mail_files(const std::filesystem::path& corpus, int limit);

std::string read_file(const std::filesystem::path& p);

// One search intent of the corpus, in its neutral form ("word:x AND from:y", "date:A..B").
struct Intent {
  std::string id;
  std::string neutral;
  long expected_messages = 0;
  long expected_threads = 0;
  std::string what;
};

// The intents written next to the corpus; empty when there are none.
std::vector<Intent> intents(const std::filesystem::path& corpus, int count);

// Reads "--key value" pairs; a key given twice keeps the last value.
std::string arg(int argc, char** argv, const std::string& key, const std::string& fallback);

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them, for a line
// printed before each side of a comparison: figures taken under load say so.
std::string load_average();

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// CPU seconds (user and system) this process has used, or its finished children when `children`.
double cpu_seconds(bool children = false);

// Bytes this process (all its threads), or its finished children when `children`, has caused to
// be written to storage, as the kernel counts its "file system outputs": a write through the page
// cache counts when it dirties the page, so what is written and overwritten before the flush
// counts each time.
double written_bytes(bool children = false);

// Bytes this process has handed to write calls of any kind (/proc/self/io "wchar"): the files'
// bytes as written, and the little it sends to sockets. Beside written_bytes, which the kernel
// counts by page-cache folio: since file systems cache files in large folios, a 4 KiB write into
// a file whose pages were read ahead counts the whole folio (up to hundreds of KiB) while the
// disk gets only the blocks written, so a database's random page writes count several times over.
double handed_bytes();

// The bytes the files under `dir` take on disk (their allocated blocks).
double disk_bytes(const std::filesystem::path& dir);

}  // namespace vorel::bench
