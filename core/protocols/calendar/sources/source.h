// The one place the core meets the calendar providers: the provider behind a calendar (`Source`),
// what a sync run hands back (`SyncBatch` of `Change`s), the view of an invitation being written
// into a calendar (`NewCopy`), how a removal ended (`Gone`), and `vanished`, which turns what a
// complete listing no longer shows into removals. The dispatch adds nothing of its own: it
// neither logs, retries nor reorders, and passes every provider error through unchanged.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/data/calendar/availability/schedule.h"
#include "core/data/calendar/availability/working_hours.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/store/calendar/calendar.h"

namespace vorel::calendar::sources {

// What the store deletes for a removal: only the rows of that remote id (an object missing from
// a complete listing), or also the overrides that name it as their master (a cancelled series).
enum class Removal { Vanished, Cancelled };

// Each stored remote id of a calendar with the greatest version stored for it.
using Known = std::map<std::string, std::optional<std::string>>;

// One remote object: a master with the overrides of its UID, or a single event.
struct Upsert {
  std::string remote_id;
  std::vector<model::EventData> events;
  // The object's version; the store skips an object whose stored rows all carry it.
  std::optional<std::string> etag;
  // The object as the provider sent it; the caller moves it into the blob store.
  std::optional<std::string> raw;
  bool operator==(const Upsert&) const = default;
};

struct Remove {
  std::string remote_id;
  Removal removal = Removal::Vanished;
  bool operator==(const Remove&) const = default;
};

using Change = std::variant<Upsert, Remove>;

// One sync run's result. The caller applies every Remove before every Upsert in one write, then
// stores `cursor` (none clears the stored one, so the next run starts over) and `refresh` when
// present.
struct SyncBatch {
  std::vector<Change> changes;
  std::optional<std::string> cursor;
  std::optional<int64_t> refresh;
};

// The user's answer written into an added copy.
enum class CopyAnswer { Accept, Tentative, Decline };

// The same answer in the other form.
CopyAnswer copy_answer(rsvp::Answer answer);
rsvp::Answer rsvp_answer(CopyAnswer answer);

// The user's answer to one occurrence alone.
struct OccurrenceAnswer {
  model::Moment at;
  CopyAnswer answer = CopyAnswer::Accept;
};

// A borrowed view of one invitation about to be written into a calendar; it lives only for the
// length of the write.
struct NewCopy {
  std::string_view uid;
  std::string_view text;
  std::span<const model::EventData> events;
  std::string_view address;
  std::optional<CopyAnswer> answer;  // the whole meeting's
  // Occurrences answered alone: each is written into its own override, the series keeps
  // `answer`. Every provider's create and replace writes them.
  std::span<const OccurrenceAnswer> occurrences = {};

  // The first event without a recurrence id, or none.
  const model::EventData* master() const;
  std::vector<const model::EventData*> overrides() const;
  // The answer that holds at one date (none: the series or single event): the date's own when
  // it was answered alone, else the whole meeting's.
  std::optional<CopyAnswer> answer_at(const std::optional<model::Moment>& recurrence_id,
                                      model::Zone here) const;
  std::optional<CopyAnswer> answer_for(const model::EventData& event, model::Zone here) const;
  // The dates answered alone that no event of the copy overrides, each as the series'
  // occurrence there, to be written as an override is.
  std::vector<model::EventData> answered_dates(model::Zone here) const;
};

// How a removal through a provider ended when the copy was not simply deleted.
struct Gone {
  enum class Kind {
    AlreadyGone,  // the provider no longer had the object; nothing was sent
    Changed,      // the object changed since it was read (412); nothing was removed
    Rewritten,    // the provider kept the object without the removed part: store `rewritten`
    Skipped,      // nothing to remove; the remove flow reports it like a removal
  };
  Kind kind = Kind::AlreadyGone;
  std::optional<Upsert> rewritten;
  bool operator==(const Gone&) const = default;
};

// The provider deleted the object, or it answered the delete with 404 or 410.
struct Removed {
  bool operator==(const Removed&) const = default;
};
using RemoveOutcome = std::variant<Removed, Gone>;

// What a provider stored for a new copy: the object as the provider now holds it.
struct Created {
  // The created object's remote id, and the object as stored when the provider hands it back
  // (CalDAV). Google and Microsoft 365 leave the events empty: adding then syncs the calendar,
  // which writes its rows.
  Upsert stored;
  // The calendar holds the invitation exactly as written; false when a part of it (a changed
  // occurrence of a series) did not go through.
  bool exact = true;
  // Dates answered alone whose answer the provider did not take; the copy stands without them.
  int unwritten = 0;
};

// What an answer through a provider wrote: the remote id of the item answered (the stored
// event's, or the occurrence's own), and, from CalDAV only, the object as written, which the
// caller stores at once. Without it the caller syncs the calendar to read the new version.
struct Answered {
  std::string remote_id;
  std::optional<Change> change;
};

// A newer version was written over an added copy. CalDAV hands back the object as written, to
// store at once; the other providers none, and the caller syncs the calendar.
struct Written {
  std::optional<Upsert> stored;
  // Dates answered alone whose answer the provider did not take.
  int unwritten = 0;
  bool operator==(const Written&) const = default;
};
// The copy on the server is no longer the version last read, and nothing was written: the
// caller syncs the calendar and tells the user the meeting changed there.
struct Changed {
  bool operator==(const Changed&) const = default;
};
using ReplaceOutcome = std::variant<Written, Changed>;

// One remove-only listing: a Remove with the vanished mark for every key of `known` that `seen`
// lacks (exact byte comparison), in the ascending order of `known`.
std::vector<Change> vanished(const Known& known, const std::set<std::string>& seen);

// The text an event's row is kept under within its item: its recurrence id's text, '' for none.
std::string row_key(const model::EventData& event);

// The events of one item, one per row the store keeps for it (one per recurrence id, the master
// having none), in their order. Of two that would share a row, the one with the higher SEQUENCE
// stays, else the first; each such pair is logged as a warning naming `item`.
std::vector<model::EventData> one_per_row(std::string_view item,
                                          std::vector<model::EventData> events);

// What each provider does. The CalDAV, feed, Google and Microsoft 365 sources implement it in
// their own modules; the operations with a body answer for a provider that lacks them.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual asio::awaitable<Result<SyncBatch>> sync(const model::Calendar& calendar,
                                                  const Known& known) = 0;
  virtual asio::awaitable<Result<store::calendar::Listing>> list_calendars() = 0;
  virtual asio::awaitable<Result<Created>> create(const model::Calendar& calendar,
                                                  const NewCopy& copy) = 0;
  virtual asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar& calendar,
                                                        std::string_view remote_id) = 0;
  // Removes what `target` names: the whole stored item, or one occurrence of its series. Only
  // the whole item unless the provider knows how to take one occurrence out.
  virtual asio::awaitable<Result<RemoveOutcome>> remove_target(const model::Calendar& calendar,
                                                               const rsvp::Target& target);
  // The user's answer written into the provider's copy of the meeting, which tells the
  // organizer. A copy that changed meanwhile (412) is read afresh and the answer applied again a
  // fixed number of times; it is never overwritten blindly.
  virtual asio::awaitable<Result<Answered>> answer(const model::Calendar& calendar,
                                                   const rsvp::Target& target,
                                                   const rsvp::Rsvp& rsvp);
  // A newer version of an invitation written over the copy the user added earlier: `master` is
  // the stored item of the whole event, `items` every stored item of the copy. One attempt: a
  // copy that changed since it was stored gives Changed.
  virtual asio::awaitable<Result<ReplaceOutcome>> replace(const model::Calendar& calendar,
                                                          const rsvp::Stored& master,
                                                          std::span<const rsvp::Stored> items,
                                                          const NewCopy& copy);
  // Answers a meeting the user holds a copy of; answer() unless the provider has its own way.
  virtual asio::awaitable<Result<Answered>> follow(const model::Calendar& calendar,
                                                   const rsvp::Target& target,
                                                   const rsvp::Rsvp& rsvp);
  // One schedule per address, in the order asked, over [start, end).
  virtual asio::awaitable<Result<std::vector<availability::Schedule>>> free_busy(
      std::vector<std::string> addresses, model::Instant start, model::Instant end);
  // Only Microsoft 365 knows the mailbox's working hours.
  virtual asio::awaitable<Result<std::optional<availability::WorkingHours>>> working_hours() {
    co_return std::nullopt;
  }
  // The user's own addresses as the server knows them; only CalDAV servers tell.
  virtual asio::awaitable<Result<std::vector<std::string>>> own_addresses() {
    co_return std::vector<std::string>{};
  }
};

// The provider behind one calendar, built by its caller for one operation.
class Source {
 public:
  enum class Kind { CalDav, Webcal, Google, Graph };

  Source(Kind kind, std::unique_ptr<Provider> provider)
      : kind_(kind), provider_(std::move(provider)) {}

  Kind kind() const { return kind_; }

  // Exactly one provider's sync; its batch and its errors come back unchanged.
  asio::awaitable<Result<SyncBatch>> sync(const model::Calendar& calendar, const Known& known);
  asio::awaitable<Result<store::calendar::Listing>> list_calendars();
  // A feed is read-only: it fails with "A subscribed calendar is read-only." and sends nothing.
  asio::awaitable<Result<Created>> create(const model::Calendar& calendar, const NewCopy& copy);
  // A feed fails with "This event is in a subscribed calendar, which is read-only.".
  asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar& calendar,
                                                std::string_view remote_id);
  // The whole stored item or one occurrence of it, as `target` says; a feed fails as above.
  asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar& calendar,
                                                const rsvp::Target& target);
  // None for every provider but Microsoft 365.
  asio::awaitable<Result<std::optional<availability::WorkingHours>>> working_hours();
  // The account's address and the others its CalDAV server lists for the user, or the failure
  // to ask; empty for every other provider.
  asio::awaitable<Result<std::vector<std::string>>> own_addresses();
  // The answer through the calendar's provider. A feed fails with "This event is in a subscribed
  // calendar, which is read-only, so it can't be answered." and sends nothing. Calls nothing of
  // the store: the caller stores `change` when there is one, else syncs the calendar.
  asio::awaitable<Result<Answered>> answer(const model::Calendar& calendar,
                                           const rsvp::Target& target, const rsvp::Rsvp& rsvp);
  // answer() for every provider but Microsoft 365, which answers its own way.
  asio::awaitable<Result<Answered>> follow(const model::Calendar& calendar,
                                           const rsvp::Target& target, const rsvp::Rsvp& rsvp);
  // A feed fails with "A subscribed calendar is read-only." and sends nothing.
  asio::awaitable<Result<ReplaceOutcome>> replace(const model::Calendar& calendar,
                                                  const rsvp::Stored& master,
                                                  std::span<const rsvp::Stored> items,
                                                  const NewCopy& copy);
  // CalDAV and feeds cannot look other people up: every address gets Unknown NotSupported and
  // nothing is sent.
  asio::awaitable<Result<std::vector<availability::Schedule>>> free_busy(
      std::vector<std::string> addresses, model::Instant start, model::Instant end);

 private:
  Kind kind_;
  std::unique_ptr<Provider> provider_;
};

// The provider kind a calendar of this source gets: a feed from its own address, an account's
// calendar from the account's kind ("graph", "gmail", "imap"). None for local calendars and for
// an account calendar without an account.
std::optional<Source::Kind> source_kind(model::CalendarSource source,
                                        std::optional<vorel::model::AccountKind> account);

}  // namespace vorel::calendar::sources
