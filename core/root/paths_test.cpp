// The default data folder by the XDG rules.
#include "core/root/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace vorel::root {
namespace {

namespace fs = std::filesystem;

// Checks default_data_dir against a table of environments. HOME and XDG_DATA_HOME belong to the
// whole process, so the fixture saves both before the test and puts them back afterwards, even
// when an expectation fails.
class DefaultDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("HOME", home_);
    save("XDG_DATA_HOME", xdg_);
  }
  void TearDown() override {
    restore("HOME", home_);
    restore("XDG_DATA_HOME", xdg_);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  // An unset variable leaves the optional empty, and set then unsets it again on restore. An empty
  // string is kept as a value, so unset and empty stay distinct.
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = ::getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& from) { set(name, from); }

  std::optional<std::string> home_, xdg_;
};

TEST_F(DefaultDataDirTest, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path want;
  };
  const Case cases[] = {
      {"/data/share", "/home/ann", "/data/share/Vorel"},
      {"relative/share", "/home/ann", "/home/ann/.local/share/Vorel"},
      {"", "/home/ann", "/home/ann/.local/share/Vorel"},
      {std::nullopt, "/home/ann", "/home/ann/.local/share/Vorel"},
      {std::nullopt, std::nullopt, ".local/share/Vorel"},
  };
  // Both variables are set or unset in every round, so no case inherits a value from the one
  // before.
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(default_data_dir(), c.want) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vorel::root
