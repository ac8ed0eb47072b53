// Declining a guest's proposal of a new time: a DECLINECOUNTER mail to the guest, queued once as
// the reply to the proposal's message. No calendar changes; the meeting keeps its time.
#pragma once

#include <cstdint>
#include <string>

#include "core/calendar/model/time.h"
#include "core/error/error.h"
#include "core/model/ids.h"
#include "core/root/vorel.h"

namespace vorel::calendar::proposal {

// Declines the proposal the stored message carries; the words for the user. Declining again
// sends nothing new: a reply still queued goes at once.
Result<std::string> decline(const root::Vorel& vorel, vorel::model::MessageId message,
                            model::Zone zone, int64_t now);

}  // namespace vorel::calendar::proposal
