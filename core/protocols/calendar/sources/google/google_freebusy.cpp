// Google free/busy: batches of 50 addresses, each reply matched back to the addresses asked.
#include "core/protocols/calendar/sources/google/google_freebusy.h"

#include <fmt/format.h>

#include "core/base/text/unicode.h"
#include "core/protocols/calendar/sources/google/google.h"

namespace vorel::calendar::sources::google {
namespace freebusy {
namespace {

using Err = std::optional<std::string>;

Err instant_of(const json& v, model::Instant& out) {
  if (!v.is_string()) return type_error(v, "a string");
  auto t = read_date_time(v.get_ref<const std::string&>());
  if (!t) return fmt::format("input is not an RFC 3339 date-time: {}", v.get<std::string>());
  out = t->instant;
  return std::nullopt;
}

Err read_period(const json& v, Period& out) {
  if (!v.is_object()) return type_error(v, "struct Period");
  bool start = false, end = false;
  for (const auto& [key, m] : v.items()) {
    if (key == "start") {
      start = true;
      if (Err e = instant_of(m, out.start)) return e;
    } else if (key == "end") {
      end = true;
      if (Err e = instant_of(m, out.end)) return e;
    }
  }
  if (!start) return "missing field `start`";
  if (!end) return "missing field `end`";
  return std::nullopt;
}

Err read_calendar(const json& v, Calendar& out) {
  if (!v.is_object()) return type_error(v, "struct Calendar");
  for (const auto& [key, m] : v.items()) {
    if (key == "busy") {
      if (!m.is_array()) return type_error(m, "a sequence");
      for (const json& p : m) {
        Period period;
        if (Err e = read_period(p, period)) return e;
        out.busy.push_back(period);
      }
    } else if (key == "errors") {
      if (!m.is_array()) return type_error(m, "a sequence");
      for (const json& p : m) {
        if (!p.is_object()) return type_error(p, "struct Problem");
        Problem problem;
        if (auto r = p.find("reason"); r != p.end()) {
          if (!r->is_string()) return type_error(*r, "a string");
          problem.reason = r->get<std::string>();
        }
        out.errors.push_back(std::move(problem));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

json body(std::span<const std::string> addresses, model::Instant start, model::Instant end) {
  json items = json::array();
  for (const std::string& a : addresses) items.push_back({{"id", a}});
  return json{{"items", std::move(items)}, {"timeMax", rfc3339(end)}, {"timeMin", rfc3339(start)}};
}

std::string rfc3339(model::Instant at) {
  const model::WallTime w = at.utc();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", w.date.year, w.date.month,
                                w.date.day, w.hour, w.minute, w.second);
  if (w.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", w.nanosecond);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  return out + "+00:00";
}

std::expected<Reply, std::string> read_reply(std::string_view text) {
  static constexpr Strict kStrict[] = {
      {""}, {"calendars/*"}, {"calendars/*/busy/[]"}, {"calendars/*/errors/[]"}};
  auto value = parse_checked(text, kStrict);
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_object()) return std::unexpected(type_error(*value, "struct Reply"));
  Reply out;
  if (auto c = value->find("calendars"); c != value->end()) {
    if (!c->is_object()) return std::unexpected(type_error(*c, "a map"));
    for (const auto& [address, entry] : c->items()) {
      Calendar calendar;
      if (Err e = read_calendar(entry, calendar)) return std::unexpected(std::move(*e));
      out.calendars.insert_or_assign(address, std::move(calendar));
    }
  }
  return out;
}

std::vector<availability::Schedule> schedules(std::map<std::string, Calendar> calendars,
                                              std::span<const std::string> addresses) {
  using availability::Unknown;
  std::vector<availability::Schedule> out;
  for (const std::string& address : addresses) {
    const Calendar* found = nullptr;
    for (const auto& [key, cal] : calendars)
      if (text::ascii_iequals(key, address)) {
        found = &cal;
        break;
      }
    availability::Schedule s{address, {}};
    if (!found) {
      s.availability = Unknown{Unknown::Kind::Failed, "Google gave no answer"};
    } else if (!found->errors.empty()) {
      const std::string& why = found->errors.front().reason;
      s.availability = why == "notFound" ? Unknown{Unknown::Kind::NotFound, {}}
                                         : Unknown{Unknown::Kind::Failed, why};
    } else {
      std::vector<availability::Busy> busy;
      for (const Period& p : found->busy)
        busy.push_back({p.start, p.end, availability::BusyKind::Busy});
      s.availability = std::move(busy);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace freebusy

asio::awaitable<Result<std::vector<availability::Schedule>>> Google::free_busy(
    std::span<const std::string> addresses, model::Instant start, model::Instant end) {
  std::vector<availability::Schedule> out;
  for (size_t at = 0; at < addresses.size(); at += 50) {
    const auto chunk = addresses.subspan(at, std::min<size_t>(50, addresses.size() - at));
    VOREL_CO_ASSIGN(Reply reply, co_await request("POST", base() + "/freeBusy",
                                                  freebusy::body(chunk, start, end)));
    if (reply.status < 200 || reply.status > 299)
      co_return std::unexpected(failure(reply.status, reply.body));
    auto read = freebusy::read_reply(reply.body);
    if (!read) co_return std::unexpected(Error::other("Google Calendar reply: " + read.error()));
    auto got = freebusy::schedules(std::move(read->calendars), chunk);
    std::move(got.begin(), got.end(), std::back_inserter(out));
  }
  co_return out;
}

}  // namespace vorel::calendar::sources::google
