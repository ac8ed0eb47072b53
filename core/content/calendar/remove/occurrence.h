// Taking one occurrence out of a stored series: the series object written back without it (its
// override dropped and an EXDATE on the master), marked so the server sends no scheduling mail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error/error.h"
#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::remove {

// The first VEVENT directly inside `calendar` with exactly this UID and a RECURRENCE-ID that
// names the same time as `at` (floating times read in `here`); none when there is none.
const ical_edit::Component* override_in(const ical_edit::Component* calendar, std::string_view uid,
                                        const model::Moment& at, model::Zone here);

// The object's text without the occurrence `at` of the series `uid`, quieted; none when the
// object already does without it (no repeat, an excluded date, or a cancelled override). Fails
// with the reader's error, "the calendar object has no series {}", "the series has no start" and
// "the occurrence and its series disagree on whether they are all-day".
Result<std::optional<std::string>> without_occurrence(std::string_view text, std::string_view uid,
                                                      const model::Moment& at, model::Zone here);

}  // namespace vorel::calendar::remove
