// Google's free/busy query: who is busy when, for finding a meeting time.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/data/calendar/availability/schedule.h"
#include "core/protocols/calendar/sources/google/google_records.h"

namespace vorel::calendar::sources::google::freebusy {

struct Period {
  model::Instant start;
  model::Instant end;
};
struct Problem {
  std::string reason;
};
struct Calendar {
  std::vector<Period> busy;
  std::vector<Problem> errors;
};
struct Reply {
  std::map<std::string, Calendar> calendars;
};

// The request body for the addresses over [start, end).
json body(std::span<const std::string> addresses, model::Instant start, model::Instant end);
// A reply read from text; a member given twice fails.
std::expected<Reply, std::string> read_reply(std::string_view text);
// One schedule per address in order, matched to the reply's keys ignoring ASCII case.
std::vector<availability::Schedule> schedules(std::map<std::string, Calendar> calendars,
                                              std::span<const std::string> addresses);
// RFC 3339 in UTC with "+00:00", fractions only when not zero.
std::string rfc3339(model::Instant at);

}  // namespace vorel::calendar::sources::google::freebusy
