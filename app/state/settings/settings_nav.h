// The settings window's state (this folder): which pages the sidebar lists and how its search
// finds them, and the rules of the pages that edit several fields before saving them (the
// account page's server settings, the sections list, the snippets' previews). Plain C++, so the
// rules are tested without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/shell/types.h"

namespace vorel::app {

// One sidebar row of the settings window.
struct SettingsItem {
  SettingsPage page;
  std::string title;
  std::string icon;      // a symbol name ("gearshape"); the views draw their own stand-in
  std::string keywords;  // lowercase words the search looks through, beside the title
  bool operator==(const SettingsItem&) const = default;
};

// A heading (none for the untitled groups) and its rows.
struct SettingsGroup {
  std::optional<std::string> heading;
  std::vector<SettingsItem> items;
};

// The sidebar's groups, in order, with one row per account of `accounts` under "Accounts" (the
// heading stays when there are none).
std::vector<SettingsGroup> settingsGroups(const std::vector<AccountSection>& accounts);

// The rows whose title and keywords hold `search` (lowercased, trimmed of spaces and tabs) as
// one run of characters, in sidebar order. An empty query matches every row.
std::vector<SettingsItem> filterSettings(const std::vector<SettingsGroup>& groups,
                                         std::string_view search);

// The header's title for a page: the first row showing it, else "General".
std::string settingsTitle(const std::vector<SettingsGroup>& groups, const SettingsPage& page);

// The symbol of an account row, by its provider's label.
std::string accountIcon(client::AccountProvider provider);

}  // namespace vorel::app
