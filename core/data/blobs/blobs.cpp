// The blob store's file handling: content names, crash-safe writes, bounded reads and the
// age-based collection of files that no row names.
#include "core/data/blobs/blobs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "core/base/runtime/runtime.h"

namespace vorel::blobs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTmpSuffix = ".tmp";

Error io_error(const std::error_code& ec) { return Error::io(ec.message()); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Cannot fail for SHA-256 short of the library being unusable.
  [[maybe_unused]] int ok =
      EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  assert(ok == 1 && len == 32);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// Closes fd on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the outcome; a failed close can mean lost writes.
  Result<void> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads from fd until end of file or until limit bytes are in.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(std::min(limit, static_cast<std::size_t>(st.st_size)));
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Makes a folder's entries durable: a renamed file is only safely in place once its folder is.
Result<void> sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::from_errno(errno));
  // Some file systems cannot sync a folder; their entries are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(Error::from_errno(errno));
  return fd.close();
}

// Creates a temporary file beside target whose name is its own: the target's name, a part unique
// to this process and call, and ".tmp". Returns the open descriptor and the path.
Result<std::pair<int, fs::path>> create_temp(const fs::path& target) {
  static std::atomic<uint64_t> counter = 0;
  const std::string base = target.string() + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = base + std::to_string(counter.fetch_add(1)) + std::string(kTmpSuffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    // A name left by an earlier process with the same id; take the next one.
    if (errno != EEXIST) return std::unexpected(Error::from_errno(errno));
  }
  return std::unexpected(Error::from_errno(EEXIST));
}

bool ends_with_tmp(const std::string& name) { return name.ends_with(kTmpSuffix); }

// Threads that write one batch's files at once.
constexpr std::size_t kWriteThreads = 8;

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Files modified after the threshold are young; one in the future is young whatever the age.
timespec young_after(const timespec& now, std::chrono::seconds min_age) {
  timespec t = now;
  if (__builtin_sub_overflow(now.tv_sec, min_age.count(), &t.tv_sec)) {
    t.tv_sec = min_age.count() > 0 ? std::numeric_limits<time_t>::min()
                                   : std::numeric_limits<time_t>::max();
  }
  return t;
}

std::vector<fs::path> list_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

bool is_blob_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

std::string name_of(std::string_view bytes) { return sha256_hex(bytes); }

Blobs::Blobs(fs::path dir) : dir_(std::move(dir)), lock_(std::make_shared<std::shared_mutex>()) {}

fs::path Blobs::file_of(std::string_view name) const {
  assert(is_blob_name(name));
  return dir_ / std::string(name.substr(0, 2)) / std::string(name);
}

Result<fs::path> Blobs::path(std::string_view name) const {
  if (!is_blob_name(name))
    return std::unexpected(Error::other("not a blob name: " + std::string(name)));
  return file_of(name);
}

Result<std::string> Blobs::put(std::string_view bytes) const {
  std::string name = sha256_hex(bytes);
  const fs::path file = file_of(name);
  const fs::path sub = file.parent_path();

  int raw_fd = -1;
  fs::path tmp;
  bool created = false;
  {
    std::shared_lock guard(*lock_);
    struct stat st;
    // A file of the wrong size is a torn copy from elsewhere; it is replaced below.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == bytes.size()) {
      // A fresh time tells a collection running now that the file is in use again.
      if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) == 0) return name;
      if (errno != ENOENT) return std::unexpected(Error::from_errno(errno));
    }
    std::error_code ec;
    created = fs::create_directories(sub, ec);
    if (ec) return std::unexpected(io_error(ec));
    // Opened under the lock so that a collection cannot remove the subfolder first.
    VOREL_ASSIGN(auto opened, create_temp(file));
    raw_fd = opened.first;
    tmp = std::move(opened.second);
  }

  Fd fd(raw_fd);
  auto written = [&]() -> Result<void> {
    VOREL_TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return std::unexpected(Error::from_errno(errno));
    VOREL_TRY(fd.close());
    std::shared_lock guard(*lock_);
    if (::rename(tmp.c_str(), file.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
  }();
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(written).error());
  }
  VOREL_TRY(sync_dir(sub));
  if (created) {
    VOREL_TRY(sync_dir(dir_));
    if (dir_.has_parent_path()) VOREL_TRY(sync_dir(dir_.parent_path()));
  }
  return name;
}

Result<std::vector<std::string>> Blobs::put_many(std::span<const std::string_view> items) const {
  // Each item: its name, and the temporary file it was written to when it was not stored yet.
  struct Staged {
    std::string name;
    fs::path tmp;
  };
  std::vector<Staged> staged(items.size());
  const std::size_t threads = std::max<std::size_t>(1, std::min(kWriteThreads, items.size()));
  VOREL_TRY(runtime::for_each_on(threads, items.size(), [&](std::size_t i) -> Result<void> {
    staged[i].name = sha256_hex(items[i]);
    return {};
  }));

  // The whole batch holds the lock shared: a collection cannot take a subfolder created below, or
  // a file found in place, before the batch is done, while the batch's own threads run at once.
  std::shared_lock guard(*lock_);
  std::vector<std::string_view> subs;
  subs.reserve(staged.size());
  for (const auto& s : staged) subs.push_back(std::string_view(s.name).substr(0, 2));
  std::ranges::sort(subs);
  subs.erase(std::unique(subs.begin(), subs.end()), subs.end());
  for (std::string_view sub : subs) {
    std::error_code ec;
    fs::create_directories(dir_ / std::string(sub), ec);
    if (ec) return std::unexpected(io_error(ec));
  }

  // Writes one item to its temporary file; the batch is flushed at once below.
  auto stage = [&](std::size_t i) -> Result<void> {
    std::string_view bytes = items[i];
    Staged& out = staged[i];
    const fs::path file = file_of(out.name);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == bytes.size()) {
      if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) == 0) return {};
      if (errno != ENOENT) return std::unexpected(Error::from_errno(errno));
    }
    VOREL_ASSIGN(auto opened, create_temp(file));
    Fd fd(opened.first);
    out.tmp = std::move(opened.second);
    VOREL_TRY(write_all(fd.get(), bytes));
    return fd.close();
  };
  auto drop_temps = [&] {
    for (const auto& s : staged)
      if (!s.tmp.empty()) ::unlink(s.tmp.c_str());
  };
  // The file system is flushed twice: once so that every temporary file is on disk before any of
  // them is renamed into place, and once so that the renames are. Flushing each subfolder after
  // the renames (a window of bodies touches most of the 256) took about twice as long as the
  // second flush, and flushing each file before them longer still.
  bool any_new = false;  // whether any item was not stored yet
  auto flush = [&]() -> Result<void> {
    Fd dir_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return std::unexpected(Error::from_errno(errno));
    if (::syncfs(dir_fd.get()) != 0) return std::unexpected(Error::from_errno(errno));
    return dir_fd.close();
  };
  auto placed = [&]() -> Result<void> {
    VOREL_TRY(runtime::for_each_on(threads, items.size(), stage));
    any_new = std::ranges::any_of(staged, [](const Staged& s) { return !s.tmp.empty(); });
    if (!any_new) return {};
    VOREL_TRY(flush());
    // Two items with the same bytes rename onto the same name; either copy serves.
    return runtime::for_each_on(threads, items.size(), [&](std::size_t i) -> Result<void> {
      Staged& s = staged[i];
      if (s.tmp.empty()) return {};
      if (::rename(s.tmp.c_str(), file_of(s.name).c_str()) != 0)
        return std::unexpected(Error::from_errno(errno));
      s.tmp.clear();
      return {};
    });
  }();
  if (!placed) {
    drop_temps();
    return std::unexpected(std::move(placed).error());
  }
  // New subfolders and their entries in the blob folder ride on the same flush.
  if (any_new) VOREL_TRY(flush());
  std::vector<std::string> names;
  names.reserve(staged.size());
  for (auto& s : staged) names.push_back(std::move(s.name));
  return names;
}

Result<std::string> Blobs::get(std::string_view name) const {
  return head(name, std::string::npos);
}

Result<std::string> Blobs::head(std::string_view name, std::size_t limit) const {
  VOREL_ASSIGN(fs::path file, path(name));
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::from_errno(errno));
  return read_up_to(fd.get(), limit);
}

Collected Blobs::collect(const std::unordered_set<std::string>& keep,
                         std::chrono::seconds min_age) const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec threshold = young_after(now, min_age);

  Collected out;
  std::error_code ec;
  for (const fs::path& sub : list_entries(dir_)) {
    // Symbolic links are not followed: only files inside the folder are ever removed.
    if (!fs::is_directory(fs::symlink_status(sub, ec))) continue;
    for (const fs::path& entry : list_entries(sub)) {
      const std::string name = entry.filename().string();
      std::unique_lock guard(*lock_);
      struct stat st;
      if (::lstat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (later(st.st_mtim, now) || later(st.st_mtim, threshold)) continue;
      if (!ends_with_tmp(name) && keep.contains(name)) continue;
      if (::unlink(entry.c_str()) != 0) continue;
      out.files += 1;
      out.bytes += static_cast<uint64_t>(st.st_size);
    }
    std::unique_lock guard(*lock_);
    ::rmdir(sub.c_str());
  }
  return out;
}

}  // namespace vorel::blobs
