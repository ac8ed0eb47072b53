// The answers given to invitations, their reply mails in the outbox, and which answer a card or
// list shows.
#include <fmt/format.h>

#include <algorithm>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/update/update.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/mail/outbox.h"

namespace vorel::store::invitations {

namespace {

namespace cal = ::vorel::calendar;
using cal::model::EventData;
using cal::model::Moment;
using cal::model::Response;

// There is one row for each account, uid and recurrence id, and a new answer overwrites all the
// rest, so an old note or proposed time does not outlive it. The series is stored under an empty
// recurrence id because SQLite treats NULLs as distinct in a unique key: with NULL the conflict
// would not arise and rows would pile up.
constexpr std::string_view kRemember =
    "INSERT INTO invitation_answer (account_id, uid, recurrence_id, answer, note, notify, reply, "
    "version, proposed_start, proposed_end)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10)\n         ON CONFLICT (account_id, uid, recurrence_id) DO UPDATE SET answer = "
    "excluded.answer, note = excluded.note,\n           notify = excluded.notify, reply = "
    "excluded.reply, version = excluded.version,\n           proposed_start = "
    "excluded.proposed_start, proposed_end = excluded.proposed_end";
// Only replies still queued are found; one already sent cannot be called back.
constexpr std::string_view kOccurrenceReplies =
    "SELECT o.id FROM invitation_answer a JOIN outbox o ON o.id = a.reply\n             WHERE "
    "a.account_id = ?1 AND a.uid = ?2 AND a.recurrence_id != '' AND o.state = 'queued'";
// The condition on recurrence_id spares the row of the series, which remember_answer has just
// written.
constexpr std::string_view kForgetOccurrences =
    "DELETE FROM invitation_answer WHERE account_id = ?1 AND uid = ?2 AND recurrence_id != ''";
// The left join keeps an answer that has no reply mail, with the outbox id and state both NULL.
// The recurrence id must match exactly: an occurrence does not fall back to the series here,
// unlike in kRemembered.
constexpr std::string_view kGiven =
    "SELECT a.answer, a.note, a.notify, o.id, o.state, a.proposed_start, a.proposed_end FROM "
    "invitation_answer a LEFT JOIN outbox o ON o.id = a.reply\n             WHERE a.account_id = "
    "?1 AND a.uid = ?2 AND a.recurrence_id = ?3";
// The empty text sorts first, so the answer to the series comes before those to single
// occurrences.
constexpr std::string_view kAllRemembered =
    "SELECT recurrence_id, answer, version FROM invitation_answer WHERE account_id = ?1 AND uid = "
    "?2 ORDER BY recurrence_id";
// The comparison in ORDER BY is 0 for the occurrence's own row and 1 for the series, so the own
// row wins and the series is the fallback. Asked for the series itself, both values in the list
// are empty and only its row can match.
constexpr std::string_view kRemembered =
    "SELECT answer, version FROM invitation_answer WHERE account_id = ?1 AND uid = ?2 AND "
    "recurrence_id IN (?3, '')\n             ORDER BY recurrence_id = '' LIMIT 1";

// The text is part of the row's key, so writing and looking up must both go through here.
std::string occurrence_text(const std::optional<Moment>& occurrence) {
  return occurrence ? store::calendar::moment_text(*occurrence) : std::string();
}

// A reply in a state other than queued or sent is reported as no reply at all.
std::optional<ReplyMail> reply_mail(std::optional<int64_t> id,
                                    const std::optional<std::string>& state) {
  if (!id || !state) return std::nullopt;
  if (*state == "queued") return ReplyMail{ReplyMail::State::Queued, *id};
  if (*state == "sent") return ReplyMail{ReplyMail::State::Sent, *id};
  return std::nullopt;
}

// Empty when no attendee is marked as the user, which differs from an attendee who has yet to
// respond.
std::optional<Response> my_response(const EventData& event) {
  for (const auto& a : event.attendees)
    if (a.is_me) return a.response;
  return std::nullopt;
}

// The outbox row a query finds: queued, or sent for any other state it allows.
template <class... A>
Result<std::optional<ReplyMail>> newest_mail(Connection& conn, std::string_view sql,
                                             const A&... args) {
  using Found = std::tuple<int64_t, std::string>;
  // The query must select the id first and the state second, to fit the tuple.
  VOREL_ASSIGN(auto row, conn.query_row<Found>(sql, args...));
  if (!row) return std::optional<ReplyMail>();
  const auto state =
      std::get<1>(*row) == "queued" ? ReplyMail::State::Queued : ReplyMail::State::Sent;
  return std::optional<ReplyMail>(ReplyMail{state, std::get<0>(*row)});
}

}  // namespace

// Stores the answer, then, for a whole series, withdraws what was said about single occurrences.
// No transaction is opened here, so after an error it is up to the caller to undo the writes
// already made.
Result<void> remember_answer(Connection& conn, model::AccountId account, std::string_view uid,
                             const std::optional<Moment>& occurrence, const GivenAnswer& given,
                             std::span<const EventData> versions, std::optional<int64_t> reply) {
  std::vector<EventData> placing;
  placing.reserve(versions.size());
  // Only what timing_of keeps of each version is stored; shown_answer later compares it with the
  // current invitation to see whether the answer still holds.
  for (const auto& v : versions) placing.push_back(cal::update::timing_of(v));
  // Either both are set or both are NULL, and given_answer shows a proposal only when it finds
  // both. Only whole seconds are kept.
  std::optional<int64_t> start, end;
  if (given.proposed) {
    start = given.proposed->first.seconds;
    end = given.proposed->second.seconds;
  }
  VOREL_TRY(conn.execute(kRemember, account, uid, occurrence_text(occurrence), given.answer,
                         given.note, given.notify, reply, cal::model::to_json(placing), start,
                         end));
  // An answer to one occurrence leaves the series and the other occurrences as they are.
  if (occurrence) return {};
  // An answer to the whole series speaks for every occurrence: earlier answers to single ones,
  // and their replies still waiting, no longer count.
  VOREL_ASSIGN(auto waiting, conn.query_all<int64_t>(kOccurrenceReplies, account, uid));
  for (int64_t id : waiting) VOREL_TRY(store::outbox::cancel_send(conn, id));
  VOREL_TRY(conn.execute(kForgetOccurrences, account, uid));
  return {};
}

Result<std::optional<std::pair<GivenAnswer, std::optional<ReplyMail>>>> given_answer(
    Connection& conn, model::AccountId account, std::string_view uid,
    const std::optional<Moment>& occurrence) {
  using Out = std::pair<GivenAnswer, std::optional<ReplyMail>>;
  // Columns are read by position, so this must change together with the select list of kGiven.
  auto read = [](const Row& row) -> Result<Out> {
    GivenAnswer g;
    VOREL_ASSIGN(g.answer, row.get<Response>(0));
    VOREL_ASSIGN(g.note, row.get<std::string>(1));
    VOREL_ASSIGN(g.notify, row.get<bool>(2));
    VOREL_ASSIGN(auto id, row.get<std::optional<int64_t>>(3));
    VOREL_ASSIGN(auto state, row.get<std::optional<std::string>>(4));
    VOREL_ASSIGN(auto start, row.get<std::optional<int64_t>>(5));
    VOREL_ASSIGN(auto end, row.get<std::optional<int64_t>>(6));
    if (start && end) {
      // Seconds that make no valid instant cost only the proposal; the answer itself is still
      // returned.
      auto s = cal::model::Instant::from_unix(*start);
      auto e = cal::model::Instant::from_unix(*end);
      if (s && e) g.proposed = std::make_pair(*s, *e);
    }
    return Out{std::move(g), reply_mail(id, state)};
  };
  VOREL_ASSIGN(auto rows, conn.query_map(kGiven, read, account, uid, occurrence_text(occurrence)));
  if (rows.empty()) return std::optional<Out>();
  return std::optional<Out>(std::move(rows.front()));
}

namespace {

Result<RememberedAnswer> remembered_of(std::string_view uid, Response answer,
                                       const std::optional<std::string>& version) {
  // No versions means that none were stored, which is not the same as an empty list: shown_answer
  // then lets the answer stand without comparing.
  RememberedAnswer out{answer, std::nullopt};
  if (!version) return out;
  auto events = cal::model::events_from_json(*version);
  if (!events)
    return std::unexpected(
        Error::other(fmt::format("answered version of {}: {}", uid, events.error().text())));
  out.versions = std::move(*events);
  return out;
}

}  // namespace

// An unreadable recurrence id skips its row, but an unreadable version fails the whole call with
// the uid in the message.
Result<std::vector<std::pair<std::optional<Moment>, RememberedAnswer>>> remembered_answers(
    Connection& conn, model::AccountId account, std::string_view uid) {
  using Stored = std::tuple<std::string, Response, std::optional<std::string>>;
  VOREL_ASSIGN(auto rows, conn.query_all<Stored>(kAllRemembered, account, uid));
  std::vector<std::pair<std::optional<Moment>, RememberedAnswer>> out;
  for (const auto& [rid, answer, version] : rows) {
    std::optional<Moment> at;
    if (!rid.empty()) {
      at = store::calendar::moment_from_text(rid);
      if (!at) continue;  // a recurrence id this build can't read names no occurrence it knows
    }
    VOREL_ASSIGN(auto remembered, remembered_of(uid, answer, version));
    out.emplace_back(std::move(at), std::move(remembered));
  }
  return out;
}

// Gives the occurrence's own answer if there is one, else that of the series. With the series
// accepted and then 10 March declined, 10 March gives declined and the other days accepted. As
// remember_answer clears single answers whenever the series is answered, one found here was given
// after the latest answer to the series.
Result<std::optional<RememberedAnswer>> remembered_answer(Connection& conn,
                                                          model::AccountId account,
                                                          std::string_view uid,
                                                          const std::optional<Moment>& occurrence) {
  using Stored = std::tuple<Response, std::optional<std::string>>;
  VOREL_ASSIGN(auto row,
               conn.query_row<Stored>(kRemembered, account, uid, occurrence_text(occurrence)));
  if (!row) return std::optional<RememberedAnswer>();
  VOREL_ASSIGN(auto out, remembered_of(uid, std::get<0>(*row), std::get<1>(*row)));
  return std::optional<RememberedAnswer>(std::move(out));
}

// Picks the answer in order of trust: a synced copy's own response first, then the remembered
// answer, then the response in an unsynced copy. The first two turn into NeedsAction when the
// current invitation no longer matches what was answered.
std::optional<Response> shown_answer(const std::optional<StoredEvent>& copy,
                                     const std::optional<RememberedAnswer>& remembered,
                                     const std::optional<Current>& current, cal::model::Zone zone) {
  using cal::model::CalendarSource;
  // Webcal and local copies are left out, so for them the remembered answer goes before the
  // response in the event.
  const bool synced =
      copy && copy->source != CalendarSource::Webcal && copy->source != CalendarSource::Local;
  if (synced) {
    auto response = my_response(copy->event);
    // Without a response there is nothing to check, and without a current version there is nothing
    // to check it against.
    if (!response || !current) return response;
    const bool comparable = copy->source != CalendarSource::Graph;
    if (cal::update::holds({copy->event}, comparable, current->events, current->occurrence, zone))
      return response;
    return Response::NeedsAction;
  }
  // With nothing remembered, an unsynced copy's response is returned unchecked, even if the
  // invitation has changed.
  if (!remembered) return copy ? my_response(copy->event) : std::nullopt;
  if (!remembered->versions || !current) return remembered->answer;
  if (cal::update::holds(*remembered->versions, true, current->events, current->occurrence, zone))
    return remembered->answer;
  return Response::NeedsAction;
}

Result<std::optional<InvitationMail>> invitation_mail(Connection& conn, model::MessageId message) {
  using Found = std::tuple<model::AccountId, std::optional<std::string>, std::string>;
  // The blob column may be NULL and stays optional; a missing message gives an empty result, not
  // an error.
  VOREL_ASSIGN(auto row,
               conn.query_row<Found>(
                   "SELECT account_id, blob, from_addr FROM message WHERE id = ?1", message));
  if (!row) return std::optional<InvitationMail>();
  // Bound by reference, so the moves below take the texts out of the row instead of copying them.
  auto& [account, blob, from] = *row;
  return std::optional<InvitationMail>(InvitationMail{account, std::move(blob), std::move(from)});
}

// Rows tied to a draft are passed over. If several replies qualify, the one with the highest id
// counts.
Result<std::optional<ReplyMail>> calendar_answer_to(Connection& conn, model::MessageId message) {
  return newest_mail(conn,
                     "SELECT id, state FROM outbox WHERE replying_to = ?1 AND draft_id IS NULL AND "
                     "state IN ('queued', 'sent') ORDER BY id DESC LIMIT 1",
                     message);
}

// Looks the mail up by its message id within one account, so the same id in another account's
// outbox does not count.
Result<std::optional<ReplyMail>> outbox_mail(Connection& conn, model::AccountId account,
                                             std::string_view message_id) {
  return newest_mail(conn,
                     "SELECT id, state FROM outbox WHERE account_id = ?1 AND message_id = ?2 AND "
                     "state IN ('queued', 'sent') ORDER BY id DESC LIMIT 1",
                     account, message_id);
}

}  // namespace vorel::store::invitations
