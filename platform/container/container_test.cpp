/*
 * Runs prepare() against a fresh runtime folder for each case, after a small step has put
 * something, or nothing, where the socket folder belongs. XDG_RUNTIME_DIR steers the code under
 * test, so the test changes it for the whole process and puts it back at the end.
 */
#include "platform/container/container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace vorel::platform::container {
namespace {

TEST(AgentContainer, FolderIsTheUsersOwnWithMode0700) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& folder)> before;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"made when missing", [](const auto&) {}, true},
      {"a looser mode is tightened", [](const auto& f) { ::mkdir(f.c_str(), 0755); }, true},
      {"a file in its place", [](const auto& f) { std::ofstream(f) << "x"; }, false},
      {"a link in its place",
       [](const auto& f) { std::filesystem::create_directory_symlink("/tmp", f); }, false},
      {"another user's folder",
       [](const auto& f) {
         ::mkdir(f.c_str(), 0700);
         // Giving a folder away takes root. For other users it stays their own, so the case then
         // expects success, as its last field says.
         if (::geteuid() == 0) (void)!::chown(f.c_str(), 65534, 65534);
       },
       ::geteuid() != 0},
  };
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const auto folder = runtime / "vorel";
    c.before(folder);
    auto prepared = prepare();
    EXPECT_EQ(prepared.has_value(), c.ok) << (prepared ? "" : prepared.error());
    if (prepared) {
      EXPECT_EQ(*prepared, folder);
      struct stat info {};
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
      // Checked on disk, since the 0755 case succeeds either way and only the mode shows the
      // tightening.
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      EXPECT_EQ(socket_path(), folder / "vorel.sock");
    }
  }
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace vorel::platform::container
