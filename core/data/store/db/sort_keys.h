// The texts mail lists sort by, kept beside each list entry so that a sorted page reads only
// its own rows. The database computes them through two SQL functions registered on every
// connection, so the triggers that keep list entries current need no help from the writers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "deps/sqlite3/sqlite3.h"

namespace vorel::store::sort_keys {

// The key a text sorts by: leading blanks, double quotes and apostrophes skipped, lowercased,
// common accented Latin letters folded to their base letter.
std::string sort_text(std::string_view text);

// The sender key: the display name unless it is blank, else the address.
std::string sender(std::optional<std::string_view> name, std::optional<std::string_view> addr);

// The subject key: the subject without reply and forward markers.
std::string subject(std::optional<std::string_view> subject);

// Registers "vorel_sender_key(name, addr)" and "vorel_subject_key(subject)" on the connection.
int register_functions(sqlite3* db);

}  // namespace vorel::store::sort_keys
