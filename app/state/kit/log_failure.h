// One way for the front end to note a failed core call that it gets past without telling the
// user (a list that stays as it was, a hint the core did not take), so that the failure still
// leaves a trace on standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "bridge-client/async.h"

namespace vorel::app {

// Writes "vorel: <where> failed: <what the error says>" and a line break to standard error.
void logFailure(std::string_view where, const std::exception& error) noexcept;

// What a failed core call says, for the user.
std::string failureMessage(const client::Failure& failure);

}  // namespace vorel::app
