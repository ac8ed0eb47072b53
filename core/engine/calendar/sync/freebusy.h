// Finding a time, the look-up: the working hours, the user's own busy times from the stored
// calendars, and other people's availability from the account's provider, or from a recorded
// "free-busy.json" in the data folder, which replaces every provider call when it is there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/calendar/availability/free.h"
#include "core/data/calendar/availability/schedule.h"
#include "core/data/calendar/availability/working_hours.h"
#include "core/data/calendar/model/event.h"
#include "core/data/root/vorel.h"
#include "core/data/store/calendar/calendar.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/protocols/context/context.h"

namespace vorel::calendar::freebusy {

using availability::Availability;
using availability::Busy;
using availability::Schedule;
using availability::WorkingHours;

// What finding a time shows for one account.
struct Found {
  std::string address;
  std::vector<Busy> busy;           // the user's own, overlapping the range, by (start, end)
  std::vector<Schedule> schedules;  // the others, in the order asked
  std::vector<availability::Window> windows;
  vorel::model::AccountId account;
  WorkingHours hours;
};

// The account's calendar is off, so nobody else can be looked up.
struct CalendarOff {
  vorel::model::AccountId account;
  std::string address;
  bool needs_consent = false;  // turning it on asks the provider for calendar access
  bool operator==(const CalendarOff&) const = default;
};

using Lookup = std::variant<Found, CalendarOff>;

// The recorded answers of "free-busy.json".
struct Recorded {
  std::map<std::string, Availability> people;
  std::optional<WorkingHours> working_hours;
};

// The recorded file of the data folder; none when there is none. An unreadable file fails with
// "free-busy.json: {}".
Result<std::optional<Recorded>> recorded(const std::filesystem::path& dir);

// Reads the recorded file's text.
Result<Recorded> recorded_from_json(std::string_view text);

// The recorded availability of `address` (keys compared without ASCII case), else not found.
Schedule recorded_answer(const std::map<std::string, Availability>& people,
                         const std::string& address);

// An occurrence as a busy block; none when it does not count as busy. All-day rows run from
// local midnight to local midnight in `zone`.
std::optional<Busy> stored_busy(const store::calendar::OccurrenceRow& row, model::Zone zone);

// --- The people to look up --------------------------------------------------------------------

// Adds the person unless the address holds no "@", is one of `own` or is listed already (ASCII
// case ignored); the address is kept in ASCII lower case.
void add_person(std::vector<model::Person>& people, const std::vector<std::string>& own,
                model::Person person);

// The people of a conversation but the user, and the account of its newest message. Fails with
// "conversation {}" (not found) when it has no messages.
Result<std::pair<vorel::model::AccountId, std::vector<model::Person>>> thread_people(
    store::Connection& conn, vorel::model::ThreadId thread);

// The organizer and guests of the invitation a stored message carries, the user left out, with
// the account it came to. The message's text is fetched from its server when it is not
// downloaded; store reads run on `pool`.
asio::awaitable<Result<std::pair<vorel::model::AccountId, std::vector<model::Person>>>>
invitation_people(const root::Vorel& vorel, asio::thread_pool& pool,
                  std::shared_ptr<const context::Context> context, vorel::model::MessageId message);

// To and Cc of a reply proposing a time: the conversation's newest sender among its people alone
// in To and the rest in Cc; everyone in To when none of them wrote.
Result<std::pair<std::string, std::string>> proposal_recipients(store::Connection& conn,
                                                                vorel::model::ThreadId thread);

// The look-up for `account` and the people at `addresses`, over `days` working days from `now`.
asio::awaitable<Result<Lookup>> look_up(const sync::Env& env, vorel::model::AccountId account,
                                        std::vector<std::string> addresses, model::Instant now,
                                        uint32_t days);

}  // namespace vorel::calendar::freebusy
