// Answering an invitation found in mail: the answer recorded with its reply mail in one store
// transaction, so that a reply is never queued for an answer that was not recorded, and a repeated
// answer never sends a second mail.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/content/calendar/answer_ical/imip.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/content/compose/build.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/calendar/series/series.h"
#include "core/data/root/vorel.h"
#include "core/data/store/calendar/event_rows.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/calendar/sources/source.h"

namespace vorel::calendar::respond {

// One answer on its way into the store, with the reply mail that tells the organizer.
struct Recording {
  std::string uid;
  std::optional<model::Moment> occurrence;
  vorel::model::AccountId account_id;
  store::invitations::GivenAnswer value;
  std::vector<model::EventData> events;  // the versions answered
  std::optional<compose::Built> mail;    // with its blob, present together
  std::string blob;
  std::optional<model::Response> shown;  // the answer the card showed
};

// The events an answer goes with: the answered occurrence alone (its override, or the occurrence
// the series places there) when one is answered and found, else all of them.
std::vector<model::EventData> answered(std::vector<model::EventData> events,
                                       const std::optional<model::Moment>& occurrence,
                                       model::Zone zone);

// The response an answer records: accepted, tentative or declined.
model::Response response_of(rsvp::Answer answer);

// Whether the new answer only repeats the earlier one that is still shown.
bool again(const store::invitations::GivenAnswer& value, std::optional<model::Response> shown,
           const std::optional<store::invitations::GivenAnswer>& earlier);

// Records the answer and decides its reply mail inside the caller's write transaction: a repeat
// reuses the earlier reply (made due at once while queued), a changed answer takes a still-queued
// earlier reply back, and the same proposal already in the outbox is not queued twice. True when
// a reply is queued.
Result<bool> record(store::Connection& conn, const Recording& recording, int64_t now);

struct Request {
  vorel::model::MessageId message;
  // The occurrence answered, none for the event as sent (a series or single event). For a
  // message it is the card's, set when resolving: the one the card shows when `occurrence_only`
  // asks for it, and always for an invitation to one occurrence.
  std::optional<model::Moment> occurrence;
  rsvp::Answer answer = rsvp::Answer::Accept;
  std::string note;
  bool notify = true;
  // A new time proposed with a maybe or a decline (UTC start and end).
  std::optional<std::pair<model::Instant, model::Instant>> new_time;
  // Answered from a stored event's detail instead of a message's card: the event, with the
  // bounds of the occurrence shown when only that occurrence is answered.
  struct Event {
    model::EventId id;
    std::optional<model::Bounds> bounds;
  };
  std::optional<Event> event;
  bool occurrence_only = false;  // answer only the occurrence a message's card shows
};

struct Outcome {
  std::string told;  // the sentence for the user
  bool queued = false;
  // The calendar whose copy the provider answered.
  std::optional<model::CalendarId> changed_calendar;
  vorel::model::AccountId account{0};  // the answering account, whose worker sends the reply
};

// A message's raw text: the stored one, else fetched from its account's server.
using MessageSource =
    std::function<asio::awaitable<Result<std::string>>(vorel::model::MessageId message)>;

// Answers the invitation a stored message carries by an iMIP reply to its organizer (none when
// the organizer is not to be told), the message's text taken from `message_source`. The reply's
// blob is written before the transaction; a failed transaction leaves only that unreferenced blob.
asio::awaitable<Result<Outcome>> answer_by_mail(const root::Vorel& vorel, asio::thread_pool& pool,
                                                const Request& request, model::Zone zone,
                                                int64_t now, const MessageSource& message_source);

// --- Answering through the calendar's provider ------------------------------------------------

// Who records the answer besides the store: the provider of the user's copy, quietly or telling
// the organizer itself, or nobody.
enum class ProviderAnswer { Quiet, Notify, NoProvider };
struct Plan {
  bool mail = false;  // the program mails the organizer itself
  ProviderAnswer provider = ProviderAnswer::NoProvider;
  bool operator==(const Plan&) const = default;
};

// The route by the source of the user's copy (none: no copy). Refuses a new time that would not
// reach the organizer, and copies in the desktop's own calendar store.
Result<Plan> plan(std::optional<model::CalendarSource> source, bool notify, bool new_time);

// What an answer acts on, from the rows of its series (in id order): the master or single event,
// with the occurrence's override when it has one; without a master, the override itself.
Result<rsvp::Target> target(std::vector<store::event_rows::SeriesRow> rows, model::EventId id,
                            const rsvp::Scope& scope, model::Zone here, std::string address);

// The stored event's calendar and what the answer acts on, with the raw objects of its rows. Each
// read is one of its own on the blocking pool; no transaction spans them.
asio::awaitable<Result<std::pair<model::Calendar, rsvp::Target>>> target_of(
    const root::Vorel& vorel, asio::thread_pool& pool, model::EventId id, const rsvp::Scope& scope,
    const std::optional<std::string>& remote_id, model::Zone here);

// The stored event's series: its master, if the calendar holds one, and its overrides, in id order.
Result<std::pair<std::optional<model::EventData>, std::vector<model::EventData>>> series_parts(
    store::Connection& conn, model::EventId id);

// The recurrence id of the occurrence of the stored event's series whose bounds in `zone` are
// `shown`: an override's own recurrence id, else the start the series' rule gives it. Fails with
// "Vorel has no occurrence of this meeting at that time." (not found) when none has those bounds.
Result<model::Moment> occurrence_at(store::Connection& conn, model::EventId id,
                                    const model::Bounds& shown, model::Zone zone);

// The recurrence id of the occurrence of the stored event's series that typed text names: a day
// ("2026-11-12", its one occurrence starting that day on the local clock) or a recurrence id
// ("20261112", "20261112T100000" on the series' clock, "20261112T100000Z" in UTC).
Result<model::Moment> occurrence(const root::Vorel& vorel, model::EventId id,
                                 std::string_view text);

// Refuses a calendar shared with the user, whose answers are its owner's.
Result<void> own_calendar(const model::Calendar& calendar, std::string_view address);

// The addresses that count as the user's for a meeting: `me`, then those of the event's
// attendees marked as the user, when the event lies in a calendar the user owns (for Google, the
// user's own calendar).
std::vector<std::string> addresses(std::string_view me,
                                   const std::optional<model::Calendar>& calendar,
                                   const std::optional<model::EventData>& event);

// Whether the event's organizer is `address` (ASCII case ignored).
bool organizes(const model::EventData& event, std::string_view address);

// The event with the user's answer and comment on their attendee, added when missing.
model::EventData with_answer(model::EventData event, const rsvp::Rsvp& rsvp,
                             std::string_view address);

// The version of an object a provider wrote back after an answer.
struct Written {
  std::vector<model::EventData> events;
  std::optional<std::string> etag;
  std::optional<std::string> blob;
};

// Shows the answer in the store at once, inside the caller's write: the written version replaces
// the object's rows, else the answer is recorded in the rows it covers and the series' occurrences
// are rebuilt.
Result<void> store_answer(store::Connection& conn, model::CalendarId calendar,
                          const rsvp::Target& target, const rsvp::Rsvp& rsvp,
                          std::string_view remote_id, std::optional<Written> written,
                          const series::Horizon& horizon);

// Whether an event's detail offers answering: someone else organizes it, the user is a guest, and
// it lies in the user's own calendar of a provider that records answers.
bool can_answer(std::string_view me, const model::Calendar& calendar,
                const model::EventData& event);

// The provider behind a calendar, made anew for each answer.
using SourceFor =
    std::function<asio::awaitable<Result<sources::Source>>(const model::Calendar& calendar)>;

// Brings one calendar up to date with its provider.
using SyncCalendar = std::function<asio::awaitable<Result<void>>(model::CalendarId calendar)>;

// Answers the invitation a stored message carries: through the provider of the user's copy of
// the meeting when the user's calendars hold one, by an iMIP reply when the route says so, and
// recorded with its reply mail in one transaction. A provider that fails leaves nothing recorded
// and nothing queued. Without a copy of its own, the copy the user added to a calendar follows
// the answer quietly; when it cannot, the answer stands and its text says the copy didn't change.
asio::awaitable<Result<Outcome>> answer_at(const root::Vorel& vorel, asio::thread_pool& pool,
                                           const Request& request, model::Zone zone, int64_t now,
                                           const SourceFor& source_for, const SyncCalendar& sync,
                                           const MessageSource& message_source);

}  // namespace vorel::calendar::respond
