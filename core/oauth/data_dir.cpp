// The process-wide sign-in data folder, where oauth.cpp looks for the client-credential file.
#include "core/oauth/data_dir.h"

#include <stdlib.h>

#include <mutex>
#include <optional>

namespace vorel::oauth {

namespace fs = std::filesystem;

namespace {

struct DataDir {
  std::mutex mutex;
  std::optional<fs::path> path;
};

DataDir& data_dir_cell() {
  static DataDir cell;
  return cell;
}

}  // namespace

void set_data_dir(const fs::path& dir) {
  DataDir& cell = data_dir_cell();
  std::lock_guard guard(cell.mutex);
  if (!cell.path) cell.path = dir;
}

fs::path data_dir() {
  DataDir& cell = data_dir_cell();
  {
    std::lock_guard guard(cell.mutex);
    if (cell.path) return *cell.path;
  }
  return default_data_dir();
}

fs::path default_data_dir() {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  const char* xdg = ::getenv("XDG_DATA_HOME");
  if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Vorel";
  const fs::path rest = fs::path(".local") / "share" / "Vorel";
  const char* home = ::getenv("HOME");
  if (home) return fs::path(home) / rest;
  return rest;
}

}  // namespace vorel::oauth
