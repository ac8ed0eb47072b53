// The data folder's place by the XDG rules.
#include "core/root/paths.h"

#include <stdlib.h>

namespace vorel::root {

namespace fs = std::filesystem;

fs::path default_data_dir() {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  const char* xdg = ::getenv("XDG_DATA_HOME");
  if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Vorel";
  const fs::path rest = fs::path(".local") / "share" / "Vorel";
  const char* home = ::getenv("HOME");
  if (home) return fs::path(home) / rest;
  return rest;
}

}  // namespace vorel::root
