#include "tests/support/private_home.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

namespace vorel::testing {
namespace {

std::filesystem::path& privateRoot() {
  static std::filesystem::path root;
  return root;
}

pid_t& owner() {
  static pid_t pid = 0;
  return pid;
}

void removePrivateRoot() {
  // A forked child that exits (a death test's) leaves the folder to the program that made it.
  if (getpid() != owner()) return;
  std::error_code ignored;
  std::filesystem::remove_all(privateRoot(), ignored);
}

[[noreturn]] void cannot(const std::string& what) {
  std::fprintf(stderr, "cannot make the tests' own home: %s\n", what.c_str());
  std::exit(2);
}

}  // namespace

std::filesystem::path usePrivateHome() {
  if (!privateRoot().empty()) return privateRoot();
  std::error_code error;
  // A test program that a test started (a child it kills at will) keeps to its parent's folders,
  // which the parent removes: its own would be left behind.
  if (const char* inherited = getenv("VOREL_TEST_HOME");
      inherited && *inherited == '/' && std::filesystem::is_directory(inherited, error)) {
    privateRoot() = inherited;
    return privateRoot();
  }
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) cannot("no temporary folder: " + error.message());
  std::string name = (temp / "vorel-home-XXXXXX").string();
  if (!mkdtemp(name.data())) cannot(name + ": " + std::generic_category().message(errno));
  privateRoot() = name;
  owner() = getpid();
  std::atexit(removePrivateRoot);
  if (setenv("VOREL_TEST_HOME", name.c_str(), 1) != 0) cannot("VOREL_TEST_HOME");
  const struct {
    const char* variable;
    const char* folder;
  } folders[] = {{"HOME", "home"},
                 {"XDG_DATA_HOME", "home/.local/share"},
                 {"XDG_CONFIG_HOME", "home/.config"},
                 {"XDG_CACHE_HOME", "home/.cache"},
                 {"XDG_STATE_HOME", "home/.local/state"},
                 {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& f : folders) {
    const auto path = privateRoot() / f.folder;
    std::filesystem::create_directories(path, error);
    if (error) cannot(path.string() + ": " + error.message());
    if (setenv(f.variable, path.c_str(), 1) != 0) cannot(f.variable);
  }
  // The runtime folder is the user's alone, as the desktop makes it.
  chmod((privateRoot() / "runtime").c_str(), 0700);
  return privateRoot();
}

void useFixedZoneAndLanguage() {
  setenv("TZ", "Etc/UTC", 1);
  setenv("LANG", "C.UTF-8", 1);
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME",
                               "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME",
                               "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"})
    unsetenv(variable);
  tzset();
}

}  // namespace vorel::testing
