// Finding the user's calendar copy of an invitation's event among every calendar that holds its
// UID. Rows are ranked before any event JSON is read, so the JSON of a row that cannot win is
// never parsed and a damaged copy elsewhere does not hide the good one.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/series/series.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::store::invitations {

namespace {

namespace cm = ::vorel::calendar::model;
namespace series = ::vorel::calendar::series;

#define VOREL_NOT_ADDED                                                                      \
  "NOT EXISTS (SELECT 1 FROM added_copy a WHERE a.calendar_id = e.calendar_id AND (a.uid = " \
  "e.uid OR a.remote_id = e.remote_id))"

constexpr std::string_view kOne =
    "SELECT e.id, e.calendar_id, c.source, c.is_default, e.data\n         FROM event e JOIN "
    "calendar c ON c.id = e.calendar_id\n         WHERE e.uid = ?1 AND (e.recurrence_id = '') = "
    "?2 AND c.shown AND (?3 IS NULL OR (c.account_id = ?3 AND " VOREL_NOT_ADDED "))";
constexpr std::string_view kSeries =
    "SELECT e.id, e.calendar_id, c.source, c.is_default, e.data\n         FROM event e JOIN "
    "calendar c ON c.id = e.calendar_id\n         WHERE e.uid = ?1 AND c.shown AND (?2 IS NULL OR "
    "(c.account_id = ?2 AND " VOREL_NOT_ADDED "))";

#undef VOREL_NOT_ADDED

// One candidate row. `data` is kept as stored bytes: it is checked only if the row can win.
struct Candidate {
  cm::EventId id;
  cm::CalendarId calendar;
  cm::CalendarSource source;
  series::CopyRank rank;
  std::string data;
};

Result<std::vector<Candidate>> candidates(Connection& conn, std::string_view sql,
                                          std::string_view uid, const auto&... args) {
  return conn.query_map(
      sql,
      [&](const Row& row) -> Result<Candidate> {
        Candidate c;
        VOREL_ASSIGN(c.id, row.get<cm::EventId>(0));
        VOREL_ASSIGN(c.calendar, row.get<cm::CalendarId>(1));
        VOREL_ASSIGN(c.source, row.get<cm::CalendarSource>(2));
        VOREL_ASSIGN(bool is_default, row.get<bool>(3));
        c.rank = series::copy_rank(uid, c.source, is_default, c.calendar);
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row.raw(), 4));
        c.data.assign(bytes ? bytes : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), 4)));
        return c;
      },
      uid, args...);
}

Result<cm::EventData> event_of(const Candidate& c) {
  auto event = cm::event_from_json(c.data);
  if (!event) {
    return std::unexpected(
        Error::other("stored event " + c.id.to_string() + ": " + event.error().detail()));
  }
  return std::move(*event);
}

Result<std::optional<StoredEvent>> find(Connection& conn, std::string_view uid,
                                        const std::optional<cm::Moment>& recurrence_id,
                                        std::optional<model::AccountId> account, cm::Zone zone,
                                        const CalendarFilter* keep) {
  VOREL_ASSIGN(auto rows, candidates(conn, kOne, uid, !recurrence_id.has_value(), account));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  std::unordered_map<cm::CalendarId, bool> kept;
  for (const auto& row : rows) {
    if (keep) {
      auto decided = kept.find(row.calendar);
      if (decided == kept.end()) {
        VOREL_ASSIGN(auto calendar, store::calendar::calendar(conn, row.calendar));
        decided = kept.emplace(row.calendar, (*keep)(calendar)).first;
      }
      if (!decided->second) continue;
    }
    VOREL_ASSIGN(auto event, event_of(row));
    if (recurrence_id &&
        !(event.recurrence_id && event.recurrence_id->names(*recurrence_id, zone))) {
      continue;
    }
    return StoredEvent{std::move(event), row.id, row.calendar, row.source};
  }
  return std::optional<StoredEvent>();
}

}  // namespace

Result<std::optional<StoredEvent>> stored_event_in(Connection& conn, std::string_view uid,
                                                   const std::optional<cm::Moment>& recurrence_id,
                                                   std::optional<model::AccountId> account,
                                                   cm::Zone zone, const CalendarFilter& keep) {
  return find(conn, uid, recurrence_id, account, zone, &keep);
}

Result<std::optional<StoredEvent>> stored_event(Connection& conn, std::string_view uid,
                                                const std::optional<cm::Moment>& recurrence_id,
                                                std::optional<model::AccountId> account,
                                                cm::Zone zone) {
  return find(conn, uid, recurrence_id, account, zone, nullptr);
}

Result<std::vector<cm::EventData>> stored_series(Connection& conn, std::string_view uid,
                                                 std::optional<model::AccountId> account) {
  VOREL_ASSIGN(auto rows, candidates(conn, kSeries, uid, account));
  std::vector<cm::EventData> out;
  if (rows.empty()) return out;
  const auto best =
      std::min_element(rows.begin(), rows.end(),
                       [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  for (const auto& row : rows) {
    if (row.calendar != best->calendar) continue;
    VOREL_ASSIGN(auto event, event_of(row));
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace vorel::store::invitations
