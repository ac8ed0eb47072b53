// Handing a mail attachment to the desktop safely: what must never reach the desktop's opener
// (programs, scripts, launchers), a file name that stays one name, and writing into a folder of
// this user's own without following links planted on the way.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vorel::app {

// True when the desktop's opener would run the file rather than show it: an executable or
// script by its content type, its file name's extension or its first bytes. Any one is enough.
bool isRunnable(const std::string& name, const std::string& mimeType,
                std::span<const uint8_t> bytes);

// The attachment's name as one plain file name: no path separators, no control or direction
// marks, no leading dots or trailing dots and spaces; "attachment" when nothing is left.
std::string safeFileName(std::string name);

// Writes `bytes` as a new file `name` in `base`/`folders...`, each folder created 0700, each
// checked to be a real folder (not a link) owned by this user and tightened to 0700; the file
// is created 0600 with O_EXCL|O_NOFOLLOW (an entry already at the name is removed first, never
// followed). Returns the file's path, or why it could not.
std::expected<std::string, std::string> writePrivateFile(const std::string& base,
                                                         const std::vector<std::string>& folders,
                                                         const std::string& name,
                                                         std::span<const uint8_t> bytes);

}  // namespace vorel::app
