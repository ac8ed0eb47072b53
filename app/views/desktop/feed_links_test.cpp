#include "app/views/desktop/feed_links.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

// The Exec line for a program path, quoted for the desktop entry and escaped once more as the
// entry's string; none for paths it cannot hold.
TEST(FeedLinkEntry, TheProgramsPathIsQuotedAndEscapedOnTheExecLine) {
  struct Case {
    std::string program;
    std::optional<std::string> exec;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/vorel", R"(Exec="/usr/bin/vorel" %u)"},
      {"/opt/My Apps/vorel", R"(Exec="/opt/My Apps/vorel" %u)"},
      {R"(/opt/a"b$c`d/vorel)", R"(Exec="/opt/a\\"b\\$c\\`d/vorel" %u)"},
      {R"(/opt/back\slash/vorel)", R"(Exec="/opt/back\\\\slash/vorel" %u)"},
      {"/opt/100%/vorel", R"(Exec="/opt/100%%/vorel" %u)"},
      {"vorel", std::nullopt},
      {"", std::nullopt},
      {"/opt/two\nlines/vorel", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entry = feedLinkEntry(c.program);
    ASSERT_EQ(entry.has_value(), c.exec.has_value()) << c.program;
    if (!entry) continue;
    EXPECT_NE(entry->find("\n" + *c.exec + "\n"), std::string::npos) << *entry;
    EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/webcal;x-scheme-handler/webcals;\n"),
              std::string::npos);
  }
}

TEST(FeedLinkEntry, TheEntryIsWrittenIntoAFolderMadeForIt) {
  vorel::testing::TempDir home;
  const auto folder = home.path() / "share" / "applications";
  ASSERT_TRUE(writeFeedLinkEntry("/usr/bin/vorel", folder.string()));
  EXPECT_EQ(vorel::testing::read_file(folder / kFeedLinkEntry), *feedLinkEntry("/usr/bin/vorel"));
  EXPECT_FALSE(writeFeedLinkEntry("vorel", folder.string()));
}

}  // namespace
}  // namespace vorel::views
