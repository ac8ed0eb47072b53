// The folder that holds the agent server's socket: "vorel" in the user's runtime folder
// ($XDG_RUNTIME_DIR, else /run/user/<uid>), mode 0700 and owned by the user, so that no other
// user can reach the socket in it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vorel::platform::container {

// Where the folder is, from the environment; empty when there is no runtime folder to put it in.
std::filesystem::path folder();

// The socket's path in the folder, "vorel.sock"; empty when there is no folder.
std::filesystem::path socket_path();

// Makes the folder when missing and checks that it is a folder of the user's own with mode 0700
// (a looser one is tightened). Fails, saying why, when there is no runtime folder or the folder
// is not the user's.
std::expected<std::filesystem::path, std::string> prepare();

}  // namespace vorel::platform::container
