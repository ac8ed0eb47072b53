#include "app/state/kit/when_format.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/state/shell/app_model.h"

namespace vorel::app {
namespace {

// Building a localized pattern is slow, so each locale's formatter is made once.
class Formatters {
 public:
  std::string format(int64_t at, int32_t utcOffset, const std::string& locale) {
    std::lock_guard lock(mutex_);
    auto& made = formatters_[locale];
    if (!made) made = make(locale);
    made->adoptTimeZone(new icu::SimpleTimeZone(utcOffset * 1000, "local"));
    icu::UnicodeString text;
    made->format(static_cast<UDate>(at) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
  }

 private:
  static std::unique_ptr<icu::SimpleDateFormat> make(const std::string& name) {
    const icu::Locale locale = name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
    const char* skeleton = "EEEdMMMHHmm";
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString pattern;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(skeleton, status);
    if (U_FAILURE(status) || pattern.isEmpty()) {
      // No locale data: the template's own order.
      pattern = "EEE d MMM HH:mm";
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
  std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formatters_;
};

}  // namespace

std::string whenFormat(int64_t at, int32_t utcOffset, const std::string& locale) {
  // Far beyond any calendar a person picks from; keeps ICU's arithmetic from overflowing.
  constexpr int64_t kLimit = int64_t{1} << 40;
  at = std::clamp(at, -kLimit, kLimit);
  static Formatters formatters;
  return formatters.format(at, utcOffset, locale);
}

std::string whenFormat(int64_t at, const AppEnvironment& env) {
  return whenFormat(at, offsetAt(env, at));
}

}  // namespace vorel::app
