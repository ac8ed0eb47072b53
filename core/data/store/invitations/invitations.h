// The calendar store's invitation rows that the message store keeps in step with stored bodies,
// the invitation re-scan's work list, a first form of the states that mail lists show, and the
// lookups of the user's calendar copy of an invitation's event. The states are completed with
// the answers to invitations, which build on those lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/model/invitation.h"
#include "core/base/model/invitation_method.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::invitations {

// One entry of the invitation re-scan; `blob` is empty when the message is gone or has no body.
struct ScanEntry {
  model::MessageId message_id;
  std::string blob;
  bool operator==(const ScanEntry&) const = default;
};

// Replaces the message's invitation rows with `found`, in order; a later invitation with the
// uid and recurrence id of an earlier one is ignored. An empty list only deletes.
Result<void> set_invitations(Connection& conn, model::MessageId message,
                             std::span<const model::Invitation> found);

// Up to `limit` entries of the invitation re-scan, in no set order.
Result<std::vector<ScanEntry>> invitation_scan_batch(Connection& conn, int64_t limit);

// Stores the invitations found in the message when it still exists, and takes it off the work
// list in every case.
Result<void> finish_invitation_scan(Connection& conn, model::MessageId message,
                                    std::span<const model::Invitation> found);

// What a list row shows for its thread's invitation, beside the calendar mark. One byte, so rows
// stay small; the answered cases carry the response.
enum class InvitationState : uint8_t {
  Unanswered,  // a request from the organizer still to come without an answer that holds
  Accepted,
  Tentative,
  Declined,
  Delegated,
  Cancelled,  // the organizer cancelled it
  Plain,      // the mark alone
};

// A thread's state and the next moment after `now` (unix seconds) at which it changes by itself.
struct Shown {
  InvitationState state = InvitationState::Plain;
  std::optional<int64_t> changes_at;
  bool operator==(const Shown&) const = default;
};

// The state shown for each of the threads that holds invitation rows; threads without rows have
// no entry. Within a thread the newest invitation (replies last) that comes from the meeting's
// organizer decides: the user's own meeting or a reply is Plain; a cancellation from the
// organizer, or one with a SEQUENCE at least the request's, Cancelled; a request the answer that
// holds for the version shown, else Unanswered while its event has not ended. `zone` places
// floating times and dates. A stored timing that does not read fails the call with
// "invitation timing of <uid>: <reason>".
Result<std::unordered_map<model::ThreadId, Shown>> shown(Connection& conn,
                                                         std::span<const model::ThreadId> threads,
                                                         int64_t now,
                                                         ::vorel::calendar::model::Zone zone);

// shown reduced to the states; `zone` is an IANA name (the local zone when it names none).
Result<std::unordered_map<model::ThreadId, InvitationState>> thread_invitations(
    Connection& conn, std::span<const model::ThreadId> threads, int64_t now, std::string_view zone);

// The threads holding a request whose event has not ended by `now` (unix seconds), each once.
Result<std::vector<model::ThreadId>> to_come(Connection& conn, int64_t now);

// The earliest moment after `now` at which the mark of a thread of to_come changes by itself.
Result<std::optional<int64_t>> next_invitation_change(Connection& conn, int64_t now,
                                                      std::string_view zone);

// The threads of to_come, in its order, whose state is Unanswered.
Result<std::vector<model::ThreadId>> unanswered_threads(Connection& conn, int64_t now,
                                                        std::string_view zone);

// One other stored version of an invitation.
struct VersionRow {
  model::MessageId message_id;
  model::InvitationMethod method = model::InvitationMethod::Request;
  int64_t sequence = 0;
  std::string organizer;
  std::string from_addr;
  std::optional<std::string> blob;
  bool operator==(const VersionRow&) const = default;
};

// The requests, additions and cancellations of `uid` that the account's other messages carry, for
// the series when `recurrence_id` is none, else for that occurrence; highest SEQUENCE first, then
// newest message first.
Result<std::vector<VersionRow>> invitation_versions(
    Connection& conn, model::AccountId account, std::string_view uid,
    const std::optional<::vorel::calendar::model::Moment>& recurrence_id,
    model::MessageId leave_out, ::vorel::calendar::model::Zone zone);

// (organizer, sender) of every stored request of `uid` in the account's mail, oldest first;
// messages the program made up itself are left out.
Result<std::vector<std::pair<std::string, std::string>>> request_senders(Connection& conn,
                                                                         model::AccountId account,
                                                                         std::string_view uid);

// --- The user's calendar copy of an invitation's event ----------------------------------------
//
// A meeting held in several calendars counts once: the copy of the provider that created it, then
// a default calendar's, then the lowest calendar id (calendar::series::copy_rank). Only shown
// calendars count. With an account, only its calendars count and the copies the user added to
// them (store::added) are left out; without one, every shown calendar counts, added copies too.

// The user's calendar copy of an invitation's event.
struct StoredEvent {
  ::vorel::calendar::model::EventData event;
  ::vorel::calendar::model::EventId id;
  ::vorel::calendar::model::CalendarId calendar;
  ::vorel::calendar::model::CalendarSource source;
  bool operator==(const StoredEvent&) const = default;
};

using CalendarFilter = std::function<bool(const ::vorel::calendar::model::Calendar&)>;

// The best-ranked stored event with `uid` in a calendar that `keep` keeps: the single event or
// series master when `recurrence_id` is none, else the override of that occurrence (a date and a
// time on that date name the same one; floating times are placed in `zone`). An override in a
// worse-ranked calendar is found when better ones lack it. Rows are read best first and none
// past the chosen one, so a damaged event ranked below it does not fail the lookup; a damaged
// one read before it fails it with "stored event <id>: <reason>".
Result<std::optional<StoredEvent>> stored_event_in(
    Connection& conn, std::string_view uid,
    const std::optional<::vorel::calendar::model::Moment>& recurrence_id,
    std::optional<model::AccountId> account, ::vorel::calendar::model::Zone zone,
    const CalendarFilter& keep);

// stored_event_in keeping every calendar.
Result<std::optional<StoredEvent>> stored_event(
    Connection& conn, std::string_view uid,
    const std::optional<::vorel::calendar::model::Moment>& recurrence_id,
    std::optional<model::AccountId> account, ::vorel::calendar::model::Zone zone);

// Every stored event with `uid` (single, master and overrides) of the best-ranked calendar that
// holds it, in store order; empty when none does. Other calendars' rows are not read.
Result<std::vector<::vorel::calendar::model::EventData>> stored_series(
    Connection& conn, std::string_view uid, std::optional<model::AccountId> account);

// --- Answers to invitations -------------------------------------------------------------------
//
// The store's memory of the answers the user gave, per account, UID and occurrence: the answer,
// whether the organizer was told, the reply mail that told it, the versions answered and a new
// time proposed with it. The calendar's own copy of the event says more and wins when there is one.

struct GivenAnswer {
  ::vorel::calendar::model::Response answer = ::vorel::calendar::model::Response::Accepted;
  std::string note;
  bool notify = true;
  std::optional<std::pair<::vorel::calendar::model::Instant, ::vorel::calendar::model::Instant>>
      proposed;
  bool operator==(const GivenAnswer&) const = default;
};

// A reply mail in the outbox, by its row id.
struct ReplyMail {
  enum class State : uint8_t { Queued, Sent };
  State state = State::Queued;
  int64_t id = 0;
  bool operator==(const ReplyMail&) const = default;
};

// An answer with the versions it went to; none for answers kept before versions were.
struct RememberedAnswer {
  ::vorel::calendar::model::Response answer = ::vorel::calendar::model::Response::Accepted;
  std::optional<std::vector<::vorel::calendar::model::EventData>> versions;
  bool operator==(const RememberedAnswer&) const = default;
};

// Stores an answer for the occurrence, or for the whole series when `occurrence` is none; a
// series answer takes back the still-queued replies of its occurrences' answers and forgets them.
Result<void> remember_answer(Connection& conn, model::AccountId account, std::string_view uid,
                             const std::optional<::vorel::calendar::model::Moment>& occurrence,
                             const GivenAnswer& given,
                             std::span<const ::vorel::calendar::model::EventData> versions,
                             std::optional<int64_t> reply);

// The answer stored for exactly that row, with its reply mail while it is queued or sent.
Result<std::optional<std::pair<GivenAnswer, std::optional<ReplyMail>>>> given_answer(
    Connection& conn, model::AccountId account, std::string_view uid,
    const std::optional<::vorel::calendar::model::Moment>& occurrence);

// The answer that speaks for the occurrence: its own, else the series'. Fails with
// "answered version of <uid>: <reason>" when the stored versions do not read.
Result<std::optional<RememberedAnswer>> remembered_answer(
    Connection& conn, model::AccountId account, std::string_view uid,
    const std::optional<::vorel::calendar::model::Moment>& occurrence);

// Every answer kept for the meeting: the series' own under no occurrence, and one for each
// occurrence answered alone, in recurrence-id order. Fails as remembered_answer does.
Result<std::vector<std::pair<std::optional<::vorel::calendar::model::Moment>, RememberedAnswer>>>
remembered_answers(Connection& conn, model::AccountId account, std::string_view uid);

// The versions an answer is judged against, with the occurrence shown.
struct Current {
  std::vector<::vorel::calendar::model::EventData> events;
  std::optional<::vorel::calendar::model::Moment> occurrence;
};

// The answer a card or list shows: the user's attendee in a synced calendar copy, else the
// remembered answer, else a feed or local copy's; needs-action when an answer exists but does not
// hold for the current versions.
std::optional<::vorel::calendar::model::Response> shown_answer(
    const std::optional<StoredEvent>& copy, const std::optional<RememberedAnswer>& remembered,
    const std::optional<Current>& current, ::vorel::calendar::model::Zone zone);

// What answering needs of a stored mail: its account, body and sender.
struct InvitationMail {
  model::AccountId account_id;
  std::optional<std::string> blob;
  std::string from_addr;
  bool operator==(const InvitationMail&) const = default;
};
Result<std::optional<InvitationMail>> invitation_mail(Connection& conn, model::MessageId message);

// The newest queued or sent mail written in answer to the message without a draft.
Result<std::optional<ReplyMail>> calendar_answer_to(Connection& conn, model::MessageId message);

// The newest queued or sent outbox row with that Message-ID in the account.
Result<std::optional<ReplyMail>> outbox_mail(Connection& conn, model::AccountId account,
                                             std::string_view message_id);

}  // namespace vorel::store::invitations
