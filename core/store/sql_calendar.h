// SQL binding and strict reading of the calendar's enumerations: each is its one text form. A
// text that is no text form fails the row with the enumeration's parse message.
#pragma once

#include <concepts>
#include <string>

#include "core/calendar/model/calendar.h"
#include "core/store/connection.h"

namespace vorel::store {

template <class E>
concept CalendarEnum = std::same_as<E, ::vorel::calendar::model::Role> ||
    std::same_as<E, ::vorel::calendar::model::Response> ||
    std::same_as<E, ::vorel::calendar::model::ShowAs> ||
    std::same_as<E, ::vorel::calendar::model::Visibility> ||
    std::same_as<E, ::vorel::calendar::model::EventStatus> ||
    std::same_as<E, ::vorel::calendar::model::MeetingProvider> ||
    std::same_as<E, ::vorel::calendar::model::Access> ||
    std::same_as<E, ::vorel::calendar::model::CalendarSource>;

template <CalendarEnum E>
struct Sql<E> {
  static int bind(sqlite3_stmt* st, int i, E e) {
    return Sql<std::string_view>::bind(st, i, ::vorel::calendar::model::text(e));
  }
  static Result<E> read(sqlite3_stmt* st, int col) {
    VOREL_ASSIGN(std::string text, Sql<std::string>::read(st, col));
    auto parsed = ::vorel::calendar::model::parse<E>(text);
    if (!parsed) return std::unexpected(Error::database(std::move(parsed).error()));
    return *parsed;
  }
};

}  // namespace vorel::store
