// Model downloads over HTTPS with resume from the ".part" file.
#include "core/engine/ai/local/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/runtime/runtime.h"

namespace vorel::ai::download {

namespace fs = std::filesystem;

// Brings a model file into the models folder and keeps track of whether its bytes match the
// catalogue's digest. download_blocking() streams the HTTP body into ".part", hashes that file,
// and only then renames it to its final name and writes a ".checked" record beside it. A file that
// came by other means goes through check(), which writes a ".checked" or a ".rejected" record.
// Both records begin with a fingerprint that checked() and rejected() compare with the file as it
// is now, so neither reads the model again. What is known between calls lives in these files, and
// remove() may run while a download goes on.
fs::path path(const fs::path& data_dir, const local::LocalModel& model) {
  return data_dir / "models" / model.file;
}

fs::path part_path(const fs::path& data_dir, const local::LocalModel& model) {
  return data_dir / "models" / fmt::format("{}.part", model.file);
}

// The final name wins over a ".part" beside it. Ready says only that the file exists; whether its
// digest is known to be right is for checked() to tell. An empty ".part" still counts as Partial,
// with size 0.
FileState state(const fs::path& data_dir, const local::LocalModel& model) {
  std::error_code ec;
  (void)fs::status(path(data_dir, model), ec);
  if (!ec && fs::exists(path(data_dir, model), ec)) return Ready{};
  const auto size = fs::file_size(part_path(data_dir, model), ec);
  if (!ec) return Partial{size};
  return Absent{};
}

namespace {

Error io_error(const std::error_code& ec) { return Error::io(ec.message()); }

// A missing file counts as success, which lets remove() go through all its names whichever of them
// exist.
Result<void> remove_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error(ec));
  return {};
}

// Also a marker: download_blocking() compares a failure with it to decide whether the ".part" must
// go. Other failures keep the ".part" for the next attempt.
const Error kDamaged =
    Error::other("The downloaded file was damaged, so Vorel deleted it. Try again.");

}  // namespace

// Stops at the first file that can't be deleted. A download that is hashing the ".part" at that
// moment sees its link count fall to zero and ends without an error.
Result<void> remove(const fs::path& data_dir, const local::LocalModel& model) {
  VOREL_TRY(remove_file(path(data_dir, model)));
  VOREL_TRY(remove_file(part_path(data_dir, model)));
  fs::path rejected = path(data_dir, model);
  rejected += ".rejected";
  VOREL_TRY(remove_file(rejected));
  fs::path record = path(data_dir, model);
  record += ".checked";
  return remove_file(record);
}

namespace {

// The file's SHA-256 in hexadecimal; with `until_removed`, none once the file has been deleted,
// looked at between reads so that the check of a model of gigabytes ends with it.
Result<std::optional<std::string>> digest_of(const fs::path& file, bool until_removed) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    struct stat info {};
    // An open descriptor keeps a deleted file readable to its end, so read() alone would never
    // show the removal. The link count does, and it is looked at once per read of at most 1 MiB.
    if (until_removed && ::fstat(fd, &info) == 0 && info.st_nlink == 0) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  // Two digits per byte, with a leading zero where needed: 0x0a becomes "0a". The comparison with
  // the catalogue's digest is of text, so the case and the padding matter.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

Result<std::string> sha256_file(const fs::path& file) {
  VOREL_ASSIGN(auto digest, digest_of(file, false));
  // Without `until_removed` the inner optional is always filled, so it can be dereferenced here.
  return std::move(*digest);
}

Result<bool> download_blocking(const fs::path& data_dir, const local::LocalModel& model,
                               const std::function<void(const Step&)>& progress,
                               const Cancel& cancel, const net::Tls& tls) {
  const fs::path part = part_path(data_dir, model);
  std::error_code ec;
  fs::create_directories(part.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  uint64_t have = 0;
  if (const auto size = fs::file_size(part, ec); !ec) have = size;
  // A ".part" longer than the model can't be the beginning of it, so the download starts from
  // nothing.
  if (have > model.size) {
    VOREL_TRY(remove_file(part));
    have = 0;
  }
  // A ".part" of exactly the model's size needs no request and goes straight to the digest check.
  if (have < model.size) {
    net::Request r;
    r.url = model.url;
    r.protocols = "https";
    r.tls = tls;
    r.connect_timeout_seconds = 20;
    r.stall_seconds = 60;
    r.timeout_seconds = 0;
    r.max_redirects = 10;
    // Offsets count from zero, so the size held is also the first byte missing: with 400 bytes on
    // disk, "bytes=400-" asks for the 401st byte onwards.
    if (have > 0) r.headers.push_back(fmt::format("Range: bytes={}-", have));
    r.stop = &cancel.flag();

    using clock = std::chrono::steady_clock;
    int fd = -1;
    uint64_t written = have;
    double speed = 0;
    auto window_start = clock::now();
    // Counts from what was already on disk, so that resumed bytes don't show up as transfer speed.
    uint64_t window_bytes = have;
    auto last_report = clock::now() - std::chrono::seconds(1);
    std::optional<Error> failure;
    long first_status = 0;
    const auto report = [&] {
      const auto now = clock::now();
      const double seconds = std::chrono::duration<double>(now - window_start).count();
      if (seconds >= 1) {
        const double window_speed = static_cast<double>(written - window_bytes) / seconds;
        // The first window is taken as it is; later ones are smoothed. With 10 MB/s so far and a
        // window of 20 MB/s, the new figure is 0.7 * 10 + 0.3 * 20 = 13 MB/s.
        speed = speed == 0 ? window_speed : 0.7 * speed + 0.3 * window_speed;
        window_start = now;
        window_bytes = written;
      }
      progress(Downloading{written, model.size, speed});
      last_report = now;
    };
    r.on_body = [&](long status, std::string_view piece) {
      // Going on instead of failing lets the status checks after net::perform() name the refusal,
      // and leaves the ".part" untouched.
      if (status < 200 || status > 299) return true;  // the answer's words are not kept
      // The file is opened at the first piece of a successful answer, because only its status
      // tells whether to append (206) or to start over. With 400 bytes held, a 200 sets the counts
      // to zero and truncates the file.
      if (fd < 0) {
        first_status = status;
        if (have > 0 && status != 206) {
          // The server sent the whole file, not the rest.
          have = 0;
          written = 0;
          window_bytes = 0;
        }
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (have > 0 ? O_APPEND : O_TRUNC),
                    0666);
        if (fd < 0) {
          failure = Error::from_errno(errno);
          return false;
        }
        // The speed is of the body alone: connecting and redirects before it are no transfer.
        window_start = clock::now();
        // One second back is past the 250 ms spacing below, so the first piece is reported at
        // once.
        last_report = window_start - std::chrono::seconds(1);
      }
      // Tested before writing. For a model of 1000 bytes with 900 written, a piece of 200 would
      // make 1100 and ends the transfer.
      if (written + piece.size() > model.size) {
        // More than the model's size: the file cannot be the model.
        failure = kDamaged;
        return false;
      }
      size_t done = 0;
      while (done < piece.size()) {
        // write() may take only part of the piece, so the loop goes on from `done`.
        const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = errno == ENOSPC ? Error::other("Not enough free disk space for the model.")
                                    : Error::from_errno(errno);
          return false;
        }
        done += static_cast<size_t>(n);
      }
      // Grows by whole pieces only. After a failed write the file may hold more than this count,
      // which is why a resume asks the file for its size.
      written += piece.size();
      if (clock::now() - last_report >= std::chrono::milliseconds(250)) report();
      return true;
    };
    auto sent = net::perform(r);
    if (fd >= 0) ::close(fd);
    if (!sent) return std::unexpected(Error::other("HTTP client: libcurl could not start"));
    // Comes before the checks of the transfer's own result: the callback ended the transfer
    // itself, and its reason says more than the client's error would.
    if (failure) {
      if (*failure == kDamaged) VOREL_TRY(remove_file(part));
      return std::unexpected(*failure);
    }
    // Both are needed: a cancel that comes when the transfer is already through doesn't turn a
    // whole file into a pause.
    if (cancel.is_cancelled() && sent->stopped) return false;
    if (sent->status == 0)
      return std::unexpected(Error::other("Couldn't reach Hugging Face: " + sent->error));
    if (sent->status < 200 || sent->status > 299) {
      const std::string_view phrase = net::reason_phrase(sent->status);
      return std::unexpected(
          Error::other(fmt::format("Hugging Face refused the download ({}{}{}).", sent->status,
                                   phrase.empty() ? "" : " ", phrase)));
    }
    if (sent->code != CURLE_OK)
      return std::unexpected(Error::other("The download stopped: " + sent->error));
    (void)first_status;
    // The ".part" stays, and the next call asks for the rest from its present size.
    if (written < model.size)
      return std::unexpected(Error::other("The download ended early. Try again to carry on."));
  }
  progress(Verifying{});
  // A pause no longer stops the check: the file is whole. Removing the model takes the file
  // away instead, which is no failure of the check's own.
  const auto removed = [&](const fs::path& file) {
    // An error while looking, such as a folder that can't be read, isn't taken as a removal.
    std::error_code gone;
    return !fs::exists(file, gone) && !gone;
  };
  auto digest = digest_of(part, true);
  // Covers a removal during the hashing, where the digest is none, and one before the file was
  // opened, where digest_of() fails. It must come before the error is returned, or a removal would
  // be reported as a failure.
  if (removed(part) || (digest && !*digest)) return false;
  if (!digest) return std::unexpected(std::move(digest).error());
  if (**digest != model.sha256) {
    VOREL_TRY(remove_file(part));
    return std::unexpected(kDamaged);
  }
  const fs::path ready = path(data_dir, model);
  // Both names are in the same folder, so the rename puts the complete file in place in one step.
  fs::rename(part, ready, ec);
  if (ec) {
    if (removed(part)) return false;
    return std::unexpected(io_error(ec));
  }
  // Recording needs the file's size and time, so it fails if the file was removed after the
  // rename; that counts as stopped, not as an error.
  if (auto recorded = record_checked(data_dir, model); !recorded) {
    if (removed(ready)) return false;
    return std::unexpected(std::move(recorded).error());
  }
  // Removed just as it was recorded: the record of a file that is gone goes too.
  if (removed(ready)) {
    VOREL_TRY(remove(data_dir, model));
    return false;
  }
  return true;
}

namespace {

fs::path checked_path(const fs::path& data_dir, const local::LocalModel& model) {
  fs::path p = path(data_dir, model);
  p += ".checked";
  return p;
}

// What the check record holds: the digest, and the size and modification time of the file it
// was found for, so that a file replaced or changed since counts as unchecked.
std::optional<std::string> fingerprint(const fs::path& file, std::string_view digest) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds are padded to nine digits, so 5 is written as 000000005. The newline ends the
  // line, so a fingerprint can't match merely as the beginning of a longer number. With the digest
  // in it, a record also stops matching when the catalogue's digest changes.
  return fmt::format("{} {} {}.{:09}\n", digest, static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

}  // namespace

bool checked(const fs::path& data_dir, const local::LocalModel& model) {
  const auto expected = fingerprint(path(data_dir, model), model.sha256);
  if (!expected) return false;
  // A missing record reads as empty text, which never equals a fingerprint, so the file counts as
  // unchecked.
  std::ifstream in(checked_path(data_dir, model), std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return held == *expected;
}

// Does not hash anything: the caller must have found the digest right already. The record is
// written under a temporary name and renamed, so a reader meets the old record or the new one,
// never half of one.
Result<void> record_checked(const fs::path& data_dir, const local::LocalModel& model) {
  const auto print = fingerprint(path(data_dir, model), model.sha256);
  if (!print) return std::unexpected(Error::from_errno(errno));
  const fs::path record = checked_path(data_dir, model);
  fs::path temporary = record;
  temporary += ".tmp";
  {
    // The inner scope closes the stream before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *print;
    if (!out.flush()) return std::unexpected(Error::from_errno(EIO));
  }
  std::error_code ec;
  fs::rename(temporary, record, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

namespace {

fs::path rejected_path(const fs::path& data_dir, const local::LocalModel& model) {
  fs::path p = path(data_dir, model);
  p += ".rejected";
  return p;
}

}  // namespace

std::optional<std::string> rejected(const fs::path& data_dir, const local::LocalModel& model) {
  // The fingerprint uses the expected digest, not the one found, just as check() writes it; only
  // the size and time tell this file from another.
  const auto now = fingerprint(path(data_dir, model), model.sha256);
  if (!now) return std::nullopt;
  std::ifstream in(rejected_path(data_dir, model), std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fingerprint's line, then what the check found; a file changed since is unchecked again.
  if (!held.starts_with(*now)) return std::nullopt;
  return held.substr(now->size());
}

// Reads the whole file. A mismatch is returned as an error and leaves the model file in place,
// with the reason in ".rejected".
Result<void> check(const fs::path& data_dir, const local::LocalModel& model) {
  const fs::path file = path(data_dir, model);
  VOREL_ASSIGN(const std::string digest, sha256_file(file));
  if (digest != model.sha256) {
    Error wrong = Error::other(fmt::format(
        "The file {} isn't the {} that Vorel offers, so Vorel won't run it. Remove it, then "
        "download {} in Settings › AI.",
        file.string(), model.name, model.name));
    // Kept for the settings page to say; a record that cannot be written costs only that.
    if (const auto print = fingerprint(file, model.sha256)) {
      std::ofstream out(rejected_path(data_dir, model), std::ios::binary | std::ios::trunc);
      out << *print << wrong.text();
    }
    return std::unexpected(std::move(wrong));
  }
  std::error_code ec;
  // An earlier rejection could still match the file's size and time, so it goes before the file is
  // recorded as right.
  fs::remove(rejected_path(data_dir, model), ec);
  return record_checked(data_dir, model);
}

asio::awaitable<Result<bool>> download(asio::thread_pool& pool, fs::path data_dir,
                                       local::LocalModel model,
                                       std::function<void(const Step&)> progress, Cancel cancel,
                                       net::Tls tls) {
  // Captures copies, so the job on the pool doesn't depend on the caller's variables. `progress`
  // is called from the thread that runs the job.
  auto job = [=] { return download_blocking(data_dir, model, progress, cancel, tls); };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

}  // namespace vorel::ai::download
