/*
 * Checks how a stored "VorelTestData" value and the environment become the test folder, the
 * defaults key and the data directory, then checks the timing log and the process age. The
 * defaults live in memory and the timing file in a temporary folder. Environment variables belong
 * to the whole process, so they are changed only through ScopedEnv, which restores them when its
 * scope ends.
 */
#include "app/state/shell/data_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace vorel::app {
namespace {

// Sets an environment variable for one scope, or unsets it, and puts back what was there.
class ScopedEnv {
 public:
  // No value unsets the variable, while "" sets it to empty; the data folder tests need both
  // cases.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, since the pointer from getenv may no longer be good after setenv or
    // unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // None means the variable was not set, so the destructor unsets it instead of leaving it empty.
  std::optional<std::string> old_;
};

// Each value is checked three ways, as the key and the directory both build on testFolder. "a/b",
// "a.b" and ".." fall back to "Test" because "/" and "." are not allowed in a name; 1.5 does so
// too, as its text has a ".".
TEST(AppDataFolder, TestFolderKeysAndDataFolderFollowVorelTestData) {
  struct Case {
    platform::DefaultValue value;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"NO", std::nullopt},
      {"0", std::nullopt},
      {"false", std::nullopt},
      {false, std::nullopt},
      {int64_t{0}, std::nullopt},
      {"YES", "Test"},
      {"1", "Test"},
      {"true", "Test"},
      {true, "Test"},
      {int64_t{1}, "Test"},
      {"yes", "yes"},  // exact and case-sensitive
      {"False", "False"},
      {"bench-2", "bench-2"},
      {"Ελληνικά", "Ελληνικά"},
      {"a/b", "Test"},
      {"a.b", "Test"},
      {"a b", "Test"},
      {" YES", "Test"},  // not trimmed
      {"..", "Test"},
      {std::string("ab\xff"), "Test"},  // not UTF-8
      // A stored number reads as its text: 0.0 as "0", 2.0 as "2", 1.5 as "1.5".
      {0.0, std::nullopt},
      {1.0, "Test"},
      {2.0, "2"},
      {1.5, "Test"},
  };
  // A fixed base keeps the expected paths the same on every machine.
  ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  for (const auto& c : cases) {
    platform::MemoryDefaults defaults;
    defaults.set("VorelTestData", c.value);
    const std::string folder = c.folder.value_or("");
    SCOPED_TRACE(std::holds_alternative<std::string>(c.value) ? std::get<std::string>(c.value)
                                                              : "(not text)");
    EXPECT_EQ(testFolder(defaults), c.folder);
    EXPECT_EQ(defaultsKey(defaults, "DayPanel"), c.folder ? folder + ".DayPanel" : "DayPanel");
    EXPECT_EQ(dataDirectory(defaults), c.folder ? "/srv/data/Vorel/" + folder : "/srv/data/Vorel");
  }
  // A missing value takes the early return, a different path from the stored "" in the table.
  platform::MemoryDefaults absent;
  EXPECT_EQ(testFolder(absent), std::nullopt);
  // A launch argument counts like a stored value.
  platform::MemoryDefaults launched(platform::TextMap{{"VorelTestData", "bench-2"}});
  EXPECT_EQ(dataDirectory(launched), "/srv/data/Vorel/bench-2");
}

TEST(AppDataFolder, TheDataFolderIsUnderXdgDataHomeElseTheUsersLocalShare) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_TRUE(entry);
  // Copied into a string before dataDirectory runs, since it calls getpwuid again and that may
  // overwrite the entry.
  const std::string home = std::string(entry->pw_dir) + "/.local/share/Vorel";
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  };
  // Trailing slashes are trimmed down to one character, so "/srv/data//" becomes "/srv/data" but
  // "/" stays. The lone "/" is then left out when joining, which gives "/Vorel" and not "//Vorel".
  const std::vector<Case> cases = {
      {"/srv/data", "/srv/data/Vorel"},
      {"/srv/data//", "/srv/data/Vorel"},
      {"/", "/Vorel"},
      {std::nullopt, home},
      {"", home},
      {"relative/data", home},  // only an absolute path counts
  };
  // The user database's home, not $HOME, which a sandbox may move.
  ScopedEnv moved("HOME", "/nowhere");
  platform::MemoryDefaults defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    // Ends with each row, so the next one starts from the variable's original state.
    ScopedEnv data("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(dataDirectory(defaults), c.expected);
  }
}

TEST(AppDataFolder, TimingLinesAreAppendedOnlyWhenTimingIsOn) {
  vorel::testing::TempDir dir;
  const auto log = dir / "timing.txt";
  platform::MemoryDefaults off;
  timing(off, dir.path().string(), "open thread 1: 2.0 ms (1 messages)");
  EXPECT_FALSE(std::filesystem::exists(log));

  platform::MemoryDefaults on(platform::TextMap{{"VorelTiming", "YES"}});
  timing(on, dir.path().string(), "first");
  // Each call opens the file again, so "first" survives only because the file is opened for
  // appending.
  timing(on, dir.path().string(), "second");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\nsecond\n");

  // A folder that is not there loses the line and says nothing.
  timing(on, (dir / "missing").string(), "lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The bounds are wide, as the age depends on the run. Above 0 also rules out the 0 that
// sinceLaunch returns when it cannot read the process's entry or the clock; the upper bound is one
// day, 86,400,000 ms.
TEST(AppDataFolder, SinceLaunchIsThisProcessesAge) {
  const double ms = sinceLaunch();
  EXPECT_GT(ms, 0);
  EXPECT_LT(ms, 24 * 3600 * 1000.0);
}

}  // namespace
}  // namespace vorel::app
