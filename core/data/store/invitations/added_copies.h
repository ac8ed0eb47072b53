// Copies of invitations the user added to a calendar of their choice (Add to calendar): where each
// copy lives, whose meeting it is and which versions were written into it, the calendar event a
// copy stands for, and the calendar Add to calendar used last. Every function runs inside the
// caller's read or write and never opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::store::added {

using CalendarId = ::vorel::calendar::model::CalendarId;
using Moment = ::vorel::calendar::model::Moment;
using Instant = ::vorel::calendar::model::Instant;
using Zone = ::vorel::calendar::model::Zone;

// One version of an invitation written into a copy.
struct WrittenVersion {
  std::optional<Moment> recurrence_id;  // none: the whole series or a single event
  int64_t sequence = 0;
  std::optional<Instant> stamp;  // the invitation's DTSTAMP, when it had one
  bool operator==(const WrittenVersion&) const = default;
};

// An account's copy of one invitation.
struct AddedCopy {
  CalendarId calendar_id;
  std::string remote_id;                // the provider's id of the object created for the copy
  std::string organizer;                // only mail from this address updates or removes the copy
  std::vector<WrittenVersion> written;  // in the order they were written
  bool operator==(const AddedCopy&) const = default;
};

// The account's copy of the invitation `uid`, or none. A stored version list that does not read
// fails with "added copy of <uid>: <reason>" and leaves the row as it is.
Result<std::optional<AddedCopy>> added_copy(Connection& conn, model::AccountId account,
                                            std::string_view uid);
// Records the copy, replacing the account's earlier one of `uid`.
Result<void> remember_added(Connection& conn, model::AccountId account, std::string_view uid,
                            const AddedCopy& copy);
// Forgets the copy; a missing one is no error.
Result<void> forget_added(Connection& conn, model::AccountId account, std::string_view uid);
// Whether the calendar holds an added copy of `uid`, for any account.
Result<bool> is_added_copy(Connection& conn, CalendarId calendar, std::string_view uid);

// The stored event the account's copy stands for: its series or single event when
// `recurrence_id` is none, else the changed occurrence naming the same time (floating times
// placed in `zone`), whether stored in the copy's object or as an object of its own whose master
// is the copy's. None without a copy, when the copy's calendar is hidden or its object is gone.
Result<std::optional<invitations::StoredEvent>> added_event(
    Connection& conn, model::AccountId account, std::string_view uid,
    const std::optional<Moment>& recurrence_id, Zone zone);
// The account's own calendar event for the invitation (invitations::stored_event with the
// account), else the event of its added copy. A failure of the first lookup is returned as is.
Result<std::optional<invitations::StoredEvent>> own_or_added(
    Connection& conn, std::string_view uid, const std::optional<Moment>& recurrence_id,
    model::AccountId account, Zone zone);

// The calendar Add to calendar used last; none when unset or when the setting is no number.
Result<std::optional<CalendarId>> last_added_calendar(Connection& conn);
Result<void> set_last_added_calendar(Connection& conn, CalendarId calendar);

}  // namespace vorel::store::added
