// AI search: a plain-language request becomes a query of the search language, with relative date
// words turned into explicit ranges and the model's answer checked by the query parser.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/data/root/vorel.h"
#include "core/engine/ai/service.h"

namespace vorel::ai::search {

// The request with " (phrase: after:A before:B)" appended for each relative date word it uses.
std::string with_dates(std::string_view request, int64_t today, int64_t monday,
                       std::string_view this_month, std::string_view last_month,
                       const std::function<std::string(int64_t)>& date_text);
// The first days of the month of a date such as "12 Dec 2026" and of the month before.
std::pair<std::string, std::string> month_starts(std::string_view today_text);
// "YYYY-MM-DD" of a day number.
std::string date_text(int64_t day);
// One query line out of the model's answer.
std::string clean(std::string_view answer);
// The system text for a request made at `now`, `utc_offset` seconds east of UTC.
std::string system_text(int64_t now, int64_t utc_offset);
// The request as the model first sees it.
std::string annotated(std::string_view request, int64_t now, int64_t utc_offset);

// The query; none when no provider is chosen.
asio::awaitable<Result<std::optional<std::string>>> query(const root::Vorel& vorel, Ai& ai,
                                                          std::string request, int64_t now,
                                                          int64_t utc_offset);

}  // namespace vorel::ai::search
