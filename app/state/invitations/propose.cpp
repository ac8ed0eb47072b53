// The propose panel's times and summary.
#include "app/state/invitations/propose.h"

#include <vector>

namespace vorel::app {

namespace {

std::string dayText(int64_t unix, const CalendarZone& zone) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t day = zone.dayOf(unix);
  const std::string key = CalendarZone::key(day);  // yyyy-MM-dd
  return std::string(kDays[CalendarZone::weekday(day) - 1]) + " " +
         std::to_string(std::stoi(key.substr(8, 2))) + " " +
         kMonths[std::stoi(key.substr(5, 2)) - 1];
}

}  // namespace

ProposeTimes ProposeTimes::of(const client::TimeSlot& slot) {
  return ProposeTimes{slot.start, slot.end, slot.end - slot.start};
}

void ProposeTimes::setStart(int64_t value) {
  start = value;
  end = start + length;
}

void ProposeTimes::setEnd(int64_t value) {
  end = value;
  if (end > start) length = end - start;
}

void ProposeTimes::take(const client::TimeSlot& slot) {
  length = slot.end - slot.start;
  setStart(slot.start);
  setEnd(slot.end);
}

std::string lengthWords(int64_t seconds) {
  if (seconds <= 0) return {};
  const int64_t minutes = seconds / 60;
  const int64_t parts[] = {minutes / 1440, minutes % 1440 / 60, minutes % 60};
  const char* names[] = {"day", "hour", "minute"};
  std::vector<std::string> words;
  for (int i = 0; i < 3; ++i)
    if (parts[i] > 0)
      words.push_back(std::to_string(parts[i]) + " " + names[i] + (parts[i] == 1 ? "" : "s"));
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out;
}

std::string ProposeTimes::summary(const CalendarZone& zone) const {
  if (!valid()) return "The new time ends before it starts";
  std::string out = dayText(start, zone);
  if (zone.dayOf(start) != zone.dayOf(end)) out += " to " + dayText(end, zone);
  return out + " \u00b7 " + lengthWords(end - start);
}

}  // namespace vorel::app
