// One person's availability as a calendar provider reports it, for finding a time.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/data/calendar/model/time.h"

namespace vorel::calendar::availability {

enum class BusyKind { Busy, Tentative, OutOfOffice, Elsewhere };

struct Busy {
  model::Instant start;
  model::Instant end;
  BusyKind kind = BusyKind::Busy;
  bool operator==(const Busy&) const = default;
};

// Why nothing is known of a person's busy times.
struct Unknown {
  enum class Kind { NotShared, NotFound, NotSupported, Failed };
  Kind kind = Kind::NotSupported;
  // The look-up's message, for Failed only.
  std::string failed;
  bool operator==(const Unknown&) const = default;
};

// Known busy blocks, or why there are none.
using Availability = std::variant<std::vector<Busy>, Unknown>;

struct Schedule {
  // The address as asked.
  std::string address;
  Availability availability;
  bool operator==(const Schedule&) const = default;
};

}  // namespace vorel::calendar::availability
