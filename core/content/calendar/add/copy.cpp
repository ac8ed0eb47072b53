// The added copy's event and the versions written into it.
#include <algorithm>

#include "core/content/calendar/add/add.h"

namespace vorel::calendar::add {

// Finds the added copy first, then its event, and returns the copy's remote id even when the event
// found is a single occurrence's row.
Result<std::optional<CopyTarget>> copy_target(store::Connection& conn,
                                              vorel::model::AccountId account, std::string_view uid,
                                              const std::optional<model::Moment>& recurrence_id,
                                              model::Zone here) {
  VOREL_ASSIGN(auto copy, store::added::added_copy(conn, account, uid));
  if (!copy) return std::optional<CopyTarget>();
  std::optional<store::invitations::StoredEvent> event;
  if (recurrence_id) {
    VOREL_ASSIGN(event, store::added::added_event(conn, account, uid, recurrence_id, here));
  }
  // Reached for a whole-event request, and also when the occurrence has no row of its own, so the
  // copy's main event stands in for it.
  if (!event) {
    VOREL_ASSIGN(event, store::added::added_event(conn, account, uid, std::nullopt, here));
  }
  if (!event) return std::optional<CopyTarget>();
  // A copy that neither repeats nor is itself an occurrence has nothing to narrow to, so it is
  // covered whole even when the invitation names an occurrence.
  const bool single = !event->event.recurrence && !event->event.recurrence_id;
  rsvp::Scope scope = !recurrence_id || single ? rsvp::Scope{rsvp::Series{}}
                                               : rsvp::Scope{rsvp::Occurrence{*recurrence_id}};
  return std::optional(CopyTarget{event->id, std::move(scope), copy->remote_id});
}

std::vector<store::added::WrittenVersion> written_after(
    std::vector<store::added::WrittenVersion> written, const invitation::Invitation& invitation,
    model::Zone here) {
  const auto& rid = invitation.event.recurrence_id;
  if (!rid)
    written.clear();
  else
    std::erase_if(written, [&](const store::added::WrittenVersion& w) {
      // Entries without a recurrence id stay, because offers() falls back to them for occurrences
      // that have no entry.
      return w.recurrence_id && w.recurrence_id->names(*rid, here);
    });
  // With whole-event sequence 1 and an occurrence at 2 recorded, writing that occurrence at 3
  // leaves 1 and 3.
  written.push_back({rid, invitation.event.sequence, invitation.stamp});
  return written;
}

}  // namespace vorel::calendar::add
