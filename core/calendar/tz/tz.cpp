// The local zone from the environment or the system's /etc/localtime link.
#include "core/calendar/tz/tz.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vorel::calendar::tz {

std::string zone_of_path(const std::string& path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = path.rfind(kMarker);
  if (at == std::string::npos) return {};
  std::string name = path.substr(at + kMarker.size());
  // The "posix/" and "right/" trees hold the same zones under the same names.
  for (std::string_view tree : {"posix/", "right/"}) {
    if (name.starts_with(tree)) name.erase(0, tree.size());
  }
  return name;
}

std::string here() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (!name.empty()) return std::string(name);
  }
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string name = zone_of_path(target.string());
    if (!name.empty()) return name;
  }
  return "UTC";
}

}  // namespace vorel::calendar::tz
