// What one filing of invitation answers did. The filing itself (which answer mails go to the
// archive) belongs to the calendar's invitations code; the mail engine only runs it once per
// round and announces its result.
#pragma once

#include <cstdint>
#include <string>

namespace vorel::calendar::filing {

struct Filed {
  std::string text;   // a sentence for the front end
  int64_t token = 0;  // one undo token for everything the filing queued
  bool operator==(const Filed&) const = default;
};

}  // namespace vorel::calendar::filing
