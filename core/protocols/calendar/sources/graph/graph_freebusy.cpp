#include "core/protocols/calendar/sources/graph/graph_freebusy.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/graph/graph_event.h"

namespace vorel::calendar::sources::graph::freebusy {

namespace {

using availability::Busy;
using availability::BusyKind;
using availability::Unknown;

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string utc_text(model::Instant at) {
  const model::WallTime w = at.utc();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", w.date.year, w.date.month, w.date.day,
                     w.hour, w.minute, w.second);
}

std::optional<model::Instant> time_of(const json& item, std::string_view key) {
  const json* m = member(item, key);
  if (!m) return std::nullopt;
  auto record = read_event(json{{"start", *m}});
  if (!record || !record->start) return std::nullopt;
  return instant(*record->start);
}

// "%H:%M:%S" from the first eight bytes.
std::optional<std::chrono::seconds> time_of_day(const json& reply, std::string_view key) {
  auto text = text_of(reply, key);
  if (!text || text->size() < 8) return std::nullopt;
  if (text->size() > 8 && (static_cast<unsigned char>((*text)[8]) & 0xC0) == 0x80)
    return std::nullopt;
  const std::string head = text->substr(0, 8);
  std::tm tm{};
  const char* end = strptime(head.c_str(), "%H:%M:%S", &tm);
  if (!end || *end != 0 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return std::nullopt;
  return std::chrono::seconds(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

}  // namespace

json request(const std::vector<std::string>& addresses, model::Instant start, model::Instant end) {
  return {{"availabilityViewInterval", 15},
          {"endTime", {{"dateTime", utc_text(end)}, {"timeZone", "UTC"}}},
          {"schedules", addresses},
          {"startTime", {{"dateTime", utc_text(start)}, {"timeZone", "UTC"}}}};
}

std::optional<Busy> busy(const json& item) {
  const auto status = text_of(item, "status");
  if (!status) return std::nullopt;
  BusyKind kind;
  if (*status == "busy")
    kind = BusyKind::Busy;
  else if (*status == "tentative")
    kind = BusyKind::Tentative;
  else if (*status == "oof")
    kind = BusyKind::OutOfOffice;
  else if (*status == "workingElsewhere")
    kind = BusyKind::Elsewhere;
  else
    return std::nullopt;
  auto start = time_of(item, "start");
  auto end = time_of(item, "end");
  if (!start || !end) return std::nullopt;
  return Busy{*start, *end, kind};
}

bool no_data(const json& schedule) {
  if (auto view = text_of(schedule, "availabilityView");
      view && !view->empty() && view->find_first_not_of('4') == std::string::npos)
    return true;
  const json* items = member(schedule, "scheduleItems");
  if (items && items->is_array())
    for (const json& item : *items)
      if (auto status = text_of(item, "status");
          status && vorel::text::ascii_iequals(*status, "unknown"))
        return true;
  return false;
}

Unknown unknown(const json& error) {
  const auto code = text_of(error, "responseCode");
  if (code == "ErrorNoFreeBusyAccess" || code == "ErrorProxyRequestNotAllowed" ||
      code == "ErrorFreeBusyGenerationFailed")
    return Unknown{Unknown::Kind::NotShared, ""};
  if (code == "ErrorMailRecipientNotFound" || code == "ErrorInvalidSmtpAddress" || code == "5009")
    return Unknown{Unknown::Kind::NotFound, ""};
  auto message = text_of(error, "message");
  if (!message || message->empty()) message = code.value_or("");
  return Unknown{Unknown::Kind::Failed, *message};
}

std::vector<availability::Schedule> schedules(const json& reply,
                                              const std::vector<std::string>& addresses) {
  static const json kEmpty = json::array();
  const json* value = member(reply, "value");
  const json& all = value && value->is_array() ? *value : kEmpty;
  std::vector<availability::Schedule> out;
  for (const std::string& address : addresses) {
    const json* found = nullptr;
    for (const json& s : all)
      if (auto id = text_of(s, "scheduleId"); id && vorel::text::ascii_iequals(*id, address)) {
        found = &s;
        break;
      }
    availability::Schedule schedule{address,
                                    Unknown{Unknown::Kind::Failed, "Microsoft gave no answer"}};
    if (found) {
      const json* error = member(*found, "error");
      if (error && error->is_object()) {
        schedule.availability = unknown(*error);
      } else if (no_data(*found)) {
        schedule.availability =
            Unknown{Unknown::Kind::Failed, "Microsoft 365 has no free/busy for them"};
      } else {
        std::vector<Busy> blocks;
        const json* items = member(*found, "scheduleItems");
        if (items && items->is_array())
          for (const json& item : *items)
            if (auto b = busy(item)) blocks.push_back(*b);
        schedule.availability = std::move(blocks);
      }
    }
    out.push_back(std::move(schedule));
  }
  return out;
}

std::optional<availability::WorkingHours> working_hours(const json& reply, model::Zone fallback) {
  const json* days = member(reply, "daysOfWeek");
  if (!days || !days->is_array()) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kNames = {
      "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  availability::WorkingHours hours;
  hours.days = 0;
  for (const json& d : *days) {
    if (!d.is_string()) continue;
    const std::string& name = d.get_ref<const std::string&>();
    for (size_t i = 0; i < kNames.size(); ++i)
      if (vorel::text::ascii_iequals(name, kNames[i]) ||
          vorel::text::ascii_iequals(name, kNames[i].substr(0, 3)))
        hours.days = static_cast<uint8_t>(hours.days | (1u << i));
  }
  model::Zone zone = fallback;
  if (const json* tz_object = member(reply, "timeZone"))
    if (auto name = text_of(*tz_object, "name")) zone = tz::zone(*name).value_or(fallback);
  auto start = time_of_day(reply, "startTime");
  auto end = time_of_day(reply, "endTime");
  if (!start || !end) return std::nullopt;
  hours.start = *start;
  hours.end = *end;
  hours.zone = std::string(zone.name());
  return hours;
}

}  // namespace vorel::calendar::sources::graph::freebusy
