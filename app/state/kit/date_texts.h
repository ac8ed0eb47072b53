// What several things a person sees share (this folder): how dates and chosen times are written
// (date_texts.h, when_format.h).
//
// The short date texts of the message list's date column and of far-off snooze wake-ups: the time
// for today, the weekday for the last six days, else the day and month, with the year when it is
// another year's. Times come as unix seconds with the clock's `now` and the zone's offset from the
// caller, so tests pin both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorel::app {

// Which form a short date takes.
enum class DateForm {
  time,      // "HH:mm": the moment is today
  weekday,   // abbreviated weekday: one to six days before today
  dayMonth,  // day and abbreviated month: any other day of this year
  full,      // numeric day, month and two-digit year: another year
};

// A zone as its offset from UTC, in seconds east, at a unix time: a moment's day is taken at its
// own offset, so a change of daylight saving between it and now moves no day.
using ZoneOffsets = std::function<int32_t(int64_t unixSeconds)>;

// The form of `when` seen at `now` (unix seconds) in `zone`. A weekday names a day of the past
// week only: a later day never takes one, as it would read as the past week's.
DateForm shortDateForm(int64_t when, int64_t now, const ZoneOffsets& zone);
// The same in a zone `utcOffset` seconds east of UTC all year.
DateForm shortDateForm(int64_t when, int64_t now, int32_t utcOffset);

// The texts, in a locale's own order and words. Made once and kept: formatting makes no formatter.
// Main thread only.
class DateTexts {
 public:
  // `locale` is an ICU locale name such as "en_GB"; empty takes the process's default locale.
  explicit DateTexts(const std::string& locale = "");
  ~DateTexts();
  DateTexts(const DateTexts&) = delete;
  DateTexts& operator=(const DateTexts&) = delete;

  // The date column's text for `when`, as shortDateForm() picks it. The time is "HH:mm" on a
  // 24-hour clock in every locale.
  std::string shortDate(int64_t when, int64_t now, const ZoneOffsets& zone) const;
  std::string shortDate(int64_t when, int64_t now, int32_t utcOffset) const;

 private:
  struct Formats;
  std::unique_ptr<Formats> formats_;
};

// A moment in the locale's own form of a date template such as "EEE d MMM" (the letters name the
// fields; the locale picks their order, words and punctuation: en_US reads "Fri, Dec 18").
// `localSeconds` is the moment already on the local clock (unix seconds plus the zone's offset).
// An empty `locale` is the process's. Formatters are made once per template and kept.
std::string templateText(const std::string& pattern, int64_t localSeconds,
                         const std::string& locale = {});

// A moment (already on the local clock, as above) in exactly `pattern` (ICU's letters, in their
// order and with their punctuation), with the locale's names of days and months: "EEE d MMM"
// reads "Wed 11 Mar" in English and "Mi. 11 März" in German.
std::string patternText(const std::string& pattern, int64_t localSeconds,
                        const std::string& locale = {});

// The locale's own pattern (ICU's letters) for a template such as "EEE d MMM j m", for a field
// that edits a date in the locale's order: "EEE, MMM d, h:mm a" in American English.
std::string templatePattern(const std::string& pattern, const std::string& locale = {});

// A moment (already on the local clock, as above) in the locale's standard date-and-time form
// with the date abbreviated and the time short: "Dec 18, 2026, 3:04 PM" in American English.
std::string abbreviatedDateTime(int64_t localSeconds, const std::string& locale = {});

}  // namespace vorel::app
