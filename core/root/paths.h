// Where the core keeps its files on Linux. The data folder is chosen once, when the core context
// is built; nothing else reads the environment for it.
#pragma once

#include <filesystem>

namespace vorel::root {

// The default data folder: "$XDG_DATA_HOME/Vorel" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/Vorel", else the relative ".local/share/Vorel". The front end may choose
// its own.
std::filesystem::path default_data_dir();

}  // namespace vorel::root
