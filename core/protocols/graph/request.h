// The pure rules of a Graph request: which address a path names, whether the bearer token may
// go there, and how long to wait before retrying a throttled answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error/error.h"

namespace vorel::graph {

// Microsoft Graph v1.0's service root.
inline constexpr std::string_view kServiceRoot = "https://graph.microsoft.com/v1.0";
// Five attempts: throttled answers to the first four are retried.
inline constexpr int kAttempts = 5;
inline constexpr std::chrono::seconds kMaxRetryWait{120};

// The address of a request on the service root `base`. A path starting with "/" is appended to
// the base. A complete address (Graph's paging and delta links) is used unchanged only when its
// scheme, host and port are the base's and it carries no user name: the bearer token must never
// reach another host, whatever a page says. Any other text is appended as it is.
Result<std::string> resolve(std::string_view base, std::string_view path);

// Whether Graph asks the client to slow down and try again.
bool throttled(long status);

// The wait before the attempt after `attempt` (0-based): the Retry-After seconds when the header
// is a plain decimal number (a leading "+" allowed), else 2 shifted left by the attempt; at most
// kMaxRetryWait either way.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, int attempt);

}  // namespace vorel::graph
