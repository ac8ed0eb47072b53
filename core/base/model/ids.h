// The mail ids and the message flag bits. Each id wraps one signed 64-bit integer and is its
// own type, so ids of different kinds cannot be mixed up.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace vorel::model {

template <class Tag>
struct Id {
  int64_t value = 0;
  constexpr auto operator<=>(const Id&) const = default;
  std::string to_string() const { return std::to_string(value); }
  friend std::ostream& operator<<(std::ostream& os, const Id& id) { return os << id.value; }
};

using AccountId = Id<struct AccountTag>;
using MailboxId = Id<struct MailboxTag>;
using ThreadId = Id<struct ThreadTag>;
// The received time in unix seconds shifted left by 20 bits, plus a counter in the low 20 bits,
// so that ordering by id orders by date.
using MessageId = Id<struct MessageTag>;

inline constexpr int kMessageIdShift = 20;
inline constexpr int64_t kMessageIdCounterMask = (int64_t{1} << kMessageIdShift) - 1;

// A message's state bits, as stored in message.flags and in the flag columns of op.
using Flags = uint32_t;
namespace flag {
inline constexpr Flags kSeen = 1;
inline constexpr Flags kFlagged = 2;
inline constexpr Flags kAnswered = 4;
inline constexpr Flags kDraft = 8;
inline constexpr Flags kDeleted = 16;
}  // namespace flag

}  // namespace vorel::model

template <class Tag>
struct std::hash<vorel::model::Id<Tag>> {
  std::size_t operator()(const vorel::model::Id<Tag>& id) const noexcept {
    return std::hash<int64_t>{}(id.value);
  }
};
