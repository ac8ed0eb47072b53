// The desktop's handler for a link scheme, read from the XDG application folders the way GIO
// reads them: a desktop entry that names the scheme's handler type, made the default in
// mimeapps.list.
#include "platform/links/links.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vorel::platform {
namespace {

TEST(DesktopLinks, ASchemeIsHandledOnlyWhereAnApplicationIsItsDefault) {
  vorel::testing::TempDir home;
  const auto apps = home.path() / "data" / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home.path() / "config");
  std::ofstream(apps / "vorel-meeting-test.desktop")
      << "[Desktop Entry]\nType=Application\nName=Meeting test\nExec=/bin/true %u\n"
         "MimeType=x-scheme-handler/vorelmeet;\n";
  std::ofstream(home.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/vorelmeet=vorel-meeting-test.desktop\n";
  // GIO reads the folders once, at its first question: these come before any.
  const vorel::testing::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  const vorel::testing::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  const vorel::testing::ScopedEnv dataDirs("XDG_DATA_DIRS", (home.path() / "none").string());
  const vorel::testing::ScopedEnv configDirs("XDG_CONFIG_DIRS", (home.path() / "none").string());
  struct Case {
    std::string scheme;
    bool handled;
  };
  for (const Case& c :
       {Case{"vorelmeet", true}, Case{"vorel-no-such-scheme", false}, Case{"", false}}) {
    SCOPED_TRACE(c.scheme);
    EXPECT_EQ(desktopHandlesScheme(c.scheme), c.handled);
  }
}

}  // namespace
}  // namespace vorel::platform
