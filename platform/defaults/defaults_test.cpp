/*
 * Checks the defaults stores from the outside: values go in through set and come back through the
 * typed reads, on a file reopened between runs and on the store in memory. The two command-line
 * splitters are run on the same words, to show that what launchArguments takes as pairs and what
 * launchLinks leaves over fit together. Each file test works in its own temporary folder.
 */
#include "platform/defaults/defaults.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace vorel::platform {
namespace {

TEST(IniDefaults, KeepsEachKindAcrossRunsAndLaunchArgumentsWinForOneRun) {
  testing::TempDir dir;
  // Nothing here creates config/Vorel, so the first write has to make the folders; lastError below
  // would show a failure to do so.
  const auto path = dir.path() / "config" / "Vorel" / "Vorel.ini";
  {
    auto d = IniDefaults::open(path);
    ASSERT_TRUE(d) << d.error();
    (*d)->set("Test.DayPanel", true);
    (*d)->set("Count", int64_t{-42});
    (*d)->set("Scale", 1.5);
    (*d)->set("Theme", std::string("it's \"dusk\"\nline=2 [x]"));
    (*d)->set("Recent", std::vector<std::string>{"a", "", "ü"});
    (*d)->set("ListSorts",
              TextMap{{"", "-date"}, {"in:inbox", "sender"}, {"mailbox:12", "-subject"}});
    EXPECT_FALSE((*d)->lastError());
  }
  // The first store is gone, so what was set can only come from the file. Count now has both a
  // stored -42 and an argument 7, while DayPanel has an argument alone and is another key than the
  // stored Test.DayPanel.
  auto d = IniDefaults::open(path, {{"DayPanel", "YES"}, {"Count", "7"}});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)->boolean("Test.DayPanel"), true);
  EXPECT_EQ((*d)->integer("Count"), 7);  // the launch argument, for this run
  EXPECT_EQ((*d)->number("Scale"), 1.5);
  EXPECT_EQ((*d)->text("Theme"), "it's \"dusk\"\nline=2 [x]");
  EXPECT_EQ((*d)->textList("Recent"), (std::vector<std::string>{"a", "", "ü"}));
  EXPECT_EQ((*d)->textMap("ListSorts"),
            (TextMap{{"", "-date"}, {"in:inbox", "sender"}, {"mailbox:12", "-subject"}}));
  EXPECT_EQ((*d)->boolean("DayPanel"), true);
  EXPECT_FALSE((*d)->textMap("Theme"));  // another kind reads as absent
  (*d)->remove("Scale");
  // Opened without arguments while `d` still lives, so the removal must already be in the file and
  // not wait for a destructor.
  auto again = IniDefaults::open(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->number("Scale"));
  EXPECT_EQ((*again)->integer("Count"), -42);  // the argument was never stored
}

TEST(IniDefaults, AFileThatCannotBeParsedIsAnErrorAndIsLeftAlone) {
  testing::TempDir dir;
  const auto path = dir.path() / "Vorel.ini";
  // The unnamed stream closes at the end of this statement, so the text is in the file before open
  // reads it.
  std::ofstream(path) << "this is not [an ini file\n";
  auto d = IniDefaults::open(path);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("Vorel could not read its settings in "), std::string::npos);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "this is not [an ini file");
}

TEST(Defaults, TruthValuesAndLaunchArguments) {
  const char* argv[] = {"vorel",      "-VorelTestData", "YES",  "stray",
                        "-VorelMode", "-calendar",      "-Last"};
  // "-VorelMode" takes "-calendar" as its value despite the dash, and "-Last" has no word after
  // it, so neither "stray" nor "-Last" makes a pair.
  const auto args = launchArguments(7, argv);
  EXPECT_EQ(args, (TextMap{{"VorelTestData", "YES"}, {"VorelMode", "-calendar"}}));
  EXPECT_EQ(launchLinks(std::vector<std::string>(argv + 1, argv + 7)),
            std::vector<std::string>{"stray"});
  EXPECT_EQ(launchLinks({"webcal://a.example/x.ics", "-VorelSpan", "week", "webcals://b"}),
            (std::vector<std::string>{"webcal://a.example/x.ics", "webcals://b"}));
  MemoryDefaults d(TextMap{{"a", "yes"}, {"b", "False"}, {"c", "1"}, {"d", "maybe"}});
  d.set("e", int64_t{2});
  struct Case {
    const char* key;
    std::optional<bool> want;
  } cases[] = {{"a", true},         {"b", false}, {"c", true},
               {"d", std::nullopt}, {"e", true},  {"f", std::nullopt}};
  // "maybe" is no known truth text and "f" is not there at all: both read as absent, not as false.
  for (const auto& c : cases) EXPECT_EQ(d.boolean(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace vorel::platform
