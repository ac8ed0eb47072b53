#include "app/state/shell/data_folder.h"

#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorel::app {
namespace {

// Letters, marks and digits of any script, or "-"; bad UTF-8 is none of these.
bool onlyNameCharacters(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    if (c == '-') continue;
    const auto category = U_GET_GC_MASK(c);
    if ((category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) == 0) return false;
  }
  return true;
}

std::string homeFolder() {
  // The user database's entry, not $HOME, as a sandboxed or sudo'd environment may move $HOME.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return entry->pw_dir;
  }
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

}  // namespace

std::optional<std::string> testFolder(const platform::Defaults& defaults) {
  auto value = defaults.value("VorelTestData");
  if (!value) return std::nullopt;
  std::string text;
  if (auto* s = std::get_if<std::string>(&*value)) {
    text = *s;
  } else if (auto* b = std::get_if<bool>(&*value)) {
    text = *b ? "1" : "0";
  } else if (auto* i = std::get_if<int64_t>(&*value)) {
    text = std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&*value)) {
    // The shortest text that reads back as the number: 2.0 is "2", as it was typed.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, *d);
    text.assign(buffer, written.ptr);
  } else {
    return "Test";
  }
  if (text.empty() || text == "NO" || text == "0" || text == "false") return std::nullopt;
  if (text == "YES" || text == "1" || text == "true") return "Test";
  return onlyNameCharacters(text) ? text : "Test";
}

std::string defaultsKey(const platform::Defaults& defaults, std::string_view name) {
  auto folder = testFolder(defaults);
  if (!folder) return std::string(name);
  return *folder + "." + std::string(name);
}

std::string dataDirectory(const platform::Defaults& defaults) {
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else {
    base = homeFolder() + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string dir = (base == "/" ? "" : base) + "/Vorel";
  if (auto folder = testFolder(defaults)) dir += "/" + *folder;
  return dir;
}

void timing(const platform::Defaults& defaults, const std::string& dataDir, std::string_view line) {
  if (!defaults.flag("VorelTiming")) return;
  // Appending creates the file when it is missing; a missing folder loses the line.
  std::ofstream out(dataDir + "/timing.txt", std::ios::app | std::ios::binary);
  if (!out) return;
  out << line << '\n';
}

double sinceLaunch() {
  // Field 22 of /proc/self/stat is the start time in clock ticks after boot.
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long startTicks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      startTicks = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  timespec boot{};
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double uptimeMs = boot.tv_sec * 1000.0 + boot.tv_nsec / 1e6;
  return uptimeMs - startTicks * 1000.0 / ticks;
}

std::string openFailureText(std::string_view reason) {
  // SQLite's words for a database another process holds mean nothing to a person; what to do
  // about it does.
  for (std::string_view held : {"database is locked", "database is busy"}) {
    if (reason.find(held) != std::string_view::npos) {
      return "Vorel could not open its data: another program is using it. Close that program, "
             "then open Vorel again.";
    }
  }
  return "Vorel could not open its data: " + std::string(reason);
}

}  // namespace vorel::app
