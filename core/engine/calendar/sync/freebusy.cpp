// The find-a-time look-up over the store, the account's provider and the recorded file.
#include "core/engine/calendar/sync/freebusy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/base/text/unicode.h"
#include "core/content/calendar/invitation/find.h"
#include "core/content/compose/addresses.h"
#include "core/data/calendar/model/json.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/mail/people/thread_people.h"
#include "core/protocols/providers/providers.h"

namespace vorel::calendar::freebusy {

namespace {

using availability::BusyKind;
using availability::Unknown;
using nlohmann::json;

struct Bad {
  std::string what;
};

// Compares the whole JSON value with four case-sensitive strings, so "Busy", a number or null
// falls through to the error, which quotes the value as dumped JSON.
Result<BusyKind> kind_of(const json& j) {
  if (j == "busy") return BusyKind::Busy;
  if (j == "tentative") return BusyKind::Tentative;
  if (j == "outOfOffice") return BusyKind::OutOfOffice;
  if (j == "elsewhere") return BusyKind::Elsewhere;
  return std::unexpected(Error::other(fmt::format("unknown busy kind {}", j.dump())));
}

// Tells two failures apart: a key that is absent or holds something other than text is reported as
// missing, while text that does not parse gives the key followed by the parser's own message.
Result<model::Instant> instant_of(const json& j, std::string_view key) {
  // The contains test has to come first, because operator[] on a const object must not be used
  // with an absent key.
  if (!j.contains(key) || !j[key].is_string())
    return std::unexpected(Error::other(fmt::format("missing field `{}`", key)));
  auto at = model::parse_instant_text(j[key].get_ref<const std::string&>());
  if (!at) return std::unexpected(Error::other(fmt::format("{}: {}", key, at.error())));
  return *at;
}

// Reads one element of a "known" list and stops at the first bad part. The presence of a kind is
// tested before the times are parsed, so a block lacking it reports that even when its times are
// wrong too.
Result<Busy> busy_of(const json& j) {
  if (!j.is_object()) return std::unexpected(Error::other("a busy block is not an object"));
  if (!j.contains("kind")) return std::unexpected(Error::other("missing field `kind`"));
  Busy b;
  VOREL_ASSIGN(b.start, instant_of(j, "start"));
  VOREL_ASSIGN(b.end, instant_of(j, "end"));
  VOREL_ASSIGN(b.kind, kind_of(j["kind"]));
  return b;
}

// Accepts two spellings of each plain reason: "notFound" and {"notFound": null} give the same
// result. A failure has to be an object because it carries text: {"failed": "timed out"} becomes
// Kind::Failed with "timed out".
Result<Unknown> unknown_of(const json& j) {
  static const std::pair<const char*, Unknown::Kind> plain[] = {
      {"notShared", Unknown::Kind::NotShared},
      {"notFound", Unknown::Kind::NotFound},
      {"notSupported", Unknown::Kind::NotSupported}};
  for (const auto& [text, kind] : plain) {
    if (j == text) return Unknown{kind, ""};
    // The size test refuses an object naming two reasons; without it the order of the table would
    // decide which one counts.
    if (j.is_object() && j.size() == 1 && j.contains(text) && j[text].is_null())
      return Unknown{kind, ""};
  }
  if (j.is_object() && j.size() == 1 && j.contains("failed") && j["failed"].is_string())
    return Unknown{Unknown::Kind::Failed, j["failed"].get<std::string>()};
  return std::unexpected(Error::other(fmt::format("not a reason: {}", j.dump())));
}

// Takes an object with exactly one key, so one holding both "known" and "unknown" is refused
// rather than half read. An empty "known" list is valid and means an answer without busy blocks,
// which differs from having no answer.
Result<Availability> availability_of(const json& j) {
  if (j.is_object() && j.size() == 1 && j.contains("known") && j["known"].is_array()) {
    std::vector<Busy> blocks;
    for (const auto& b : j["known"]) {
      // One bad block fails the person's whole list; skipping it would show a busy time as free.
      VOREL_ASSIGN(auto block, busy_of(b));
      blocks.push_back(block);
    }
    return Availability{std::move(blocks)};
  }
  if (j.is_object() && j.size() == 1 && j.contains("unknown")) {
    VOREL_ASSIGN(auto why, unknown_of(j["unknown"]));
    return Availability{std::move(why)};
  }
  return std::unexpected(
      Error::other("an availability is {\"known\": [...]} or {\"unknown\": ...}"));
}

// A document model keeps one of two equal keys, so the parse callback watches the keys of the
// busy blocks and of the working hours, where a repeat is an error; in the people map a later
// address counts, and elsewhere a repeat does no harm.
json::parser_callback_t repeat_watch(std::optional<std::string>& repeated) {
  // Each open object or array has a frame whose role follows from its parent's role and last key.
  // Inside the first block of a person's "known" list the stack reads Top, People, Availability,
  // Known, Busy, and only that last frame checks its keys.
  enum class Role { Top, People, Availability, Known, Busy, Hours, Other };
  struct Frame {
    Role role;
    std::string key;  // the last key seen, naming the value that comes next
    // Filled for Busy and Hours frames only. It goes away with its frame, so "start" in one block
    // does not clash with "start" in the next.
    std::set<std::string> keys;
  };
  // The stack lives in the callback and changes from call to call, hence mutable. `repeated` is
  // held by reference and must outlive the parse.
  return [&repeated, frames = std::vector<Frame>()](int, json::parse_event_t event,
                                                    json& parsed) mutable {
    using Event = json::parse_event_t;
    // Reads the parent from the top of the stack, so it has to run before the new frame is pushed.
    auto role_below = [&] {
      if (frames.empty()) return Role::Top;
      const Frame& up = frames.back();
      if (up.role == Role::Top && up.key == "people") return Role::People;
      if (up.role == Role::Top && up.key == "workingHours") return Role::Hours;
      if (up.role == Role::People) return Role::Availability;
      if (up.role == Role::Availability && up.key == "known") return Role::Known;
      if (up.role == Role::Known) return Role::Busy;
      return Role::Other;
    };
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // Arrays get a frame as well as objects, so that each end event pops the frame of its own
        // start.
        frames.push_back({role_below(), {}, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Event::key: {
        if (frames.empty()) break;
        Frame& frame = frames.back();
        frame.key = parsed.get<std::string>();
        const bool strict = frame.role == Role::Busy || frame.role == Role::Hours;
        // insert().second is false for a key already in the set. Only the first repeat is kept:
        // the keys start, end, start, end report `start`. Parsing goes on, and recorded_from_json
        // turns the note into an error.
        if (strict && !frame.keys.insert(frame.key).second && !repeated) repeated = frame.key;
        break;
      }
      default:
        break;
    }
    // True keeps the value in the document; the callback watches and filters nothing out.
    return true;
  };
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::io(fmt::format("{}: cannot open", path.string())));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(Error::io(fmt::format("{}: cannot read", path.string())));
  return text.str();
}

// Sets the zone only; the days and times are the ones a new WorkingHours starts with. This is the
// last choice in look_up.
WorkingHours default_hours() {
  WorkingHours hours;
  hours.zone = std::string(tz::here_zone().name());
  return hours;
}

}  // namespace

// All or nothing: one bad person or bad working hours fails the whole text. Both fields are
// optional, so {} gives an empty Recorded.
Result<Recorded> recorded_from_json(std::string_view text) {
  auto fail = [](const std::string& why) {
    return std::unexpected(Error::other(fmt::format("free-busy.json: {}", why)));
  };
  std::optional<std::string> repeated;
  // The final false turns parse exceptions off, so bad text comes back as a discarded value, which
  // the next line tests.
  json doc = json::parse(text, repeat_watch(repeated), false);
  if (doc.is_discarded()) return fail("not JSON");
  if (!doc.is_object()) return fail("not an object");
  if (repeated) return fail(fmt::format("duplicate field `{}`", *repeated));
  Recorded out;
  if (doc.contains("people")) {
    if (!doc["people"].is_object()) return fail("people is not an object");
    for (const auto& [address, value] : doc["people"].items()) {
      auto a = availability_of(value);
      if (!a) return fail(fmt::format("{}: {}", address, a.error().text()));
      out.people[address] = std::move(*a);
    }
  }
  if (doc.contains("workingHours") && !doc["workingHours"].is_null()) {
    // The reader takes text, so the parsed value is dumped again. Repeated keys are already lost
    // by then, which is why repeat_watch must catch them during the first parse.
    auto hours = availability::working_hours_from_json(doc["workingHours"].dump());
    if (!hours) return fail(hours.error().text());
    out.working_hours = std::move(*hours);
  }
  return out;
}

// An absent file is an empty optional, not an error. A file that is there but cannot be opened or
// parsed is an error, so look_up stops instead of quietly asking the provider.
Result<std::optional<Recorded>> recorded(const std::filesystem::path& dir) {
  const auto path = dir / "free-busy.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // exists returns false both for an absent file and for a check that failed; only the error
    // code tells them apart.
    if (ec) return std::unexpected(Error::io(fmt::format("{}: {}", path.string(), ec.message())));
    return std::optional<Recorded>();
  }
  VOREL_ASSIGN(auto text, read_whole(path));
  VOREL_ASSIGN(auto read, recorded_from_json(text));
  return std::optional<Recorded>(std::move(read));
}

// Scans the map because it is ordered by exact bytes, so find would miss another spelling. Of two
// keys differing only in case the first in map order wins. The Schedule carries the address as
// asked, not as the file spells it, and look_up needs that to find the account's own entry.
Schedule recorded_answer(const std::map<std::string, Availability>& people,
                         const std::string& address) {
  for (const auto& [key, availability] : people)
    if (text::ascii_iequals(key, address)) return Schedule{address, availability};
  return Schedule{address, Unknown{Unknown::Kind::NotFound, ""}};
}

// row.busy alone decides whether there is a block; show_as and the user's response only choose its
// kind.
std::optional<Busy> stored_busy(const store::calendar::OccurrenceRow& row, model::Zone zone) {
  if (!row.busy) return std::nullopt;
  Busy b;
  if (const auto* t = std::get_if<model::Bounds::Instants>(&row.time.value)) {
    b.start = t->start;
    b.end = t->end;
  } else {
    const auto& d = std::get<model::Bounds::Days>(row.time.value);
    // The end day is not covered, since the block stops at the midnight that opens it: days 100 to
    // 101 make one local day, which lasts 23 or 25 hours when the clocks change. A number that
    // gives no date falls back on a default Date.
    auto midnight = [&](int32_t n) {
      return tz::instant(model::WallTime{model::Date::from_days(n).value_or(model::Date{})}, zone);
    };
    b.start = midnight(d.start);
    b.end = midnight(d.end);
  }
  using model::ShowAs;
  switch (row.show_as) {
    case ShowAs::Tentative:
      b.kind = BusyKind::Tentative;
      break;
    case ShowAs::OutOfOffice:
      b.kind = BusyKind::OutOfOffice;
      break;
    case ShowAs::Elsewhere:
      b.kind = BusyKind::Elsewhere;
      break;
    case ShowAs::Free:
    case ShowAs::Busy:
      // A row marked busy counts as busy here even if show_as says Free. The user's tentative
      // response matters in this case only; the kinds above stand whatever the response.
      b.kind = row.my_response == model::Response::Tentative ? BusyKind::Tentative : BusyKind::Busy;
      break;
  }
  return b;
}

// The first entry for an address wins, and a later one is dropped along with its name. The list
// therefore keeps the order of first appearance, which proposal_recipients carries into its Cc.
void add_person(std::vector<model::Person>& people, const std::vector<std::string>& own,
                model::Person person) {
  if (person.address.find('@') == std::string::npos) return;
  // Refers to `person` itself, so both searches must be done before the person is moved into the
  // list.
  auto same = [&](std::string_view a) { return text::ascii_iequals(a, person.address); };
  if (std::ranges::any_of(own, same)) return;
  if (std::ranges::any_of(people, [&](const model::Person& p) { return same(p.address); })) return;
  person.address = text::ascii_lower(person.address);
  people.push_back(std::move(person));
}

namespace {

// Takes the addresses of all stored accounts, not just the one in use, so the user is not offered
// as a guest when the mail also names another of their accounts.
Result<std::vector<std::string>> own_addresses(store::Connection& conn) {
  VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
  std::vector<std::string> own;
  for (const auto& a : accounts) own.push_back(a.address);
  return own;
}

}  // namespace

// Goes through the rows in order, taking sender, To and Cc of each. A conversation that names
// nobody but the user gives an empty list, not an error.
Result<std::pair<vorel::model::AccountId, std::vector<model::Person>>> thread_people(
    store::Connection& conn, vorel::model::ThreadId thread) {
  VOREL_ASSIGN(auto own, own_addresses(conn));
  VOREL_ASSIGN(auto rows, store::thread_people::message_addresses(conn, thread));
  // rows.back() at the end needs at least one row.
  if (rows.empty())
    return std::unexpected(Error::not_found(fmt::format("conversation {}", thread.value)));
  std::vector<model::Person> people;
  for (const auto& row : rows) {
    add_person(people, own, model::Person{row.from_addr, row.from_name});
    for (const std::string* field : {&row.to_addrs, &row.cc_addrs})
      for (auto& a : compose::parse_addresses(*field))
        add_person(people, own, model::Person{std::move(a.address), std::move(a.name)});
  }
  // The account comes from the last row, so this relies on the rows being ordered from oldest to
  // newest.
  return std::pair{rows.back().account, std::move(people)};
}

// `vorel` and `pool` are held by reference across the suspensions, so the caller must keep both
// alive until the result is in. The organizer is added before the guests and so comes first in the
// list.
asio::awaitable<Result<std::pair<vorel::model::AccountId, std::vector<model::Person>>>>
invitation_people(const root::Vorel& vorel, asio::thread_pool& pool,
                  std::shared_ptr<const context::Context> context,
                  vorel::model::MessageId message) {
  struct Known {
    vorel::model::AccountId account;
    std::vector<std::string> own;
  };
  // Runs before the message source is asked for, so an unknown message fails without any fetch.
  auto read = [message](store::Connection& conn) -> Result<Known> {
    VOREL_ASSIGN(auto account, store::thread_people::message_account(conn, message));
    if (!account)
      return std::unexpected(Error::not_found(fmt::format("message {}", message.value)));
    VOREL_ASSIGN(auto own, own_addresses(conn));
    return Known{*account, std::move(own)};
  };
  auto known = co_await vorel.store().read_async(pool, std::move(read));
  if (!known) co_return std::unexpected(known.error());
  // The stored copy, else the server's.
  auto raw = co_await providers::message_source(vorel, pool, message, std::move(context));
  if (!raw) co_return std::unexpected(raw.error());
  const auto found = invitation::find(*raw, known->own);
  // Only the first invitation found is used, and front() needs the list not to be empty.
  if (found.empty()) co_return std::unexpected(Error::other("This message has no invitation."));
  std::vector<model::Person> people;
  const model::EventData& event = found.front().event;
  if (event.organizer) add_person(people, known->own, *event.organizer);
  // A guest marked as the user is left out even when the address is not one of the accounts' own;
  // add_person catches those that are.
  for (const auto& a : event.attendees)
    if (!a.is_me) add_person(people, known->own, a.person);
  co_return std::pair{known->account, std::move(people)};
}

// With the people A, B and C and B the first listed sender, To is B and Cc is A, C: the entries
// before and after the match are joined in their old order.
Result<std::pair<std::string, std::string>> proposal_recipients(store::Connection& conn,
                                                                vorel::model::ThreadId thread) {
  VOREL_ASSIGN(auto people, thread_people(conn, thread));
  VOREL_ASSIGN(auto senders, store::thread_people::senders(conn, thread));
  auto pairs = [](auto first, auto last) {
    std::vector<compose::Address> out;
    for (auto it = first; it != last; ++it) out.push_back({it->name, it->address});
    return out;
  };
  auto& list = people.second;
  for (const auto& sender : senders) {
    auto it = std::ranges::find_if(
        list, [&](const model::Person& p) { return text::ascii_iequals(p.address, sender); });
    // A sender can be missing from the list, as the user's own addresses are; the next sender is
    // tried then.
    if (it == list.end()) continue;
    std::vector<compose::Address> cc = pairs(list.begin(), it);
    auto rest = pairs(it + 1, list.end());
    cc.insert(cc.end(), rest.begin(), rest.end());
    return std::pair{compose::format_addresses({{it->name, it->address}}),
                     compose::format_addresses(cc)};
  }
  return std::pair{compose::format_addresses(pairs(list.begin(), list.end())), std::string()};
}

// Settles the working hours first, since their windows fix the time range, then gathers other
// people's schedules and the user's own blocks for that range. `env` is held by reference across
// the suspensions and must outlive the call.
asio::awaitable<Result<Lookup>> look_up(const sync::Env& env, vorel::model::AccountId account_id,
                                        std::vector<std::string> addresses, model::Instant now,
                                        uint32_t days) {
  struct Read {
    vorel::model::Account account;
    std::optional<WorkingHours> setting;
    bool calendar_on = false;
  };
  auto first = co_await env.root.store().read_async(
      *env.pool, [account_id](store::Connection& c) -> Result<Read> {
        Read r;
        VOREL_ASSIGN(r.account, store::accounts::account(c, account_id));
        VOREL_ASSIGN(r.setting, store::calendar::working_hours(c));
        VOREL_ASSIGN(r.calendar_on, store::calendar::account_calendar_on(c, account_id));
        return r;
      });
  if (!first) co_return std::unexpected(first.error());
  const vorel::model::Account& account = first->account;
  std::vector<std::string> others;
  // The account's own address is dropped here and added back once below, so that naming it does
  // not list the user among the others.
  for (auto& a : addresses)
    if (!text::ascii_iequals(a, account.address)) others.push_back(std::move(a));

  using Kind = vorel::model::AccountKind;
  // For these two kinds turning calendars on needs the provider's consent. They are also the only
  // ones for which a source is made below to ask about other people.
  const bool consented = account.kind == Kind::Gmail || account.kind == Kind::Graph;
  // The sample account has no server to turn on: its generated calendars are the user's own,
  // and nobody else can be asked.
  const bool sample =
      account.kind == Kind::Imap && account.provider() == vorel::model::Provider::Synthetic;
  // Comes before the recorded file is read, so the file does not override a calendar that is off.
  // With nobody else to ask, the look-up goes on from the stored calendars alone.
  if (!first->calendar_on && !sample && !others.empty())
    co_return Lookup{CalendarOff{account.id, account.address, consented}};

  auto file = recorded(env.root.dir());
  if (!file) co_return std::unexpected(file.error());
  std::optional<sources::Source> source;
  // A recorded file leaves `source` empty, and that keeps every provider call below from being
  // made.
  if (first->calendar_on && !*file && consented) {
    auto made = co_await sync::account_source(env, account);
    if (!made) co_return std::unexpected(made.error());
    source.emplace(std::move(*made));
  }
  std::optional<WorkingHours> provided;
  // With a recorded file Graph is not asked, even if the file has no hours. When Graph is asked
  // and fails, the error is dropped and the next choice applies, so hours alone do not fail the
  // look-up.
  if (*file)
    provided = (*file)->working_hours;
  else if (source && source->kind() == sources::Source::Kind::Graph)
    if (auto h = co_await source->working_hours(); h) provided = std::move(*h);
  // The user's own setting beats the file's or provider's hours, which beat the default.
  const WorkingHours hours = first->setting ? *first->setting
                             : provided     ? *provided
                                            : default_hours();

  Found found{account.address, {}, {}, availability::windows(hours, now, days), account.id, hours};
  // Without windows there is no range to ask about, and front() and back() below need at least
  // one.
  if (found.windows.empty()) co_return Lookup{std::move(found)};
  const model::Instant start = found.windows.front().start;
  const model::Instant end = found.windows.back().end;
  std::vector<std::string> asked = others;
  // The account itself is asked about too, so that busy times missing from the stored calendars
  // can still count.
  asked.push_back(account.address);

  std::vector<Schedule> schedules;
  if (*file) {
    for (const auto& a : asked) schedules.push_back(recorded_answer((*file)->people, a));
  } else if (!source) {
    for (const auto& a : others)
      schedules.push_back(Schedule{a, Unknown{Unknown::Kind::NotSupported, ""}});
  } else {
    // An error of the whole request ends the look-up; trouble with one person can instead come
    // back as an Unknown in that person's schedule.
    auto looked = co_await source->free_busy(asked, start, end);
    if (!looked) co_return std::unexpected(looked.error());
    schedules = std::move(*looked);
  }
  // The user's own answer is taken out, leaving only other people in `schedules`. It stays empty
  // when no source was asked, as only the others get an entry then.
  std::optional<Schedule> own;
  if (auto it = std::ranges::find_if(
          schedules, [&](const Schedule& s) { return s.address == account.address; });
      it != schedules.end()) {
    own = std::move(*it);
    schedules.erase(it);
  }

  const model::Zone here = tz::here_zone();
  const auto utc = *tz::zone("UTC");
  const model::Date first_day = tz::wall(start, here, utc).date;
  // Occurrences are read by whole days, one day past the date of `end`, so the rows reach beyond
  // the range; the erase below trims them to the exact instants.
  const model::Date end_day = model::Date::from_days(tz::wall(end, here, utc).date.days() + 1)
                                  .value_or(tz::wall(end, here, utc).date);
  auto rows = co_await env.root.store().read_async(*env.pool, [&](store::Connection& c) {
    return store::calendar::occurrences(c, first_day, end_day, here);
  });
  if (!rows) co_return std::unexpected(rows.error());
  for (const auto& row : *rows)
    if (auto b = stored_busy(row, here)) found.busy.push_back(*b);
  // An own answer that is Unknown adds nothing and is not an error, since the stored calendars
  // have already been read.
  if (own)
    if (const auto* known = std::get_if<std::vector<Busy>>(&own->availability))
      found.busy.insert(found.busy.end(), known->begin(), known->end());
  // Touching is not overlapping: with a range from 09:00, a block from 08:00 to 09:00 goes, while
  // one ending at 09:01 stays at its full length.
  std::erase_if(found.busy, [&](const Busy& b) { return !(b.end > start && b.start < end); });
  // Being stable, the sort keeps stored blocks ahead of the provider's when start and end are
  // equal.
  std::ranges::stable_sort(found.busy, [](const Busy& a, const Busy& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  found.schedules = std::move(schedules);
  co_return Lookup{std::move(found)};
}

}  // namespace vorel::calendar::freebusy
