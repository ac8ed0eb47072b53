/*
 * Turns moments into date texts through ICU formatters fixed to UTC, so a moment is shifted by its
 * zone's offset before it is formatted. shortDate adds that offset itself, while templateText,
 * patternText and abbreviatedDateTime expect it already added. For short dates, local day numbers
 * decide the form, and the text is then written by hand or by one of the formatters built in the
 * constructor. The free text functions keep what they build in function-local maps, each behind a
 * mutex. When ICU fails, the result is a plainer text or an empty one.
 */
#include "app/state/kit/date_texts.h"

#include <fmt/format.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace vorel::app {
namespace {

constexpr int64_t kDay = 86400;

// Rounds down where C++ division rounds toward zero, so moments before 1970 land on the right day:
// -1 / 86400 is 0, and the correction makes it -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t localDay(int64_t when, int32_t utcOffset) { return floorDiv(when + utcOffset, kDay); }

int yearOfDay(int64_t day) {
  const std::chrono::sys_days date{std::chrono::days{day}};
  return static_cast<int>(std::chrono::year_month_day{date}.year());
}

icu::Locale localeNamed(const std::string& name) {
  return name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
}

// The locale's pattern generator, or none without locale data (patterns are then taken as
// written).
std::unique_ptr<icu::DateTimePatternGenerator> generatorFor(const icu::Locale& where) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(where, status));
  if (U_FAILURE(status)) generator.reset();
  return generator;
}

// A formatter for the locale's best pattern for `skeleton`, drawing in UTC: callers pass the
// moment already shifted by the zone's offset, so one formatter serves every offset.
std::unique_ptr<icu::SimpleDateFormat> makeFormat(icu::DateTimePatternGenerator* generator,
                                                  const icu::Locale& locale, const char* skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pattern(skeleton);
  if (generator) {
    icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_SUCCESS(status)) pattern = best;
  }
  // ICU calls do nothing when handed a failed status, so a failure to find the best pattern is
  // cleared here and the skeleton itself serves as the pattern.
  status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    // The root locale is the second try; null is returned only when that fails too, and callers
    // check for it.
    format = std::make_unique<icu::SimpleDateFormat>(pattern, icu::Locale::getRoot(), status);
  }
  if (U_FAILURE(status)) return nullptr;
  // The formatter takes ownership of the zone it is given, while getGMT returns a shared one,
  // hence the clone.
  format->adoptTimeZone(icu::TimeZone::getGMT()->clone());
  return format;
}

}  // namespace

// Each pointer may be null when its formatter could not be made; shortDate then writes the date as
// numbers.
struct DateTexts::Formats {
  std::unique_ptr<icu::SimpleDateFormat> weekday;
  std::unique_ptr<icu::SimpleDateFormat> dayMonth;
  std::unique_ptr<icu::SimpleDateFormat> full;
};

DateForm shortDateForm(int64_t when, int64_t now, const ZoneOffsets& zone) {
  const int64_t day = localDay(when, zone(when));
  const int64_t today = localDay(now, zone(now));
  if (day == today) return DateForm::time;
  const int64_t daysBack = today - day;
  // Seven days back would carry today's own weekday name, so the range stops at six. Later days
  // give a negative count and fall through to the year comparison.
  if (daysBack >= 1 && daysBack <= 6) return DateForm::weekday;
  return yearOfDay(day) == yearOfDay(today) ? DateForm::dayMonth : DateForm::full;
}

DateForm shortDateForm(int64_t when, int64_t now, int32_t utcOffset) {
  return shortDateForm(when, now, [utcOffset](int64_t) { return utcOffset; });
}

DateTexts::DateTexts(const std::string& locale) : formats_(std::make_unique<Formats>()) {
  const icu::Locale where = localeNamed(locale);
  // One generator serves all three formatters, and is needed only while they are made.
  const auto generator = generatorFor(where);
  formats_->weekday = makeFormat(generator.get(), where, "EEE");
  formats_->dayMonth = makeFormat(generator.get(), where, "d MMM");
  formats_->full = makeFormat(generator.get(), where, "ddMMyy");
}

DateTexts::~DateTexts() = default;

namespace {

// Formats with one formatter per locale and pattern, made on first use and kept: `fromTemplate`
// takes the locale's best pattern for the template's fields, else the pattern as written.
std::string cachedText(bool fromTemplate, const std::string& pattern, int64_t localSeconds,
                       const std::string& locale) {
  static std::mutex mutex;
  static std::map<std::tuple<bool, std::string, std::string>,
                  std::unique_ptr<icu::SimpleDateFormat>>
      made;
  // Held through the formatting as well as the lookup, so callers on several threads take turns
  // with a shared formatter.
  std::lock_guard lock(mutex);
  // A missing key is inserted as null and filled below. If making the formatter fails, the null
  // stays, this call returns an empty text and the next one tries again.
  auto& format = made[{fromTemplate, locale, pattern}];
  if (!format) {
    const icu::Locale where = localeNamed(locale);
    if (fromTemplate) {
      std::string skeleton;
      // A skeleton only names fields, so the spaces go: "EEE d MMM" becomes "EEEdMMM".
      for (const char c : pattern)
        if (c != ' ') skeleton += c;
      format = makeFormat(generatorFor(where).get(), where, skeleton.c_str());
    } else {
      // Without a generator, makeFormat keeps the pattern as written.
      format = makeFormat(nullptr, where, pattern.c_str());
    }
  }
  if (!format) return {};
  icu::UnicodeString text;
  // ICU counts time in milliseconds, as a double.
  format->format(static_cast<UDate>(localSeconds) * 1000.0, text);
  std::string out;
  return text.toUTF8String(out);
}

}  // namespace

std::string templateText(const std::string& pattern, int64_t localSeconds,
                         const std::string& locale) {
  return cachedText(true, pattern, localSeconds, locale);
}

std::string patternText(const std::string& pattern, int64_t localSeconds,
                        const std::string& locale) {
  return cachedText(false, pattern, localSeconds, locale);
}

std::string templatePattern(const std::string& pattern, const std::string& locale) {
  // A pattern generator is costly to make: each template's answer is kept.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::string> made;
  std::lock_guard lock(mutex);
  const auto found = made.find({locale, pattern});
  if (found != made.end()) return found->second;
  std::string out = pattern;
  const icu::Locale where = localeNamed(locale);
  std::string skeleton;
  for (const char c : pattern)
    if (c != ' ') skeleton += c;
  if (const auto generator = generatorFor(where)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString best =
        generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), status);
    if (U_SUCCESS(status)) {
      out.clear();
      best.toUTF8String(out);
    }
  }
  // The unchanged template is stored too when ICU gave no pattern, so later calls return it
  // without another try.
  made[{locale, pattern}] = out;
  return out;
}

std::string abbreviatedDateTime(int64_t localSeconds, const std::string& locale) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<icu::DateFormat>> made;
  std::lock_guard lock(mutex);
  auto& format = made[locale];
  if (!format) {
    format.reset(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, localeNamed(locale)));
    // As in cachedText, a null entry is tried again on the next call.
    if (!format) return {};
    format->adoptTimeZone(icu::TimeZone::getGMT()->clone());
  }
  icu::UnicodeString text;
  format->format(static_cast<UDate>(localSeconds) * 1000.0, text);
  std::string out;
  return text.toUTF8String(out);
}

std::string DateTexts::shortDate(int64_t when, int64_t now, int32_t utcOffset) const {
  return shortDate(when, now, [utcOffset](int64_t) { return utcOffset; });
}

std::string DateTexts::shortDate(int64_t when, int64_t now, const ZoneOffsets& zone) const {
  const int64_t local = when + zone(when);
  const DateForm form = shortDateForm(when, now, zone);
  if (form == DateForm::time) {
    // Minutes since local midnight, with both divisions rounding down: a local value of -1800
    // gives -30 + 1440 = 1410, written as 23:30.
    const int64_t minute = floorDiv(local, 60) - floorDiv(local, kDay) * 1440;
    return fmt::format("{:02}:{:02}", minute / 60, minute % 60);
  }
  const icu::SimpleDateFormat* format = form == DateForm::weekday    ? formats_->weekday.get()
                                        : form == DateForm::dayMonth ? formats_->dayMonth.get()
                                                                     : formats_->full.get();
  // Without a formatter the local date is written as year, month and day, such as 2026-03-04,
  // whichever form was picked.
  if (!format) {
    const std::chrono::year_month_day date{
        std::chrono::sys_days{std::chrono::days{floorDiv(local, kDay)}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  }
  icu::UnicodeString text;
  format->format(static_cast<UDate>(local) * 1000.0, text);
  std::string out;
  return text.toUTF8String(out);
}

}  // namespace vorel::app
