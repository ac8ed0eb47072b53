#include "app/state/kit/when_format.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/state/shell/app_model.h"

namespace vorel::app {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

year_month_day localDate(int64_t unix, int32_t utcOffset) {
  return year_month_day(
      std::chrono::floor<days>(sys_seconds(seconds(unix) + seconds(int64_t{utcOffset}))));
}

// Building a localized pattern is slow, so each (locale, with year) formatter is made once.
class Formatters {
 public:
  std::string format(int64_t at, int32_t utcOffset, bool withYear, const std::string& locale) {
    std::lock_guard lock(mutex_);
    auto& made = formatters_[{locale, withYear}];
    if (!made) made = make(locale, withYear);
    made->adoptTimeZone(new icu::SimpleTimeZone(utcOffset * 1000, "local"));
    icu::UnicodeString text;
    made->format(static_cast<UDate>(at) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
  }

 private:
  static std::unique_ptr<icu::SimpleDateFormat> make(const std::string& name, bool withYear) {
    const icu::Locale locale = name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
    const char* skeleton = withYear ? "yEEEdMMMHHmm" : "EEEdMMMHHmm";
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString pattern;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(skeleton, status);
    if (U_FAILURE(status) || pattern.isEmpty()) {
      // No locale data: the template's own order.
      pattern = withYear ? "EEE d MMM y HH:mm" : "EEE d MMM HH:mm";
    }
    status = U_ZERO_ERROR;
    auto made = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      made = std::make_unique<icu::SimpleDateFormat>(pattern, icu::Locale::getRoot(), status);
    }
    return made;
  }

  std::mutex mutex_;
  std::map<std::pair<std::string, bool>, std::unique_ptr<icu::SimpleDateFormat>> formatters_;
};

}  // namespace

std::string whenFormat(int64_t at, int32_t utcOffset, int64_t now, const std::string& locale) {
  // Far beyond any calendar a person picks from; keeps the day arithmetic from overflowing.
  constexpr int64_t kLimit = int64_t{1} << 40;
  at = std::clamp(at, -kLimit, kLimit);
  now = std::clamp(now, -kLimit, kLimit);
  static Formatters formatters;
  const bool withYear = localDate(at, utcOffset).year() != localDate(now, utcOffset).year();
  return formatters.format(at, utcOffset, withYear, locale);
}

std::string whenFormat(int64_t at, const AppEnvironment& env) {
  const auto now = std::chrono::floor<seconds>(env.clock->now().time_since_epoch()).count();
  return whenFormat(at, env.utcOffset(), now);
}

}  // namespace vorel::app
