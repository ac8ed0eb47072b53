// Repeats compared and described: the normal form of a rule, whether two versions of an event
// repeat the same way, and the one-line English description of a repeat.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/calendar/recur/rule.h"

namespace vorel::calendar::recur {

// Part names to values, upper case, in name order; for comparison only.
using NormalRule = std::map<std::string, std::string>;

// The rule with case, blanks, part order, defaults the start implies and the way UNTIL is written
// taken out: UNTIL becomes the start of the last occurrence it really lets through.
NormalRule normal_rule(std::string_view text, const model::Span& span, model::Zone zone);

// Whether two versions of an event repeat the same way (EXDATEs aside).
bool same_repeat(const std::optional<model::Recurrence>& a, const model::Span& a_span,
                 const std::optional<model::Recurrence>& b, const model::Span& b_span,
                 model::Zone zone);

// Exactly Monday to Friday.
bool is_weekdays(std::vector<uint8_t> weekdays);

// "Every 2 weeks on Tuesday and Thursday", "Monthly on the last weekday"; none for repeats it has
// no words for.
std::optional<std::string> describe(const model::Recurrence& recurrence, const model::Span& span);

// The day phrase of a monthly or yearly repeat ("first Monday", "1st and 15th").
std::optional<std::string> day_in_period(const std::vector<WeekdayNum>& by_day,
                                         const std::vector<int8_t>& by_month_day,
                                         const std::vector<int16_t>& by_set_pos, bool weekdays,
                                         model::Date start);

// "1st", "22nd", "last day"; none for other values.
std::optional<std::string> month_day(int32_t day);

// "Monday, Wednesday and Friday".
std::string join(const std::vector<std::string>& items);

}  // namespace vorel::calendar::recur
