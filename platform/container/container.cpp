/*
 * Works out the socket folder's path from the environment and, in prepare(), makes and checks it
 * on disk. Both socket_path() and prepare() build on folder(), whose empty path means there is no
 * runtime folder. Nothing is cached, so each call sees the current environment.
 */
#include "platform/container/container.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vorel::platform::container {

std::filesystem::path folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base;
  // A relative value counts as unset, so "run" leads to /run/user/<uid>.
  if (runtime != nullptr && std::string_view(runtime).starts_with('/')) {
    base = runtime;
  } else {
    base = std::filesystem::path("/run/user") / std::to_string(::geteuid());
    struct stat info {};
    // The fallback must already exist, since prepare() makes just the last folder.
    if (::stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  }
  return base / "vorel";
}

std::filesystem::path socket_path() {
  auto dir = folder();
  return dir.empty() ? dir : dir / "vorel.sock";
}

std::expected<std::filesystem::path, std::string> prepare() {
  const auto dir = folder();
  if (dir.empty()) return std::unexpected("no runtime folder (XDG_RUNTIME_DIR) for the socket");
  // An existing entry is no error yet; the checks below judge it.
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  struct stat info {};
  // lstat: a link planted in its place is not followed.
  if (::lstat(dir.c_str(), &info) != 0)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  // Comes after the type check because chmod follows links.
  if ((info.st_mode & 0777) != S_IRWXU && ::chmod(dir.c_str(), S_IRWXU) != 0)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  return dir;
}

}  // namespace vorel::platform::container
