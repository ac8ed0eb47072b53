// Times building the invitation cards of a 20-message thread of which 10 messages carry an
// invitation, the way the reader does it once the sources are fetched: finding each message's
// invitations, then every card in one store read against a store holding the synthetic
// calendars. Prints the median and the slowest of the runs against the 10 ms target.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "core/content/calendar/card/card.h"
#include "core/content/calendar/synth/synth.h"
#include "core/data/store/db/store.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The processor time this thread used, in milliseconds: on a loaded machine the wall time mostly
// measures waiting for a core.
double thread_ms() {
  // The clock counts only the calling thread, so both readings of a difference must come from the
  // same thread, and work handed to another thread would not show up.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Seconds and nanoseconds are joined as milliseconds: 2 s and 500,000,000 ns give 2000 + 500 =
  // 2500.
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Mon 2 Mar 2026 09:00 UTC.
constexpr int64_t kNow = 1772442000;

// The index makes the UID, Message-ID, subject, sequence and start day differ per mail. The day is
// 3 + i, padded to two digits, so i = 0 starts on 20260303 and i = 9 on 20260312; i has to stay
// within 0 to 28 for the date to exist in March. The last attendee is the address that
// card_build_timing passes as the reader's own.
std::string invitation_mail(int i) {
  // Even indexes recur weekly and odd ones happen once. The rule brings its own line ending, so an
  // empty one leaves no blank line inside the event.
  std::string rule = i % 2 == 0 ? "RRULE:FREQ=WEEKLY;BYDAY=TU\r\n" : "";
  return fmt::format(
      "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: Meeting {0}\r\n"
      "Message-ID: <m{0}@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; charset=UTF-8; method=REQUEST\r\n\r\n"
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nMETHOD:REQUEST\r\n"
      "BEGIN:VEVENT\r\nUID:bench-{0}\r\nSEQUENCE:{0}\r\nDTSTAMP:20260301T080000Z\r\n"
      "DTSTART;TZID=Europe/Amsterdam:202603{1:02}T100000\r\n"
      "DTEND;TZID=Europe/Amsterdam:202603{1:02}T110000\r\n{2}"
      "SUMMARY:Meeting {0}\r\nLOCATION:Room {0}\r\n"
      "DESCRIPTION:Join https://example.zoom.us/j/12345678{0}\r\n"
      "ORGANIZER;CN=Ann Organizer:mailto:ann@example.com\r\n"
      "ATTENDEE;CN=Carl Guest:mailto:carl@example.com\r\n"
      "ATTENDEE;CN=Dana:mailto:dana@example.com\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      i, 3 + i, rule);
}

// The Message-ID starts with p where the invitations use m, so the two kinds never share an ID
// even for equal indexes.
std::string plain_mail(int i) {
  return fmt::format(
      "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: Re: Meeting\r\n"
      "Message-ID: <p{0}@example.com>\r\nContent-Type: text/plain\r\n\r\nSee you there.\r\n",
      i);
}

}  // namespace

void card_build_timing(int /*argc*/, char** /*argv*/) {
  constexpr int kRuns = 30;
  // The process id keeps two benchmarks running at once out of each other's store.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vorel-bench-cards-{}", getpid());
  std::filesystem::create_directories(dir);
  auto store = store::Store::open(dir / "vorel.sqlite");
  if (!store) {
    std::printf("cards: no store: %s\n", store.error().text().c_str());
    return;
  }
  // Account 1 is the one named in each card's context below, and its address is the one the
  // invitations are sent to.
  auto seeded = store->write([](store::Connection& c) {
    return c.execute_batch(
        "INSERT INTO account (id, kind, address, username, secret_ref, created, calendar) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0, 1);"
        "INSERT INTO calendar (id, account_id, source, remote_id, name, access, shown) VALUES "
        "(100000, 1, 'caldav', '/cal/', 'Work', 'write', 1);");
  });
  // The calendars are generated around the same fixed instant the cards take as the current time,
  // so the result does not depend on the day of the run.
  auto made = calendar::synth::generate(*store, calendar::model::Instant{kNow, 0});
  if (!seeded || !made) {
    std::printf("cards: the store could not be filled\n");
    return;
  }
  std::vector<std::string> raws;
  // Even positions hold invitations 0 to 9 (position 18 gives 18 / 2 = 9) and odd ones plain
  // replies, ten of each.
  for (int i = 0; i < 20; ++i) raws.push_back(i % 2 == 0 ? invitation_mail(i / 2) : plain_mail(i));
  const std::vector<std::string> me = {"me@example.com"};
  blobs::Blobs blobs(dir / "blobs");
  std::size_t built = 0;
  std::vector<double> ms;
  std::vector<double> cpu;
  std::vector<double> finding;  // of `ms`, the part spent finding the invitations in the mails
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    const double c0 = thread_ms();
    // Rebuilt in every run so that finding is timed each time. It gets one list per mail, empty or
    // not, which keeps its indexes equal to the message positions.
    std::vector<std::vector<calendar::invitation::Invitation>> found;
    for (const std::string& raw : raws) found.push_back(calendar::invitation::find(raw, me));
    // Measured from the same start as the total, so this is a share of it and not an extra.
    finding.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The return type is spelled out because `return n` alone would deduce a plain count, with no
    // room for an error.
    auto cards = store->read([&](store::Connection& conn) -> Result<std::size_t> {
      std::size_t n = 0;
      for (std::size_t i = 0; i < found.size(); ++i) {
        // Message ids count from 1, so position 0 becomes message 1 and position 19 message 20.
        calendar::card::Context context{me,
                                        "ann@example.com",
                                        model::MessageId{static_cast<int64_t>(i + 1)},
                                        model::AccountId{1},
                                        std::chrono::sys_seconds(std::chrono::seconds(kNow)),
                                        "Europe/Amsterdam",
                                        blobs};
        VOREL_ASSIGN(auto list, calendar::card::cards(conn, found[i], context));
        n += list.size();
      }
      return n;
    });
    // Both end readings come before the error check, which keeps the check and its printing out of
    // the figures.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back(thread_ms() - c0);
    if (!cards) {
      std::printf("cards: %s\n", cards.error().text().c_str());
      return;
    }
    built = *cards;
  }
  // Each list is sorted on its own, so the medians printed together may stem from different runs.
  // With 30 runs, index 15 is the upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  std::sort(finding.begin(), finding.end());
  std::printf(
      "cards: the %zu invitation cards of a 20-message thread against the synthetic calendars: "
      "median %.2f ms (finding the invitations %.2f ms), slowest %.2f ms over %d runs (target <= "
      "10 ms); processor time median %.2f ms, slowest %.2f ms\n",
      built, ms[ms.size() / 2], finding[finding.size() / 2], ms.back(), kRuns, cpu[cpu.size() / 2],
      cpu.back());
  // With an error code the removal reports failure instead of throwing, so a leftover directory
  // does not end the program.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace vorel::bench
