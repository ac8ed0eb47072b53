// Folders of the test program's own for everything a person's home holds, so that no test reads
// or writes the home of whoever runs it, whatever HOME and XDG_* say there.
#pragma once

#include <filesystem>

namespace vorel::testing {

// Makes a fresh folder under the temporary folder and points HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR (mode 0700) at folders
// inside it, each made empty; all of it is removed when the program exits. A test program started
// by another (VOREL_TEST_HOME names the folder) keeps to that one's. Call it first in main, before
// any thread starts or anything reads them. Exits the program when it cannot.
std::filesystem::path usePrivateHome();

// The clock's zone and the language the tests read dates and texts in, whatever the machine's:
// TZ=Etc/UTC and LANG=C.UTF-8, with LANGUAGE, LC_ALL and every LC_ category unset. Call it with
// usePrivateHome, before anything reads them.
void useFixedZoneAndLanguage();

}  // namespace vorel::testing
