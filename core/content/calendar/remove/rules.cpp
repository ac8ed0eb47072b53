// The removal rules and texts.
#include "core/content/calendar/remove/rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::calendar::remove {

namespace {

using model::CalendarSource;

// Ignores ASCII case and surrounding space, so " Ann@x" and "ann@X" are one address.
bool same_address(std::string_view a, std::string_view b) {
  return text::ascii_iequals(text::trim(a), text::trim(b));
}

}  // namespace

// The answer picks how the removal is carried out, and an error stops it with a sentence for the
// user. Webcal, Local and System each have their own, because the user has to do something
// different in each case.
Result<bool> route(CalendarSource source) {
  switch (source) {
    case CalendarSource::Graph:
    case CalendarSource::Google:
      return false;
    case CalendarSource::CalDav:
      return true;
    case CalendarSource::Webcal:
      return std::unexpected(
          Error::other("This meeting is in a subscribed calendar, which is read-only."));
    // The wording names this desktop's own local and system calendars, not another platform's.
    case CalendarSource::Local:
      return std::unexpected(
          Error::other("This meeting is in a calendar on this computer only; delete it there."));
    case CalendarSource::System:
      return std::unexpected(
          Error::other("Remove this meeting in your desktop's calendar app: Vorel can't change "
                       "the invitations it keeps."));
  }
  // A value that matches no case ends up here and is treated like Graph and Google, so a new
  // source needs its own case above.
  return false;
}

// Asks only for write access. The organizer and guest checks of `guest_copy` are not applied to a
// copy that was added from here.
std::optional<Error> added_copy(const model::Calendar& calendar) {
  if (calendar.access == model::Access::Read || calendar.access == model::Access::FreeBusy)
    return Error::other(
        "The calendar you added this meeting to is read-only now, so Vorel leaves it alone.");
  return std::nullopt;
}

// The checks run from the calendar to the event, and the first that fails gives the text. None
// means the copy may be removed.
std::optional<Error> guest_copy(const model::Calendar& calendar, std::string_view address,
                                const model::EventData& event,
                                const std::vector<std::string>& addresses) {
  // Owner access alone is not enough for Google: the calendar's remote id must also be the
  // account's address. For account a@x, a calendar with the id team@x is refused even with Owner
  // access.
  if (calendar.access != model::Access::Owner ||
      (calendar.source == CalendarSource::Google &&
       !text::ascii_iequals(calendar.remote_id, address)))
    return Error::other(
        "This meeting is in a calendar shared with you, so Vorel leaves it to the calendar's "
        "owner.");
  // The user's addresses are those passed in plus any attendee marked as the user, so an
  // invitation sent to an alias is recognized too.
  std::vector<std::string> mine = addresses;
  for (const auto& a : event.attendees)
    if (a.is_me) mine.push_back(a.person.address);
  if (!event.organizer)
    return Error::other("This event has no organizer, so it isn't a meeting Vorel can remove.");
  // Must come before the guest check: organizers are often listed as attendees of their own
  // meeting, and would pass as guests there.
  if (std::any_of(mine.begin(), mine.end(),
                  [&](const std::string& m) { return same_address(m, event.organizer->address); }))
    return Error::other(
        "You organize this meeting. Cancel it from your calendar to tell the guests.");
  if (std::any_of(event.attendees.begin(), event.attendees.end(),
                  [](const model::Attendee& a) { return a.is_me; }))
    return std::nullopt;
  return Error::other(
      "Your calendar's copy doesn't list you as a guest, so Vorel leaves it alone.");
}

Result<std::optional<std::string>> added_to(store::Connection& conn,
                                            vorel::model::AccountId account, std::string_view uid,
                                            model::CalendarId calendar) {
  VOREL_ASSIGN(auto copy, store::added::added_copy(conn, account, uid));
  // An added copy in another calendar does not count, so the caller then judges the copy it found
  // by the guest rules.
  if (copy && copy->calendar_id == calendar) return std::optional(copy->remote_id);
  return std::optional<std::string>();
}

// Finds the user's copy first, then applies the rules that fit where it came from.
Result<std::optional<Error>> refusal(store::Connection& conn, std::string_view uid,
                                     const std::optional<model::Moment>& recurrence_id,
                                     vorel::model::AccountId account, model::Zone zone) {
  std::optional<store::invitations::StoredEvent> copy;
  // The whole series is looked up first, in the synced events and then among the added copies.
  VOREL_ASSIGN(copy, store::invitations::stored_event(conn, uid, std::nullopt, account, zone));
  if (!copy) {
    VOREL_ASSIGN(copy, store::added::added_event(conn, account, uid, std::nullopt, zone));
  }
  // Only when neither place has the series is the single occurrence tried, in the same order; this
  // covers a user invited to one date only.
  if (!copy && recurrence_id) {
    VOREL_ASSIGN(copy, store::invitations::stored_event(conn, uid, recurrence_id, account, zone));
    if (!copy) {
      VOREL_ASSIGN(copy, store::added::added_event(conn, account, uid, recurrence_id, zone));
    }
  }
  // With no copy found there is nothing to refuse, so the result is a success without a refusal.
  if (!copy) return std::optional<Error>();
  VOREL_ASSIGN(auto calendar, store::calendar::calendar(conn, copy->calendar));
  VOREL_ASSIGN(auto added, added_to(conn, account, uid, copy->calendar));
  // An added copy is settled here, before the account is read, as its rule needs only the
  // calendar.
  if (added) return added_copy(calendar);
  VOREL_ASSIGN(auto row, store::accounts::account(conn, account));
  return guest_copy(calendar, row.address, copy->event, {row.address});
}

// Only the last text uses `day`; the two outcomes in which nothing was removed ignore it.
std::string said(const model::Calendar& calendar, const Deletion& outcome,
                 const std::optional<std::string>& day) {
  if (std::holds_alternative<AlreadyGone>(outcome)) {
    if (calendar.source == CalendarSource::Graph)
      return "Microsoft 365 had already cancelled it in your calendar.";
    if (calendar.source == CalendarSource::Google)
      return "Google had already removed it from your calendar.";
    return "It was already gone from your calendar.";
  }
  if (std::holds_alternative<Changed>(outcome)) return "The meeting changed; check it again.";
  // Deleted and Rewritten both end here: for the user, dropping the event and writing the series
  // back without one date read the same.
  return day ? fmt::format("Removed {} from your calendar.", *day)
             : std::string("Removed from your calendar.");
}

}  // namespace vorel::calendar::remove
