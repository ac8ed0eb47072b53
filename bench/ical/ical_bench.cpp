// Measures iCalendar reading and writing on a generated calendar of 10,000 events (a zone defined
// by a VTIMEZONE, people, alarms, repeat rules and long descriptions): parse throughput of
// read_all in MB/s, write throughput of the event writer over the events read, and the JSON round
// trip of one event record (write, then read back) in microseconds per event. Then a small
// calendar (3 KB, a file a user imports) read over and over: each read matches its VTIMEZONE
// blocks to zones of the database afresh, one by a name's zone, one by its offset alone and one
// that no zone of the database matches.
//
//   bench_ical [--events N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "bench/support/usage.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/ical/writer.h"
#include "core/data/calendar/model/json.h"

namespace model = vorel::calendar::model;
namespace ical = vorel::calendar::ical;

namespace {

using Clock = std::chrono::steady_clock;

// The clock is a steady one, so setting the system time during a run cannot distort a figure.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Everything is derived from the event's index, with nothing random, so the same count gives the
// same text and figures can be compared between runs of the program.
std::string generated(int events) {
  // Only one zone is defined by a block. The other two that events use are given by name alone, so
  // the reader has to resolve them without a definition.
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Generated//EN\r\nMETHOD:PUBLISH\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Custom Central Europe\r\n"
      "BEGIN:STANDARD\r\nDTSTART:16011028T030000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // Each formatted piece must fit in here, as snprintf cuts off longer text without failing. The
  // long description has no fields to fill in and is appended directly.
  char buf[512];
  for (int i = 0; i < events; ++i) {
    // Days stop at 28, so each date is valid in any month, and hours run from 7 to 16. Event 13
    // falls on 2025-02-14 at 10:00 in America/New_York.
    const int year = 2020 + i % 8, month = 1 + i % 12, day = 1 + i % 28, hour = 7 + i % 10;
    const char* zone = i % 3 == 0   ? "Custom Central Europe"
                       : i % 3 == 1 ? "America/New_York"
                                    : "W. Europe Standard Time";
    // The end reuses the start's date and hour with 30 minutes, so every event lasts half an hour
    // and never crosses midnight.
    std::snprintf(
        buf, sizeof buf,
        "BEGIN:VEVENT\r\nUID:event-%d@bench.example.com\r\nDTSTAMP:20240101T120000Z\r\n"
        "DTSTART;TZID=%s:%04d%02d%02dT%02d0000\r\nDTEND;TZID=%s:%04d%02d%02dT%02d3000\r\n",
        i, zone, year, month, day, hour, zone, year, month, day, hour);
    out += buf;
    // The doubled backslash puts "\," into the text, the iCalendar escape for a comma, so the
    // reader has unescaping to do in every summary.
    std::snprintf(buf, sizeof buf,
                  "SUMMARY:Planning meeting number %d\\, with notes\r\nLOCATION:Room %d\r\n"
                  "ORGANIZER;CN=Organiser %d:mailto:organiser%d@example.com\r\n",
                  i, i % 40, i % 7, i % 7);
    out += buf;
    for (int a = 0; a < 3; ++a) {
      // The three people have consecutive numbers that wrap at 50: event 49 gets persons 49, 0 and
      // 1.
      std::snprintf(buf, sizeof buf,
                    "ATTENDEE;CN=Person %d;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:"
                    "person%d@example.com\r\n",
                    (i + a) % 50, (i + a) % 50);
      out += buf;
    }
    // Here "\\n" stays a backslash and an n in the text, an escaped line break inside the value.
    // The whole description is therefore one long content line that ends at the final CRLF.
    out +=
        "DESCRIPTION:Agenda: review the last quarter\\, agree on the plan for the next one\\n"
        "and go through the open questions from the list. Join at https://example.zoom.us/j/"
        "1234567890?pwd=abc\\nMeeting ID: 123 456 7890\\nPasscode: 424242\r\n";
    // One event in four repeats, 2,500 of the default 10,000, and the count keeps each series
    // finite.
    if (i % 4 == 0) out += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=20\r\n";
    out +=
        "CATEGORIES:Work,Planning\r\nSEQUENCE:2\r\nTRANSP:OPAQUE\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

// Three zones defined only by their blocks: the first matches a much used zone, the second a
// zone far down the database's list, the third none, so that every zone is tried.
constexpr char kSmall[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Small//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Central Europe Made Up\r\n"
    "BEGIN:STANDARD\r\nDTSTART:16011028T030000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Eucla Made Up\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0845\r\nTZOFFSETTO:+0845\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Nowhere Made Up\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
    "TZOFFSETFROM:+0417\r\nTZOFFSETTO:+0317\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
    "TZOFFSETFROM:+0317\r\nTZOFFSETTO:+0417\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:a@bench.example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART;TZID=Central Europe Made Up:20240704T093000\r\n"
    "DTEND;TZID=Central Europe Made Up:20240704T103000\r\nRRULE:FREQ=WEEKLY;COUNT=30\r\n"
    "EXDATE;TZID=Central Europe Made Up:20240711T093000\r\n"
    "RDATE;TZID=Central Europe Made Up:20250115T093000\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:b@bench.example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART;TZID=Eucla Made Up:20240601T080000\r\nDTEND;TZID=Eucla Made Up:20240601T084500\r\n"
    "SUMMARY:Call\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:c@bench.example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART;TZID=Nowhere Made Up:20240115T090000\r\n"
    "DTEND;TZID=Nowhere Made Up:20240715T090000\r\nSUMMARY:Long\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

}  // namespace

constexpr char kUsage[] =
    "usage: bench_ical [--events N] [--runs N]\n"
    "  --events N   events in the generated calendar (10000)\n"
    "  --runs N     runs of each figure; medians are printed (5)\n";

// The phases depend on each other: the events of the last parse run are the input of the write and
// JSON phases, so parsing has to come first and succeed.
int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int events = std::stoi(vorel::bench::arg(argc, argv, "--events", "10000"));
  // At least one run is forced, since the medians need a sample and the later phases need the
  // events that a run reads.
  const int runs = std::max(1, std::stoi(vorel::bench::arg(argc, argv, "--runs", "5")));
  const std::string text = generated(events);
  // Megabytes are decimal here, 1,000,000 bytes each, and so are those of the write figures.
  const double mb = static_cast<double>(text.size()) / 1e6;

  std::vector<double> parse_times;
  std::vector<model::EventData> read_events;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    auto read = ical::read(text, {});
    // The time is taken before the result is checked and moved, so neither that nor freeing the
    // previous run's events is counted.
    parse_times.push_back(seconds_since(t0));
    // A reader that dropped events would look faster than it is, so a wrong count ends the program
    // without a figure. A failed read is reported as 0 events.
    if (!read || static_cast<int>(read->size()) != events) {
      std::fprintf(stderr, "bench_ical: read %zu of %d events\n", read ? read->size() : 0, events);
      return 1;
    }
    read_events = std::move(*read);
  }
  const double parse_s = vorel::bench::median(parse_times);
  std::printf(
      "ical parse: %d events, %.2f MB in %.1f ms: %.1f MB/s, %.0f events/s (median of %d)\n",
      events, mb, parse_s * 1e3, mb / parse_s, events / parse_s, runs);

  std::vector<double> editor_times;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    // The parsed object lives until the end of the iteration, past the point where the time is
    // taken, so destroying it is not measured.
    const auto object = vorel::calendar::ical_edit::Object::parse(text);
    editor_times.push_back(seconds_since(t0));
  }
  const double editor_s = vorel::bench::median(editor_times);
  std::printf(
      "ical line editor parse (a parser of its own, not part of the read above), the same text: "
      "%.1f ms (%.1f MB/s)\n",
      editor_s * 1e3, mb / editor_s);

  // A fixed instant gives the writer the same input in each run, whatever the time of day.
  const model::Instant now = *model::Instant::from_unix(1'700'000'000);
  std::vector<double> write_times;
  std::size_t written = 0;
  for (int r = 0; r < runs; ++r) {
    // Reset for each run, so the total covers a single pass over the events and matches the median
    // time of one pass.
    written = 0;
    const auto t0 = Clock::now();
    // Adding up the sizes gives the throughput its byte count and makes use of each text written.
    for (const auto& e : read_events) written += ical::write_event(e, "-//Bench//EN", now).size();
    write_times.push_back(seconds_since(t0));
  }
  const double write_s = vorel::bench::median(write_times);
  std::printf("ical write: %d events, %.2f MB in %.1f ms: %.1f MB/s, %.0f events/s\n", events,
              static_cast<double>(written) / 1e6, write_s * 1e3,
              static_cast<double>(written) / 1e6 / write_s, events / write_s);

  std::vector<double> json_times;
  std::size_t mismatched = 0;
  for (int r = 0; r < runs; ++r) {
    // Starts again with each run, so the number printed is that of the last run and not a sum over
    // all of them.
    mismatched = 0;
    const auto t0 = Clock::now();
    for (const auto& e : read_events) {
      // An event counts as mismatched when it cannot be read back or differs from the original.
      // The comparison is inside the clock, so its cost is part of the figure.
      auto back = model::event_from_json(model::to_json(e));
      if (!back || !(*back == e)) ++mismatched;
    }
    json_times.push_back(seconds_since(t0));
  }
  const double json_s = vorel::bench::median(json_times);
  // The median covers all events of a run: 0.05 s for 10,000 events prints 5.00 us per event.
  std::printf("event JSON round trip: %.2f us per event (%zu of %d not identical)\n",
              json_s * 1e6 / events, mismatched, events);

  // The zone data each read needs is loaded once per process, as in the program.
  if (!ical::read(kSmall, {})) return 1;
  // One sample covers this many reads, because a single read of so small a text is too short to
  // time well.
  constexpr int kSmallReads = 2000;
  std::vector<double> small_times;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kSmallReads; ++i) {
      auto read = ical::read(kSmall, {});
      // The text holds three events, one for each of its made-up zones, so a block that matches no
      // zone must still leave its event in the result.
      if (!read || read->size() != 3) {
        std::fprintf(stderr, "bench_ical: the small calendar did not read\n");
        return 1;
      }
    }
    small_times.push_back(seconds_since(t0));
  }
  const double small_s = vorel::bench::median(small_times);
  // Both figures come from the same median: 0.2 s for 2,000 reads is 10,000 calendars/s, or 100.0
  // us each.
  std::printf("small calendar (%zu bytes, 3 defined zones) read: %.0f calendars/s, %.1f us each\n",
              std::strlen(kSmall), kSmallReads / small_s, small_s * 1e6 / kSmallReads);
  // A mismatch in the JSON round trip does not stop the program; all figures are printed first and
  // it shows in the exit status. Failed reads have returned 1 before this point.
  return mismatched == 0 ? 0 : 1;
}
