// Whether an invitation's time collides with the user's shown calendars: the availability line and
// the day strip of the hours around the meeting.
#include <fmt/format.h>

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/calendar/card/texts.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/card_facts.h"

namespace vorel::calendar::card {

namespace {

using model::Bounds;
using model::Instant;

constexpr int64_t kHour = 3600;
constexpr int64_t kLongestStrip = 8 * kHour;

// The instant's local hour, truncated.
int64_t hour_floor(int64_t seconds, model::Zone here) {
  // Truncating goes through local wall time rather than a remainder of the epoch seconds, so marks
  // fall on full local hours even where the zone's offset isn't a whole hour: 10:45 at +05:30
  // becomes 10:00 local.
  model::WallTime w = tz::wall(Instant{seconds, 0}, here, here);
  w.minute = 0;
  w.second = 0;
  w.nanosecond = 0;
  return tz::instant(w, here).seconds;
}

// Clamping cuts whatever lies beyond the window at its edge: with a window of 08:00 to 13:00,
// 10:30 gives 50 and 07:00 gives 0. The length must not be zero.
float percent(int64_t at, int64_t start, int64_t length) {
  double p = static_cast<double>(at - start) / static_cast<double>(length) * 100.0;
  return static_cast<float>(std::clamp(p, 0.0, 100.0));
}

// The width is the difference of two clamped positions, so an event that starts before the window
// shows only its visible part. The conflict flag and lane are placeholders; availability sets them
// for busy blocks.
Block block_of(std::string title, int64_t start, int64_t end, int64_t window, int64_t length) {
  float left = percent(start, window, length);
  return Block{std::move(title), left, percent(end, window, length) - left, false, 0};
}

// Ends are exclusive throughout, so back-to-back events don't collide. Two timed or two all-day
// spans compare directly; an all-day event against a timed meeting is compared by the local days
// the meeting touches.
bool overlaps(const Bounds& occurrence, const Bounds& meeting, model::Zone here) {
  const auto* od = std::get_if<Bounds::Days>(&occurrence.value);
  const auto* md = std::get_if<Bounds::Days>(&meeting.value);
  if (!od && !md) {
    const auto& o = std::get<Bounds::Instants>(occurrence.value);
    const auto& m = std::get<Bounds::Instants>(meeting.value);
    return o.start < m.end && m.start < o.end;
  }
  if (!od) return false;  // a timed event never collides with an all-day meeting
  if (md) return od->start < md->end && md->start < od->end;
  const auto& m = std::get<Bounds::Instants>(meeting.value);
  int32_t first = tz::day_number(tz::wall(m.start, here, here).date);
  // One second is taken off the exclusive end so a meeting from 22:00 to midnight doesn't count as
  // touching the next day.
  int32_t last = tz::day_number(tz::wall(Instant{m.end.seconds - 1, m.end.nanos}, here, here).date);
  return first < od->end && last >= od->start;
}

std::string overlap_line(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return "Free at this time";
    case 1:
      return fmt::format("Overlaps with {}", names[0]);
    case 2:
      return fmt::format("Overlaps with {} and {}", names[0], names[1]);
    default:
      // Three conflicts A, B and C read "Overlaps with A and 2 more".
      return fmt::format("Overlaps with {} and {} more", names[0], names.size() - 1);
  }
}

}  // namespace

Result<std::optional<Availability>> availability(store::Connection& conn, std::string_view uid,
                                                 const model::Span& span, std::string_view title,
                                                 const Context& context) {
  VOREL_ASSIGN(bool shown, store::cards::any_calendar_shown(conn));
  // With no calendar shown there is nothing to compare against, so the card gets no line instead
  // of a "Free at this time".
  if (!shown) return std::optional<Availability>();
  model::Zone here = zone_of(context);
  Bounds meeting = span.bounds(here);
  model::Date first, end;
  if (const auto* days = std::get_if<Bounds::Days>(&meeting.value)) {
    first = model::Date::from_days(days->start).value_or(model::Date{});
    end = model::Date::from_days(days->end).value_or(first);
  } else {
    const auto& m = std::get<Bounds::Instants>(meeting.value);
    // The two hours on each side match the strip's margins, and the end day is exclusive. A
    // meeting from 23:00 to 23:30 on the 5th reaches 01:30 on the 6th, so the end becomes the 7th.
    first = tz::wall(Instant{m.start.seconds - 2 * kHour, 0}, here, here).date;
    model::Date last = tz::wall(Instant{m.end.seconds + 2 * kHour, 0}, here, here).date;
    end = model::Date::from_days(last.days() + 1).value_or(last);
  }
  VOREL_ASSIGN(auto rows, store::calendar::occurrences(conn, first, end, here));
  // Dropping the meeting's own uid keeps a copy already in the calendar from colliding with
  // itself. The conflict line and the strip both use the filtered rows.
  std::erase_if(rows,
                [&](const store::calendar::OccurrenceRow& r) { return !r.busy || r.uid == uid; });

  std::vector<std::string> conflicts;
  for (const auto& r : rows)
    if (overlaps(r.time, meeting, here)) {
      std::string name(text::trim(r.title));
      conflicts.push_back(name.empty() ? "a busy event" : name);
    }
  Availability out{Free{overlap_line(conflicts), !conflicts.empty()}, std::nullopt};

  const auto* timed = std::get_if<Bounds::Instants>(&meeting.value);
  // All-day meetings and those longer than eight hours get the line alone; exactly eight hours
  // still gets a strip.
  if (!timed || timed->end.seconds - timed->start.seconds > kLongestStrip)
    return std::optional(std::move(out));
  int64_t start = timed->start.seconds, stop = timed->end.seconds;
  int64_t window = hour_floor(start - 2 * kHour, here);
  int64_t window_end = hour_floor(stop + 2 * kHour, here);
  // The window's end rounds up, unless it is already on the hour. For 09:15 to 10:15 the window
  // runs from 07:00 to 13:00.
  if (window_end != stop + 2 * kHour) window_end += kHour;
  int64_t length = std::max<int64_t>(window_end - window, 1);

  Strip strip;
  for (int64_t t = window; t <= window_end; t = hour_floor(t + kHour, here)) {
    model::WallTime w = tz::wall(Instant{t, 0}, here, here);
    strip.hours.push_back(
        {percent(t, window, length), fmt::format("{:02}:{:02}", w.hour, w.minute)});
  }
  // Each block takes the first lane whose last block has ended by its start. Taken in this order,
  // 09:00–11:00 gets lane 0, 10:00–12:00 lane 1, and 11:00–12:00 lane 0 again.
  std::vector<int64_t> lane_ends;
  for (const auto& r : rows) {
    const auto* o = std::get_if<Bounds::Instants>(&r.time.value);
    if (!o || !(o->start.seconds < window_end && window < o->end.seconds)) continue;
    std::size_t lane = 0;
    while (lane < lane_ends.size() && lane_ends[lane] > o->start.seconds) ++lane;
    if (lane == lane_ends.size()) lane_ends.push_back(0);
    lane_ends[lane] = o->end.seconds;
    Block b = block_of(std::string(text::trim(r.title)), o->start.seconds, o->end.seconds, window,
                       length);
    // Blocks in the margins are drawn too, so the conflict is tested against the meeting itself,
    // not the window.
    b.conflict = o->start.seconds < stop && start < o->end.seconds;
    b.lane = static_cast<uint8_t>(std::min<std::size_t>(lane, 255));
    strip.busy.push_back(std::move(b));
  }
  strip.meeting = block_of(std::string(text::trim(title)), start, stop, window, length);
  // At least one lane is reported, even with no busy block to draw.
  strip.lanes = static_cast<uint8_t>(std::clamp<std::size_t>(lane_ends.size(), 1, 255));
  out.strip = std::move(strip);
  return std::optional(std::move(out));
}

}  // namespace vorel::calendar::card
