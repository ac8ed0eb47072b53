// What the calendar views draw and announce: the occurrences of a range of days, one event's
// detail card, the reminders to schedule and the online meeting to join. Each answers from one
// store read on the caller's thread and changes nothing.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/calendar/calendar.h"
#include "bridge/core.h"
#include "core/content/calendar/event_detail/event_detail.h"
#include "core/content/calendar/remind/remind.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/protocols/calendar/answer_actions/respond.h"

namespace vorel::bridge {

namespace {

// A range is answered whole, however long: the store holds occurrences only within its
// placement window, so even a call for all time reads no more than that. Seconds beyond the
// dates' range are held to its ends, so that extreme values never overflow a day count.
cal::Instant instant_at(int64_t seconds) { return cal::Instant{seconds, 0}.clamped(); }

OccurrenceRecord occurrence_record(store::calendar::OccurrenceRow row) {
  const bool meeting = row.meeting_provider && row.join_url;
  return OccurrenceRecord{
      .event_id = row.event_id.value,
      .calendar_id = row.calendar_id.value,
      .uid = std::move(row.uid),
      .color = std::move(row.color),
      .title = std::move(row.title),
      .location = std::move(row.location),
      .time = occurrence_time(row.time),
      .status = event_status(row.status),
      .show_as = show_as(row.show_as),
      .my_response =
          row.my_response ? std::optional(event_response(*row.my_response)) : std::nullopt,
      .meeting_provider =
          meeting ? std::optional(meeting_provider(*row.meeting_provider)) : std::nullopt,
      .join_url = meeting ? std::move(row.join_url) : std::nullopt,
      .has_attendees = row.has_attendees,
      .busy = row.busy,
      .copies = row.copies,
  };
}

// Writes what write(w, occurrence_record(row)) writes, field for field in the record's wire
// order, without building the record, through one check of the room it needs.
// The numbers, flags and tags of an occurrence but its time's, and a count before each text.
constexpr std::size_t kOccurrenceFixed =
    8 + 8 + 4 + 1 + 4 + 4 + 4 + 4 + 4 + 1 + 4 + 1 + 4 + 1 + 4 + 1 + 1 + 4;
constexpr std::size_t kTimedBytes = 4 + 8 + 8;
// An all-day time's tag and two day texts ("2027-01-11"), for the room a week is given at once.
constexpr std::size_t kAllDayBytes = 4 + 2 * (4 + 10);

bool has_meeting(const store::calendar::OccurrenceRow& row) {
  return row.meeting_provider && row.join_url;
}

// The bytes of a row's texts but its day texts.
std::size_t text_bytes(const store::calendar::OccurrenceRow& row) {
  return row.uid.size() + (row.color ? row.color->size() : 0) + row.title.size() +
         row.location.size() + (has_meeting(row) ? row.join_url->size() : 0);
}

void write_occurrence(Writer& w, const store::calendar::OccurrenceRow& row) {
  const bool meeting = has_meeting(row);
  const auto* instants = std::get_if<cal::Bounds::Instants>(&row.time.value);
  // An all-day row's day texts, made as the record's are.
  std::optional<OccurrenceTime> days;
  if (instants == nullptr) days = occurrence_time(row.time);
  const auto* all_day = days ? &std::get<OccurrenceTime::AllDay>(days->value) : nullptr;
  const std::size_t time_bytes =
      all_day ? 4 + 4 + all_day->first_day.size() + 4 + all_day->last_day.size() : kTimedBytes;
  Writer::Cursor c = w.open(kOccurrenceFixed + time_bytes + text_bytes(row));
  c.i64(row.event_id.value);
  c.i64(row.calendar_id.value);
  c.string(row.uid);
  c.boolean(row.color.has_value());
  if (row.color) c.string(*row.color);
  c.string(row.title);
  c.string(row.location);
  if (all_day) {
    c.i32(2);  // OccurrenceTime::AllDay
    c.string(all_day->first_day);
    c.string(all_day->last_day);
  } else {
    c.i32(1);  // OccurrenceTime::Timed
    c.i64(instants->start.seconds);
    c.i64(instants->end.seconds);
  }
  c.i32(static_cast<int32_t>(event_status(row.status)));
  c.i32(static_cast<int32_t>(show_as(row.show_as)));
  c.boolean(row.my_response.has_value());
  if (row.my_response) c.i32(static_cast<int32_t>(event_response(*row.my_response)));
  c.boolean(meeting);
  if (meeting) c.i32(static_cast<int32_t>(meeting_provider(*row.meeting_provider)));
  c.boolean(meeting);
  if (meeting) c.string(*row.join_url);
  c.boolean(row.has_attendees);
  c.boolean(row.busy);
  c.u32(row.copies);
  w.close(c);
}

ReminderRecord reminder_record(calendar::remind::Reminder r) {
  return ReminderRecord{
      .id = std::move(r.id),
      .fire_at = r.fire_at.seconds,
      .event_id = r.event_id.value,
      .calendar_id = r.calendar_id.value,
      .title = std::move(r.title),
      .location = std::move(r.location),
      .time = occurrence_time(r.time),
      .meeting_provider =
          r.meeting ? std::optional(meeting_provider(r.meeting->first)) : std::nullopt,
      .join_url = r.meeting ? std::optional(std::move(r.meeting->second)) : std::nullopt,
  };
}

PersonRecord person_record(const cal::Person& p) { return PersonRecord{p.name, p.address}; }

AlarmInfo alarm_info(const cal::Alarm& alarm) {
  if (const auto* before = std::get_if<cal::AlarmTrigger::MinutesBefore>(&alarm.trigger.value))
    return AlarmInfo{AlarmInfo::Before{before->minutes, alarm.email}};
  const auto& at = std::get<cal::AlarmTrigger::At>(alarm.trigger.value);
  return AlarmInfo{AlarmInfo::At{at.instant.seconds, alarm.email}};
}

EventTime event_time(calendar::detail::Time time) {
  if (auto* days = std::get_if<calendar::detail::AllDayTime>(&time))
    return EventTime{EventTime::AllDay{calendar::detail::day_text(days->first),
                                       calendar::detail::day_text(days->last)}};
  auto& timed = std::get<calendar::detail::TimedTime>(time);
  return EventTime{EventTime::Timed{timed.start.seconds, timed.end.seconds, std::move(timed.zone),
                                    std::move(timed.text), timed.names_days}};
}

}  // namespace

namespace {

// The occurrences the views show from `from` to `to` (unix seconds), as the store reads them.
Result<std::vector<store::calendar::OccurrenceRow>> occurrence_rows(const store::Store& store,
                                                                    int64_t from, int64_t to) {
  if (from >= to) return std::vector<store::calendar::OccurrenceRow>{};
  const cal::Zone here = calendar::tz::here_zone();
  const cal::Date first = calendar::tz::wall(instant_at(from), here, here).date;
  const cal::Date last = calendar::tz::wall(instant_at(to - 1), here, here).date;
  const cal::Date end = cal::Date::from_days(last.days() + 1).value_or(last);
  return store.read(
      [&](store::Connection& c) { return store::calendar::occurrences(c, first, end, here); });
}

}  // namespace

std::expected<std::vector<OccurrenceRecord>, CoreError> Core::calendar_occurrences(int64_t from,
                                                                                   int64_t to) {
  auto rows = occurrence_rows(vorel_->store(), from, to);
  if (!rows) return std::unexpected(to_core_error(rows.error()));
  std::vector<OccurrenceRecord> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(occurrence_record(std::move(row)));
  return out;
}

// The front end's week view reads hundreds of these on every page turn: the rows are written as
// the store read them, without a list of records built and freed in between.
std::expected<Writer, CoreError> Core::calendar_occurrences_encoded(int64_t from, int64_t to) {
  auto rows = occurrence_rows(vorel_->store(), from, to);
  if (!rows) return std::unexpected(to_core_error(rows.error()));
  // The room for the whole week at once, so that it is never copied to grow.
  std::size_t bytes = sizeof(int32_t);
  for (const auto& row : *rows) {
    const bool timed = std::holds_alternative<cal::Bounds::Instants>(row.time.value);
    bytes += kOccurrenceFixed + (timed ? kTimedBytes : kAllDayBytes) + text_bytes(row);
  }
  Writer w;
  w.reserve(bytes);
  w.count(rows->size());
  for (const auto& row : *rows) write_occurrence(w, row);
  return w;
}

std::expected<EventDetail, CoreError> Core::calendar_event(int64_t event_id,
                                                           std::optional<OccurrenceTime> time,
                                                           std::string app_css) {
  std::optional<cal::Bounds> bounds;
  if (time) {
    auto read = bounds_of(*time);
    if (!read) return std::unexpected(std::move(read).error());
    bounds = *read;
  }
  struct Opened {
    calendar::detail::Detail detail;
    std::string address;
    bool added = false;
  };
  auto opened = vorel_->store().read([&](store::Connection& c) -> Result<Opened> {
    Opened o;
    VOREL_ASSIGN(o.detail, calendar::detail::open(c, cal::EventId{event_id}, bounds,
                                                  calendar::tz::here_zone(), app_css));
    if (const auto& account = o.detail.calendar.account_id) {
      VOREL_ASSIGN(auto stored, store::accounts::account(c, *account));
      o.address = std::move(stored.address);
    }
    VOREL_ASSIGN(o.added, store::added::is_added_copy(c, o.detail.calendar.id, o.detail.event.uid));
    return o;
  });
  if (!opened) return std::unexpected(to_core_error(opened.error()));
  auto& d = opened->detail;
  auto& event = d.event;
  EventDetail out{
      .event_id = event_id,
      .calendar_id = d.calendar.id.value,
      .calendar_name = std::move(d.calendar.name),
      .calendar_color = d.calendar.color,
      .calendar_access = calendar_access(d.calendar.access),
      .title = event.title,
      .location = event.location,
      .url = event.url,
      .time = event_time(std::move(d.time)),
      .repeat = std::move(d.repeat),
      .description_html = std::move(d.description_html),
      .status = event_status(event.status),
      .show_as = show_as(event.show_as),
      .visibility = event_visibility(event.visibility),
      .my_response =
          event.my_response() ? std::optional(event_response(*event.my_response())) : std::nullopt,
      .can_answer =
          !opened->added && calendar::respond::can_answer(opened->address, d.calendar, event),
      .organizer = event.organizer ? std::optional(person_record(*event.organizer)) : std::nullopt,
      .attendees = {},
      .rooms = {},
      .responses = std::move(d.responses),
      .meeting =
          event.meeting ? std::optional(meeting_info(*event.meeting, d.app_url)) : std::nullopt,
      .alarms = {},
  };
  for (const auto& group : d.groups) {
    AttendeeGroup g{event_response(group.response), {}};
    for (const auto& a : group.people)
      g.people.push_back(AttendeeRecord{a.person.name, a.person.address, attendee_role(a.role),
                                        a.comment, a.is_me});
    out.attendees.push_back(std::move(g));
  }
  for (const auto& room : d.rooms) out.rooms.push_back(person_record(room));
  for (const auto& alarm : event.alarms) out.alarms.push_back(alarm_info(alarm));
  return out;
}

std::expected<std::vector<ReminderRecord>, CoreError> Core::calendar_reminders(int64_t from,
                                                                               int64_t to) {
  if (to <= from) return std::vector<ReminderRecord>{};
  // Held to the dates' range rather than read as the epoch: "until the end of time" would
  // otherwise end in 1970 and find nothing.
  const cal::Instant lower = instant_at(from);
  const cal::Instant upper = instant_at(to);
  auto found = vorel_->store().read([&](store::Connection& c) {
    return calendar::remind::between(c, lower, upper, calendar::tz::here_zone());
  });
  if (!found) return std::unexpected(to_core_error(found.error()));
  std::vector<ReminderRecord> out;
  out.reserve(found->size());
  for (auto& r : *found) out.push_back(reminder_record(std::move(r)));
  return out;
}

std::expected<std::optional<ReminderRecord>, CoreError> Core::calendar_reminder(std::string id,
                                                                                int64_t fire_at) {
  if (fire_at == std::numeric_limits<int64_t>::max()) return std::optional<ReminderRecord>();
  auto listed = calendar_reminders(fire_at, fire_at + 1);
  if (!listed) return std::unexpected(std::move(listed).error());
  for (auto& r : *listed)
    if (r.id == id) return std::optional(std::move(r));
  return std::optional<ReminderRecord>();
}

std::expected<std::vector<ReminderRecord>, CoreError> Core::late_reminders(int64_t now) {
  const cal::Instant at = calendar::remind::utc(now);
  auto taken = vorel_->store().write([&](store::Connection& c) {
    return calendar::remind::take_due(c, at, calendar::tz::here_zone());
  });
  if (!taken) return std::unexpected(to_core_error(taken.error()));
  std::vector<ReminderRecord> out;
  out.reserve(taken->size());
  for (auto& r : *taken) out.push_back(reminder_record(std::move(r)));
  return out;
}

std::expected<void, CoreError> Core::note_reminder_shown(std::string id, int64_t fire_at) {
  auto noted = vorel_->store().write([&](store::Connection& c) {
    return calendar::remind::note_shown(c, id, calendar::remind::utc(fire_at));
  });
  if (!noted) return std::unexpected(to_core_error(noted.error()));
  return {};
}

std::expected<std::optional<NextMeetingRecord>, CoreError> Core::next_meeting(int64_t now) {
  const cal::Instant at = calendar::remind::utc(now);
  auto chosen = vorel_->store().read(
      [&](store::Connection& c) { return calendar::remind::next_meeting(c, at); });
  if (!chosen) return std::unexpected(to_core_error(chosen.error()));
  if (!*chosen) return std::optional<NextMeetingRecord>();
  auto& m = **chosen;
  return std::optional(NextMeetingRecord{
      .event_id = m.event_id.value,
      .calendar_id = m.calendar_id.value,
      .color = std::move(m.color),
      .title = std::move(m.title),
      .start = m.start.seconds,
      .end = m.end.seconds,
      .meeting = meeting_info(m.meeting, std::move(m.app_url)),
  });
}

}  // namespace vorel::bridge
