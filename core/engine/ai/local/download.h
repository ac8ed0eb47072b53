// Local model files: where they live, what state they are in, removing them, and downloading
// them with resume, pause and a digest check before the file is put in place.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/base/error/error.h"
#include "core/engine/ai/ai.h"
#include "core/protocols/net/http.h"

namespace vorel::ai::download {

// <data folder>/models/<file>, and the same with ".part" appended while it downloads.
std::filesystem::path path(const std::filesystem::path& data_dir, const local::LocalModel& model);
std::filesystem::path part_path(const std::filesystem::path& data_dir,
                                const local::LocalModel& model);

struct Absent {};
struct Partial {
  uint64_t size = 0;
};
struct Ready {};
using FileState = std::variant<Absent, Partial, Ready>;
FileState state(const std::filesystem::path& data_dir, const local::LocalModel& model);

// Deletes the model file and its ".part"; files that are not there are no error.
Result<void> remove(const std::filesystem::path& data_dir, const local::LocalModel& model);

struct Downloading {
  uint64_t done = 0;
  uint64_t total = 0;
  double bytes_per_second = 0;
};
struct Verifying {};
using Step = std::variant<Downloading, Verifying>;

// Downloads the model, carrying on from its ".part" file. True when the model file is complete
// and in place, false when `cancel` stopped it (the ".part" keeps what arrived). `tls` is the
// core's TLS set-up. Blocks; download() runs it on the pool.
Result<bool> download_blocking(const std::filesystem::path& data_dir,
                               const local::LocalModel& model,
                               const std::function<void(const Step&)>& progress,
                               const Cancel& cancel, const net::Tls& tls = {});
asio::awaitable<Result<bool>> download(asio::thread_pool& pool, std::filesystem::path data_dir,
                                       local::LocalModel model,
                                       std::function<void(const Step&)> progress, Cancel cancel,
                                       net::Tls tls = {});

// Whether the model file is known to be the one the catalogue offers: its digest was found right
// for the file as it is now (same size, same modification time).
bool checked(const std::filesystem::path& data_dir, const local::LocalModel& model);
// Notes that the model file as it is now has the catalogue's digest. The download notes it once
// it has checked the file; nothing else should.
Result<void> record_checked(const std::filesystem::path& data_dir, const local::LocalModel& model);
// Checks a model file not known to be right (put there by hand, or changed since) against the
// catalogue's digest and notes it when it fits. A file that does not fit stays as it is, unused.
// Blocks for as long as reading the file takes.
Result<void> check(const std::filesystem::path& data_dir, const local::LocalModel& model);

// What the last check found wrong with the model file as it is now (same size, same
// modification time), in words for the user; none when it was not checked, fits, or changed.
std::optional<std::string> rejected(const std::filesystem::path& data_dir,
                                    const local::LocalModel& model);

// The SHA-256 of the file as 64 lowercase hexadecimal digits.
Result<std::string> sha256_file(const std::filesystem::path& file);

}  // namespace vorel::ai::download
