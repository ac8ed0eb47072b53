// The iTIP method of a calendar part, which the calendar store keeps with each invitation row.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/model/account.h"

namespace vorel::model {

// The iTIP method of a calendar part (RFC 5546 section 1.4), stored as its upper-case text.
enum class InvitationMethod : uint8_t {
  Request,
  Add,
  Cancel,
  Reply,
  Counter,
  DeclineCounter,
  Refresh,
  Publish
};
template <>
struct EnumTexts<InvitationMethod> {
  static constexpr std::string_view name = "Method";
  static constexpr std::array<std::string_view, 8> texts = {
      "REQUEST", "ADD", "CANCEL", "REPLY", "COUNTER", "DECLINECOUNTER", "REFRESH", "PUBLISH"};
};

}  // namespace vorel::model
