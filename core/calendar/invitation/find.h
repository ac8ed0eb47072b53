// Finding the calendar invitations a message carries. This is the least reading the mail side
// needs: whether a message may hold one; the invitations subsystem fills in the lists.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/model/invitation.h"

namespace vorel::calendar::invitation {

// The invitations of a parsed message's text/calendar parts, judged against the user's
// addresses (empty when the caller has none to give).
std::vector<vorel::model::Invitation> in_message(GMimeMessage* message,
                                          const std::vector<std::string>& addresses);
// The invitations in raw message bytes, S/MIME signed mail unwrapped first.
std::vector<vorel::model::Invitation> find(std::string_view raw,
                                    const std::vector<std::string>& addresses);
// Whether raw message bytes have a text/calendar or application/ics part.
bool may_hold(std::string_view raw);

// Whether in_message and find read calendar parts yet. Until they do, they return nothing for
// every message, which must not be taken for "this message holds no invitation": callers then
// leave stored invitation rows, and the messages waiting to be scanned for them, as they are.
bool finder_ready();

}  // namespace vorel::calendar::invitation
