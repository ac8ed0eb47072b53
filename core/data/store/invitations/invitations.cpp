// Invitation rows of stored messages and the invitation re-scan's work list.
#include "core/data/store/invitations/invitations.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "core/base/text/unicode.h"
#include "core/data/calendar/model/json.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/calendar/update/update.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::invitations {

namespace cal = ::vorel::calendar;
using cal::model::EventData;
using cal::model::Moment;
using cal::model::Zone;

namespace {

// Keeps the invitation rows of messages and works out from them what a mail list shows for a
// thread. set_invitations and finish_invitation_scan write rows; shown reads them back in the
// order of kShown, and Judge takes them one at a time until one decides its thread, checking the
// sender, then cancellations, then the answer, then the time. thread_invitations,
// next_invitation_change and unanswered_threads reduce the result of shown, the last two for the
// threads of to_come. The order of kShown is a contract: the choice of the deciding row and the
// gathering of overrides in pick both rest on it.
constexpr std::string_view kDelete = "DELETE FROM invitation WHERE message_id = ?1";
// OR IGNORE makes a second row with the same uid and recurrence id drop out quietly, where a plain
// INSERT would fail the whole call.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO invitation (message_id, uid, recurrence_id, sequence, method, "
    "organizer, ends, timing)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// DISTINCT is needed because one thread can hold several requests. The comparison is strict: a
// meeting that ends exactly at now is over.
constexpr std::string_view kToCome =
    "SELECT DISTINCT m.thread_id FROM invitation i JOIN message m ON m.id = i.message_id WHERE "
    "i.method = 'REQUEST' AND i.ends > ?1";
// NULL NOT LIKE yields NULL, which WHERE treats as false, so the IS NULL test is what keeps
// messages without a body. The same clause stands in the two queries below.
constexpr std::string_view kCancels =
    "SELECT i.recurrence_id, i.organizer, m.from_addr FROM invitation i JOIN message m ON m.id = "
    "i.message_id\n             WHERE i.uid = ?1 AND i.method = 'CANCEL' AND i.sequence >= ?2 AND "
    "m.account_id = ?3 AND (m.blob IS NULL OR m.blob NOT LIKE 'synth:%')";
// The second parameter picks series rows when true and occurrence rows when false; which
// occurrence it is gets decided in invitation_versions, since the text alone cannot tell.
constexpr std::string_view kVersions =
    "SELECT i.message_id, i.method, i.sequence, i.organizer, m.from_addr, m.blob, i.recurrence_id "
    "FROM invitation i JOIN message m ON m.id = i.message_id\n         WHERE i.uid = ?1 AND "
    "(i.recurrence_id = '') = ?2 AND m.account_id = ?3 AND i.message_id != ?4\n           AND "
    "i.method IN ('REQUEST', 'ADD', 'CANCEL') AND (m.blob IS NULL OR m.blob NOT LIKE "
    "'synth:%')\n         ORDER BY i.sequence DESC, i.message_id DESC";
constexpr std::string_view kRequestSenders =
    "SELECT i.organizer, m.from_addr FROM invitation i JOIN message m ON m.id = i.message_id\n     "
    "    WHERE i.uid = ?1 AND m.account_id = ?2 AND i.method = 'REQUEST' AND (m.blob IS NULL OR "
    "m.blob NOT LIKE 'synth:%')\n         ORDER BY m.date, m.id";
// Within a thread, IN gives 0 or 1, which puts replies, counters and refreshes after the rest;
// then the newest message id comes first. The last key puts a series row ahead of its overrides in
// the same message, which pick needs because it only looks forward.
constexpr std::string_view kShown =
    "SELECT i.message_id, m.thread_id, m.account_id, a.address, m.from_addr, i.uid, "
    "i.recurrence_id, i.sequence, i.method, i.organizer, i.ends, i.timing\n     FROM invitation i "
    "JOIN message m ON m.id = i.message_id JOIN account a ON a.id = m.account_id WHERE "
    "m.thread_id IN (SELECT value FROM json_each(?1))\n     ORDER BY m.thread_id, i.method IN "
    "('REPLY', 'COUNTER', 'REFRESH'), m.id DESC, i.recurrence_id != ''";

// Builds the array that json_each unpacks, so one bound parameter carries a list of any length:
// ids 3 and 7 give [3,7]. Only integers go in, so nothing needs escaping.
std::string json_ids(std::span<const model::ThreadId> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i].value);
  }
  return out + "]";
}

std::optional<InvitationState> answered(cal::model::Response answer) {
  switch (answer) {
    case cal::model::Response::Accepted:
      return InvitationState::Accepted;
    case cal::model::Response::Tentative:
      return InvitationState::Tentative;
    case cal::model::Response::Declined:
      return InvitationState::Declined;
    case cal::model::Response::Delegated:
      return InvitationState::Delegated;
    case cal::model::Response::NeedsAction:
      return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

Result<void> set_invitations(Connection& conn, model::MessageId message,
                             std::span<const model::Invitation> found) {
  VOREL_TRY(conn.execute(kDelete, message));
  if (found.empty()) return {};
  VOREL_ASSIGN(auto insert, conn.prepare(kInsert));
  for (const auto& inv : found) {
    VOREL_TRY(insert.bind(message, inv.uid, inv.recurrence_id, inv.sequence, inv.method,
                          inv.organizer, inv.ends, inv.timing));
    VOREL_TRY(insert.step());
  }
  return {};
}

// The LEFT JOIN keeps entries whose message is gone, so they too can reach finish_invitation_scan
// and leave the list. Reading removes nothing, so a second call can return the same entries.
Result<std::vector<ScanEntry>> invitation_scan_batch(Connection& conn, int64_t limit) {
  return conn.query_map(
      "SELECT s.message_id, coalesce(m.blob, '') FROM invitation_scan s LEFT JOIN message m ON "
      "m.id = s.message_id LIMIT ?1",
      [](const Row& row) -> Result<ScanEntry> {
        VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
        VOREL_ASSIGN(auto blob, row.get<std::string>(1));
        return ScanEntry{id, std::move(blob)};
      },
      limit);
}

Result<void> finish_invitation_scan(Connection& conn, model::MessageId message,
                                    std::span<const model::Invitation> found) {
  VOREL_ASSIGN(bool exists, conn.query_one<bool>(
                                "SELECT EXISTS (SELECT 1 FROM message WHERE id = ?1)", message));
  if (exists) VOREL_TRY(set_invitations(conn, message, found));
  // Runs last, so when storing the rows fails the entry stays on the list and can be tried again.
  VOREL_TRY(conn.execute("DELETE FROM invitation_scan WHERE message_id = ?1", message));
  return {};
}

Result<std::vector<model::ThreadId>> to_come(Connection& conn, int64_t now) {
  return conn.query_all<model::ThreadId>(kToCome, now);
}

namespace {

// One invitation row with its message, as shown() reads it.
struct Named {
  model::MessageId message_id;
  model::ThreadId thread_id;
  model::AccountId account_id;
  std::string address;
  std::string from_addr;
  std::string uid;
  std::string recurrence_id;
  int64_t sequence = 0;
  model::InvitationMethod method = model::InvitationMethod::Request;
  std::string organizer;
  int64_t ends = 0;
  std::string timing;
};

// The numbers are column positions in kShown; a change to its SELECT list must be made here too.
Result<Named> named(const Row& row) {
  Named n;
  VOREL_ASSIGN(n.message_id, row.get<model::MessageId>(0));
  VOREL_ASSIGN(n.thread_id, row.get<model::ThreadId>(1));
  VOREL_ASSIGN(n.account_id, row.get<model::AccountId>(2));
  VOREL_ASSIGN(n.address, row.get<std::string>(3));
  VOREL_ASSIGN(n.from_addr, row.get<std::string>(4));
  VOREL_ASSIGN(n.uid, row.get<std::string>(5));
  VOREL_ASSIGN(n.recurrence_id, row.get<std::string>(6));
  VOREL_ASSIGN(n.sequence, row.get<int64_t>(7));
  VOREL_ASSIGN(n.method, row.get<model::InvitationMethod>(8));
  VOREL_ASSIGN(n.organizer, row.get<std::string>(9));
  VOREL_ASSIGN(n.ends, row.get<int64_t>(10));
  VOREL_ASSIGN(n.timing, row.get<std::string>(11));
  return n;
}

Result<EventData> read_timing(const Named& row) {
  auto event = cal::model::event_from_json(row.timing);
  if (!event)
    return std::unexpected(
        Error::other(fmt::format("invitation timing of {}: {}", row.uid, event.error().text())));
  return std::move(*event);
}

// What a request places and which occurrence its mark answers for.
struct Picked {
  std::vector<EventData> events;
  std::optional<Moment> occurrence;
  // Set only when a recurring event has an occurrence to show; state uses its end as a moment at
  // which the mark may change.
  std::optional<int64_t> occurrence_end;
};

// There are three outcomes. Without timing there are no events, only the occurrence the row names;
// a row for one occurrence or without recurrence gives its single event; a series gives itself,
// its overrides and the occurrence shown at now.
Result<Picked> pick(const std::vector<Named>& rows, std::size_t at, int64_t now, Zone zone) {
  const Named& row = rows[at];
  Picked out;
  out.occurrence = store::calendar::moment_from_text(row.recurrence_id);
  if (row.timing.empty()) return out;
  VOREL_ASSIGN(EventData event, read_timing(row));
  if (out.occurrence || !event.recurrence) {
    out.events.push_back(std::move(event));
    return out;
  }
  std::vector<EventData> overrides;
  // Rows of one message stand together with the series row first, so the scan goes forward and
  // stops at the next message. Another uid in the same message is skipped and does not end the
  // scan, because rows are not sorted by uid.
  for (std::size_t i = at + 1; i < rows.size() && rows[i].message_id == row.message_id; ++i) {
    if (rows[i].uid != row.uid || rows[i].timing.empty()) continue;
    VOREL_ASSIGN(EventData o, read_timing(rows[i]));
    overrides.push_back(std::move(o));
  }
  auto instant =
      cal::model::Instant::from_unix(now).value_or(cal::model::Instant{now, 0}.clamped());
  if (auto occ = cal::series::shown_occurrence(event, overrides, instant, zone)) {
    out.occurrence_end = cal::recur::placed(occ->span, zone).second.seconds;
    if (occ->event) {
      // An override is named by the start it replaces, not by the one it moved to: an occurrence
      // moved from Monday to Tuesday still answers to Monday.
      out.occurrence = overrides[*occ->event].recurrence_id;
    } else if (const auto* day = std::get_if<cal::model::Span::AllDay>(&occ->span.value)) {
      out.occurrence = Moment{day->start};
    } else {
      out.occurrence = Moment{std::get<cal::model::Span::Timed>(occ->span.value).start};
    }
  }
  // The moves must wait until here, since the block above still reads the event and picks an
  // override by index.
  out.events.push_back(std::move(event));
  for (auto& o : overrides) out.events.push_back(std::move(o));
  return out;
}

// Whether the user's copy cancels a request of that SEQUENCE. A Microsoft 365 copy does whatever
// its SEQUENCE: Microsoft keeps the number of its own copy, which need not follow the
// organizer's, so a lower one there says nothing about which came last.
bool cancels(const std::optional<StoredEvent>& copy, int64_t sequence) {
  // Against a request with SEQUENCE 3, a cancelled copy from a source other than Graph counts at 3
  // or more; at 2 the request is the newer one and the meeting stands.
  return copy && copy->event.status == cal::model::EventStatus::Cancelled &&
         (copy->source == cal::model::CalendarSource::Graph || copy->event.sequence >= sequence);
}

// The judging of rows, with what it looked up once per account and UID.
class Judge {
 public:
  Judge(Connection& conn, int64_t now, Zone zone, std::vector<std::string> own)
      : conn_(conn), now_(now), zone_(zone), own_(std::move(own)) {}

  // None means that this row does not decide and shown goes on to the next. The user's own
  // meetings and the reply methods are settled first because they need no lookup.
  Result<std::optional<Shown>> row(const std::vector<Named>& rows, std::size_t at) {
    const Named& r = rows[at];
    using M = model::InvitationMethod;
    if (r.method == M::Request &&
        text::ascii_iequals(text::trim_ascii(r.organizer, " \t\r\n"), r.address))
      return Shown{InvitationState::Plain, std::nullopt};
    if (r.method != M::Request && r.method != M::Cancel)
      return Shown{InvitationState::Plain, std::nullopt};
    VOREL_ASSIGN(auto organizer, organizer_of(r.account_id, r.uid));
    // Mail that does not come from the organizer must not set the state, so the row is passed over
    // and a later row of the thread may decide.
    if (!cal::update::sent_by(own_, organizer, r.organizer, r.from_addr))
      return std::optional<Shown>();
    if (r.method == M::Cancel) return Shown{InvitationState::Cancelled, std::nullopt};
    VOREL_ASSIGN(Picked picked, pick(rows, at, now_, zone_));
    return state(r, organizer, picked);
  }

 private:
  Result<std::optional<std::string>> organizer_of(model::AccountId account,
                                                  const std::string& uid) {
    auto key = std::make_pair(account.value, uid);
    // An organizer that was not found is remembered as none too, so the search is not repeated for
    // that account and uid; an error is not remembered.
    if (auto it = organizers_.find(key); it != organizers_.end()) return it->second;
    VOREL_ASSIGN(auto found, cal::update::organizer(conn_, account, own_, uid));
    organizers_.emplace(key, found);
    return found;
  }

  Result<Shown> state(const Named& r, const std::optional<std::string>& organizer,
                      const Picked& picked) {
    const std::string address = r.address;
    // Restricts both lookups below to calendars that is_own accepts for the account's address.
    auto own = [&](const cal::model::Calendar& c) { return c.is_own(address); };
    VOREL_ASSIGN(auto series,
                 stored_event_in(conn_, r.uid, std::nullopt, r.account_id, zone_, own));
    std::optional<StoredEvent> occurrence;
    if (picked.occurrence) {
      VOREL_ASSIGN(occurrence,
                   stored_event_in(conn_, r.uid, picked.occurrence, r.account_id, zone_, own));
    }
    bool cancelled = cancels(occurrence, r.sequence) || cancels(series, r.sequence);
    // Mail is searched only when neither calendar copy has settled the matter, which saves the
    // query.
    if (!cancelled) {
      VOREL_ASSIGN(cancelled, cancelled_by_mail(r, organizer));
    }
    if (cancelled) return Shown{InvitationState::Cancelled, std::nullopt};

    std::optional<StoredEvent> copy = occurrence;
    // A request for a single occurrence does not borrow the series copy; without a copy of its own
    // it relies on the remembered answer.
    if (!copy && r.recurrence_id.empty()) copy = series;
    VOREL_ASSIGN(auto remembered, remembered_answer(conn_, r.account_id, r.uid, picked.occurrence));
    std::optional<Current> current;
    if (!r.timing.empty()) current = Current{picked.events, picked.occurrence};
    auto answer = shown_answer(copy, remembered, current, zone_);
    Shown out;
    if (auto state = answer ? answered(*answer) : std::nullopt)
      out.state = *state;
    else
      out.state = r.ends > now_ ? InvitationState::Unanswered : InvitationState::Plain;
    // Keeps the earliest moment still ahead: with now 100, candidates 150 and 300 leave 150, and
    // one at 90 is ignored.
    auto later = [&](int64_t t) {
      if (t > now_ && (!out.changes_at || t < *out.changes_at)) out.changes_at = t;
    };
    if (picked.occurrence_end) later(*picked.occurrence_end);
    // The end of the meeting matters only while unanswered: at that time the state turns into
    // Plain, while an answered one stays.
    if (out.state == InvitationState::Unanswered) later(r.ends);
    return out;
  }

  // Whether the account holds a cancellation from the organizer, at least as new as the request,
  // of the whole meeting or of the request's own occurrence.
  Result<bool> cancelled_by_mail(const Named& r, const std::optional<std::string>& organizer) {
    using Cancel = std::tuple<std::string, std::string, std::string>;
    VOREL_ASSIGN(auto rows, conn_.query_all<Cancel>(kCancels, r.uid, r.sequence, r.account_id));
    const auto own_occurrence = store::calendar::moment_from_text(r.recurrence_id);
    for (const auto& [recurrence, named_organizer, from] : rows) {
      bool matches = recurrence.empty();
      // A cancellation of one occurrence can match only a request for one occurrence; a request
      // for the whole series is not touched by it.
      if (!matches && own_occurrence) {
        auto theirs = store::calendar::moment_from_text(recurrence);
        matches = theirs && theirs->names(*own_occurrence, zone_);
      }
      if (matches && cal::update::sent_by(own_, organizer, named_organizer, from)) return true;
    }
    return false;
  }

  Connection& conn_;
  int64_t now_;
  Zone zone_;
  std::vector<std::string> own_;
  std::map<std::pair<int64_t, std::string>, std::optional<std::string>> organizers_;
};

Zone zone_named(std::string_view name) {
  if (auto z = cal::tz::zone(name)) return *z;
  return cal::tz::here_zone();
}

}  // namespace

Result<std::unordered_map<model::ThreadId, Shown>> shown(Connection& conn,
                                                         std::span<const model::ThreadId> threads,
                                                         int64_t now, Zone zone) {
  std::unordered_map<model::ThreadId, Shown> out;
  if (threads.empty()) return out;
  VOREL_ASSIGN(auto rows, conn.query_map(kShown, named, json_ids(threads)));
  if (rows.empty()) return out;
  VOREL_ASSIGN(auto own, conn.query_all<std::string>("SELECT address FROM account"));
  Judge judge(conn, now, zone, std::move(own));
  std::unordered_set<model::ThreadId> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto thread = rows[i].thread_id;
    seen.insert(thread);
    // The order of rows puts the weightiest first, so the first one that decides stands and the
    // rest of the thread is not judged.
    if (out.contains(thread)) continue;
    VOREL_ASSIGN(auto decided, judge.row(rows, i));
    if (decided) out.emplace(thread, *decided);
  }
  // Threads with rows of which none decided get a plain mark; try_emplace leaves the decided
  // threads alone.
  for (auto thread : seen) out.try_emplace(thread, Shown{});
  return out;
}

Result<std::unordered_map<model::ThreadId, InvitationState>> thread_invitations(
    Connection& conn, std::span<const model::ThreadId> threads, int64_t now,
    std::string_view zone) {
  VOREL_ASSIGN(auto all, shown(conn, threads, now, zone_named(zone)));
  std::unordered_map<model::ThreadId, InvitationState> out;
  for (const auto& [thread, s] : all) out.emplace(thread, s.state);
  return out;
}

Result<std::optional<int64_t>> next_invitation_change(Connection& conn, int64_t now,
                                                      std::string_view zone) {
  VOREL_ASSIGN(auto threads, to_come(conn, now));
  VOREL_ASSIGN(auto all, shown(conn, threads, now, zone_named(zone)));
  std::optional<int64_t> earliest;
  for (const auto& [thread, s] : all)
    if (s.changes_at && (!earliest || *s.changes_at < *earliest)) earliest = s.changes_at;
  // A moment that Instant cannot represent is reported as no change.
  if (earliest && !cal::model::Instant::from_unix(*earliest)) return std::optional<int64_t>();
  return earliest;
}

Result<std::vector<model::ThreadId>> unanswered_threads(Connection& conn, int64_t now,
                                                        std::string_view zone) {
  VOREL_ASSIGN(auto all, to_come(conn, now));
  VOREL_ASSIGN(auto states, shown(conn, all, now, zone_named(zone)));
  // erase_if keeps the remaining threads in the order to_come gave them.
  std::erase_if(all, [&](model::ThreadId t) {
    auto it = states.find(t);
    return it == states.end() || it->second.state != InvitationState::Unanswered;
  });
  return all;
}

Result<std::vector<VersionRow>> invitation_versions(Connection& conn, model::AccountId account,
                                                    std::string_view uid,
                                                    const std::optional<Moment>& recurrence_id,
                                                    model::MessageId leave_out, Zone zone) {
  std::vector<VersionRow> out;
  auto read = [&](const Row& row) -> Result<bool> {
    VersionRow v;
    VOREL_ASSIGN(v.message_id, row.get<model::MessageId>(0));
    VOREL_ASSIGN(v.method, row.get<model::InvitationMethod>(1));
    VOREL_ASSIGN(v.sequence, row.get<int64_t>(2));
    VOREL_ASSIGN(v.organizer, row.get<std::string>(3));
    VOREL_ASSIGN(v.from_addr, row.get<std::string>(4));
    VOREL_ASSIGN(v.blob, row.get<std::optional<std::string>>(5));
    VOREL_ASSIGN(auto recurrence, row.get<std::string>(6));
    // The query has only told occurrences from the series. Moments are compared here because
    // different texts can name the same occurrence, such as a date and a time on that date; text
    // that does not read is skipped.
    if (recurrence_id) {
      auto theirs = store::calendar::moment_from_text(recurrence);
      if (!theirs || !theirs->names(*recurrence_id, zone)) return false;
    }
    out.push_back(std::move(v));
    return true;
  };
  VOREL_TRY(conn.query_map(kVersions, read, uid, !recurrence_id.has_value(), account, leave_out));
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> request_senders(Connection& conn,
                                                                         model::AccountId account,
                                                                         std::string_view uid) {
  using Pair = std::tuple<std::string, std::string>;
  // There is no DISTINCT in the query: a message with several request rows for the uid gives a
  // pair for each.
  VOREL_ASSIGN(auto rows, conn.query_all<Pair>(kRequestSenders, uid, account));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [o, f] : rows) out.emplace_back(std::move(o), std::move(f));
  return out;
}

}  // namespace vorel::store::invitations
