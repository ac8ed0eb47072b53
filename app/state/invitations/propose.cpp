// The propose panel's times and summary.
#include "app/state/invitations/propose.h"

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

#include <vector>

#include "app/state/kit/date_texts.h"

namespace vorel::app {

std::string dayWords(int64_t unix, const CalendarZone& zone) {
  // Noon of the day on the local clock: only its date fields are written.
  return templateText("EEE d MMM", zone.dayOf(unix) * 86400 + 12 * 3600);
}

ProposeTimes ProposeTimes::of(const client::TimeSlot& slot) {
  return ProposeTimes{slot.start, slot.end, slot.end - slot.start};
}

// The end is derived from the kept length, not from the present end, so an end set before the
// start does not carry over. With start 0 and length 3600, setEnd(-600) leaves the length alone,
// and setStart(7200) then puts the end at 10800.
void ProposeTimes::setStart(int64_t value) {
  start = value;
  end = start + length;
}

void ProposeTimes::setEnd(int64_t value) {
  end = value;
  if (end > start) length = end - start;
}

void ProposeTimes::take(const client::TimeSlot& slot) {
  // The length must be set before setStart, which computes the end from it.
  length = slot.end - slot.start;
  setStart(slot.start);
  setEnd(slot.end);
}

std::string lengthWords(int64_t seconds, const std::string& locale) {
  if (seconds <= 0) return {};
  const int64_t minutes = seconds / 60;
  // Days count as 24 hours and seconds left over are dropped: 93600 seconds are 1560 minutes,
  // split into 1, 2 and 0, which reads "1 day, 2 hours" in English.
  const int64_t parts[] = {minutes / 1440, minutes % 1440 / 60, minutes % 60};
  const icu::Locale where =
      locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  UErrorCode status = U_ZERO_ERROR;
  // Units in full, as the locale writes a list of them ("1 hour, 30 minutes" in English).
  icu::MeasureFormat format(where, UMEASFMT_WIDTH_WIDE, status);
  std::vector<icu::Measure> measures;
  icu::MeasureUnit* (*units[])(UErrorCode&) = {
      icu::MeasureUnit::createDay, icu::MeasureUnit::createHour, icu::MeasureUnit::createMinute};
  for (int i = 0; i < 3 && U_SUCCESS(status); ++i) {
    if (parts[i] <= 0) continue;
    icu::MeasureUnit* unit = units[i](status);
    if (U_FAILURE(status)) break;
    // The Measure adopts the unit, so nothing here deletes it.
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(parts[i])), unit, status);
  }
  icu::UnicodeString text;
  icu::FieldPosition position;
  // A length under a minute has three zero parts and no measures, so the text stays empty.
  if (U_SUCCESS(status) && !measures.empty())
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position,
                          status);
  if (U_FAILURE(status)) return {};
  std::string out;
  return text.toUTF8String(out);
}

std::string ProposeTimes::summary(const CalendarZone& zone) const {
  if (!valid()) return "The new time ends before it starts";
  std::string out = dayWords(start, zone);
  if (zone.dayOf(start) != zone.dayOf(end)) out += " to " + dayWords(end, zone);
  return out + " \u00b7 " + lengthWords(end - start);
}

}  // namespace vorel::app
