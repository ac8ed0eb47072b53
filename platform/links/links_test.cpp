// The desktop's handler for a link scheme, read from the XDG application folders the way GIO
// reads them: a desktop entry that names the scheme's handler type, made the default in
// mimeapps.list.
#include "platform/links/links.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorel::platform {
namespace {

TEST(DesktopLinks, ASchemeIsHandledOnlyWhereAnApplicationIsItsDefault) {
  // The program's own XDG folders (tests/support/private_home.h), which GIO takes once, at its
  // first question: whichever test asked first, these are the folders it reads.
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  const auto apps = data / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(config);
  std::ofstream(apps / "vorel-meeting-test.desktop")
      << "[Desktop Entry]\nType=Application\nName=Meeting test\nExec=/bin/true %u\n"
         "MimeType=x-scheme-handler/vorelmeet;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/vorelmeet=vorel-meeting-test.desktop\n";
  struct Case {
    std::string scheme;
    bool handled;
  };
  for (const Case& c :
       {Case{"vorelmeet", true}, Case{"vorel-no-such-scheme", false}, Case{"", false}}) {
    SCOPED_TRACE(c.scheme);
    EXPECT_EQ(desktopHandlesScheme(c.scheme), c.handled);
  }
  std::filesystem::remove(apps / "vorel-meeting-test.desktop");
  std::filesystem::remove(config / "mimeapps.list");
}

}  // namespace
}  // namespace vorel::platform
