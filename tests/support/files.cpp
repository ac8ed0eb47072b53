/*
 * Reads and writes whole files in binary, captures a command's output, lists a folder and locates
 * the repository from the path compiled into this source.
 */
#include "tests/support/files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace vorel::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // pclose as the deleter waits for the command to end; its exit status is dropped.
  std::string out;
  if (!pipe) return out;
  char buffer[1 << 14];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

std::filesystem::path source_root() {
  std::filesystem::path here(__FILE__);
  if (here.is_relative()) {
    std::error_code ec;
    const auto program = std::filesystem::canonical("/proc/self/exe", ec);
    // A relative path is resolved against the program's folder, not the working directory.
    if (!ec) here = program.parent_path() / here;
  }
  // Relies on this source lying two folders below the root: "/r/tests/support/files.cpp" gives
  // "/r/".
  return (here.parent_path() / "../..").lexically_normal();
}

}  // namespace vorel::testing
