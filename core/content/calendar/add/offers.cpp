// Add offers and the calendars of the Add to calendar menu.
#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/calendar/add/add.h"
#include "core/content/calendar/card/texts.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/card_facts.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::calendar::add {

namespace {

using model::CalendarSource;

bool addable_source(CalendarSource source) {
  return source == CalendarSource::Graph || source == CalendarSource::Google ||
         source == CalendarSource::CalDav;
}

}  // namespace

// Filters the calendars first and picks the default from the survivors, so the default is one the
// menu lists.
Result<std::vector<Choice>> choices(store::Connection& conn, std::string_view uid,
                                    const std::optional<std::string>& organizer) {
  VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
  VOREL_ASSIGN(auto last, store::added::last_added_calendar(conn));
  VOREL_ASSIGN(auto calendars, store::calendar::calendars(conn));
  std::vector<Choice> out;
  // Runs parallel to out: both grow together below, so an index found here is valid there.
  std::vector<bool> provider_default;
  for (const model::Calendar& c : calendars) {
    if (!c.account_id || !addable_source(c.source) || !c.shown) continue;
    if (c.access != model::Access::Owner && c.access != model::Access::Write) continue;
    auto account = std::find_if(accounts.begin(), accounts.end(),
                                [&](const auto& a) { return a.id == *c.account_id; });
    if (account == accounts.end()) continue;
    if (organizer && text::ascii_iequals(text::trim(*organizer), account->address)) continue;
    VOREL_ASSIGN(bool holds, store::cards::holds_uid(conn, c.id, uid));
    if (holds) continue;
    out.push_back(Choice{c.name, account->address, c.color, c.id, false});
    provider_default.push_back(c.is_default);
  }
  // An empty list must leave here, since the default is set through an iterator that needs an
  // element.
  if (out.empty()) return out;
  // The last used calendar counts only if it passed the filters above.
  auto chosen = std::find_if(out.begin(), out.end(),
                             [&](const Choice& c) { return last && c.calendar_id == *last; });
  if (chosen == out.end()) {
    // Searches from the back, so the last flagged calendar wins. With flags true, false, true,
    // false, the distance to rend is 3, which gives index 2.
    auto it = std::find(provider_default.rbegin(), provider_default.rend(), true);
    chosen = it == provider_default.rend()
                 ? out.begin()
                 : out.begin() + (std::distance(it, provider_default.rend()) - 1);
  }
  chosen->is_default = true;
  return out;
}

// The stamp decides only between equal sequences: sequence 1 with a later stamp does not beat
// sequence 2. On a tie, an unstamped invitation is not newer, while a stamped one beats a version
// without a stamp.
bool newer(const invitation::Invitation& invitation, const store::added::WrittenVersion& version) {
  if (invitation.event.sequence != version.sequence)
    return invitation.event.sequence > version.sequence;
  return invitation.stamp && (!version.stamp || *version.stamp < *invitation.stamp);
}

Result<Offers> offers(store::Connection& conn, const invitation::Invitation& invitation,
                      const card::Context& context) {
  Offers out;
  if (invitation.method != invitation::Method::Request || !invitation.has_start) return out;
  const std::string& uid = invitation.event.uid;
  const auto& rid = invitation.event.recurrence_id;
  model::Zone here = card::zone_of(context);
  VOREL_ASSIGN(auto copy, store::added::added_copy(conn, context.account, uid));
  // Same lookup order as copy_target(): the occurrence's own event, then the whole one.
  std::optional<store::invitations::StoredEvent> event;
  if (copy) {
    if (rid) {
      VOREL_ASSIGN(event, store::added::added_event(conn, context.account, uid, rid, here));
    }
    if (!event) {
      VOREL_ASSIGN(event,
                   store::added::added_event(conn, context.account, uid, std::nullopt, here));
    }
  }
  // A copy whose event is gone is treated like no copy, so the meeting can be offered for adding
  // again.
  if (!copy || !event) {
    VOREL_ASSIGN(auto own, store::invitations::stored_event(conn, uid, rid, context.account, here));
    if (own) return out;
    std::optional<std::string> organizer;
    if (invitation.event.organizer) organizer = invitation.event.organizer->address;
    // Only whether the list is empty matters here; Add is offered when at least one calendar could
    // take the meeting.
    VOREL_ASSIGN(auto listed, choices(conn, uid, organizer));
    if (!listed.empty()) out.add = card::Adding{context.message};
    return out;
  }
  // Points into copy->written, so that vector must not change while this is in use.
  const store::added::WrittenVersion* version = nullptr;
  for (const auto& w : copy->written)
    if (rid && w.recurrence_id && invitation::same_occurrence(w.recurrence_id, rid, here)) {
      version = &w;
      break;
    }
  // An occurrence without its own entry is measured against the whole-event version: if that was
  // written at sequence 3, an occurrence at 3 with the same stamp brings no update.
  if (!version)
    for (const auto& w : copy->written)
      if (!w.recurrence_id) {
        version = &w;
        break;
      }
  // When no version matches at all there is nothing to compare with, and the update is offered.
  if (version && !newer(invitation, *version)) return out;
  VOREL_ASSIGN(auto calendar, store::calendar::calendar(conn, copy->calendar_id));
  out.update = card::Updating{context.message, calendar.name};
  return out;
}

}  // namespace vorel::calendar::add
