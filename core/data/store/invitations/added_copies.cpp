// The added_copy table, its list of written versions as JSON, and the 'add_to_calendar'
// setting.
#include "core/data/store/invitations/added_copies.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/json.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::added {

namespace {

namespace cm = ::vorel::calendar::model;
using nlohmann::json;

constexpr std::string_view kCopy =
    "SELECT calendar_id, remote_id, organizer, written FROM added_copy WHERE account_id = ?1 AND "
    "uid = ?2";
constexpr std::string_view kRemember =
    "INSERT INTO added_copy (account_id, uid, calendar_id, remote_id, organizer, written) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6)\n         ON CONFLICT (account_id, uid) DO UPDATE SET calendar_id = "
    "excluded.calendar_id, remote_id = excluded.remote_id, organizer = excluded.organizer, "
    "written = excluded.written";
constexpr std::string_view kForget = "DELETE FROM added_copy WHERE account_id = ?1 AND uid = ?2";
constexpr std::string_view kIsCopy = "SELECT 1 FROM added_copy WHERE calendar_id = ?1 AND uid = ?2";
constexpr std::string_view kObjectUid =
    "SELECT uid FROM event WHERE calendar_id = ?1 AND remote_id = ?2 LIMIT 1";
constexpr std::string_view kCopyRows =
    "SELECT e.id, c.source, e.data, e.remote_id FROM event e JOIN calendar c ON c.id = "
    "e.calendar_id\n         WHERE e.calendar_id = ?1 AND e.uid = ?2 AND (e.recurrence_id = '') "
    "= ?3 AND c.shown";
constexpr std::string_view kLastCalendar =
    "SELECT value FROM setting WHERE key = 'add_to_calendar'";
constexpr std::string_view kSetLastCalendar =
    "INSERT INTO setting (key, value) VALUES ('add_to_calendar', ?1) ON CONFLICT (key) DO UPDATE "
    "SET value = excluded.value";

// ---- The written versions as JSON ----

std::string written_json(const std::vector<WrittenVersion>& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const auto& v = versions[i];
    if (i) out += ',';
    out += "{\"recurrence_id\":";
    out += v.recurrence_id ? cm::to_json(*v.recurrence_id) : "null";
    out += ",\"sequence\":" + std::to_string(v.sequence) + ",\"stamp\":";
    out += v.stamp ? "\"" + cm::instant_text(*v.stamp) + "\"" : "null";
    out += '}';
  }
  return out + "]";
}

using Fail = std::optional<std::string>;  // none: success

// A version list holds moments a few levels deep; anything deeper is not ours.
constexpr int kMaxDepth = 16;

std::string invalid(const json& v, std::string_view expected) {
  return "invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected);
}

Fail read_recurrence_id(const json& v, std::optional<Moment>& out) {
  if (v.is_null()) return std::nullopt;
  auto moment = cm::moment_from_json(v.dump());
  if (!moment) return moment.error().detail();
  out = *moment;
  return std::nullopt;
}

Fail read_sequence(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return "invalid value: " + v.dump() + ", expected i64";
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return std::nullopt;
  }
  if (!v.is_number_integer()) return invalid(v, "i64");
  out = v.get<int64_t>();
  return std::nullopt;
}

Fail read_stamp(const json& v, std::optional<Instant>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return invalid(v, "an RFC 3339 date-time");
  auto instant = cm::parse_instant_text(v.get_ref<const std::string&>());
  if (!instant) return instant.error();
  out = *instant;
  return std::nullopt;
}

Fail read_version(const json& v, WrittenVersion& out) {
  if (v.is_array()) {
    if (v.size() != 3) {
      return "invalid length " + std::to_string(v.size()) + ", expected 3 elements";
    }
    if (auto f = read_recurrence_id(v[0], out.recurrence_id)) return f;
    if (auto f = read_sequence(v[1], out.sequence)) return f;
    return read_stamp(v[2], out.stamp);
  }
  if (!v.is_object()) return invalid(v, "a written version");
  const auto sequence = v.find("sequence");
  if (sequence == v.end()) return "missing field `sequence`";
  if (const auto at = v.find("recurrence_id"); at != v.end()) {
    if (auto f = read_recurrence_id(*at, out.recurrence_id)) return f;
  }
  if (auto f = read_sequence(*sequence, out.sequence)) return f;
  if (const auto at = v.find("stamp"); at != v.end()) return read_stamp(*at, out.stamp);
  return std::nullopt;
}

// The document model keeps one of two equal keys silently, so the parse watches every key as it
// goes by and refuses repeats.
std::expected<json, std::string> parse(std::string_view text) {
  std::vector<std::vector<std::string>> objects;
  std::optional<std::string> refused;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth > kMaxDepth) throw std::length_error("JSON nested too deep");
    switch (event) {
      case json::parse_event_t::object_start:
        objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        objects.pop_back();
        break;
      case json::parse_event_t::key: {
        auto& keys = objects.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(keys.begin(), keys.end(), key) != keys.end() && !refused) {
          refused = "duplicate field `" + key + "`";
        }
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    json doc = json::parse(text.begin(), text.end(), watch);
    if (refused) return std::unexpected(*refused);
    return doc;
  } catch (const std::exception& e) {
    std::string why = e.what();
    // nlohmann's messages start with "[json.exception.parse_error.101] ".
    if (const auto at = why.find("] "); why.starts_with("[json.") && at != std::string::npos) {
      why.erase(0, at + 2);
    }
    return std::unexpected(why);
  }
}

std::expected<std::vector<WrittenVersion>, std::string> written_from_json(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return std::unexpected(invalid(*doc, "a sequence"));
  std::vector<WrittenVersion> out;
  out.reserve(doc->size());
  for (const auto& item : *doc) {
    WrittenVersion v;
    if (auto f = read_version(item, v)) return std::unexpected(*f);
    out.push_back(std::move(v));
  }
  return out;
}

// "12", "+12", "-3"; nothing else, not even blanks, and nothing beyond 64 bits.
std::optional<int64_t> decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' but no '+'.
  const std::string_view number = text[0] == '+' ? digits : text;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::optional<AddedCopy>> added_copy(Connection& conn, model::AccountId account,
                                            std::string_view uid) {
  using Columns = std::tuple<CalendarId, std::string, std::string, std::string>;
  VOREL_ASSIGN(auto row, conn.query_row<Columns>(kCopy, account, uid));
  if (!row) return std::optional<AddedCopy>();
  auto& [calendar, remote_id, organizer, written] = *row;
  auto versions = written_from_json(written);
  if (!versions) {
    return std::unexpected(
        Error::other("added copy of " + std::string(uid) + ": " + versions.error()));
  }
  return AddedCopy{calendar, std::move(remote_id), std::move(organizer), std::move(*versions)};
}

Result<void> remember_added(Connection& conn, model::AccountId account, std::string_view uid,
                            const AddedCopy& copy) {
  VOREL_TRY(conn.execute(kRemember, account, uid, copy.calendar_id, copy.remote_id, copy.organizer,
                         written_json(copy.written)));
  return {};
}

Result<void> forget_added(Connection& conn, model::AccountId account, std::string_view uid) {
  VOREL_TRY(conn.execute(kForget, account, uid));
  return {};
}

Result<bool> is_added_copy(Connection& conn, CalendarId calendar, std::string_view uid) {
  VOREL_ASSIGN(auto row, conn.query_row<int64_t>(kIsCopy, calendar, uid));
  return row.has_value();
}

Result<std::optional<invitations::StoredEvent>> added_event(
    Connection& conn, model::AccountId account, std::string_view uid,
    const std::optional<Moment>& recurrence_id, Zone zone) {
  using Found = std::optional<invitations::StoredEvent>;
  VOREL_ASSIGN(auto copy, added_copy(conn, account, uid));
  if (!copy) return Found();
  // The provider may have stored the object under a UID of its own.
  VOREL_ASSIGN(auto object_uid,
               conn.query_row<std::string>(kObjectUid, copy->calendar_id, copy->remote_id));
  if (!object_uid) return Found();

  VOREL_ASSIGN(auto st, conn.prepare(kCopyRows));
  VOREL_TRY(st.bind(copy->calendar_id, *object_uid, !recurrence_id.has_value()));
  for (;;) {
    VOREL_ASSIGN(bool has, st.step());
    if (!has) return Found();
    const Row row = st.row();
    VOREL_ASSIGN(auto id, row.get<cm::EventId>(0));
    VOREL_ASSIGN(auto source, row.get<cm::CalendarSource>(1));
    VOREL_ASSIGN(auto data, row.get<std::string>(2));
    VOREL_ASSIGN(auto remote_id, row.get<std::string>(3));
    const bool own_object = remote_id == copy->remote_id;
    // A series or single row of another object cannot be the copy's; only an occurrence stored
    // on its own can, through its master, so only then is its JSON needed.
    if (!own_object && !recurrence_id) continue;
    auto event = cm::event_from_json(data);
    if (!event) {
      return std::unexpected(
          Error::other("stored event " + id.to_string() + ": " + event.error().detail()));
    }
    const bool belongs = own_object || (event->recurrence_id && event->master_id &&
                                        *event->master_id == copy->remote_id);
    if (!belongs) continue;
    if (recurrence_id &&
        !(event->recurrence_id && event->recurrence_id->names(*recurrence_id, zone))) {
      continue;
    }
    return invitations::StoredEvent{std::move(*event), id, copy->calendar_id, source};
  }
}

Result<std::optional<invitations::StoredEvent>> own_or_added(
    Connection& conn, std::string_view uid, const std::optional<Moment>& recurrence_id,
    model::AccountId account, Zone zone) {
  VOREL_ASSIGN(auto own, invitations::stored_event(conn, uid, recurrence_id, account, zone));
  if (own) return own;
  return added_event(conn, account, uid, recurrence_id, zone);
}

Result<std::optional<CalendarId>> last_added_calendar(Connection& conn) {
  VOREL_ASSIGN(auto value, conn.query_row<std::string>(kLastCalendar));
  if (!value) return std::optional<CalendarId>();
  const auto id = decimal(*value);
  if (!id) return std::optional<CalendarId>();
  return std::optional<CalendarId>(CalendarId{*id});
}

Result<void> set_last_added_calendar(Connection& conn, CalendarId calendar) {
  VOREL_TRY(conn.execute(kSetLastCalendar, std::to_string(calendar.value)));
  return {};
}

}  // namespace vorel::store::added
