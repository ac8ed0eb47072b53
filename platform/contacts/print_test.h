// How GoogleTest prints a person in the contacts tests' failures.
#pragma once

#include <ostream>

#include "platform/contacts/contacts.h"

namespace vorel::platform::contacts {

inline void PrintTo(const Person& p, std::ostream* out) {
  *out << '{' << p.name << ", " << p.address << '}';
}

}  // namespace vorel::platform::contacts
