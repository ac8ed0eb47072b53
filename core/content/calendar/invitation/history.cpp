// An invitation mail judged against the other versions of its meeting.
#include "core/content/calendar/invitation/history.h"

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/update/update.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::calendar::update {

namespace {

namespace inv = store::invitations;
using invitation::Method;

// Tells whether the sender is one of the listed services that may send in a guest's name;
// from_guest then accepts a sender that differs from the guest's own address.
bool is_service(std::string_view sender) {
  return std::ranges::any_of(kServiceSenders, [&](auto s) { return same_address(sender, s); });
}

// True when one of the events lists the guest as an attendee; an empty list of events invites
// nobody.
bool invites(const std::vector<model::EventData>& events, std::string_view guest) {
  return std::ranges::any_of(events, [&](const model::EventData& e) {
    return std::ranges::any_of(e.attendees, [&](const model::Attendee& a) {
      return same_address(a.person.address, guest);
    });
  });
}

}  // namespace

// Turns the stored rows about one UID, or one occurrence of it, into versions with their events.
// Rows whose sequence is above `newest` are reported without being read, so callers that need
// events pass kNoNewest.
Result<std::vector<VersionMail>> mails(const UpdateContext& context,
                                       const std::optional<std::string>& organizer,
                                       std::string_view uid,
                                       const std::optional<model::Moment>& recurrence_id,
                                       int64_t newest) {
  VOREL_ASSIGN(auto rows, inv::invitation_versions(context.connection, context.account, uid,
                                                   recurrence_id, context.message, context.zone));
  // Only mail that counts as sent by the organizer may speak for the meeting. Filtering before the
  // cut below keeps other senders' mail from pushing real versions out of the limit.
  std::erase_if(rows, [&](const inv::VersionRow& row) {
    return !sent_by(context.addresses, organizer, row.organizer, row.from_addr);
  });
  if (rows.size() > kMaxVersionMails) rows.resize(kMaxVersionMails);

  std::vector<VersionMail> out;
  for (const auto& row : rows) {
    // For the caller it is enough to know that such a version exists. With newest 3, a row of
    // sequence 4 gives its method and sequence, but no events and no stamp, and its blob is never
    // loaded.
    if (row.sequence > newest) {
      out.push_back(VersionMail{row.method, {}, Version{row.sequence, std::nullopt}});
      continue;
    }
    // A row without a blob, or whose blob can't be fetched, is passed over, so the result may hold
    // fewer versions than there are rows.
    if (!row.blob) continue;
    auto raw = context.blobs.get(*row.blob);
    if (!raw) continue;
    const auto found = invitation::find(*raw, context.addresses);
    // Chooses the event that gives the mail its version. Without a recurrence id that must be the
    // series itself, never one of its changed occurrences.
    auto picked = std::ranges::find_if(found, [&](const invitation::Invitation& i) {
      if (i.event.uid != uid) return false;
      if (!recurrence_id) return !i.event.recurrence_id;
      return invitation::same_occurrence(i.event.recurrence_id, recurrence_id, context.zone);
    });
    if (picked == found.end()) continue;
    VersionMail mail{row.method, {}, Version{picked->event.sequence, picked->stamp}};
    // Takes all events of the UID and not only the picked one, so the changed occurrences sent
    // along with a series stay with it.
    for (const auto& i : found)
      if (i.event.uid == uid) mail.events.push_back(i.event);
    out.push_back(std::move(mail));
  }
  return out;
}

// Decides whether a counter-proposal comes from somebody the meeting was sent to. The organizer
// must fit, the sender must be the proposing guest or a service, and that guest must appear in the
// stored series or in an earlier invitation.
Result<bool> from_guest(const UpdateContext& context, const std::optional<std::string>& organizer,
                        const invitation::Invitation& invitation) {
  if (!organizer) return false;
  const auto& event = invitation.event;
  if (event.organizer) {
    if (!same_address(event.organizer->address, *organizer)) return false;
  } else if (std::ranges::none_of(context.addresses,
                                  [&](const auto& a) { return same_address(a, *organizer); })) {
    return false;
  }
  const model::Attendee* guest = proposer(event, context.sender);
  if (!guest) return false;
  const std::string& address = guest->person.address;
  // The guest's name in the event isn't enough: the mail must come from that address, or from a
  // listed service.
  if (!same_address(context.sender, address) && !is_service(context.sender)) return false;

  VOREL_ASSIGN(auto series, inv::stored_series(context.connection, event.uid, context.account));
  // The stored series answers most cheaply; mails are loaded only when it doesn't list the guest.
  if (invites(series, address)) return true;
  VOREL_ASSIGN(auto versions, mails(context, organizer, event.uid, std::nullopt, kNoNewest));
  // A guest may have been invited to a single occurrence only, so that occurrence's own mails are
  // searched as well.
  if (event.recurrence_id) {
    VOREL_ASSIGN(auto own, mails(context, organizer, event.uid, event.recurrence_id, kNoNewest));
    versions.insert(versions.end(), own.begin(), own.end());
  }
  return std::ranges::any_of(versions, [&](const VersionMail& v) {
    // A cancellation lists attendees too, but it doesn't invite them.
    return v.method != Method::Cancel && invites(v.events, address);
  });
}

// Works out what an occurrence looked like before a change of its own: from the newest mailed
// series that isn't a cancellation, or from the stored series when there is no such mail.
Result<std::optional<model::EventData>> occurrence_before(
    const UpdateContext& context, const std::optional<std::string>& organizer, std::string_view uid,
    const model::Moment& recurrence_id) {
  VOREL_ASSIGN(auto versions, mails(context, organizer, uid, std::nullopt, kNoNewest));
  // Points into `versions`, which must not change while it is in use.
  const VersionMail* newest = nullptr;
  for (const auto& v : versions) {
    if (v.method == Method::Cancel) continue;
    // Among equal versions the last one wins.
    if (!newest || !(v.version < newest->version)) newest = &v;
  }
  std::vector<model::EventData> series;
  if (newest) {
    series = newest->events;
  } else {
    VOREL_ASSIGN(series, inv::stored_series(context.connection, uid, context.account));
  }
  return series::occurrence(series, recurrence_id, context.zone);
}

// First checks that the sender may speak for the meeting, then compares versions from mails, then
// the stored copy, and last the series behind an occurrence. The order matters, since later steps
// override or fill in what earlier ones found.
Result<History> history(const UpdateContext& context, const invitation::Invitation& invitation) {
  const auto& event = invitation.event;
  auto& conn = context.connection;
  VOREL_ASSIGN(auto organizer,
               update::organizer(conn, context.account, context.addresses, event.uid));
  History out;
  switch (invitation.method) {
    case Method::Request:
    case Method::Add:
    case Method::Cancel:
    case Method::DeclineCounter:
      // These methods are the organizer's to send. An event without an organizer fails as well,
      // and the result then holds nothing but the flag.
      if (!event.organizer ||
          !sent_by(context.addresses, organizer, event.organizer->address, context.sender)) {
        out.not_from_organizer = true;
        return out;
      }
      break;
    case Method::Counter: {
      VOREL_ASSIGN(bool guest, from_guest(context, organizer, invitation));
      if (!guest) {
        out.not_from_guest = true;
        return out;
      }
      break;
    }
    case Method::Reply:
    case Method::Refresh:
    case Method::Publish:
      break;
  }

  const Version current{event.sequence, invitation.stamp};
  // Passing the event's own sequence as `newest` means that mails of a higher sequence are noted
  // without loading them.
  VOREL_ASSIGN(auto versions,
               mails(context, organizer, event.uid, event.recurrence_id, event.sequence));
  // Cancelling the whole series also ends this occurrence, so the series' cancellations join the
  // versions; its other mails say nothing about the occurrence itself.
  if (event.recurrence_id) {
    VOREL_ASSIGN(auto series, mails(context, organizer, event.uid, std::nullopt, event.sequence));
    for (auto& v : series)
      if (v.method == Method::Cancel) versions.push_back(std::move(v));
  }
  std::optional<Version> later;
  // Points into `versions`, so nothing may be added to that list from here on.
  const VersionMail* previous = nullptr;
  // Keeps the highest version above the current one and the highest below it. With current
  // sequence 2 and mails of 1, 3 and 4, `previous` is 1 and `newer` is the method of 4. A mail of
  // equal version changes neither, and a cancellation is never `previous`.
  for (const auto& v : versions) {
    if (current < v.version) {
      if (!later || *later < v.version) {
        later = v.version;
        out.newer = v.method;
      }
    } else if (v.version < current && v.method != Method::Cancel) {
      if (!previous || previous->version < v.version) previous = &v;
    }
  }
  if (previous) out.previous = previous->events;

  VOREL_ASSIGN(auto account, store::accounts::account(conn, context.account));
  const auto own = [&](const model::Calendar& c) { return c.is_own(account.address); };
  VOREL_ASSIGN(auto copy, inv::stored_event_in(conn, event.uid, event.recurrence_id,
                                               context.account, context.zone, own));
  bool take_copy = false;
  if (copy) {
    const auto& c = copy->event;
    // Copies from Graph aren't judged by sequence; for them a difference in time stands in for a
    // difference in version.
    const bool comparable = copy->source != model::CalendarSource::Graph;
    const bool cancelled = c.status == model::EventStatus::Cancelled;
    // A cancelled copy is what this mail itself asks for, so it isn't taken as news. It serves
    // only as the state before, when its sequence is lower or, for Graph, its time differs.
    if (invitation.method == Method::Cancel && cancelled) {
      if (!out.newer)
        take_copy = comparable ? c.sequence < current.sequence : !same_time(c, event, context.zone);
    } else if (comparable) {
      // A copy of sequence 3 against a mail of 2 shows that the mail is outdated, even if the mail
      // that brought the change was never found.
      if (c.sequence > current.sequence) {
        if (cancelled)
          out.newer = Method::Cancel;
        else if (!out.newer)
          out.newer = Method::Request;
      } else if (cancelled && c.sequence == current.sequence) {
        out.newer = Method::Cancel;
      } else {
        // The copy's sequence is equal or lower here. Equal means it already shows this version
        // and can't serve as the state before.
        take_copy = !out.newer && c.sequence != current.sequence;
      }
    } else if (cancelled) {
      out.newer = Method::Cancel;
    } else {
      take_copy = !out.newer && !same_time(c, event, context.zone);
    }
  }
  // A mail at least as high in sequence as the copy is kept, so the copy replaces `previous` only
  // when it is more recent than the mails.
  if (take_copy && !(previous && previous->version.sequence >= copy->event.sequence)) {
    if (event.recurrence_id) {
      out.previous = {copy->event};
    } else {
      VOREL_ASSIGN(out.previous, inv::stored_series(conn, event.uid, context.account));
    }
    out.newer.reset();
  }

  // A live occurrence of a cancelled series is outdated too. The series counts when its sequence
  // is at least the mail's, or in every case when it comes from Graph.
  if (event.recurrence_id && invitation.method != Method::Cancel) {
    VOREL_ASSIGN(auto series, inv::stored_event_in(conn, event.uid, std::nullopt, context.account,
                                                   context.zone, own));
    if (series && series->event.status == model::EventStatus::Cancelled &&
        (series->event.sequence >= current.sequence ||
         series->source == model::CalendarSource::Graph))
      out.newer = Method::Cancel;
  }

  // Last resort for an occurrence with no earlier version of its own: it is derived from the
  // series as it stood, so a first change still has something to be compared with.
  if (event.recurrence_id && out.previous.empty()) {
    VOREL_ASSIGN(auto before,
                 occurrence_before(context, organizer, event.uid, *event.recurrence_id));
    if (before) out.previous = {std::move(*before)};
  }
  return out;
}

}  // namespace vorel::calendar::update
