// Reading a JSON record whose keys must each come once: a document model keeps only one of two
// equal keys, so the parse watches them go by. Made beside the event record's reader (json.cpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vorel::calendar::model {

// Parses `text` as nlohmann-json does (a discarded value when it is not JSON); `repeated` names
// the first key the outermost object gives twice.
nlohmann::json parse_noting_repeats(std::string_view text, std::optional<std::string>& repeated);

}  // namespace vorel::calendar::model
