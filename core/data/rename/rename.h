// Adoption of the data the program left when it was still called Osty: its "Osty" folder beside
// the data folder moves in, and "osty.sqlite" becomes "vorel.sqlite". Runs when the core opens
// its data folder, before anything else touches it.
#pragma once

#include <filesystem>

#include "core/base/error/error.h"

namespace vorel::rename {

// Moves the entries of the sibling folder "Osty" into data_dir when data_dir is named "Vorel",
// "Osty" holds "osty.sqlite" and data_dir holds no "vorel.sqlite"; then renames a lone
// "osty.sqlite" in data_dir to "vorel.sqlite". Never replaces an existing entry: a namesake
// stops the move before anything has moved. Fails with the "Osty is still using its data" text
// while another program has the old database open. Doing nothing is success.
Result<void> adopt_osty_data(const std::filesystem::path& data_dir);

// Takes the database at db out of write-ahead-log mode, merging and deleting its log. Fails with
// the "Osty is still using its data" text when that is impossible because another connection has
// the database open, or when a log is left behind.
Result<void> leave_wal(const std::filesystem::path& db);

}  // namespace vorel::rename
