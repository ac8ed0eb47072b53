// Whether the desktop has a program for links of a scheme (zoommtg, msteams): GIO's default
// application for the scheme's x-scheme-handler type, as xdg-open would use it.
#pragma once

#include <string>

namespace vorel::platform {

// True when an installed application is the desktop's default for `scheme` (no colon).
bool desktopHandlesScheme(const std::string& scheme);

}  // namespace vorel::platform
