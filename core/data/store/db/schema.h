// The database schema as its numbered migrations. Migration k is migrations()[k - 1]; after it
// has run the database's user_version is k. The list is a persisted format: never edit a
// migration that has shipped, add a new one.
#pragma once

#include <span>
#include <string_view>

namespace vorel::store::schema {

std::span<const std::string_view> migrations();

// The list's sender and subject sort indexes of migration 31, each as its name and the text
// that follows "CREATE INDEX " in that migration, so that one made again reads the same in the
// schema. Nothing looks mail up through them; a bulk load may leave them off for a while.
struct IndexText {
  std::string_view name;
  std::string_view definition;
};
std::span<const IndexText> sort_indexes();

}  // namespace vorel::store::schema
