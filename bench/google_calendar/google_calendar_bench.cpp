// Measures the Google calendar sync against the loopback stand-in of the Calendar API
// (tests/peers/servers/google-calendar-standin): the first sync of a calendar of --events events
// (80 pages of 250 by default) into an empty store, and a sync with nothing changed from the cursor
// the first one stored, both with the store's writes. Vorel's own figure is its processor time
// over each sync; the same pages fetched directly are printed beside it for scale. Medians of
// the runs.
//
//   bench_google_calendar [--events N] [--runs N]

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/corpus.h"
#include "bench/support/peer.h"
#include "bench/support/usage.h"
#include "core/base/runtime/clock.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/item_batch.h"
#include "core/data/store/db/store.h"
#include "core/protocols/calendar/sources/google/google.h"
#include "core/protocols/net/http.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
namespace sources = vorel::calendar::sources;
namespace google = vorel::calendar::sources::google;
namespace store = vorel::store;
using vorel::bench::arg;
using vorel::bench::Clock;
using vorel::bench::die;
using vorel::bench::repo_root;
using vorel::bench::seconds_since;

namespace {

vorel::net::Response call(const std::string& method, const std::string& url,
                          const std::string& body = "") {
  vorel::net::Request r;
  r.method = method;
  r.url = url;
  r.headers = {"Content-Type: application/json", "Authorization: Bearer standin-token"};
  // A GET passes no body, so the request's body is then left as it was constructed.
  if (!body.empty()) r.body = body;
  auto answer = vorel::net::perform(r);
  if (!answer || answer->code != CURLE_OK) die("request to the stand-in failed: " + url);
  // The response sits inside a local result, so it has to be moved out explicitly or it would be
  // copied.
  return std::move(*answer);
}

// Builds event i from its index alone, so every load gives the same calendar. Days run from 1 to
// 28, which exist in every month; the month steps on every 28 events and wraps after 336. For i =
// 30 the day is 1 + 2 = 3 and the month 1 + 1 = 2, giving 2026-02-03. Event 336 falls on
// 2026-01-01 again, but its id ev000336 stays its own.
google::json event(int i) {
  const int day = 1 + i % 28;
  const std::string d = fmt::format("2026-{:02}-{:02}", 1 + (i / 28) % 12, day);
  return {{"id", fmt::format("ev{:06}", i)},
          {"iCalUID", fmt::format("ev{:06}@bench.example", i)},
          {"summary", fmt::format("Meeting {}", i)},
          {"description", "Agenda: numbers, plans and the next steps."},
          {"location", "Room 4"},
          {"organizer", {{"email", "org@bench.example"}, {"displayName", "Org"}}},
          {"attendees",
           {{{"email", "ann@bench.example"}, {"self", true}, {"responseStatus", "accepted"}},
            {{"email", "bob@bench.example"}, {"responseStatus", "needsAction"}}}},
          {"reminders", {{"useDefault", true}}},
          {"start", {{"dateTime", d + "T09:00:00Z"}, {"timeZone", "Europe/Paris"}}},
          {"end", {{"dateTime", d + "T10:00:00Z"}, {"timeZone", "Europe/Paris"}}}};
}

// What the calendar sync does with a batch, in one write.
void apply(const store::Store& db, vorel::calendar::model::CalendarId id,
           const sources::SyncBatch& batch, const store::calendar::Horizon& horizon) {
  auto done = db.write([&](store::Connection& c) -> vorel::Result<void> {
    store::calendar::ItemBatch items(c, id, horizon);
    // Removals go in a pass of their own ahead of the upserts, so an item that a batch both
    // removes and upserts ends up stored, wherever the two stand in the batch.
    for (const auto& change : batch.changes)
      if (const auto* gone = std::get_if<sources::Remove>(&change))
        VOREL_TRY(items.remove(gone->remote_id, gone->removal == sources::Removal::Vanished));
    for (const auto& change : batch.changes)
      if (const auto* up = std::get_if<sources::Upsert>(&change))
        VOREL_TRY(items.apply(up->remote_id, up->etag, up->events, std::nullopt));
    // The cursor is set last: an item or finish that fails returns before it, so this write never
    // moves the cursor past changes that were not applied.
    VOREL_TRY(items.finish());
    return store::calendar::set_calendar_cursor(c, id, batch.cursor, batch.refresh);
  });
  if (!done) die(done.error().text());
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_google_calendar [--events N] [--runs N]\n"
    "  --events N   events in the stand-in's calendar (20000)\n"
    "  --runs N     runs of each sync; medians are printed (3)\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int events = std::stoi(arg(argc, argv, "--events", "20000"));
  // At least one run, since the medians need a sample.
  const int runs = std::max(1, std::stoi(arg(argc, argv, "--runs", "3")));
  const fs::path root = repo_root();
  vorel::bench::Peer standin;
  standin.start(root, "google-calendar-standin");
  const std::string base = "http://127.0.0.1:" + std::to_string(standin.port);
  const std::string calendar_id = "ann@bench.example";
  call("POST", base + "/_standin/calendar",
       google::json{{"id", calendar_id}, {"timeZone", "Europe/Paris"}}.dump());
  // Posts the events in groups of up to 1000: 2500 events go as 0-999, 1000-1999 and 2000-2499.
  // The calendar named in each group is created just before the loop.
  for (int at = 0; at < events; at += 1000) {
    google::json batch = {{"calendar", calendar_id}, {"events", google::json::array()}};
    for (int i = at; i < std::min(events, at + 1000); ++i) batch["events"].push_back(event(i));
    call("POST", base + "/_standin/events", batch.dump());
  }

  // Declared before the client and the source that use it, so it is destroyed after them.
  asio::thread_pool pool(2);
  auto client = sources::http_client(true, pool);
  if (!client) die(client.error().text());
  vorel::model::Account account;
  account.address = calendar_id;
  // Answers at once with a fixed token, so no token exchange enters the measured times.
  google::TokenSource tokens = []() -> asio::awaitable<vorel::Result<std::string>> {
    co_return std::string("standin-token");
  };
  google::Google source(account, tokens, *client, vorel::runtime::system_clock(),
                        base + "/calendar/v3");
  // Taken once, so that every run builds its items against the same horizon.
  const auto horizon = store::calendar::Horizon::now();

  std::vector<double> firsts, first_cpus, unchangeds, unchanged_cpus;
  std::size_t upserts = 0, changed = 0;
  std::string token;
  for (int run = 0; run < runs; ++run) {
    const fs::path db_path = standin.dir / fmt::format("store-{}.db", run);
    auto db = store::Store::open(db_path);
    if (!db) die(db.error().text());
    store::calendar::RemoteCalendar remote;
    remote.remote_id = calendar_id;
    remote.name = "Ann";
    remote.access = vorel::calendar::model::Access::Owner;
    auto added = db->write([&](store::Connection& c) {
      return store::calendar::add_calendar(c, vorel::calendar::model::CalendarSource::Google,
                                           remote);
    });
    if (!added) die(added.error().text());
    vorel::calendar::model::Calendar calendar = *added;

    // The clocks start only now, leaving the opening of the store and the adding of the calendar
    // out of the figure. They stop after apply, so the store's writes count.
    auto t0 = Clock::now();
    const double cpu0 = vorel::bench::cpu_seconds();
    auto batch = vorel::testing::run_sync(source.sync(calendar, {}));
    if (!batch) die(batch.error().text());
    apply(*db, calendar.id, *batch, horizon);
    firsts.push_back(seconds_since(t0));
    first_cpus.push_back(vorel::bench::cpu_seconds() - cpu0);
    upserts = batch->changes.size();

    // apply stored the cursor in the database, not in this copy of the calendar; without this line
    // the second sync would not start from where the first one ended.
    calendar.cursor = batch->cursor;
    // Kept beyond the loop for the direct fetch of the unchanged page further down, which uses the
    // last run's token.
    token = batch->cursor.value_or("");
    // Started before the known items are read, so that read is part of the unchanged sync's time.
    t0 = Clock::now();
    const double cpu1 = vorel::bench::cpu_seconds();
    auto known_rows = db->read(
        [&](store::Connection& c) { return store::calendar::known_items(c, calendar.id); });
    if (!known_rows) die(known_rows.error().text());
    const sources::Known known = std::move(*known_rows);
    auto again = vorel::testing::run_sync(source.sync(calendar, known));
    if (!again) die(again.error().text());
    // Applied even when the batch is empty: the cursor is still written, and that cost belongs to
    // the figure.
    apply(*db, calendar.id, *again, horizon);
    unchangeds.push_back(seconds_since(t0));
    unchanged_cpus.push_back(vorel::bench::cpu_seconds() - cpu1);
    changed = again->changes.size();
  }

  // The stand-in's own share: the same pages fetched directly, nothing read or stored.
  std::vector<double> servers;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    std::string url = fmt::format(
        "{}/calendar/v3/calendars/{}/events?singleEvents=false&showDeleted=true&maxResults=250",
        base, sources::encode(calendar_id));
    // Follows the page tokens until a page carries none. Each address is built from the first one,
    // so that tokens do not pile up in it. 20,000 events take 80 requests, 20,001 would take 81.
    // The JSON is parsed only to find the next token.
    for (std::string next = url;;) {
      auto page = google::json::parse(call("GET", next).body);
      if (!page.contains("nextPageToken")) break;
      next = url + "&pageToken=" + sources::encode(page["nextPageToken"].get<std::string>());
    }
    servers.push_back(seconds_since(t0));
  }
  // And its share of the sync with nothing changed: the one page the sync token lists.
  std::vector<double> servers_unchanged;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    // The answer is dropped, as only the time of the round trip is wanted.
    call("GET", fmt::format("{}/calendar/v3/calendars/{}/events?singleEvents=false&showDeleted="
                            "true&maxResults=250&syncToken={}",
                            base, sources::encode(calendar_id), sources::encode(token)));
    servers_unchanged.push_back(seconds_since(t0));
  }
  using vorel::bench::median;
  const double first = median(firsts), unchanged = median(unchangeds);
  const double own = median(first_cpus), own_unchanged = median(unchanged_cpus);
  // Vorel's own time is its processor time over the sync (its threads: HTTP, JSON, the store's
  // writes). Fetching the same pages directly is shown beside it for scale only: taking it out of
  // the wall time would also take out Vorel's own HTTP and JSON work, and swing with the load.
  std::printf(
      "Google calendar sync from the loopback stand-in: %d events in %d pages, medians of %d\n",
      events, (events + 249) / 250, runs);
  std::printf("%-36s %9s %14s %10s\n", "", "time", "events/s", "target");
  std::printf("%-36s %8.3fs %14.0f %10s\n", "first sync with store writes", first, events / first,
              "");
  // The rate divides by processor time, not wall time: 20,000 events in 2 s of processor time is
  // exactly the 10,000/s target.
  std::printf("%-36s %8.3fs %14.0f %10s\n", "  Vorel's own time (processor)", own, events / own,
              ">=10000/s");
  std::printf("%-36s %8.3fs %14s %10s\n", "  the same pages fetched directly", median(servers), "",
              "");
  std::printf("%-36s %8.3fs %14s %10s\n", "sync with nothing changed", unchanged, "", "");
  std::printf("%-36s %8.3fs %14s %10s\n", "  Vorel's own time (processor)", own_unchanged, "",
              "<=0.05s");
  std::printf("%-36s %8.3fs %14s %10s\n", "  the same page fetched directly",
              median(servers_unchanged), "", "");
  std::printf("first sync upserts: %zu; unchanged sync changes: %zu\n", upserts, changed);
  // The exit code tells whether the last run's syncs brought the expected number of changes: one
  // for each event, then none. The targets are only printed, so a slow run still exits with 0.
  return upserts == static_cast<std::size_t>(events) && changed == 0 ? 0 : 1;
}
