// Where the core keeps its data, how the front end names its user-defaults keys, test mode, and
// the opt-in timing log. Free functions over the defaults, since the theme store and the views
// need them before any AppModel exists; AppModel offers them as members too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/defaults.h"

namespace vorel::app {

// The test-mode folder name from "VorelTestData": none when absent, empty, "NO", "0" or "false";
// "Test" for "YES", "1", "true" or a text with anything but letters, marks, digits and "-";
// otherwise the text itself. Worked out again on every call.
std::optional<std::string> testFolder(const platform::Defaults& defaults);

// The user-defaults key for a name: the name, or "<test folder>.<name>" in test mode.
std::string defaultsKey(const platform::Defaults& defaults, std::string_view name);

// The core's data folder: $XDG_DATA_HOME/Vorel (else ~/.local/share/Vorel, the home folder taken
// from the user database), then "/<test folder>" in test mode. No trailing "/"; not created.
std::string dataDirectory(const platform::Defaults& defaults);

// Appends `line` and "\n" to timing.txt in `dataDir` when "VorelTiming" is on; never fails.
void timing(const platform::Defaults& defaults, const std::string& dataDir, std::string_view line);

// Milliseconds since this process started, with the fraction.
double sinceLaunch();

// What the window says when the model could not be made: "Vorel could not open its data: " and
// the reason (AppModel::create's error text), a database held by another program said in words
// for a person.
std::string openFailureText(std::string_view reason);

}  // namespace vorel::app
