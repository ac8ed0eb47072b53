// Versions of one meeting judged against each other.
#include "core/data/calendar/update/update.h"

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/data/calendar/recur/describe.h"
#include "core/data/calendar/series/series.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::calendar::update {

namespace {

// Weighs the versions of one meeting that the stores and mails hold. organizer() asks three
// sources in turn and passes request mails through sent_by; holds() pairs up the series events,
// then the one occurrence, and hands each pair to answer_holds, which turns to same_time when
// SEQUENCE does not settle it. No state is kept between calls, and returned pointers point into
// the caller's events.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// An event without a recurrence_id stands for the series; null when the list has no such event.
const model::EventData* series_of(const std::vector<model::EventData>& events) {
  auto it = std::ranges::find_if(events, [](const auto& e) { return !e.recurrence_id; });
  return it == events.end() ? nullptr : &*it;
}

}  // namespace

bool same_address(std::string_view a, std::string_view b) {
  return text::ascii_iequals(text::trim(a), text::trim(b));
}

bool sent_by(const std::vector<std::string>& addresses, const std::optional<std::string>& organizer,
             std::string_view named, std::string_view sender) {
  // Two blank addresses compare equal in same_address, so a blank name must be turned away before
  // the sender is compared.
  if (blank(named)) return false;
  if (organizer && !same_address(*organizer, named)) return false;
  if (same_address(sender, named)) return true;
  if (std::ranges::any_of(kServiceSenders, [&](auto s) { return same_address(sender, s); }))
    return true;
  auto own = [&](std::string_view a) {
    return std::ranges::any_of(addresses, [&](const auto& mine) { return same_address(mine, a); });
  };
  return own(named) && own(sender);
}

Result<std::optional<std::string>> organizer(store::Connection& conn,
                                             vorel::model::AccountId account,
                                             const std::vector<std::string>& addresses,
                                             std::string_view uid) {
  VOREL_ASSIGN(auto added, store::added::added_copy(conn, account, uid));
  if (added) return std::optional<std::string>(added->organizer);
  VOREL_ASSIGN(auto series, store::invitations::stored_series(conn, uid, account));
  // The first event with an organizer decides: if its address is blank, the loop stops and the
  // request mails are asked.
  for (const auto& event : series) {
    if (!event.organizer) continue;
    if (!blank(event.organizer->address))
      return std::optional<std::string>(event.organizer->address);
    break;
  }
  VOREL_ASSIGN(auto senders, store::invitations::request_senders(conn, account, uid));
  for (const auto& [named, sender] : senders)
    if (sent_by(addresses, std::nullopt, named, sender)) return std::optional<std::string>(named);
  return std::optional<std::string>();
}

const model::Attendee* proposer(const model::EventData& event, std::string_view sender) {
  for (const auto& a : event.attendees)
    if (same_address(a.person.address, sender)) return &a;
  return event.attendees.empty() ? nullptr : &event.attendees.front();
}

model::EventData timing_of(const model::EventData& event) {
  model::EventData out;
  out.uid = event.uid;
  // Must be kept: series_of would otherwise take a single occurrence for the series.
  out.recurrence_id = event.recurrence_id;
  out.this_and_future = event.this_and_future;
  out.span = event.span;
  out.recurrence = event.recurrence;
  out.status = event.status;
  out.sequence = event.sequence;
  return out;
}

bool same_time(const model::EventData& a, const model::EventData& b, model::Zone zone) {
  // An all-day event and a timed one running midnight to midnight can have equal bounds, so the
  // kind is compared first.
  if (a.span.is_all_day() != b.span.is_all_day()) return false;
  if (a.span.bounds(zone) != b.span.bounds(zone)) return false;
  return recur::same_repeat(a.recurrence, a.span, b.recurrence, b.span, zone);
}

bool answer_holds(const model::EventData& answered, bool comparable,
                  const model::EventData& current, model::Zone zone) {
  // With comparable numbers, answered 2 against current 2 holds even if the time moved; against
  // current 3 it holds only if the time is the same.
  if (comparable && answered.sequence >= current.sequence) return true;
  return same_time(answered, current, zone);
}

bool holds(const std::vector<model::EventData>& answered, bool comparable,
           const std::vector<model::EventData>& current,
           const std::optional<model::Moment>& occurrence, model::Zone zone) {
  const auto* a = series_of(answered);
  const auto* c = series_of(current);
  // A side without a series event gives nothing to compare and counts as holding, leaving the
  // occurrence to decide.
  bool result = a && c ? answer_holds(*a, comparable, *c, zone) : true;
  if (occurrence) {
    auto placed_answered = series::occurrence(answered, *occurrence, zone);
    auto placed_current = series::occurrence(current, *occurrence, zone);
    // When the occurrence is found only in the answered series, or in neither, the series result
    // stands.
    if (placed_answered && placed_current)
      result = result && answer_holds(*placed_answered, comparable, *placed_current, zone);
    else if (placed_current)
      return false;
  }
  return result;
}

}  // namespace vorel::calendar::update
