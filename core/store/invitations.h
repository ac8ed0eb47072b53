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
#include <vector>

#include "core/calendar/model/calendar.h"
#include "core/calendar/model/event.h"
#include "core/calendar/model/time.h"
#include "core/error/error.h"
#include "core/model/ids.h"
#include "core/model/invitation.h"
#include "core/store/connection.h"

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
  Unanswered,  // a request still to come without an answer that holds
  Accepted,
  Tentative,
  Declined,
  Delegated,
  Cancelled,  // the organizer cancelled it
  Plain,      // the mark alone
};

// The threads holding a request whose event has not ended by `now` (unix seconds), each once.
Result<std::vector<model::ThreadId>> to_come(Connection& conn, int64_t now);

// The earliest moment after `now` (unix seconds) at which the mark a list shows for an invitation
// changes by itself: a request still to come stops waiting for an answer when its event ends.
// None when no request is still to come. `zone` is for the calendar store's occurrences.
Result<std::optional<int64_t>> next_invitation_change(Connection& conn, int64_t now,
                                                      std::string_view zone);

// The threads of to_come, in its order, whose state in thread_invitations is Unanswered: a
// request not organised by the receiving account itself, not cancelled and not answered.
Result<std::vector<model::ThreadId>> unanswered_threads(Connection& conn, int64_t now,
                                                        std::string_view zone);

// The state shown for each of the threads that holds invitation rows; threads without rows have
// no entry. Within a thread the newest invitation (replies last) decides: the user's own
// meeting or a reply is Plain, a cancellation Cancelled, a request its stored answer, else
// Unanswered while its event has not ended at `now`. The calendar store will complete this with
// calendar copies, occurrences in `zone` and the organizer checks; until then `zone` is unused.
Result<std::unordered_map<model::ThreadId, InvitationState>> thread_invitations(
    Connection& conn, std::span<const model::ThreadId> threads, int64_t now, std::string_view zone);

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

}  // namespace vorel::store::invitations
