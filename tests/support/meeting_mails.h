// The mails of one weekly meeting of four that its organizer, Olga, sends to the user: the
// invitation, newer versions of it and cancellations, each a text/calendar message as calendar
// services send them. For the tests that add, update and remove the meeting in a calendar.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::testing {

struct MeetingMails {
  std::string uid;
  std::string first;  // the first meeting's day, "YYYYMMDD"; it starts at 12:00 UTC
  std::string to;     // the user's address

  // The calendar of one version: METHOD `method` (none when empty), SEQUENCE `sequence`, and
  // `more` (lines ending in CRLF) before the organizer.
  std::string calendar(std::string_view method, int sequence, std::string_view more) const {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\n{}"
        "BEGIN:VEVENT\r\nUID:{}\r\nSEQUENCE:{}\r\nDTSTAMP:20261208T100000Z\r\n"
        "DTSTART:{}T120000Z\r\nDTEND:{}T130000Z\r\n{}"
        "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
        "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        method.empty() ? "" : fmt::format("METHOD:{}\r\n", method), uid, sequence, first, first,
        more, to);
  }
  std::string mail(std::string_view method, int sequence, std::string_view more) const {
    return fmt::format(
        "From: Olga Organizer <olga@example.net>\r\nTo: {}\r\nSubject: Lunch\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/calendar; method={}; charset=UTF-8\r\n\r\n{}",
        to, method, calendar(method, sequence, more));
  }
  // The cancellation of the occurrence `week` weeks after the first (none: of the meeting).
  std::string cancel(int sequence, std::optional<int> week) const {
    std::string more;
    if (week) more = fmt::format("RECURRENCE-ID:{}T120000Z\r\n", day(*week));
    return mail("CANCEL", sequence, more + "SUMMARY:Lunch\r\nSTATUS:CANCELLED\r\n");
  }
  // The day `week` weeks after the first, "YYYYMMDD".
  std::string day(int week) const {
    using namespace std::chrono;
    const year_month_day start{year{std::stoi(first.substr(0, 4))},
                               month{static_cast<unsigned>(std::stoi(first.substr(4, 2)))},
                               std::chrono::day{static_cast<unsigned>(std::stoi(first.substr(6)))}};
    const year_month_day d{sys_days{start} + days{7 * week}};
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  }
};

// The day `ahead` days after today (UTC), "YYYYMMDD": for providers that sync only a window
// around today.
inline std::string day_from_today(int ahead) {
  using namespace std::chrono;
  const year_month_day d{floor<days>(system_clock::now()) + days{ahead}};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

}  // namespace vorel::testing
