// Answering invitations and finding a time: the Core methods behind the reader's invitation cards
// (answer, propose a new time, decline a guest's proposal, add to a calendar, remove a cancelled
// meeting) and behind the find-a-time panel (the busy-time look-up, slots, free times, working
// hours, the availability text and the reply that proposes a slot).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/calendar/calendar.h"
#include "bridge/compose/compose.h"
#include "bridge/core.h"
#include "bridge/wire/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/calendar/invitation/find.h"
#include "core/content/compose/body.h"
#include "core/data/calendar/availability/free.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/mail/people/thread_people.h"
#include "core/engine/calendar/sync/freebusy.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/protocols/calendar/answer_actions/add_to_calendar.h"
#include "core/protocols/calendar/answer_actions/proposal.h"
#include "core/protocols/calendar/answer_actions/remove_cancelled.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/providers/providers.h"

namespace vorel::bridge {

namespace {

namespace av = ::vorel::calendar::availability;
namespace freebusy = ::vorel::calendar::freebusy;

// An unexpected of CoreError converts to an expected of whatever value type, so a coroutine can
// co_return it directly whatever it yields on success.
std::unexpected<CoreError> failed(std::string text) {
  return std::unexpected(CoreError{CoreError::Failed{std::move(text)}});
}

// Accept and Maybe return from inside the switch. Decline breaks out to the last return, so a
// value outside the three enumerators is also taken as a decline and never as an acceptance.
calendar::rsvp::Answer to_core(InvitationAnswer answer) {
  switch (answer) {
    case InvitationAnswer::Accept:
      return calendar::rsvp::Answer::Accept;
    case InvitationAnswer::Maybe:
      return calendar::rsvp::Answer::Tentative;
    case InvitationAnswer::Decline:
      break;
  }
  return calendar::rsvp::Answer::Decline;
}

// Unix seconds as an instant; a value past the dates the system holds is the epoch.
cal::Instant at(int64_t seconds) {
  // The fallback hides a bad value from the caller, so a method that must refuse one has to test
  // from_unix itself beforehand, as propose_new_time does.
  auto instant = cal::Instant::from_unix(seconds);
  return instant ? *instant : cal::Instant{0, 0};
}

// Whole seconds only: the instant's second member is dropped, and at() puts none back.
int64_t unix_of(cal::Instant instant) { return instant.seconds; }

// The bridge's kinds are numbered one above the core's, so the two functions shift by one in
// opposite directions. This holds only while both enums list the same kinds in the same order; a
// kind added to one must be added at the same place in the other.
BusyKind to_bridge(av::BusyKind kind) { return static_cast<BusyKind>(static_cast<int>(kind) + 1); }
av::BusyKind to_core(BusyKind kind) {
  return static_cast<av::BusyKind>(static_cast<int>(kind) - 1);
}

// Keeps order and count, so that busy_of can turn the rows back into the same list when the panel
// sends them in again, apart from any part of a second.
std::vector<BusyBlock> blocks(const std::vector<av::Busy>& busy) {
  std::vector<BusyBlock> out;
  out.reserve(busy.size());
  for (const auto& b : busy) out.push_back({unix_of(b.start), unix_of(b.end), to_bridge(b.kind)});
  return out;
}

// Reverses blocks(). A time outside the range of dates becomes the epoch through at() rather than
// an error.
std::vector<av::Busy> busy_of(const std::vector<BusyBlock>& blocks) {
  std::vector<av::Busy> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back({at(b.start), at(b.end), to_core(b.kind)});
  return out;
}

// Unpacks the day mask into seven flags, lowest bit first: a mask of 0b0011111 gives five true and
// then two false. Start and end become whole minutes from midnight, with odd seconds cut off, so
// 9:00:30 is sent as 540.
WorkingHoursInfo hours_info(const av::WorkingHours& hours) {
  WorkingHoursInfo info;
  for (int day = 0; day < 7; ++day) info.days.push_back((hours.days >> day) & 1);
  info.start =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(hours.start).count());
  info.end =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(hours.end).count());
  info.zone = hours.zone;
  return info;
}

// The way back from hours_info, with the checks that values from the front end need. The zone must
// both parse as a name and exist in the time zone database. Otherwise the caller gets a Query
// error naming it, and no hours are built.
std::expected<av::WorkingHours, CoreError> hours_of(const WorkingHoursInfo& info) {
  if (!calendar::tz::named(info.zone) ||
      !calendar::tz::in_database(*calendar::tz::named(info.zone)))
    return std::unexpected(CoreError{CoreError::Query{info.zone + " is no time zone"}});
  av::WorkingHours hours;
  // Cleared first because the loop only adds bits, and any days set by default would otherwise
  // stay in the mask.
  hours.days = 0;
  // The remainder keeps the shift within the week whatever the list's length: an eighth entry sets
  // the same bit as the first. A list shorter than seven leaves the remaining days off.
  for (std::size_t i = 0; i < info.days.size(); ++i)
    if (info.days[i]) hours.days |= static_cast<uint8_t>(1u << (i % 7));
  // 1439 is 23:59, the last minute of a day. The cap comes before the multiplication, so a huge
  // value cannot overflow: 1500 is held to 1439 and gives 86340 seconds.
  hours.start = std::chrono::seconds(std::min<uint32_t>(info.start, 1439) * 60);
  hours.end = std::chrono::seconds(std::min<uint32_t>(info.end, 1439) * 60);
  hours.zone = info.zone;
  return hours;
}

// The panel's rows back into the user's busy times and the others' schedules, labelled by name.
std::pair<std::vector<av::Busy>, std::vector<av::Schedule>> parts(const FindTimeInfo& info) {
  // Rows marked is_me are pooled into one list, however many there are and wherever they stand.
  // Each other row stays a schedule of its own, in the panel's order.
  std::vector<av::Busy> mine;
  std::vector<av::Schedule> others;
  for (const auto& row : info.people) {
    if (row.is_me) {
      auto busy = busy_of(row.busy);
      mine.insert(mine.end(), busy.begin(), busy.end());
      continue;
    }
    av::Availability availability = busy_of(row.busy);
    // A reason in `unknown` wins over the row's busy blocks, which are then discarded, so that a
    // person whose times could not be read is not taken for a free one. The row carries only the
    // reason's text, so the kind is set to Failed whatever it was in the look-up.
    if (row.unknown) availability = av::Unknown{av::Unknown::Kind::Failed, *row.unknown};
    others.push_back(av::Schedule{row.name, std::move(availability)});
  }
  return {std::move(mine), std::move(others)};
}

// Gives titles such as "Mon 11 Jan", in English and without a year.
std::string day_title(const cal::Date& date) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Day 0 is 1 January 1970, a Thursday, and (0 + 10) % 7 is 3, "Thu". The inner remainder can be
  // as low as -6 for earlier dates, and adding 10 keeps the sum positive, so the index never falls
  // below zero: day -1 gives 9 % 7 = 2, "Wed".
  const int weekday = static_cast<int>(((date.days() % 7) + 10) % 7);
  return fmt::format("{} {} {}", kDays[weekday], date.day, kMonths[date.month - 1]);
}

// Builds the record that the panel holds and later sends back to the slot and free-time methods.
// Whatever they need must therefore be in it: parts() reads the people, hours_of() the hours, and
// the number of days sets how far they search.
FindTimeInfo info_of(const freebusy::Found& found, const std::vector<cal::Person>& people) {
  FindTimeInfo info;
  info.account_id = found.account.value;
  // The user's own row comes first, and is_me is what lets parts() tell it from the others later;
  // the name "You" is only for display.
  info.people.push_back(PersonRow{found.address, "You", true, blocks(found.busy), std::nullopt});
  for (const auto& schedule : found.schedules) {
    PersonRow row{schedule.address, schedule.address, false, {}, std::nullopt};
    // Addresses are matched without regard to ASCII case, as the look-up may spell one differently
    // from the list of people. The first match gives the name. With no match, or an empty name,
    // the row keeps the address as its label.
    auto named = std::ranges::find_if(people, [&](const cal::Person& p) {
      return text::ascii_lower(p.address) == text::ascii_lower(schedule.address);
    });
    if (named != people.end() && !named->name.empty()) row.name = named->name;
    // A schedule holds either busy times or the reason there are none. An empty block list without
    // a reason thus means free, and one with a reason means not known.
    if (const auto* busy = std::get_if<std::vector<av::Busy>>(&schedule.availability))
      row.busy = blocks(*busy);
    else
      row.unknown = av::reason(std::get<av::Unknown>(schedule.availability));
    info.people.push_back(std::move(row));
  }
  for (const auto& window : found.windows)
    info.days.push_back(
        WorkingDay{day_title(window.day), unix_of(window.start), unix_of(window.end)});
  info.hours = hours_info(found.hours);
  return info;
}

// The calendar's provider and its sync, for answering, adding to a calendar and removing from it.
std::pair<calendar::respond::SourceFor, calendar::remove::SyncCalendar> provider_of(
    const calendar::sync::Env& env) {
  // Both closures hold their own copy of env, so they stay valid after this function's reference
  // to it is gone.
  calendar::respond::SourceFor source_for = [env](const cal::Calendar& calendar) {
    return calendar::sync::calendar_source(env, calendar);
  };
  // This lambda is itself a coroutine, and its captured env lives in the closure, not in the
  // coroutine's frame. The closure must therefore outlive the awaitable it returns; the callers
  // keep `sync` as a local for the whole of their co_await.
  calendar::remove::SyncCalendar sync = [env](cal::CalendarId id) -> asio::awaitable<Result<void>> {
    auto synced = co_await calendar::sync::sync_calendar(env, id);
    if (!synced) co_return std::unexpected(synced.error());
    co_return Result<void>{};
  };
  return {std::move(source_for), std::move(sync)};
}

}  // namespace

// --- Answering -----------------------------------------------------------------------------

asio::awaitable<std::expected<std::string, CoreError>> Core::respond(Answering answering) {
  // The shared path of answer_invitation, answer_event and propose_new_time, which differ only in
  // how they fill `answering`. The copy of the root object lives in the coroutine frame, so the
  // steps after a suspension use the same one as those before.
  const root::Vorel vorel = *vorel_;
  const calendar::sync::Env env = calendar_env();
  const cal::Zone here = calendar::tz::here_zone();
  const int64_t now_seconds = now();
  calendar::respond::Request request;
  request.message = model::MessageId{answering.message_id};
  request.answer = to_core(answering.answer);
  request.note = std::string(text::trim(answering.options.note));
  request.notify = answering.options.notify;
  // at() would turn a time out of range into the epoch without a word; propose_new_time has
  // refused such values before they get here.
  if (answering.new_time)
    request.new_time = std::pair(at(answering.new_time->first), at(answering.new_time->second));
  // An event from the calendar is named by its id, and its bounds are passed on only when the
  // answer is for that occurrence alone. Otherwise they are dropped and the request names the
  // event without an occurrence.
  if (answering.event_id) {
    request.event = calendar::respond::Request::Event{
        cal::EventId{*answering.event_id},
        answering.options.occurrence_only ? answering.bounds : std::nullopt};
  } else {
    // Only a check that the message exists: the account found is not used further. It lets an
    // unknown id end as "not found" before the answer is begun.
    auto account = vorel.store().read([&](store::Connection& c) {
      return store::thread_people::message_account(c, request.message);
    });
    if (!account) co_return std::unexpected(to_core_error(account.error()));
    if (!*account)
      co_return std::unexpected(
          to_core_error(Error::not_found(fmt::format("message {}", answering.message_id))));
  }

  request.occurrence_only = answering.options.occurrence_only;
  // The pool is captured as a pointer and the rest as copies, so the closure refers to no local of
  // this coroutine. The runtime that owns the pool must outlive the answer.
  const calendar::respond::MessageSource message_source =
      [vorel, pool = &runtime_->blocking(), context = context_](model::MessageId id) {
        return providers::message_source(vorel, *pool, id, context);
      };

  auto [source_for, sync] = provider_of(env);
  auto outcome = co_await calendar::respond::answer_at(
      vorel, runtime_->blocking(), request, here, now_seconds, source_for, sync, message_source);
  if (!outcome) co_return std::unexpected(to_core_error(outcome.error()));
  // A queued answer still has to be sent by the account's worker, so the engine is needed only in
  // this case. An answer that was not queued succeeds without a running engine.
  if (outcome->queued) {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(engine.error());
    (*engine)->wake(outcome->account);
  }
  // Holds one id or none: the notice goes out even when the answer changed no calendar, and then
  // with an empty list.
  std::vector<int64_t> changed;
  if (outcome->changed_calendar) changed.push_back(outcome->changed_calendar->value);
  calendar_changed(std::move(changed));
  co_return outcome->told;
}

// Answers from the mail: no event id is set, so respond() takes the branch that looks the message
// up.
asio::awaitable<std::expected<std::string, CoreError>> Core::answer_invitation(
    int64_t message_id, InvitationAnswer answer, AnswerOptions options) {
  // Named, not a temporary inside co_await: GCC 12 destroys such a temporary twice.
  Answering answering{message_id, answer, std::move(options), std::nullopt};
  co_return co_await respond(std::move(answering));
}

// Answers from the calendar view. The time picks the occurrence and is converted before anything
// else happens, so one that cannot be read ends the call with nothing changed.
asio::awaitable<std::expected<std::string, CoreError>> Core::answer_event(
    int64_t event_id, std::optional<OccurrenceTime> time, InvitationAnswer answer,
    AnswerOptions options) {
  std::optional<cal::Bounds> bounds;
  if (time) {
    auto read = bounds_of(*time);
    if (!read) co_return std::unexpected(read.error());
    bounds = *read;
  }
  // Message id 0 is only a filler: with an event id set, respond() does not look the message up.
  Answering answering{0, answer, std::move(options), std::nullopt, event_id, bounds};
  co_return co_await respond(std::move(answering));
}

// Sends the chosen answer together with the proposed start and end. Both are tested first and the
// error names the offending value, since respond() converts them with at(), which cannot report a
// failure.
asio::awaitable<std::expected<std::string, CoreError>> Core::propose_new_time(
    int64_t message_id, InvitationAnswer answer, int64_t start, int64_t end, std::string note) {
  for (int64_t value : {start, end})
    if (!cal::Instant::from_unix(value)) co_return failed(fmt::format("{} is no time", value));
  Answering answering{message_id, answer, AnswerOptions{std::move(note), true, true},
                      std::pair(start, end)};
  co_return co_await respond(std::move(answering));
}

// Does not go through respond(): the proposal module does the work and hands back the account to
// wake, if there is one, and the text to show.
asio::awaitable<std::expected<std::string, CoreError>> Core::decline_proposal(int64_t message_id) {
  const root::Vorel vorel = *vorel_;
  auto declined = co_await calendar::proposal::decline(vorel, runtime_->blocking(), context_,
                                                       model::MessageId{message_id},
                                                       calendar::tz::here_zone(), now());
  if (!declined) co_return std::unexpected(to_core_error(declined.error()));
  // The decline mail waits in the outbox; the account's worker sends it at once.
  if (declined->wake) {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(engine.error());
    (*engine)->wake(*declined->wake);
  }
  co_return declined->text;
}

// Lists the calendars that the invitation can be added to, in the order the menu gives them. The
// id of the one picked comes back through add_to_calendar.
asio::awaitable<std::expected<std::vector<AddChoice>, CoreError>> Core::add_choices(
    int64_t message_id) {
  const root::Vorel vorel = *vorel_;
  const calendar::add::Mail mail{vorel, &runtime_->blocking(), context_};
  auto listed = co_await calendar::add::menu(mail, model::MessageId{message_id});
  if (!listed) co_return std::unexpected(to_core_error(listed.error()));
  std::vector<AddChoice> out;
  out.reserve(listed->size());
  for (const auto& c : *listed)
    out.push_back(AddChoice{c.calendar_id.value, c.name, c.account, c.color, c.is_default});
  co_return out;
}

asio::awaitable<std::expected<std::string, CoreError>> Core::add_to_calendar(
    int64_t message_id, std::optional<int64_t> calendar_id) {
  const root::Vorel vorel = *vorel_;
  auto [source_for, sync] = provider_of(calendar_env());
  std::optional<cal::CalendarId> chosen;
  // Left empty when the user named no calendar, which leaves the choice to add().
  if (calendar_id) chosen = cal::CalendarId{*calendar_id};
  const calendar::add::Mail mail{vorel, &runtime_->blocking(), context_};
  auto added =
      co_await calendar::add::add(mail, model::MessageId{message_id}, chosen, source_for, sync);
  if (!added) co_return std::unexpected(to_core_error(added.error()));
  // Reports the calendar that the result names, not the one asked for, as the request may have
  // named none.
  calendar_changed({added->calendar.value});
  co_return added->text;
}

// Takes no calendar from the caller; the one to announce as changed comes from the result.
asio::awaitable<std::expected<std::string, CoreError>> Core::update_added_copy(int64_t message_id) {
  const root::Vorel vorel = *vorel_;
  auto [source_for, sync] = provider_of(calendar_env());
  const calendar::add::Mail mail{vorel, &runtime_->blocking(), context_};
  auto updated =
      co_await calendar::add::update(mail, model::MessageId{message_id}, source_for, sync);
  if (!updated) co_return std::unexpected(to_core_error(updated.error()));
  calendar_changed({updated->calendar.value});
  co_return updated->text;
}

// Follows the same order as the other changes: the calendar is announced only after the removal
// has succeeded, so a failure leaves the views undisturbed.
asio::awaitable<std::expected<std::string, CoreError>> Core::remove_cancelled(int64_t message_id) {
  const root::Vorel vorel = *vorel_;
  auto [source_for, sync] = provider_of(calendar_env());
  auto removed = co_await calendar::remove::remove_meeting(
      vorel, runtime_->blocking(), context_, model::MessageId{message_id}, source_for, sync);
  if (!removed) co_return std::unexpected(to_core_error(removed.error()));
  calendar_changed({removed->calendar.value});
  co_return removed->text;
}

// --- Finding a time ------------------------------------------------------------------------

asio::awaitable<std::expected<FindTimeOutcome, CoreError>> Core::find_time(
    int64_t account_id, std::vector<cal::Person> people, uint32_t days) {
  // The addresses go into the look-up, while `people` stays here because info_of needs the names
  // once the answer is back.
  std::vector<std::string> addresses;
  for (const auto& p : people) addresses.push_back(p.address);
  const calendar::sync::Env env = calendar_env();
  const cal::Instant now_at{now(), 0};
  auto looked = co_await freebusy::look_up(env, model::AccountId{account_id}, std::move(addresses),
                                           now_at, days);
  if (!looked) co_return std::unexpected(to_core_error(looked.error()));
  // A calendar that is switched off is an outcome, not an error, so the panel can tell it from a
  // failed look-up and knows whether consent is needed.
  if (const auto* off = std::get_if<freebusy::CalendarOff>(&*looked))
    co_return FindTimeOutcome{
        FindTimeOutcome::CalendarOff{off->account.value, off->address, off->needs_consent}};
  co_return FindTimeOutcome{
      FindTimeOutcome::Ready{info_of(std::get<freebusy::Found>(*looked), people)}};
}

// Finds the account and the people from the invitation and then runs the same look-up as
// find_time, so both give the same kinds of outcome.
asio::awaitable<std::expected<FindTimeOutcome, CoreError>> Core::find_time_for_invitation(
    int64_t message_id, uint32_t days) {
  const root::Vorel vorel = *vorel_;
  auto people = co_await freebusy::invitation_people(vorel, runtime_->blocking(), context_,
                                                     model::MessageId{message_id});
  if (!people) co_return std::unexpected(to_core_error(people.error()));
  co_return co_await find_time(people->first.value, std::move(people->second), days);
}

// With no people given, the user's own row is the only one the list is sure to hold, which is
// enough for free_times and availability_text.
asio::awaitable<std::expected<FindTimeOutcome, CoreError>> Core::find_time_for_me(
    int64_t account_id, uint32_t days) {
  co_return co_await find_time(account_id, {}, days);
}

// Unlike the invitation's people, a thread's come straight from a store read, made in place before
// the first co_await.
asio::awaitable<std::expected<FindTimeOutcome, CoreError>> Core::find_time_for_thread(
    int64_t thread_id, uint32_t days) {
  auto people = vorel_->store().read(
      [&](store::Connection& c) { return freebusy::thread_people(c, model::ThreadId{thread_id}); });
  if (!people) co_return std::unexpected(to_core_error(people.error()));
  co_return co_await find_time(people->first.value, std::move(people->second), days);
}

namespace {

// A length in minutes as the nanoseconds the search works in. Minutes whose seconds do not fit
// in 64 bits are no length; a length past what nanoseconds count (about 292 years either way) is
// held there, as it fits no free time all the same, rather than wrap round to a short one.
std::expected<std::chrono::nanoseconds, CoreError> length_of(int64_t minutes) {
  using std::chrono::nanoseconds;
  // Compares against the limit divided by 60 instead of multiplying, as the multiplication is what
  // could overflow. The bound is 153722867280912930 minutes; one more is refused with a Query
  // error.
  if (minutes > std::numeric_limits<int64_t>::max() / 60 ||
      minutes < std::numeric_limits<int64_t>::min() / 60)
    return std::unexpected(
        CoreError{CoreError::Query{fmt::format("{} minutes is no length", minutes)}});
  // Works out at 153722867 minutes, rounded down, so that this many minutes in nanoseconds still
  // fits in 64 bits.
  constexpr int64_t kMost =
      std::chrono::duration_cast<std::chrono::minutes>(nanoseconds::max()).count();
  // The clamp must come before the return, where minutes are converted to nanoseconds implicitly
  // and a larger count would overflow.
  return std::chrono::minutes(std::clamp<int64_t>(minutes, -kMost, kMost));
}

}  // namespace

// Works from the record the panel sends back and makes no new look-up. Zone and length are both
// checked before the search, so a bad one gives an error and not an empty list.
std::expected<std::vector<FindTimeSlot>, CoreError> Core::find_time_slots(FindTimeInfo info,
                                                                          int64_t minutes) {
  auto hours = hours_of(info.hours);
  if (!hours) return std::unexpected(hours.error());
  auto [mine, others] = parts(info);
  const auto length = length_of(minutes);
  if (!length) return std::unexpected(length.error());
  // The search covers as many days as the record lists, so five working days in the panel pass 5.
  // The current time is read afresh, as the panel may have been open for a while.
  const auto slots = av::suggest(mine, others, *hours, *length, cal::Instant{now(), 0},
                                 static_cast<uint32_t>(info.days.size()));
  std::vector<FindTimeSlot> out;
  out.reserve(slots.size());
  // Each slot carries the people who cannot make it, so a slot in the list need not suit everyone.
  for (const auto& s : slots) out.push_back({unix_of(s.start), unix_of(s.end), s.missing});
  return out;
}

namespace {

// Shared by free_times and availability_text, so the list shown and the text written follow the
// same rules. `now` is passed in because this is a free function without access to the clock of
// Core.
std::expected<std::vector<av::Interval>, CoreError> free_of(const FindTimeInfo& info,
                                                            int64_t minutes, int64_t now) {
  auto hours = hours_of(info.hours);
  if (!hours) return std::unexpected(hours.error());
  // Only the user's own busy times count here; the others' schedules are dropped, unlike in
  // find_time_slots.
  const auto mine = parts(info).first;
  const auto shortest = length_of(minutes);
  if (!shortest) return std::unexpected(shortest.error());
  return av::free_times(mine, *hours, cal::Instant{now, 0}, static_cast<uint32_t>(info.days.size()),
                        *shortest);
}

}  // namespace

std::expected<std::vector<FindTimeSlot>, CoreError> Core::free_times(FindTimeInfo info,
                                                                     int64_t minutes) {
  auto free = free_of(info, minutes, now());
  if (!free) return std::unexpected(free.error());
  std::vector<FindTimeSlot> out;
  // The list of missing people stays empty, as nobody else's schedule was considered.
  for (const auto& [start, end] : *free) out.push_back({unix_of(start), unix_of(end), {}});
  return out;
}

std::expected<std::string, CoreError> Core::availability_text(FindTimeInfo info, int64_t minutes) {
  auto free = free_of(info, minutes, now());
  if (!free) return std::unexpected(free.error());
  // The times are written in this device's zone, which may differ from the zone of the working
  // hours used to find them.
  return "I'm free at these times:\n" + av::availability_text(*free, calendar::tz::here_zone());
}

std::expected<std::optional<WorkingHoursInfo>, CoreError> Core::working_hours() {
  auto stored =
      vorel_->store().read([](store::Connection& c) { return store::calendar::working_hours(c); });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  // Nothing stored is a success with an empty value, which lets the caller tell it from hours the
  // user has set; standard_working_hours gives the ones to offer instead.
  if (!*stored) return std::optional<WorkingHoursInfo>();
  return std::optional(hours_info(**stored));
}

// The hours are converted before the write begins, so an unknown zone leaves the stored ones as
// they were. An empty argument is passed on as an empty value, the same state that working_hours
// reports as nothing stored.
std::expected<void, CoreError> Core::set_working_hours(std::optional<WorkingHoursInfo> hours) {
  std::optional<av::WorkingHours> value;
  if (hours) {
    auto converted = hours_of(*hours);
    if (!converted) return std::unexpected(converted.error());
    value = *converted;
  }
  auto written = vorel_->store().write(
      [&](store::Connection& c) { return store::calendar::set_working_hours(c, value); });
  if (!written) return std::unexpected(to_core_error(written.error()));
  return {};
}

// The default days and times of the core type, put in this device's zone. Nothing is read from the
// store or written to it.
WorkingHoursInfo Core::standard_working_hours() {
  av::WorkingHours hours;
  hours.zone = calendar::tz::here();
  return hours_info(hours);
}

std::expected<WrittenBody, CoreError> Core::add_to_written(std::string body,
                                                           std::optional<int64_t> account_id,
                                                           std::string text) {
  // Stays empty when no account is given; with an account that cannot be read, the call fails
  // rather than go on without its signature.
  std::string signature;
  if (account_id) {
    auto account = vorel_->store().read([&](store::Connection& c) {
      return store::accounts::account(c, model::AccountId{*account_id});
    });
    if (!account) return std::unexpected(to_core_error(account.error()));
    signature = account->signature;
  }
  // The signature is passed both here and to with_written, so that the typed part is taken out and
  // put back by the same division of the body.
  const std::string typed = compose::written(body, signature);
  // A blank line parts the new text from what was typed, and is left out when nothing was: "Hi"
  // and "Free Monday" give "Hi\n\nFree Monday", while an empty start gives "Free Monday" alone.
  const std::string next = typed.empty() ? text : fmt::format("{}\n\n{}", typed, text);
  // The written part comes first, trimmed at its end: the added text ends where it ends.
  std::string written = compose::with_written(body, signature, next);
  // Counted in bytes, not characters: the example above gives 2 + 2 + 11 = 15, and an accented
  // letter in UTF-8 adds more than one.
  const auto end = static_cast<uint32_t>(vorel::text::trim_end(next).size());
  return WrittenBody{std::move(written), end};
}

asio::awaitable<std::expected<ComposeData, CoreError>> Core::reply_proposing(int64_t thread_id,
                                                                             int64_t start,
                                                                             int64_t end,
                                                                             int32_t utc_offset) {
  // The reply-all draft supplies the body, the account and the rest; its recipients are replaced
  // below.
  auto reply = co_await reply_compose(thread_id, ReplyMode::ReplyAll, utc_offset);
  if (!reply) co_return std::unexpected(reply.error());
  auto recipients = vorel_->store().read([&](store::Connection& c) {
    return freebusy::proposal_recipients(c, model::ThreadId{thread_id});
  });
  if (!recipients) co_return std::unexpected(to_core_error(recipients.error()));
  // Both lists are overwritten, not merged, so no one from the reply-all draft stays on unless the
  // proposal's recipients include them.
  reply->to = recipients->first;
  reply->cc = recipients->second;
  const std::string line = av::proposal_line(at(start), at(end), calendar::tz::here_zone());
  // Uses the draft's own account, so that the line goes above that account's signature and after
  // anything already written.
  auto body = add_to_written(reply->body, reply->account_id, line);
  if (!body) co_return std::unexpected(body.error());
  reply->body = std::move(body->body);
  // The move is explicit because *reply is not a plain local variable, and co_return would
  // otherwise copy the whole draft.
  co_return std::move(*reply);
}

}  // namespace vorel::bridge
