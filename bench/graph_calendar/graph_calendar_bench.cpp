// Measures Microsoft 365 calendar sync against the Graph stand-in on loopback
// (tests/peers/servers/graph-standin): the first delta sync of a calendar of --events events
// (series of ten instances, two of them exceptions, and single events) into an empty store, store
// writes included, and then a delta round with --changes changed events. The stand-in's own serving
// time (which it logs per request) is printed apart and taken out of the figure. Then the
// removal of --masters series masters from a calendar of that size, one removal each.
//
//   bench_graph_calendar [--events N] [--changes N] [--masters N]

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/support/corpus.h"
#include "bench/support/peer.h"
#include "bench/support/usage.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/protocols/calendar/sources/graph/graph_calendar.h"
#include "core/protocols/graph/graph.h"
#include "tests/support/calendar_batch.h"
#include "tests/support/context.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
namespace graph = vorel::calendar::sources::graph;
namespace cm = vorel::calendar::model;
using graph::json;
using vorel::bench::arg;
using vorel::bench::Clock;
using vorel::bench::die;
using vorel::bench::repo_root;
using vorel::bench::seconds_since;
using vorel::store::Connection;

namespace {

// The Graph stand-in, with the calendar state it serves and the serving time it logs.
struct StandIn : vorel::bench::Peer {
  // The temporary stream closes at the end of its statement, so the text is on file before the
  // rename. Since the rename replaces calendar.json in one step, a reader finds either the old
  // document or the new one, never half of one.
  void state(const json& s) const {
    std::ofstream(dir / "calendar.tmp") << s.dump();
    fs::rename(dir / "calendar.tmp", dir / "calendar.json");
  }
  // The serving time the stand-in logged since the last call, in seconds.
  double served() const {
    // Removing the log after reading it is what makes the next call start from zero. With no log
    // there are no lines to read and the sum is 0; a line without "elapsed" adds nothing.
    double total = 0;
    std::ifstream in(dir / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      total += json::parse(line).value("elapsed", 0.0);
    fs::remove(dir / "requests.jsonl");
    return total;
  }
};

// The hour is padded to two digits: day 2026-01-01 and hour 8 give "2026-01-01T08:00:00.0000000".
// Callers pass hours from 8 to 16, so the end that base_event puts one hour later stays on the
// same day.
json when(const std::string& day, int hour) {
  return {{"dateTime", fmt::format("{}T{:02}:00:00.0000000", day, hour)}, {"timeZone", "UTC"}};
}
// Every month gets 28 days, so each date exists, February included. For n = 30 the month is 1 + 1
// and the day 1 + 2, giving 2026-02-03; at n = 336 the dates start over at 2026-01-01.
std::string day_of(int n) { return fmt::format("2026-{:02}-{:02}", 1 + (n / 28) % 12, 1 + n % 28); }

// Holds what masters, instances and single events have in common; main adds the series fields
// afterwards. The "ck1" change key is the value that the delta round later replaces.
json base_event(std::string id, std::string type, std::string uid, std::string day, int hour) {
  // The attendees value has one more pair of braces than the objects around it, which makes it an
  // array holding one object.
  return {{"id", std::move(id)},
          {"changeKey", "ck1"},
          {"type", std::move(type)},
          {"iCalUId", std::move(uid)},
          {"subject", "Planning"},
          {"body", {{"contentType", "html"}, {"content", "<p>Agenda to follow.</p>"}}},
          {"location", {{"displayName", "Room 4"}}},
          {"start", when(day, hour)},
          {"end", when(day, hour + 1)},
          {"originalStartTimeZone", "W. Europe Standard Time"},
          {"responseStatus", {{"response", "accepted"}}},
          {"attendees",
           {{{"type", "required"},
             {"status", {{"response", "accepted"}}},
             {"emailAddress", {{"name", "Ann"}, {"address", "ann@contoso.example"}}}}}},
          {"organizer", {{"emailAddress", {{"name", "Ann"}, {"address", "ann@contoso.example"}}}}},
          {"isReminderOn", true},
          {"reminderMinutesBeforeStart", 15}};
}

}  // namespace

// The defaults named here are repeated as strings in main's arg calls, so change both together.
constexpr char kUsage[] =
    "usage: bench_graph_calendar [--events N] [--changes N] [--masters N]\n"
    "  --events N   events in the stand-in's calendar (20000)\n"
    "  --changes N  events changed before the delta round (50)\n"
    "  --masters N  series masters removed one by one (1000)\n";

// The JSON arrays built here serve all three measurements: items is published, edited and
// published again for the delta round, and masters supplies the ids for the removals.
int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int events = std::stoi(arg(argc, argv, "--events", "20000"));
  const int changes = std::stoi(arg(argc, argv, "--changes", "50"));
  const int removals = std::stoi(arg(argc, argv, "--masters", "1000"));
  const fs::path root = repo_root();

  StandIn standin;
  standin.start(root, "graph-standin");

  // Half the events are instances of series of ten, so 20,000 events hold 1,000 masters.
  const int series = events / 20;
  // Masters are kept apart from items and do not count towards the events. With 45 events there
  // are 2 series, so 20 instances and 25 single events; below 20 events there is no series at all.
  json items = json::array(), masters = json::array();
  for (int s = 0; s < series; ++s) {
    // The master and its instances share one wrapped UID but have ids of their own, such as M00003
    // and M00003-7.
    json m = base_event(fmt::format("M{:05}", s), "seriesMaster",
                        graph::wrap_uid(fmt::format("s{}@x", s)), day_of(s), 8);
    // The number of occurrences must agree with the ten instances the inner loop creates.
    m["recurrence"] = {{"pattern", {{"type", "daily"}, {"interval", 1}}},
                       {"range", {{"type", "numbered"}, {"numberOfOccurrences", 10}}}};
    m["cancelledOccurrences"] = json::array();
    masters.push_back(m);
    for (int k = 0; k < 10; ++k) {
      // The remainder is 3 for k = 3 and k = 8, which gives the two exceptions of each series.
      json i = base_event(fmt::format("M{:05}-{}", s, k), k % 5 == 3 ? "exception" : "occurrence",
                          graph::wrap_uid(fmt::format("s{}@x", s)), day_of(s + k), 8);
      i["seriesMasterId"] = m["id"];
      // This is the same day and hour as the instance's start, so even the exceptions have not
      // moved in time.
      i["originalStart"] = day_of(s + k) + "T08:00:00Z";
      items.push_back(i);
    }
  }
  // Numbering goes on from the instances already in items: with 20,000 events it runs from S010000
  // to S019999. Hours go from 9 to 16, clear of the series' hour of 8.
  for (int n = static_cast<int>(items.size()); n < events; ++n)
    items.push_back(base_event(fmt::format("S{:06}", n), "singleInstance",
                               fmt::format("single-{}@x", n), day_of(n), 9 + n % 8));
  json state = {{"generation", 1},
                {"default", "main"},
                {"calendars", {{"main", {{"events", items}, {"masters", masters}}}}}};
  standin.state(state);

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char name[] = "/tmp/bench-graph-data-XXXXXX";
  if (!mkdtemp(name)) die("no temporary folder");
  const fs::path data = name;
  auto vorel = vorel::root::Vorel::open(data / "data");
  if (!vorel) die(vorel.error().text());
  const vorel::store::Store& store = vorel->store();
  auto context = vorel::testing::test_context();
  // Requests go to the loopback server only because the endpoint is replaced before the client is
  // made from this context.
  context->endpoints.graph = fmt::format("http://127.0.0.1:{}/v1.0", standin.port);
  auto account = store.write([](Connection& c) {
    vorel::store::accounts::NewAccount n;
    n.kind = vorel::model::AccountKind::Graph;
    n.address = "alice@contoso.example";
    n.username = n.address;
    return vorel::store::accounts::insert_account(c, n);
  });
  if (!account) die(account.error().text());
  // No sign-in happens in this program, so the token is planted under the account's secret_ref,
  // which is known only after the insert.
  context->tokens->remember(account->secret_ref, "tok", 3600);
  // Declared before the client and the provider, so it is destroyed after them.
  asio::thread_pool pool(2);
  auto client = vorel::graph::Graph::make(*account, pool, context);
  if (!client) die(client.error().text());
  graph::GraphProvider provider(
      graph::GraphCalendar(std::move(*client), vorel::calendar::tz::here_zone()));
  // The remote id must equal the key under "calendars" in the published state. The row is read
  // back in the same write, so the sync starts from the calendar as stored.
  auto calendar = store.write([&](Connection& c) -> vorel::Result<cm::Calendar> {
    vorel::store::calendar::RemoteCalendar r;
    r.remote_id = "main";
    r.name = "Calendar";
    r.access = cm::Access::Owner;
    VOREL_ASSIGN(auto id, vorel::store::calendar::upsert_calendar(c, account->id,
                                                                  cm::CalendarSource::Graph, r));
    return vorel::store::calendar::calendar(c, id);
  });
  if (!calendar) die(calendar.error().text());
  // Taken once, so both rounds and all removals work with the same horizon.
  const auto horizon = vorel::calendar::series::Horizon::now();

  // Both measured syncs go through this one path, with reading the known items and applying the
  // batch inside the clock. The known items start out empty and, in the second round, are those
  // the first one stored.
  auto round = [&]() {
    auto known_rows = store.read(
        [&](Connection& c) { return vorel::store::calendar::known_items(c, calendar->id); });
    if (!known_rows) die(known_rows.error().text());
    const vorel::calendar::sources::Known known = std::move(*known_rows);
    auto batch = vorel::testing::run_sync(provider.sync(*calendar, known));
    if (!batch) die(batch.error().text());
    auto applied = vorel::testing::apply_batch(store, calendar->id, *batch, horizon);
    if (!applied) die(applied.error().text());
    // The outer variable is replaced with the stored row, so the next round syncs from the
    // calendar as this one left it.
    calendar = store.read(
        [&](Connection& c) { return vorel::store::calendar::calendar(c, calendar->id); });
  };

  // Called only to discard what was logged so far, so that it is not counted as serving time of
  // the first sync.
  standin.served();
  auto t0 = Clock::now();
  const double cpu0 = vorel::bench::cpu_seconds();
  round();
  const double first = seconds_since(t0);
  const double first_cpu = vorel::bench::cpu_seconds() - cpu0;
  // Read after the clock has stopped, so parsing the log costs the figure nothing. It also empties
  // the log for the delta round.
  const double first_served = standin.served();
  // Serving time is treated as time Vorel spent waiting: 2.5 s in all with 1.0 s of serving leaves
  // 1.5 s, or 13,333 events/s for 20,000 events.
  const double own = first - first_served;
  std::printf(
      "first sync of %d events: %.3f s in all, stand-in serving %.3f s, Vorel %.3f s: "
      "%.0f events/s (goal >= 10000)\n",
      events, first, first_served, own, events / own);
  // On a busy machine the stand-in's own log is no guide; the process's processor time is
  // Vorel's work on the sync alone (all its threads, reading and writing).
  std::printf("  Vorel's processor time: %.3f s: %.0f events/s\n", first_cpu, events / first_cpu);

  json changed = json::array();
  for (int n = 0; n < changes; ++n) {
    // Counts back from the end, where the single events are: by default S019999 down to S019950,
    // so no series is touched. The number of changes must not exceed the number of items.
    json& e = items[items.size() - 1 - static_cast<size_t>(n)];
    // The reference points into items, so the edit is made in the array that is published below.
    e["subject"] = "Moved";
    e["changeKey"] = "ck2";
    changed.push_back(e["id"]);
  }
  state["generation"] = 2;
  // The state still holds its copy from before the edits. The full events go in here, while
  // "changed" lists ids only.
  state["calendars"]["main"]["events"] = items;
  state["calendars"]["main"]["changed"] = changed;
  standin.state(state);
  // Restarted after the new state is written, which keeps the benchmark's own file work out of the
  // round.
  t0 = Clock::now();
  round();
  const double second = seconds_since(t0);
  const double second_served = standin.served();
  // Seconds become milliseconds here: 0.080 s in all with 0.030 s of serving prints 80.0, 30.0 and
  // 50.0.
  std::printf(
      "delta round with %d changes: %.1f ms in all, stand-in serving %.1f ms, Vorel "
      "%.1f ms (goal <= 100 ms)\n",
      changes, second * 1000, second_served * 1000, (second - second_served) * 1000);

  // Series masters removed one by one from a calendar of that size, overrides included.
  const int count = std::min(removals, static_cast<int>(masters.size()));
  // The removals work on the local store alone, so no serving time is taken off this figure.
  t0 = Clock::now();
  for (int s = 0; s < count; ++s) {
    // Each master gets a store write of its own, so the cost of a write is part of every removal.
    auto removed = store.write([&](Connection& c) {
      return vorel::store::calendar::remove_item(
          c, calendar->id, masters[static_cast<size_t>(s)]["id"].get<std::string>(), false,
          horizon);
    });
    if (!removed) die(removed.error().text());
  }
  const double removal = seconds_since(t0);
  // The count is 0 when the calendar is too small to hold a series, and the check avoids dividing
  // by it. Otherwise 1.2 s for 1,000 masters prints 1.20 ms each.
  std::printf("removal of %d series masters with their overrides: %.3f s, %.2f ms each\n", count,
              removal, count ? removal * 1000 / count : 0.0);
  // This is the outer folder that mkdtemp made, so the data folder inside it goes too.
  fs::remove_all(data);
  return 0;
}
