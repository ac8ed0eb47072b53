/*
 * Sorts a page's events into hour blocks and all-day bars, then turns blocks into rectangles.
 * isTimed() decides for both paths, so an event lands in timed() or in lanes(), not in both.
 * timed() clips events to each day and passes that day's candidates to placeDay(), which assigns
 * the sub-columns that rect() later divides the day's width by. Nothing is kept between calls.
 */
#include "app/state/calendar/calendar_layout.h"

#include <algorithm>
#include <cstddef>

namespace vorel::app::calendar_layout {
namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr double kMinimumMinutes = 20;

// The limit is exclusive: 1439 minutes is timed, exactly 24 hours goes to the lanes. An event
// without a start or an end is not timed.
bool isTimed(const CalEvent& event) {
  return event.start && event.end && *event.end - *event.start < kDaySeconds;
}

struct Candidate {
  const CalEvent* event;
  double top;
  double bottom;
};

// One day's candidates, sorted, swept into overlap groups of first-fit sub-columns.
void placeDay(std::vector<Candidate>& candidates, int day, std::vector<PlacedEvent>& out) {
  // Of two events with the same start the longer comes first and so takes the column further left.
  // The stable sort leaves full ties in the events' order, which keeps the layout the same on each
  // rebuild.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.top != b.top) return a.top < b.top;
    return a.bottom > b.bottom;
  });
  std::vector<std::pair<const Candidate*, int>> group;
  std::vector<double> columnEnds;
  double groupEnd = -1;
  // Blocks are written only when their group ends, because the number of columns they share is not
  // known before.
  auto close = [&] {
    const int columns = static_cast<int>(columnEnds.size());
    for (const auto& [member, column] : group) {
      out.push_back({*member->event, day, member->top, member->bottom, column, columns});
    }
    group.clear();
    columnEnds.clear();
  };
  for (const auto& candidate : candidates) {
    // Touching events (one ends as the next begins) fall into different groups.
    if (groupEnd <= candidate.top) close();
    int column = 0;
    while (column < static_cast<int>(columnEnds.size()) && columnEnds[column] > candidate.top) {
      ++column;
    }
    if (column == static_cast<int>(columnEnds.size())) {
      columnEnds.push_back(candidate.bottom);
    } else {
      columnEnds[column] = candidate.bottom;
    }
    group.emplace_back(&candidate, column);
    // The maximum matters when a long event holds a short one: after 540-660 and 570-600 the group
    // still ends at 660, so an event at 630 joins it.
    groupEnd = std::max(groupEnd, candidate.bottom);
  }
  close();
}

}  // namespace

std::vector<PlacedEvent> timed(const std::vector<CalEvent>& events,
                               const std::vector<CalendarDay>& days) {
  std::vector<PlacedEvent> out;
  std::vector<Candidate> candidates;
  for (size_t d = 0; d < days.size(); ++d) {
    const auto& day = days[d];
    // A 23-hour day keeps its 1380 minutes; a 25-hour day counts a plain 1440.
    const double dayMinutes = std::min<double>((day.end - day.start) / 60.0, 1440);
    candidates.clear();
    for (const auto& event : events) {
      if (!isTimed(event) || *event.start >= day.end || *event.end <= day.start) continue;
      const double top = std::max(0.0, (*event.start - day.start) / 60.0);
      // Raises short events to 20 minutes but not past the day's end: 1430-1435 would reach 1450
      // and stops at 1440.
      const double bottom = std::max(std::min((*event.end - day.start) / 60.0, dayMinutes),
                                     std::min(top + kMinimumMinutes, dayMinutes));
      candidates.push_back({&event, top, bottom});
    }
    placeDay(candidates, static_cast<int>(d), out);
  }
  return out;
}

std::vector<LaneEvent> lanes(const std::vector<CalEvent>& events,
                             const std::vector<CalendarDay>& days, const CalendarZone& zone) {
  std::vector<LaneEvent> out;
  if (days.empty()) return out;
  const std::string& firstKey = days.front().key;
  const std::string& lastKey = days.back().key;
  std::vector<int> laneEnds;
  for (const auto& event : events) {
    if (isTimed(event)) continue;
    const auto [startKey, endKey] = event.dayKeys(zone);
    if (startKey > lastKey || endKey < firstKey) continue;
    int first = 0;
    while (first + 1 < static_cast<int>(days.size()) && days[first].key < startKey) ++first;
    int last = static_cast<int>(days.size()) - 1;
    while (last > 0 && days[last].key > endKey) --last;
    // `last` is a covered day, so a lane is free only when its last bar ended before `first`; bars
    // that share a day get different lanes.
    int lane = 0;
    while (lane < static_cast<int>(laneEnds.size()) && laneEnds[lane] >= first) ++lane;
    if (lane == static_cast<int>(laneEnds.size())) {
      laneEnds.push_back(last);
    } else {
      laneEnds[lane] = last;
    }
    out.push_back({event, first, last, lane});
  }
  return out;
}

std::string subtitle(const CalEvent& event) {
  const auto& provider = event.record.meetingProvider;
  if (provider && *provider != client::MeetingProvider::other) return providerName(*provider);
  return event.record.location;
}

BlockRect rect(const PlacedEvent& placed, double width, int days) {
  const double dayWidth = width / std::max(days, 1);
  const double columnWidth = dayWidth / std::max(placed.columns, 1);
  // The outer edges of a day keep 3 and 4 points, inner edges 1. The second of two in a 100-point
  // day starts at 50 + 1 and is 50 - 1 - 4 = 45 wide.
  const double left = placed.column == 0 ? 3 : 1;
  const double right = placed.column == placed.columns - 1 ? 4 : 1;
  return {placed.day * dayWidth + placed.column * columnWidth + left,
          placed.top / 60 * kHourHeight + 1, std::max(columnWidth - left - right, 4.0),
          std::max((placed.bottom - placed.top) / 60 * kHourHeight - 2, 16.0)};
}

}  // namespace vorel::app::calendar_layout
