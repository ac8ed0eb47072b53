// The database schema as its numbered migrations. Migration k is migrations()[k - 1]; after it
// has run the database's user_version is k. The list is a persisted format: never edit a
// migration that has shipped, add a new one.
#pragma once

#include <span>
#include <string_view>

namespace vorel::store::schema {

std::span<const std::string_view> migrations();

}  // namespace vorel::store::schema
