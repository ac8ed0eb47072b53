// Opening a sign-in page in the desktop's browser through xdg-open, which starts at once but
// learns only later whether a browser came up: its failure is reported when it exits.
#pragma once

#include <functional>
#include <string>

namespace vorel::views {

// Starts xdg-open (or `launcher`, for tests) on `url`: false when it cannot be started. When it
// started but then ends with a failure (no browser configured, or the browser could not run),
// `failed` runs on the main thread.
bool openInBrowser(const std::string& url, std::function<void()> failed,
                   const std::string& launcher = "xdg-open");

}  // namespace vorel::views
