// The reader's conversions from the core's thread detail to the bridge's records.
#pragma once

#include "bridge/core.h"
#include "core/content/reader/reader.h"

namespace vorel::bridge {

// One invitation the reader's panel can answer. The new time is the card's only where the card
// offers Propose new time: an organizer who takes no proposals, or an all-day card, offers none.
InvitationInfo invitation_info(const reader::OpenInvitation& open);

}  // namespace vorel::bridge
