// A count with its noun, in the singular for one: "1 event", "0 events", "3 events". Every count
// a person reads goes through here ("1 free time" among them) rather than one fixed plural form,
// since "1 free times" reads as a mistake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorel::app {

std::string countText(int64_t count, std::string_view one, std::string_view many);

}  // namespace vorel::app
