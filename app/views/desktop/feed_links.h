// Making this program the desktop's handler of calendar feed links (webcal: and webcals:): a
// desktop entry of the user's own that opens the program with the link, named as the default
// application for both schemes through xdg-mime. The links then reach AppModel::subscribe.
#pragma once

#include <optional>
#include <string>

namespace vorel::views {

// The entry's file name under the user's applications folder.
inline constexpr const char* kFeedLinkEntry = "vorel-feeds.desktop";

// The desktop entry that opens `program` with a link; none for a path no Exec line can hold.
std::optional<std::string> feedLinkEntry(const std::string& program);

// Writes the entry into the folder `applications`, made when missing: whether it was written.
bool writeFeedLinkEntry(const std::string& program, const std::string& applications);

// Writes the entry and starts xdg-mime to make it the schemes' default. Nothing is reported: as
// on other desktops, the request gives no answer.
void handleFeedLinks(const std::string& program, const std::string& applications);

}  // namespace vorel::views
