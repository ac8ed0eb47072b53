// The desktop's handler for a link scheme, read from the XDG application folders the way GIO
// reads them: a desktop entry that names the scheme's handler type, made the default in
// mimeapps.list.
#include "platform/links/links.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
  ASSERT_EQ(setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_DATA_DIRS", (home.path() / "none").c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_CONFIG_DIRS", (home.path() / "none").c_str(), 1), 0);
  struct Case {
    std::string scheme;
    bool handled;
  };
  for (const Case& c :
       {Case{"vorelmeet", true}, Case{"vorel-no-such-scheme", false}, Case{"", false}}) {
    SCOPED_TRACE(c.scheme);
    EXPECT_EQ(desktopHandlesScheme(c.scheme), c.handled);
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_DIRS");
  unsetenv("XDG_CONFIG_DIRS");
}

}  // namespace
}  // namespace vorel::platform
