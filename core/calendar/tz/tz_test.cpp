// Tests of the local zone lookup.
#include "core/calendar/tz/tz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorel::calendar::tz {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // The old value is copied into a string, since the pointer from getenv may not survive the
  // setenv call below. A null value unsets TZ.
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    // None means TZ was not set at all, which differs from set but empty, so it is unset again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(CalendarTz, TzVariableWins) {
  ScopedTz tz("Europe/Paris");
  EXPECT_EQ(here(), "Europe/Paris");
}

TEST(CalendarTz, LeadingColonIsDropped) {
  ScopedTz tz(":America/New_York");
  EXPECT_EQ(here(), "America/New_York");
}

TEST(CalendarTz, WithoutTzAZoneIsAlwaysNamed) {
  ScopedTz tz(nullptr);
  // Which zone comes back depends on the machine's /etc/localtime, so only a non-empty name can be
  // expected; "UTC" is the last resort.
  EXPECT_FALSE(here().empty());
}

TEST(CalendarTz, ZoneNamesComeFromZoneinfoPaths) {
  struct Case {
    std::string path;
    std::string zone;
  };
  const Case cases[] = {
      {"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {"../usr/share/zoneinfo/UTC", "UTC"},
      {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"/etc/timezone-file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zone_of_path(c.path), c.zone) << c.path;
}

}  // namespace
}  // namespace vorel::calendar::tz
