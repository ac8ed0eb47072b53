// A Graph event mapped onto the stored event: its zones, span, series place, repeat rule,
// people, meeting and alarms.
#include <spdlog/spdlog.h>

#include <ctime>

#include "core/base/text/unicode.h"
#include "core/content/calendar/meeting/meeting.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/graph/graph_event.h"

namespace vorel::calendar::sources::graph {

namespace {

using model::Response;

model::Zone utc() {
  static const model::Zone zone = tz::zone("UTC").value_or(model::Zone{});
  return zone;
}

model::Zone zone_or(const std::optional<std::string>& name, model::Zone fallback) {
  if (!name) return fallback;
  return tz::zone(*name).value_or(fallback);
}

std::optional<Response> answer(const std::optional<Status>& status) {
  if (!status) return std::nullopt;
  const std::string& r = status->response;
  if (r == "accepted" || r == "organizer") return Response::Accepted;
  if (r == "tentativelyAccepted") return Response::Tentative;
  if (r == "declined") return Response::Declined;
  return std::nullopt;
}

model::ShowAs show_as(const std::optional<std::string>& text) {
  if (text == "free") return model::ShowAs::Free;
  if (text == "tentative") return model::ShowAs::Tentative;
  if (text == "oof") return model::ShowAs::OutOfOffice;
  if (text == "workingElsewhere") return model::ShowAs::Elsewhere;
  return model::ShowAs::Busy;
}

model::Visibility visibility(const std::optional<std::string>& text) {
  if (text == "private" || text == "personal") return model::Visibility::Private;
  if (text == "confidential") return model::Visibility::Confidential;
  return model::Visibility::Default;
}

model::Role role(std::string_view type) {
  if (type == "optional") return model::Role::Optional;
  if (type == "resource") return model::Role::Resource;
  return model::Role::Required;
}

bool is_html(std::string_view type) {
  return type.size() == 4 && (type[0] | 0x20) == 'h' && (type[1] | 0x20) == 't' &&
         (type[2] | 0x20) == 'm' && (type[3] | 0x20) == 'l';
}

std::string tel(std::string_view number) {
  std::string out = "tel:";
  for (char c : number)
    if (c != ' ') out += c;
  return out;
}

std::vector<meeting::Entry> entries(const OnlineMeeting& m) {
  std::vector<meeting::Entry> out;
  if (m.join_url) out.push_back({.uri = *m.join_url});
  auto phone = [&](std::string_view number) {
    out.push_back({.uri = tel(number), .passcode = m.conference_id, .phone = true});
  };
  if (m.toll_number && !m.toll_number->empty()) phone(*m.toll_number);
  for (const Phone& p : m.phones)
    if (!p.number.empty()) phone(p.number);
  return out;
}

model::WallTime wall_in(model::Instant at, model::Zone zone) { return tz::wall(at, zone, zone); }

}  // namespace

std::optional<model::Instant> instant(const When& when) {
  const std::string& s = when.date_time;
  if (s.size() < 19) return std::nullopt;
  if (s.size() > 19 && (static_cast<unsigned char>(s[19]) & 0xC0) == 0x80) return std::nullopt;
  const std::string prefix = s.substr(0, 19);
  std::tm tm{};
  const char* end = strptime(prefix.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != 0) return std::nullopt;
  auto date = model::Date::from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (!date) return std::nullopt;
  auto wall = model::WallTime::from_fields(*date, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!wall) return std::nullopt;
  return tz::instant(*wall, tz::zone(when.time_zone).value_or(utc()));
}

model::Zone series_zone(const GraphEvent& event, model::Zone fallback) {
  if (event.recurrence && event.recurrence->range.recurrence_time_zone)
    return zone_or(event.recurrence->range.recurrence_time_zone, fallback);
  return zone_or(event.original_start_time_zone, fallback);
}

std::vector<model::Moment> cancelled(const std::vector<std::string>& texts) {
  std::vector<model::Moment> out;
  for (const std::string& text : texts) {
    const size_t dot = text.rfind('.');
    const std::string part = dot == std::string::npos ? text : text.substr(dot + 1);
    std::tm tm{};
    const char* end = strptime(part.c_str(), "%Y-%m-%d", &tm);
    if (!end || *end != 0) continue;
    if (auto d = model::Date::from_ymd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday))
      out.push_back(model::Moment{*d});
  }
  return out;
}

std::optional<model::EventData> event(const GraphEvent& item, std::string uid,
                                      const GraphEvent* master, std::span<const std::string> me,
                                      model::Zone fallback) {
  const model::Zone start_zone = zone_or(item.original_start_time_zone, fallback);
  const model::Zone end_zone = zone_or(item.original_end_time_zone, start_zone);
  if (!item.start) return std::nullopt;
  const auto start = instant(*item.start);
  if (!start) return std::nullopt;
  const model::Instant end = (item.end ? instant(*item.end) : std::nullopt).value_or(*start);

  model::EventData e;
  e.uid = std::move(uid);
  if (item.is_all_day) {
    const model::Date first = wall_in(*start, start_zone).date;
    model::Date last = wall_in(end, start_zone).date;
    if (last <= first) last = model::Date::from_days(first.days() + 1).value_or(first);
    e.span = model::Span{model::Span::AllDay{first, last}};
  } else {
    e.span = model::Span{model::Span::Timed{{wall_in(*start, start_zone), start_zone},
                                            {wall_in(end, end_zone), end_zone}}};
  }

  if (item.original_start && item.type != "seriesMaster") {
    const GraphEvent& series = master ? *master : item;
    const model::Zone zone = series_zone(series, fallback);
    model::WallTime wall = wall_in(item.original_start->instant(), zone);
    // Microsoft 365 keeps one occurrence a day and knows an exception by its original date, as
    // it lists cancelled ones: the exception is the series' occurrence of that date, also once
    // the series moved to another hour and Graph still gives the old start.
    if (master && master->start && !series.is_all_day)
      if (auto first = instant(*master->start)) {
        const model::WallTime at = wall_in(*first, zone);
        if (auto moved = model::WallTime::from_fields(wall.date, at.hour, at.minute, at.second))
          wall = *moved;
      }
    if (series.is_all_day)
      e.recurrence_id = model::Moment{wall.date};
    else
      e.recurrence_id = model::Moment{model::Local{wall, zone}};
  }

  if (item.type == "seriesMaster" && item.recurrence) {
    const model::Zone rule_zone = zone_or(item.recurrence->range.recurrence_time_zone, start_zone);
    if (auto rule = rrule(*item.recurrence, item.is_all_day, rule_zone))
      e.recurrence = model::Recurrence{.rules = {std::move(*rule)},
                                       .rdates = {},
                                       .exdates = cancelled(item.cancelled_occurrences)};
    else
      spdlog::warn("Graph event {}: a repeat pattern Vorel doesn't know ({})", item.id,
                   item.recurrence->pattern.type);
  }

  e.title = item.subject.value_or("");
  if (item.location) e.location = item.location->display_name;
  if (item.body) {
    e.description = item.body->content;
    e.description_html = is_html(item.body->content_type);
  }
  e.status = item.is_cancelled ? model::EventStatus::Cancelled : model::EventStatus::Confirmed;
  e.show_as = show_as(item.show_as);
  e.visibility = visibility(item.sensitivity);
  if (item.organizer && !item.organizer->email_address.address.empty())
    e.organizer =
        model::Person{item.organizer->email_address.address, item.organizer->email_address.name};

  const std::optional<Response> mine = answer(item.response_status);
  bool found_me = false;
  for (const GraphAttendee& a : item.attendees) {
    model::Attendee out;
    out.person = {a.email_address.address, a.email_address.name};
    out.role = role(a.type);
    for (const std::string& address : me)
      out.is_me = out.is_me || vorel::text::ascii_iequals(address, a.email_address.address);
    out.response = answer(a.status).value_or(Response::NeedsAction);
    if (out.is_me && mine) out.response = *mine;
    found_me = found_me || out.is_me;
    e.attendees.push_back(std::move(out));
  }
  if (!item.is_organizer && !found_me && !me.empty() && mine)
    e.attendees.push_back({.person = {me.front(), ""},
                           .role = model::Role::Required,
                           .response = *mine,
                           .comment = "",
                           .is_me = true});

  const std::vector<meeting::Entry> ways =
      item.online_meeting ? entries(*item.online_meeting) : std::vector<meeting::Entry>{};
  e.meeting = meeting::detect(ways, std::nullopt, e.location, e.description);

  if (item.is_reminder_on)
    e.alarms.push_back(
        {.trigger = {model::AlarmTrigger::MinutesBefore{item.reminder_minutes_before_start}},
         .email = false});
  e.categories = item.categories;
  e.master_id = item.series_master_id;
  return e;
}

}  // namespace vorel::calendar::sources::graph
