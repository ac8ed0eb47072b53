// The data folder that sign-in reads its optional client-credential file from. Set once per
// process when the core opens its data folder; the rest of sign-in builds on it.
#pragma once

#include <filesystem>

namespace vorel::oauth {

// Records dir as the process's sign-in data folder. Only the first call of the process counts;
// later calls do nothing. Thread-safe.
void set_data_dir(const std::filesystem::path& dir);

// The recorded data folder, or default_data_dir() when none was recorded.
std::filesystem::path data_dir();

// The Linux default data folder: "$XDG_DATA_HOME/Vorel" when XDG_DATA_HOME is an absolute path,
// else "$HOME/.local/share/Vorel", else the relative ".local/share/Vorel".
std::filesystem::path default_data_dir();

}  // namespace vorel::oauth
