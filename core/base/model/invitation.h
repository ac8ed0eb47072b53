// One VEVENT of a mail's calendar part, as the message store records it in the invitation
// table. It sits with the shared records because the message records, the store and the mail
// readers all carry it. This holds only the row values the store writes; the invitations
// subsystem replaces it with the full record (the event itself, its method and timing) when it
// is built.
#pragma once

#include <cstdint>
#include <string>

namespace vorel::model {

struct Invitation {
  std::string uid;
  std::string recurrence_id;  // '' for a single event or a whole series
  int64_t sequence = 0;
  std::string method;     // "REQUEST", "REPLY", "CANCEL", ...
  std::string organizer;  // '' when the event names none
  int64_t ends = 0;       // unix seconds; 0 when the mail gives no time
  std::string timing;     // JSON of what places the occurrences, or ''
  bool operator==(const Invitation&) const = default;
};

}  // namespace vorel::model
