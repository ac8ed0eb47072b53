// SQL binding and strict reading of the model's ids and enumerations: ids are SQL integers,
// enumerations their text forms. An unknown text fails the row with its parse error text.
#pragma once

#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store {

template <class Tag>
struct Sql<model::Id<Tag>> {
  static int bind(sqlite3_stmt* st, int i, model::Id<Tag> id) {
    return sqlite3_bind_int64(st, i, id.value);
  }
  static Result<model::Id<Tag>> read(sqlite3_stmt* st, int col) {
    VOREL_ASSIGN(int64_t v, Sql<int64_t>::read(st, col));
    return model::Id<Tag>{v};
  }
};

template <model::TextEnum E>
struct Sql<E> {
  static int bind(sqlite3_stmt* st, int i, E e) {
    return Sql<std::string_view>::bind(st, i, model::to_text(e));
  }
  static Result<E> read(sqlite3_stmt* st, int col) {
    VOREL_ASSIGN(std::string text, Sql<std::string>::read(st, col));
    auto parsed = model::parse<E>(text);
    if (!parsed) return std::unexpected(Error::database(parsed.error().detail()));
    return *parsed;
  }
};

}  // namespace vorel::store
