// The event half of the calendar store: items applied from syncs, the recurrence-id text, and the
// occurrence index that lets a week view read a page of meetings without expanding a repeat or
// parsing any event JSON. Every statement here comes from the connection's statement cache.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include <spdlog/spdlog.h>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/calendar_background.h"
#include "core/data/store/calendar/item_batch.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"

namespace vorel::store::calendar {

namespace cm = ::vorel::calendar::model;
namespace recur = ::vorel::calendar::recur;
namespace series = ::vorel::calendar::series;
namespace tz = ::vorel::calendar::tz;

namespace {

constexpr std::string_view kInsertEvent =
    "INSERT OR REPLACE INTO event (calendar_id, remote_id, etag, uid, recurrence_id, data, title, "
    "location, status,\n"
    "                                       show_as, my_response, sequence, meeting_provider, "
    "join_url, has_attendees, blob, alarms, alarm_lead)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "?18)";
// No DISTINCT in these two: the callers gather the UIDs in a set, and with it SQLite walks every
// event of the calendar in UID order in place of the few rows the item's index finds.
constexpr std::string_view kItemUids =
    "SELECT uid FROM event WHERE calendar_id = ?1 AND remote_id = ?2";
// The item's rows, and how many of them carry the etag (none when no etag is given).
constexpr std::string_view kItemRows =
    "SELECT count(*), count(*) FILTER (WHERE etag = ?3) FROM event WHERE calendar_id = ?1 AND "
    "remote_id = ?2";
constexpr std::string_view kDeleteItem =
    "DELETE FROM event WHERE calendar_id = ?1 AND remote_id = ?2";
// The master an override names, in the exact form of the event_master index so that the removal
// of a series reads only its own rows; a row whose JSON is broken names none instead of failing.
#define VOREL_MASTER_ID "(CASE WHEN json_valid(data) THEN json_extract(data, '$.master_id') END)"
constexpr std::string_view kMasterUids =
    "SELECT uid FROM event WHERE calendar_id = ?1 AND " VOREL_MASTER_ID " = ?2";
constexpr std::string_view kDeleteFiled =
    "DELETE FROM event WHERE calendar_id = ?1 AND " VOREL_MASTER_ID " = ?2";
#undef VOREL_MASTER_ID

constexpr std::string_view kDeleteSeriesRows =
    "DELETE FROM occurrence WHERE series_id IN (SELECT id FROM event WHERE calendar_id = ?1 AND "
    "uid = ?2)";
constexpr std::string_view kSeriesCount =
    "SELECT count(*) FROM event WHERE calendar_id = ?1 AND uid = ?2";
constexpr std::string_view kSeriesEvents =
    "SELECT id, recurrence_id = '', data FROM event WHERE calendar_id = ?1 AND uid = ?2 ORDER BY "
    "id";
constexpr std::string_view kInsertOccurrence =
    "INSERT INTO occurrence (calendar_id, series_id, event_id, start_utc, end_utc, start_day, "
    "end_day, busy)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kSeriesBuilt =
    "INSERT INTO series_built (calendar_id, uid, start, zone, expansion) VALUES (?1, ?2, ?3, ?4, "
    "?5)\n"
    "             ON CONFLICT (calendar_id, uid) DO UPDATE SET start = excluded.start, zone = "
    "excluded.zone, expansion = excluded.expansion";
constexpr std::string_view kSeriesGone =
    "DELETE FROM series_built WHERE calendar_id = ?1 AND uid = ?2";

constexpr std::string_view kStale =
    "SELECT DISTINCT e.calendar_id, e.uid FROM event e\n"
    "         LEFT JOIN series_built b ON b.calendar_id = e.calendar_id AND b.uid = e.uid\n"
    "         WHERE b.uid IS NULL OR b.zone <> ?1 OR b.start < ?2 OR b.expansion <> ?3\n"
    "         ORDER BY e.calendar_id, e.uid";

// The occurrences of a range with their calendars' columns; the events' own columns are read
// after, once per event in id order. Joining the event table here read one wide row per
// occurrence in no order, which cost more than the rest of the call together.
#define VOREL_OCCURRENCE_ID "o.event_id, o.calendar_id, coalesce(c.user_color, c.color), "
#define VOREL_OCCURRENCE_BUSY ", o.busy AND c.counts_as_busy, c.source, c.is_default"

// Each branch names only its own index's columns, so that the occurrence table itself is never
// read: a week's rows lie on as many of its pages as there are rows.
constexpr std::string_view kRange =
    "SELECT " VOREL_OCCURRENCE_ID "o.start_utc, o.end_utc, NULL, NULL" VOREL_OCCURRENCE_BUSY
    " FROM occurrence o JOIN calendar c ON c.id = o.calendar_id\n"
    "         WHERE o.start_utc IS NOT NULL AND o.start_utc >= ?1 - ?3 AND o.start_utc < ?2\n"
    "           AND (o.end_utc > ?1 OR o.start_utc = ?1) AND c.shown\n"
    "         UNION ALL\n"
    "         SELECT " VOREL_OCCURRENCE_ID
    "NULL, NULL, o.start_day, o.end_day" VOREL_OCCURRENCE_BUSY
    " FROM occurrence o JOIN calendar c ON c.id = o.calendar_id\n"
    "         WHERE o.start_day IS NOT NULL AND o.start_day >= ?4 - ?6 AND o.start_day < ?5\n"
    "           AND o.end_day > ?4 AND c.shown";

#undef VOREL_OCCURRENCE_ID
#undef VOREL_OCCURRENCE_BUSY

constexpr std::string_view kRangeEvent =
    "SELECT title, location, status, show_as, my_response, meeting_provider, join_url, "
    "has_attendees, uid FROM event WHERE id = ?1";

constexpr std::string_view kLongest =
    "SELECT (SELECT max(end_utc - start_utc) FROM occurrence WHERE start_utc IS NOT NULL),\n"
    "                (SELECT max(end_day - start_day) FROM occurrence WHERE start_day IS NOT "
    "NULL)";

// --- Recurrence-id text ---------------------------------------------------------------------

void put_digits(std::string& out, int64_t value, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  out += buf;
}

void put_date(std::string& out, cm::Date d) {
  put_digits(out, d.year, 4);
  put_digits(out, d.month, 2);
  put_digits(out, d.day, 2);
}

// Digits only, so that no sign or blank slips through from_chars.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<cm::Date> date_of(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  auto y = digits(s.substr(0, 4)), m = digits(s.substr(4, 2)), d = digits(s.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  return cm::Date::from_ymd(*y, *m, *d);
}

std::optional<cm::WallTime> wall_of(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  auto date = date_of(s.substr(0, 8));
  auto h = digits(s.substr(9, 2)), mi = digits(s.substr(11, 2)), se = digits(s.substr(13, 2));
  if (!date || !h || !mi || !se) return std::nullopt;
  return cm::WallTime::from_fields(*date, *h, *mi, *se);
}

// --- Events ------------------------------------------------------------------------------------

template <class Set>
Result<void> add_uids(Connection& conn, std::string_view sql, CalendarId calendar,
                      std::string_view remote_id, Set& into) {
  VOREL_ASSIGN(auto st, conn.prepare(sql));
  VOREL_TRY(st.bind(calendar, remote_id));
  for (;;) {
    VOREL_ASSIGN(bool has, st.step());
    if (!has) break;
    VOREL_ASSIGN(auto uid, st.row().get<std::string>(0));
    into.insert(std::move(uid));
  }
  return {};
}

// The rows of one series as placement takes them: the master (the first by id) and the
// overrides in id order. The master is pointed at, not copied: an item's events outlive it.
struct SeriesRows {
  const EventData* master = nullptr;
  EventId master_id{0};
  std::vector<EventData> overrides;
  std::vector<EventId> override_ids;

  void add(EventId id, const EventData& event, bool is_master) {
    if (is_master) {
      master = &event;
      master_id = id;
    } else {
      overrides.push_back(event);
      override_ids.push_back(id);
    }
  }
};

// Steps a held insert and resets it at once, so that it holds nothing between rows.
Result<void> run(Statement& st) {
  auto stepped = st.step();
  sqlite3_reset(st.raw());
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

// The statements that write a series' placement.
struct PlaceStatements {
  Statement occurrence;
  Statement built;

  static Result<PlaceStatements> prepare(Connection& conn) {
    VOREL_ASSIGN(auto occurrence, conn.prepare(kInsertOccurrence));
    VOREL_ASSIGN(auto built, conn.prepare(kSeriesBuilt));
    return PlaceStatements{std::move(occurrence), std::move(built)};
  }
};

// Writes the series' occurrence rows for its placement in the horizon and records the horizon.
// Unless `unplaced`, the series' old rows are deleted first; a series whose every event row was
// written just now has none, since deleting an event row deletes its occurrences with it.
Result<void> place_series(Connection& conn, PlaceStatements& st, CalendarId calendar,
                          std::string_view uid, const SeriesRows& series, const Horizon& horizon,
                          bool unplaced) {
  if (!unplaced) VOREL_TRY(conn.execute(kDeleteSeriesRows, calendar, uid));
  const EventData* master = series.master;
  const bool master_busy = master && series::busy(*master);
  std::vector<char> override_busy(series.overrides.size());
  for (std::size_t i = 0; i < series.overrides.size(); ++i)
    override_busy[i] = series::busy(series.overrides[i]);

  const auto placed = series::place(master, series.overrides, horizon);
  for (const auto& occ : placed) {
    EventId event_id = series.master_id;
    bool busy = master_busy;
    if (occ.event) {
      event_id = series.override_ids[*occ.event];
      busy = override_busy[*occ.event] != 0;
    }
    EventId series_id = master ? series.master_id : event_id;
    const Bounds b = occ.span.bounds(horizon.zone);
    std::optional<int64_t> start_utc, end_utc, start_day, end_day;
    if (const auto* d = std::get_if<Bounds::Days>(&b.value)) {
      start_day = d->start;
      end_day = d->end;
    } else {
      const auto& i = std::get<Bounds::Instants>(b.value);
      start_utc = i.start.seconds;
      end_utc = i.end.seconds;
    }
    VOREL_TRY(st.occurrence.bind(calendar, series_id, event_id, start_utc, end_utc, start_day,
                                 end_day, busy));
    VOREL_TRY(run(st.occurrence));
  }
  VOREL_TRY(st.built.bind(calendar, uid, horizon.start.seconds, horizon.zone.name(),
                          recur::kExpansionVersion));
  return run(st.built);
}

// The event's alarms beside its JSON, so that listing reminders parses no whole event; NULL for
// the many events without one.
std::optional<std::string> alarms_column(const EventData& event) {
  if (event.alarms.empty()) return std::nullopt;
  return cm::to_json(event.alarms);
}

// How long before an occurrence's start its earliest reminder fires, in seconds; none without a
// reminder (mail alarms are not shown). A fixed instant may lie any time before.
std::optional<int64_t> alarm_lead(const EventData& event) {
  std::optional<int64_t> lead;
  for (const auto& alarm : event.alarms) {
    if (alarm.email) continue;
    int64_t seconds = kAnyAlarmLead;
    if (const auto* m = std::get_if<cm::AlarmTrigger::MinutesBefore>(&alarm.trigger.value))
      seconds = std::clamp<int64_t>(m->minutes, 0, kAnyAlarmLead / 60) * 60;
    lead = std::max(lead.value_or(0), seconds);
  }
  return lead;
}

// --- Occurrence index --------------------------------------------------------------------------

// A stored second count as an instant; values beyond the dates' range are held to its ends.
// Held, not read as the epoch: a row from a damaged or hand-edited store would otherwise turn up
// on 1 January 1970 and in every range that asks about that day, and its end could come before
// its start.
cm::Instant stored_instant(int64_t seconds) { return cm::Instant{seconds, 0}.clamped(); }

int64_t midnight(int64_t day, Zone zone) {
  auto date = cm::Date::from_days(day);
  if (!date) return day < 0 ? cm::kEarliestInstant.seconds : cm::kLatestInstant.seconds;
  return tz::instant(cm::WallTime{*date}, zone).seconds;
}

struct MeetingKey {
  std::string uid;
  Bounds time;
  bool operator==(const MeetingKey&) const = default;
};
struct MeetingKeyHash {
  std::size_t operator()(const MeetingKey& k) const noexcept {
    return cm::hash_mix(std::hash<std::string>{}(k.uid), std::hash<Bounds>{}(k.time));
  }
};

// An occurrence as the range statement gives it, before its event's columns are read.
struct RangeRow {
  EventId event_id;
  CalendarId calendar_id;
  std::optional<std::string> color;
  Bounds time;
  bool busy = false;
  cm::CalendarSource source = cm::CalendarSource::Local;
  bool is_default = false;
};

Result<RangeRow> range_row(const Row& r) {
  RangeRow out;
  RangeRow& o = out;
  VOREL_ASSIGN(o.event_id, r.get<EventId>(0));
  VOREL_ASSIGN(o.calendar_id, r.get<CalendarId>(1));
  VOREL_ASSIGN(o.color, r.get<std::optional<std::string>>(2));
  if (!r.is_null(3)) {
    VOREL_ASSIGN(int64_t start, r.get<int64_t>(3));
    VOREL_ASSIGN(int64_t end, r.get<int64_t>(4));
    o.time = Bounds{Bounds::Instants{stored_instant(start), stored_instant(end)}};
  } else {
    VOREL_ASSIGN(int32_t start, r.get<int32_t>(5));
    VOREL_ASSIGN(int32_t end, r.get<int32_t>(6));
    o.time = Bounds{Bounds::Days{start, end}};
  }
  VOREL_ASSIGN(o.busy, r.get<bool>(7));
  VOREL_ASSIGN(out.source, r.get<cm::CalendarSource>(8));
  VOREL_ASSIGN(out.is_default, r.get<bool>(9));
  return out;
}

// The event's columns of an occurrence row; each occurrence takes a copy of them.
Result<OccurrenceRow> event_columns(const Row& r) {
  OccurrenceRow o;
  VOREL_ASSIGN(o.title, r.get<std::string>(0));
  VOREL_ASSIGN(o.location, r.get<std::string>(1));
  VOREL_ASSIGN(o.status, r.get<cm::EventStatus>(2));
  VOREL_ASSIGN(o.show_as, r.get<cm::ShowAs>(3));
  VOREL_ASSIGN(o.my_response, r.get<std::optional<cm::Response>>(4));
  VOREL_ASSIGN(o.meeting_provider, r.get<std::optional<cm::MeetingProvider>>(5));
  VOREL_ASSIGN(o.join_url, r.get<std::optional<std::string>>(6));
  VOREL_ASSIGN(o.has_attendees, r.get<bool>(7));
  VOREL_ASSIGN(o.uid, r.get<std::string>(8));
  return o;
}

// Sorting: the start instant, all-day rows first at the same instant, then the end (timed) or
// the number of days (all-day).
struct Order {
  int64_t start;
  int timed;
  int64_t then;
  auto operator<=>(const Order&) const = default;
};

Order order_of(const Bounds& b, Zone zone) {
  if (const auto* d = std::get_if<Bounds::Days>(&b.value))
    return Order{midnight(d->start, zone), 0, int64_t{d->end} - d->start};
  const auto& i = std::get<Bounds::Instants>(b.value);
  return Order{i.start.seconds, 1, i.end.seconds};
}

}  // namespace

std::string_view occurrence_range_sql() { return kRange; }
std::array<std::string_view, 2> item_lookup_sql() { return {kItemUids, kMasterUids}; }
std::string_view occurrence_longest_sql() { return kLongest; }

std::string moment_text(const Moment& moment) {
  std::string out;
  if (const auto* d = std::get_if<cm::Date>(&moment.value)) {
    put_date(out, *d);
    return out;
  }
  const auto& local = std::get<cm::Local>(moment.value);
  put_date(out, local.wall.date);
  out += 'T';
  put_digits(out, local.wall.hour, 2);
  put_digits(out, local.wall.minute, 2);
  put_digits(out, local.wall.second, 2);
  if (!local.zone.is_floating()) {
    out += ' ';
    out += local.zone.name();
  }
  return out;
}

std::optional<Moment> moment_from_text(std::string_view text) {
  if (auto space = text.find(' '); space != std::string_view::npos) {
    auto wall = wall_of(text.substr(0, space));
    auto zone = tz::named(text.substr(space + 1));
    if (!wall || !zone) return std::nullopt;
    return Moment{cm::Local{*wall, *zone}};
  }
  if (text.size() == 8) {
    auto date = date_of(text);
    if (!date) return std::nullopt;
    return Moment{*date};
  }
  auto wall = wall_of(text);
  if (!wall) return std::nullopt;
  return Moment{cm::Local{*wall, Zone::floating()}};
}

namespace {

Result<EventId> write_event(Connection& conn, Statement& insert, CalendarId calendar,
                            std::string_view remote_id, const std::optional<std::string>& etag,
                            const EventData& event, const std::optional<std::string>& blob) {
  std::string recurrence_id = event.recurrence_id ? moment_text(*event.recurrence_id) : "";
  std::optional<cm::MeetingProvider> provider;
  std::optional<std::string_view> join_url;
  if (event.meeting) {
    provider = event.meeting->provider;
    join_url = event.meeting->join_url;
  }
  VOREL_TRY(insert.bind(calendar, remote_id, etag, event.uid, recurrence_id, cm::to_json(event),
                        event.title, event.location, event.status, event.show_as,
                        event.my_response(), event.sequence, provider, join_url,
                        !event.attendees.empty(), blob, alarms_column(event), alarm_lead(event)));
  VOREL_TRY(run(insert));
  return EventId{conn.last_insert_rowid()};
}

}  // namespace

Result<EventId> insert_event(Connection& conn, CalendarId calendar, std::string_view remote_id,
                             const std::optional<std::string>& etag, const EventData& event,
                             const std::optional<std::string>& blob) {
  VOREL_ASSIGN(auto insert, conn.prepare(kInsertEvent));
  return write_event(conn, insert, calendar, remote_id, etag, event, blob);
}

struct ItemBatch::Held {
  Statement event;
  PlaceStatements place;
};

namespace {
Result<void> rebuild(Connection& conn, PlaceStatements* held, CalendarId calendar,
                     std::string_view uid, const Horizon& horizon);
}  // namespace

ItemBatch::ItemBatch(Connection& conn, CalendarId calendar, const Horizon& horizon)
    : conn_(conn), calendar_(calendar), horizon_(horizon) {}
ItemBatch::~ItemBatch() = default;
ItemBatch::ItemBatch(ItemBatch&&) noexcept = default;

Result<bool> ItemBatch::apply(std::string_view remote_id, const std::optional<std::string>& etag,
                              std::span<const EventData> events,
                              const std::optional<std::string>& blob) {
  if (!held_) {
    VOREL_ASSIGN(auto event, conn_.prepare(kInsertEvent));
    VOREL_ASSIGN(auto place, PlaceStatements::prepare(conn_));
    held_ = std::make_unique<Held>(Held{std::move(event), std::move(place)});
  }
  if (!empty_at_start_) {
    VOREL_ASSIGN(bool any,
                 conn_.query_one<bool>("SELECT EXISTS (SELECT 1 FROM event WHERE calendar_id = ?1)",
                                       calendar_));
    empty_at_start_ = !any;
  }
  // In a calendar that began empty, an item the batch has not written has no rows to count.
  const bool known_new = *empty_at_start_ && !touched_items_.contains(std::string(remote_id));
  if (!known_new) {
    using Counts = std::tuple<int64_t, int64_t>;
    VOREL_ASSIGN(auto counts, conn_.query_one<Counts>(kItemRows, calendar_, remote_id, etag));
    auto [rows, tagged] = counts;
    if (etag && rows > 0 && rows == tagged) return false;
    if (rows > 0) {
      VOREL_TRY(add_uids(conn_, kItemUids, calendar_, remote_id, pending_));
      VOREL_TRY(conn_.execute(kDeleteItem, calendar_, remote_id));
    }
  }
  if (*empty_at_start_) touched_items_.emplace(remote_id);
  // The item's events by UID, and whether their rows all stay: two events of one item with the
  // same recurrence id take one row.
  std::map<std::string_view, SeriesRows> written;
  std::set<std::string> recurrence_ids;
  bool one_row_each = true;
  for (const auto& event : events) {
    VOREL_ASSIGN(EventId id,
                 write_event(conn_, held_->event, calendar_, remote_id, etag, event, blob));
    one_row_each =
        recurrence_ids.insert(event.recurrence_id ? moment_text(*event.recurrence_id) : "")
            .second &&
        one_row_each;
    SeriesRows& series = written[event.uid];
    if (!event.recurrence_id && series.master) continue;  // a second master is never placed
    series.add(id, event, !event.recurrence_id);
  }
  for (auto& [uid, series] : written) {
    // Placed from the events in hand, with no read back, when the calendar holds no other row of
    // the UID; otherwise from the store once the batch is done. In a calendar that began empty,
    // a UID no earlier item of the batch wrote has only this item's rows.
    bool whole = false;
    if (one_row_each) {
      const std::string key(uid);
      if (*empty_at_start_ && !touched_uids_.contains(key)) {
        whole = true;
      } else {
        VOREL_ASSIGN(int64_t stored, conn_.query_one<int64_t>(kSeriesCount, calendar_, uid));
        whole = stored == static_cast<int64_t>(series.overrides.size() + (series.master ? 1 : 0));
      }
    }
    if (*empty_at_start_) touched_uids_.emplace(uid);
    if (!whole) {
      pending_.emplace(uid);
      continue;
    }
    VOREL_TRY(place_series(conn_, held_->place, calendar_, uid, series, horizon_, true));
    if (auto it = pending_.find(uid); it != pending_.end()) pending_.erase(it);
  }
  return true;
}

Result<bool> ItemBatch::remove(std::string_view remote_id, bool item_only) {
  VOREL_TRY(add_uids(conn_, kItemUids, calendar_, remote_id, pending_));
  VOREL_ASSIGN(int64_t deleted, conn_.execute(kDeleteItem, calendar_, remote_id));
  if (!item_only) {
    // Overrides a provider keeps as items of their own, naming this item as their master.
    VOREL_TRY(add_uids(conn_, kMasterUids, calendar_, remote_id, pending_));
    VOREL_ASSIGN(int64_t filed, conn_.execute(kDeleteFiled, calendar_, remote_id));
    deleted += filed;
  }
  return deleted > 0;
}

Result<void> ItemBatch::finish() {
  PlaceStatements* held = held_ ? &held_->place : nullptr;
  for (const auto& uid : pending_) VOREL_TRY(rebuild(conn_, held, calendar_, uid, horizon_));
  pending_.clear();
  return {};
}

Result<bool> apply_item(Connection& conn, CalendarId calendar, std::string_view remote_id,
                        const std::optional<std::string>& etag, std::span<const EventData> events,
                        const std::optional<std::string>& blob, const Horizon& horizon) {
  ItemBatch batch(conn, calendar, horizon);
  VOREL_ASSIGN(bool written, batch.apply(remote_id, etag, events, blob));
  if (written) VOREL_TRY(batch.finish());
  return written;
}

Result<bool> remove_item(Connection& conn, CalendarId calendar, std::string_view remote_id,
                         bool item_only, const Horizon& horizon) {
  ItemBatch batch(conn, calendar, horizon);
  VOREL_ASSIGN(bool removed, batch.remove(remote_id, item_only));
  VOREL_TRY(batch.finish());
  return removed;
}

Result<void> set_event_data(Connection& conn, EventId id, const EventData& event) {
  VOREL_TRY(conn.execute(
      "UPDATE event SET data = ?2, my_response = ?3, alarms = ?4, alarm_lead = ?5 WHERE id = ?1",
      id, cm::to_json(event), event.my_response(), alarms_column(event), alarm_lead(event)));
  return {};
}

Result<std::map<std::string, std::optional<std::string>>> known_items(Connection& conn,
                                                                      CalendarId calendar) {
  using Item = std::tuple<std::string, std::optional<std::string>>;
  // Read from the event_item index alone, in its byte order, which is the map's.
  VOREL_ASSIGN(
      auto rows,
      conn.query_all<Item>(
          "SELECT remote_id, max(etag) FROM event WHERE calendar_id = ?1 GROUP BY remote_id",
          calendar));
  std::map<std::string, std::optional<std::string>> items;
  for (auto& [remote_id, etag] : rows)
    items.emplace_hint(items.end(), std::move(remote_id), std::move(etag));
  return items;
}

Result<std::set<std::string>> item_uids(Connection& conn, CalendarId calendar,
                                        std::string_view remote_id) {
  std::set<std::string> uids;
  VOREL_TRY(add_uids(conn, kItemUids, calendar, remote_id, uids));
  return uids;
}

namespace {

// rebuild_series with the placement statements given, or fetched from the cache when none are.
Result<void> rebuild(Connection& conn, PlaceStatements* held, CalendarId calendar,
                     std::string_view uid, const Horizon& horizon) {
  SeriesRows series;
  std::optional<EventData> master;  // what series.master points at
  bool any = false;
  {
    VOREL_ASSIGN(auto st, conn.prepare(kSeriesEvents));
    VOREL_TRY(st.bind(calendar, uid));
    for (;;) {
      VOREL_ASSIGN(bool has, st.step());
      if (!has) break;
      any = true;
      const Row row = st.row();
      VOREL_ASSIGN(EventId id, row.get<EventId>(0));
      VOREL_ASSIGN(bool is_master, row.get<bool>(1));
      if (is_master && series.master) continue;  // a second master is never placed
      // Read in place: the JSON is parsed once and never kept.
      sqlite3_stmt* raw = row.raw();
      if (sqlite3_column_type(raw, 2) != SQLITE_TEXT)
        return std::unexpected(detail::column_type_error(raw, 2, "text"));
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
      auto event = cm::event_from_json(
          std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 2))));
      if (!event) {
        // One broken row must not keep the rest of the series, or every later one, unplaced.
        spdlog::warn("stored event {} cannot be read, so it is left out of its series: {}",
                     id.value, event.error().text());
        continue;
      }
      if (is_master) {
        master = std::move(*event);
        series.add(id, *master, true);
      } else {
        series.overrides.push_back(std::move(*event));
        series.override_ids.push_back(id);
      }
    }
  }
  if (!any) {
    VOREL_TRY(conn.execute(kDeleteSeriesRows, calendar, uid));
    VOREL_TRY(conn.execute(kSeriesGone, calendar, uid));
    return {};
  }
  if (held) return place_series(conn, *held, calendar, uid, series, horizon, false);
  VOREL_ASSIGN(auto st, PlaceStatements::prepare(conn));
  return place_series(conn, st, calendar, uid, series, horizon, false);
}

}  // namespace

Result<void> rebuild_series(Connection& conn, CalendarId calendar, std::string_view uid,
                            const Horizon& horizon) {
  return rebuild(conn, nullptr, calendar, uid, horizon);
}

Result<std::vector<std::pair<CalendarId, std::string>>> stale_series(Connection& conn, Zone zone,
                                                                     int64_t threshold) {
  using Series = std::tuple<CalendarId, std::string>;
  VOREL_ASSIGN(auto rows,
               conn.query_all<Series>(kStale, zone.name(), threshold, recur::kExpansionVersion));
  std::vector<std::pair<CalendarId, std::string>> out;
  out.reserve(rows.size());
  for (auto& [id, uid] : rows) out.emplace_back(id, std::move(uid));
  return out;
}

Result<std::vector<OccurrenceRow>> occurrences(Connection& conn, Date first, Date end, Zone zone) {
  const int64_t t1 = tz::instant(cm::WallTime{first}, zone).seconds;
  const int64_t t2 = tz::instant(cm::WallTime{end}, zone).seconds;
  const int64_t d1 = first.days(), d2 = end.days();

  // One read transaction for the call, unless the caller holds one: alone, each statement (one
  // per event) takes and drops the database's shared locks, and may see a newer version.
  const bool own = sqlite3_get_autocommit(conn.raw()) != 0;
  if (own) VOREL_TRY(conn.execute_batch("BEGIN"));
  struct Ending {
    Connection* conn;
    ~Ending() {
      if (conn) detail::rollback_if_open(*conn);
    }
  } ending{own ? &conn : nullptr};

  using Longest = std::tuple<std::optional<int64_t>, std::optional<int64_t>>;
  VOREL_ASSIGN(auto longest, conn.query_one<Longest>(kLongest));
  const int64_t lt = std::get<0>(longest).value_or(0);
  const int64_t ld = std::get<1>(longest).value_or(0);

  std::vector<RangeRow> found;
  {
    VOREL_ASSIGN(auto st, conn.prepare(kRange));
    VOREL_TRY(st.bind(t1, t2, lt, d1, d2, ld));
    for (;;) {
      VOREL_ASSIGN(bool has, st.step());
      if (!has) break;
      VOREL_ASSIGN(RangeRow r, range_row(st.row()));
      found.push_back(std::move(r));
    }
  }

  // Each event read once, in id order, so that neighbouring rows share their pages.
  std::vector<EventId> ids;
  ids.reserve(found.size());
  for (const auto& r : found) ids.push_back(r.event_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<OccurrenceRow> events;
  events.reserve(ids.size());
  {
    VOREL_ASSIGN(auto st, conn.prepare(kRangeEvent));
    for (EventId id : ids) {
      VOREL_TRY(st.bind(id));
      VOREL_ASSIGN(bool has, st.step());
      // An occurrence row outlives its event only through a fault; it is left out.
      if (!has) {
        events.push_back({});
        events.back().event_id = EventId{};
        continue;
      }
      VOREL_ASSIGN(OccurrenceRow columns, event_columns(st.row()));
      columns.event_id = id;
      events.push_back(std::move(columns));
    }
  }

  std::vector<OccurrenceRow> kept;
  kept.reserve(found.size());
  std::vector<series::CopyRank> ranks;
  ranks.reserve(found.size());
  std::unordered_map<MeetingKey, std::size_t, MeetingKeyHash> seen;
  seen.reserve(found.size());
  for (auto& r : found) {
    const auto at = std::lower_bound(ids.begin(), ids.end(), r.event_id) - ids.begin();
    const OccurrenceRow& event = events[static_cast<std::size_t>(at)];
    if (event.event_id != r.event_id) continue;
    OccurrenceRow row = event;
    row.calendar_id = r.calendar_id;
    row.color = std::move(r.color);
    row.time = r.time;
    row.busy = r.busy;
    const auto rank = series::copy_rank(row.uid, r.source, r.is_default, row.calendar_id);
    auto [it, fresh] = seen.try_emplace(MeetingKey{row.uid, row.time}, kept.size());
    if (fresh) {
      kept.push_back(std::move(row));
      ranks.push_back(rank);
      continue;
    }
    // Another calendar's copy of a meeting already seen: count it, let its busy time show, and
    // keep whichever copy ranks first.
    OccurrenceRow& k = kept[it->second];
    const uint32_t copies = k.copies + 1;
    const bool busy = k.busy || row.busy;
    if (rank < ranks[it->second]) {
      k = std::move(row);
      ranks[it->second] = rank;
    }
    k.copies = copies;
    k.busy = busy;
  }

  std::vector<Order> keys;
  keys.reserve(kept.size());
  for (const auto& row : kept) keys.push_back(order_of(row.time, zone));
  std::vector<std::size_t> index(kept.size());
  std::iota(index.begin(), index.end(), std::size_t{0});
  std::stable_sort(index.begin(), index.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  // Put in that order in place, one cycle of the permutation at a time: a second vector of rows
  // this size is a fresh block from the allocator on every call.
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] == i) continue;
    OccurrenceRow held = std::move(kept[i]);
    std::size_t at = i;
    while (index[at] != i) {
      const std::size_t from = index[at];
      kept[at] = std::move(kept[from]);
      index[at] = at;
      at = from;
    }
    kept[at] = std::move(held);
    index[at] = at;
  }
  return kept;
}

}  // namespace vorel::store::calendar
