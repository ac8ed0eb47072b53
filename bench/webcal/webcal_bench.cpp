// Measures a subscribed feed of N events (default 5,000: one in ten a weekly series with an
// override) served over loopback HTTP: listing it (one download and the header scan), a first sync
// (download, read, one version per UID), a sync whose conditional GET is answered 304, and a sync
// of the whole unchanged feed from a server that sends no validators, whose every version must
// come out as stored. Each figure is the median of the runs in milliseconds.
//
//   bench_webcal [--events N] [--runs N]
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/usage.h"
#include "core/protocols/calendar/sources/webcal/webcal.h"
#include "tests/support/peers/scripted_http.h"
#include "tests/support/run.h"

namespace sources = vorel::calendar::sources;
namespace webcal = vorel::calendar::sources::webcal;
namespace model = vorel::calendar::model;

namespace {

using Clock = std::chrono::steady_clock;

// Builds the same text for a given count on each call. N counts UIDs, not VEVENT blocks: 5,000
// events give 5,500 blocks, because each of the 500 series adds an override under its own UID.
// Lines end in CRLF, as iCalendar requires.
std::string generated(int events) {
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Feed//EN\r\nX-WR-CALNAME:Bench feed\r\n"
      "X-WR-TIMEZONE:Europe/Berlin\r\nREFRESH-INTERVAL;VALUE=DURATION:PT1H\r\n";
  // Must hold the longest formatted block with its terminator; snprintf cuts a longer one short
  // without failing, which would lose its END:VEVENT.
  char buf[768];
  for (int i = 0; i < events; ++i) {
    // Days stop at 28 so that each date exists in every month, February included. For i = 10 this
    // gives 11 November, 07:00 to 07:45.
    const int month = 1 + i % 12, day = 1 + i % 28, hour = 7 + i % 10;
    const bool series = i % 10 == 0;
    std::snprintf(
        buf, sizeof buf,
        "BEGIN:VEVENT\r\nUID:feed-%d@bench.example.com\r\nDTSTAMP:20260101T000000Z\r\n"
        "DTSTART;TZID=Europe/Berlin:2026%02d%02dT%02d0000\r\n"
        "DTEND;TZID=Europe/Berlin:2026%02d%02dT%02d4500\r\n%s"
        "SUMMARY:Match %d\\, home game\r\nLOCATION:Ground %d\r\n"
        "DESCRIPTION:Kick-off at the usual time. Tickets at the gate.\\nBring a scarf.\r\n"
        "END:VEVENT\r\n",
        i, month, day, hour, month, day, hour, series ? "RRULE:FREQ=WEEKLY;COUNT=10\r\n" : "", i,
        i % 30);
    out += buf;
    if (!series) continue;
    // The override sits a week after the start, capped at 28 to stay within the month. For i = 10
    // that is 18 November, where the 07:00 start becomes 07:30.
    const int moved = std::min(day + 7, 28);
    std::snprintf(buf, sizeof buf,
                  "BEGIN:VEVENT\r\nUID:feed-%d@bench.example.com\r\nDTSTAMP:20260101T000000Z\r\n"
                  "RECURRENCE-ID;TZID=Europe/Berlin:2026%02d%02dT%02d0000\r\n"
                  "DTSTART;TZID=Europe/Berlin:2026%02d%02dT%02d3000\r\n"
                  "DTEND;TZID=Europe/Berlin:2026%02d%02dT%02d5900\r\nSUMMARY:Match %d (moved)\r\n"
                  "END:VEVENT\r\n",
                  i, month, moved, hour, month, moved, hour, month, moved, hour, i);
    out += buf;
  }
  return out + "END:VCALENDAR\r\n";
}

// Takes the samples by value, so sorting leaves the caller's order alone. With an even count it
// returns the upper of the two middle values: index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whatever the callable constructs and destroys inside its body counts towards the time. The
// steady clock keeps system clock changes out of the result.
template <class F>
double timed_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_webcal [--events N] [--runs N]\n"
    "  --events N   events in the feed (5000)\n"
    "  --runs N     runs of each figure; medians are printed (7)\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  int events = 5000;
  int runs = 7;
  // Reads flag and value in pairs; the bound guarantees that argv[i + 1] exists, so a lone last
  // flag is ignored, as is a pair with an unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  const std::string feed = generated(events);
  const std::string etag = "\"bench-1\"";
  // The handler captures feed and etag by reference, so both are declared before the server and
  // outlive it.
  vorel::testing::ScriptedHttpServer server([&](const vorel::testing::SeenRequest& r, int) {
    // The match is exact, quotes included. Any other request falls through to a 200 with the full
    // feed.
    if (r.target == "/tagged.ics" && r.header("If-None-Match") == etag)
      return vorel::testing::ScriptedReply::answer("304 Not Modified");
    const std::string validators = r.target == "/tagged.ics" ? "ETag: " + etag + "\r\n" : "";
    return vorel::testing::ScriptedReply::answer(
        "200 OK", feed, "Content-Type: text/calendar; charset=utf-8\r\n" + validators);
  });
  asio::thread_pool pool(2);

  // Makes a new source per call, so state from an earlier sync enters only through calendar and
  // known. A failure ends the program, which keeps failed runs out of the medians.
  auto sync = [&](const std::string& path, const model::Calendar& calendar,
                  const sources::Known& known) {
    auto source = webcal::Webcal::make(server.url(path), pool).value();
    auto batch = vorel::testing::run_sync(source.sync(calendar, known));
    if (!batch) {
      std::fprintf(stderr, "sync failed: %s\n", batch.error().text().c_str());
      std::exit(1);
    }
    // Moves the batch out, so that copying its changes does not add to the measured time.
    return std::move(*batch);
  };

  std::vector<double> list_ms, first_ms, not_modified_ms, unchanged_ms;
  model::Calendar calendar;
  sources::SyncBatch first;
  for (int run = 0; run < runs; ++run) {
    list_ms.push_back(timed_ms([&] {
      auto source = webcal::Webcal::make(server.url("/tagged.ics"), pool).value();
      auto listed = vorel::testing::run_sync(source.list_calendars());
      if (!listed) std::exit(1);
    }));
    // An empty calendar and no known versions make each run a first sync. The last run's batch
    // stays in first and supplies the baseline below.
    first_ms.push_back(timed_ms([&] { first = sync("/tagged.ics", model::Calendar{}, {}); }));
  }
  // Maps each remote id to the version from the first sync; changes other than upserts are passed
  // over.
  sources::Known known;
  for (const auto& change : first.changes)
    if (const auto* up = std::get_if<sources::Upsert>(&change)) known[up->remote_id] = up->etag;
  // Must be set before the next loop: the cursor and known are all that the tagged sync gets from
  // the first one.
  calendar.cursor = first.cursor;
  std::size_t rewritten = 0;
  for (int run = 0; run < runs; ++run) {
    not_modified_ms.push_back(timed_ms([&] { sync("/tagged.ics", calendar, known); }));
    unchanged_ms.push_back(timed_ms([&] {
      // The calendar has no cursor here, but known is filled, so the whole feed is downloaded and
      // read, then compared with the stored versions.
      const sources::SyncBatch again = sync("/plain.ics", model::Calendar{}, known);
      // Reset per run, so the printed count is that of the last run, not a sum.
      rewritten = 0;
      for (const auto& change : again.changes) {
        const auto* up = std::get_if<sources::Upsert>(&change);
        // A change that is not an upsert also counts. The lookup uses at(), so an id absent from
        // the first sync throws instead of adding an entry to known.
        if (!up || known.at(up->remote_id) != up->etag) ++rewritten;
      }
    }));
  }
  std::printf("feed: %d events, %zu UIDs, %.2f MB\n", events, known.size(),
              static_cast<double>(feed.size()) / 1e6);
  std::printf("list (download + header scan):     %8.2f ms\n", median(list_ms));
  std::printf("first sync (download, read, split): %8.2f ms\n", median(first_ms));
  std::printf("sync answered 304:                  %8.2f ms\n", median(not_modified_ms));
  std::printf("sync of the unchanged feed, 200:    %8.2f ms (%zu UIDs with a new version)\n",
              median(unchanged_ms), rewritten);
  return 0;
}
