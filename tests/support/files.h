// Small file helpers for tests that work on real folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::testing {

// The whole file's bytes, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Writes bytes to p, creating its parent folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);

// The repository's root folder, found from this file's own path, for tests that read the
// repository's scripts and fixtures.
std::filesystem::path source_root();

// What a shell command writes to its standard output; "" when it cannot start.
std::string command_output(const std::string& command);

// The names directly inside dir, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace vorel::testing
