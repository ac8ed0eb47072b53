// The blob store: raw files (fetched messages, queued outgoing messages, calendar objects) kept
// outside the database under the SHA-256 of their bytes, in "<folder>/<first two>/<name>".
// Rows refer to a file by its name; `collect` removes the files no row names any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error/error.h"

namespace vorel::blobs {

// What one collection removed.
struct Collected {
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool operator==(const Collected&) const = default;
};

// True when name is a blob name: exactly 64 lowercase hexadecimal digits.
bool is_blob_name(std::string_view name);

// The name put gives bytes: the SHA-256 of them in lowercase hexadecimal.
std::string name_of(std::string_view bytes);

// A handle on one blob folder. Cheap to copy; copies share the lock that keeps `put` and
// `collect` from deciding about the same file at once.
class Blobs {
 public:
  // A store on dir. Nothing is created until the first put.
  explicit Blobs(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Stores bytes and returns their name. Bytes already stored are not written again, but the
  // file's modification time is refreshed so that a collection running now keeps it. The file
  // only ever appears complete: it is written to a temporary file of its own, synced and renamed.
  // Fails with Io; a failed put leaves no file behind.
  Result<std::string> put(std::string_view bytes) const;

  // put for many files at once: they are written on several threads, flushed with one flush of
  // the file system, renamed into place once all of them are on disk, and the renames flushed with
  // a second one; the names line up with the items. The same guarantees as put: no file appears
  // before its bytes are on disk, and every file is in place, its folder entry on disk too, when
  // put_many returns. On failure no temporary file is left.
  Result<std::vector<std::string>> put_many(std::span<const std::string_view> items) const;

  // Every byte of the named blob. A name that is not a blob name fails with Other; a missing or
  // unreadable file with Io.
  Result<std::string> get(std::string_view name) const;

  // At most the first limit bytes of the named blob; the rest is never read. Errors as for get.
  Result<std::string> head(std::string_view name, std::size_t limit) const;

  // Where the named blob lives; the file need not exist. A name that is not a blob name fails
  // with Other, so a name from a row can never point outside the folder.
  Result<std::filesystem::path> path(std::string_view name) const;

  // Removes files that are at least min_age old (by modification time, a time in the future
  // counting as young) and either are temporary files or have a name outside keep; removes
  // subfolders left empty. File system failures skip the entry; a folder that cannot be listed
  // removes nothing. Never fails.
  Collected collect(const std::unordered_set<std::string>& keep,
                    std::chrono::seconds min_age) const;

 private:
  std::filesystem::path file_of(std::string_view name) const;

  std::filesystem::path dir_;
  // Shared by puts around their existence checks, time refreshes, temporary files and renames (a
  // batch holds it throughout, so that its files are written in parallel); held alone around each
  // of collect's age checks and removals.
  std::shared_ptr<std::shared_mutex> lock_;
};

}  // namespace vorel::blobs
