// Measures the invitation work on stored mail and finding a time:
// - the one-off re-scan of stored mail for invitations (engine::scan_invitations) over 20,000
//   stored messages, 2,000 of them invitations as Google Calendar, Exchange and Apple's calendar
//   send them (target <= 2 s);
// - suggested slots for ten people over two weeks of working days, each with four to six
//   meetings a day (target <= 20 ms, the median of the runs).
//
//   bench_invitations [--messages N] [--invitations N] [--runs N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/corpus.h"
#include "bench/support/usage.h"
#include "core/data/calendar/availability/free.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/store.h"
#include "core/engine/engine/rescan.h"

namespace {

using namespace vorel;
using Clock = std::chrono::steady_clock;

// No part of this mail is a calendar, so it stands for the bulk of the mailbox, which the scan has
// to get through without finding anything. The number only varies the sender, subject, Message-ID
// and week in the text; the structure stays the same.
std::string plain_mail(int n) {
  return fmt::format(
      "From: Person {0} <p{0}@example.com>\r\nTo: me@example.com\r\nSubject: Note {0}\r\n"
      "Message-ID: <n{0}@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: "
      "text/plain\r\n\r\n"
      "Hello, here are the figures for week {0}. Regards.\r\n--b\r\nContent-Type: text/html\r\n\r\n"
      "<p>Hello, here are the figures for week {0}.</p><p>Regards.</p>\r\n--b--\r\n",
      n);
}

// Three layouts in turn: a Google request with its invite.ics twin, an Exchange weekly series
// with a Windows zone, an Apple all-day event as an attachment.
std::string invitation_mail(int n) {
  // Stays within 1 to 28, so the date is valid in any month and the all-day layout can still add
  // one for its end: n = 27 gives day 28 and a DTEND of 20270429.
  const int day = 1 + n % 28;
  // n is the message's index in the mailbox. With the default spacing of ten, the indexes 0, 10
  // and 20 leave remainders 0, 1 and 2, so the layouts alternate evenly.
  switch (n % 3) {
    // The inner format builds the calendar once and the outer {1} places it twice, inline and as
    // the attachment, so both copies carry the same UID and SEQUENCE. The two calls number their
    // arguments separately: in the inner one {0} is the day and {1} is n.
    case 0:
      return fmt::format(
          "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: Invitation {0}\r\n"
          "Message-ID: <g{0}@google.com>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
          "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n"
          "Content-Type: text/plain\r\n\r\nYou have been invited to Review {0}\r\n--a\r\n"
          "Content-Type: text/calendar; method=REQUEST\r\n\r\n{1}--a--\r\n--m\r\n"
          "Content-Type: application/ics; name=invite.ics\r\n"
          "Content-Disposition: attachment; filename=invite.ics\r\n\r\n{1}--m--\r\n",
          n,
          fmt::format("BEGIN:VCALENDAR\r\nPRODID:-//Google Inc//Google Calendar 70.9054//EN\r\n"
                      "VERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
                      "DTSTART:202703{0:02}T090000Z\r\nDTEND:202703{0:02}T100000Z\r\n"
                      "DTSTAMP:20270201T100000Z\r\nORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
                      "UID:g{1}@google.com\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:"
                      "me@example.com\r\nSEQUENCE:0\r\nSUMMARY:Review {1}\r\nEND:VEVENT\r\n"
                      "END:VCALENDAR\r\n",
                      day, n));
    // The calendar is the whole body here, with no multipart around it. 2 March 2027 is a Tuesday,
    // so DTSTART agrees with BYDAY=TU and is itself the first of the 20 occurrences. The padded
    // number at the end of the UID keeps each series distinct.
    case 1:
      return fmt::format(
          "From: Carol <carol@example.net>\r\nTo: me@example.com\r\nSubject: Weekly {0}\r\n"
          "Message-ID: <x{0}@example.net>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
          "BEGIN:VCALENDAR\r\nPRODID:Microsoft Exchange Server 2010\r\nVERSION:2.0\r\n"
          "METHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
          "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\n"
          "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
          "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\n"
          "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
          "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nORGANIZER;CN=Carol:mailto:carol@example.net\r\n"
          "ATTENDEE;RSVP=TRUE:mailto:me@example.com\r\nRRULE:FREQ=WEEKLY;COUNT=20;BYDAY=TU\r\n"
          "UID:040000008200E00074C5B7101A82E008000000000000000000000000000000001000000{0:05}\r\n"
          "SUMMARY:Weekly {0}\r\nDTSTART;TZID=W. Europe Standard Time:20270302T140000\r\n"
          "DTEND;TZID=W. Europe Standard Time:20270302T143000\r\nSEQUENCE:2\r\n"
          "DTSTAMP:20270201T100000Z\r\nX-MICROSOFT-DISALLOW-COUNTER:TRUE\r\nEND:VEVENT\r\n"
          "END:VCALENDAR\r\n",
          n);
    // Remainder 2. The part is declared as application/octet-stream, so only its .ics name and its
    // content show that it is a calendar. The end of an all-day event is exclusive, hence day + 1
    // for a single day.
    default:
      return fmt::format(
          "From: Dan <dan@example.com>\r\nTo: me@example.com\r\nSubject: Offsite {0}\r\n"
          "Message-ID: <a{0}@example.com>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\n"
          "Offsite\r\n--m\r\nContent-Type: application/octet-stream; name=Invite.ics\r\n"
          "Content-Disposition: attachment; filename=Invite.ics\r\n\r\n"
          "BEGIN:VCALENDAR\r\nPRODID:-//Apple Inc.//macOS 14.0//EN\r\nVERSION:2.0\r\n"
          "METHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:A{0}-APPLE\r\nDTSTART;VALUE=DATE:202704{1:02}\r\n"
          "DTEND;VALUE=DATE:202704{2:02}\r\nDTSTAMP:20270201T100000Z\r\n"
          "ORGANIZER;CN=Dan:mailto:dan@example.com\r\nATTENDEE:mailto:me@example.com\r\n"
          "SUMMARY:Offsite {0}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--m--\r\n",
          n, day, day + 1);
  }
}

// Fills a throwaway mailbox, then times the scan alone. A failure to open, fill or scan ends the
// process with status 1, so a returned figure belongs to a scan that completed.
double scan_seconds(int messages, int invitations) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("vorel-bench-invitations-{}", ::getpid());
  // Process ids are reused, and the fill below inserts fixed ids, so it has to start from an empty
  // directory.
  std::filesystem::remove_all(dir);
  auto root = root::Vorel::open(dir);
  if (!root) {
    std::fprintf(stderr, "open: %s\n", root.error().text().c_str());
    std::exit(1);
  }
  // Spacing between invitations: 20,000 messages with 2,000 invitations gives 10.
  const int every = invitations > 0 ? messages / invitations : messages + 1;
  auto filled = root->store().write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
                  "(1, 'imap', 'me@example.com', 'me', 'r1', 0)"));
    for (int i = 0; i < messages; ++i) {
      // The second test caps the number when the division is not exact. With 25 messages and 10
      // invitations the spacing is 2, which would pick 13 indexes; the cap stops after index 18,
      // leaving 10. It also yields none when zero invitations are asked for.
      const bool invitation = i % every == 0 && i / every < invitations;
      // The mail text goes to the blob store and the row keeps what put returned. Row ids start at
      // 1 while remote ids start at 0, and ?1 also serves as thread and date, so each message is a
      // thread of its own.
      VOREL_ASSIGN(auto blob, root->blobs().put(invitation ? invitation_mail(i) : plain_mail(i)));
      VOREL_TRY(
          c.execute("INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) "
                    "VALUES (?1, 1, ?2, ?1, ?1, ?3)",
                    int64_t{i + 1}, std::to_string(i), blob));
    }
    // Emptying the table before filling it from message leaves exactly one entry per stored
    // message, whatever it held before.
    VOREL_TRY(c.execute("DELETE FROM invitation_scan"));
    VOREL_TRY(c.execute("INSERT INTO invitation_scan SELECT id FROM message"));
    return {};
  });
  if (!filled) {
    std::fprintf(stderr, "fill: %s\n", filled.error().text().c_str());
    std::exit(1);
  }
  // The clock starts after the fill and is read again before the result is checked, so neither
  // storing the mail nor the count below is part of the figure.
  const auto begin = Clock::now();
  auto scanned = engine::scan_invitations(*root);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!scanned) {
    std::fprintf(stderr, "scan: %s\n", scanned.error().text().c_str());
    std::exit(1);
  }
  // DISTINCT counts a message once even if it has several invitation rows. If the read fails, -1
  // is printed and the timing still stands.
  auto rows = root->store().read([](store::Connection& c) {
    return c.query_one<int64_t>("SELECT count(DISTINCT message_id) FROM invitation");
  });
  std::printf("invitation re-scan: %d stored messages, %lld with invitation rows after it\n",
              messages, static_cast<long long>(rows.value_or(-1)));
  std::filesystem::remove_all(dir);
  return seconds;
}

// Builds the ten calendars once, then repeats the same search over them and returns the median in
// milliseconds, which a single slow run barely moves.
double suggest_ms(int runs) {
  using namespace vorel::calendar;
  using availability::Busy;
  const auto zone = *tz::named("Europe/Amsterdam");
  const availability::WorkingHours hours{31, std::chrono::seconds(9 * 3600),
                                         std::chrono::seconds(17 * 3600), "Europe/Amsterdam"};
  // 22 March 2027 is a Monday; 08:00 that day in Amsterdam is the origin of all the meeting times
  // below.
  const auto from = tz::instant(*calendar::model::WallTime::from_fields(
                                    *calendar::model::Date::from_ymd(2027, 3, 22), 8, 0, 0),
                                zone);
  // The fixed seed and plain remainders, instead of a library distribution, give the same meetings
  // on each run. The people draw from one generator in turn, so an extra draw changes everyone
  // after it.
  std::mt19937 random(1729);
  // Four to six meetings a working day of 30 to 90 minutes on quarter hours, for two weeks.
  auto person = [&] {
    std::vector<Busy> out;
    for (int day = 0; day < 14; ++day) {
      const int meetings = 4 + static_cast<int>(random() % 3);
      for (int m = 0; m < meetings; ++m) {
        // An hour after the origin plus 0 to 31 quarter hours: on the first day, starts run from
        // 09:00 to 16:45, and a draw of 5 gives 10:15. Starts are drawn independently, so meetings
        // may overlap and are not in time order.
        const int64_t start =
            from.seconds + day * 86400 + 3600 + static_cast<int64_t>(random() % 32) * 900;
        const int64_t length = (2 + static_cast<int64_t>(random() % 5)) * 900;
        // Only the fifth meeting of a day is tentative, so a day with four has none.
        out.push_back(
            Busy{calendar::model::Instant{start, 0}, calendar::model::Instant{start + length, 0},
                 m % 5 == 4 ? availability::BusyKind::Tentative : availability::BusyKind::Busy});
      }
    }
    return out;
  };
  // The caller's own meetings stay a plain list, while the other nine are wrapped in Availability
  // here, outside the timed loop.
  const auto mine = person();
  std::vector<availability::Schedule> others;
  for (int i = 0; i < 9; ++i)
    others.push_back({fmt::format("p{}@example.com", i), availability::Availability(person())});
  std::vector<double> times;
  std::size_t slots = 0;
  for (int r = 0; r < runs; ++r) {
    const auto begin = Clock::now();
    slots = availability::suggest(mine, others, hours, std::chrono::minutes(30), from, 10).size();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::printf("suggested slots: 10 people, 10 working days, %zu slots\n", slots);
  return bench::median(times);
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_invitations [--messages N] [--invitations N] [--runs N]\n"
    "  --messages N     stored messages scanned (20000)\n"
    "  --invitations N  of them invitations (2000)\n"
    "  --runs N         runs of the slot search; the median is printed (50)\n";

// The targets are only printed beside the results: missing one does not change the exit status.
// The load average comes first so that a slow figure can be judged against how busy the machine
// was.
int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int messages = std::stoi(bench::arg(argc, argv, "--messages", "20000"));
  const int invitations = std::stoi(bench::arg(argc, argv, "--invitations", "2000"));
  const int runs = std::stoi(bench::arg(argc, argv, "--runs", "50"));
  std::printf("load average: %s\n", bench::load_average().c_str());
  const double scan = scan_seconds(messages, invitations);
  std::printf("  %.2f s (target <= 2 s)\n", scan);
  const double suggest = suggest_ms(runs);
  std::printf("  %.2f ms median of %d runs (target <= 20 ms)\n", suggest, runs);
  return 0;
}
