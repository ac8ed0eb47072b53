// What the list column's header offers besides its title: the sort menu's items and what choosing
// one does, and the inbox's section tabs with the queries their unread counts are asked for.
// Views draw these; the choices go back through AppModel::setSort and AppModel::setSection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge-client/core.h"

namespace vorel::app {

class AppModel;

// One checkable item of the sort menu.
struct SortItem {
  std::string title;
  bool checked = false;
  client::ListSort choice;  // the sort choosing it sets
  bool operator==(const SortItem&) const = default;
};

struct SortMenuItems {
  std::vector<SortItem> keys;       // "Date", "Sender", "Subject"
  std::vector<SortItem> direction;  // "Newest First" / "Oldest First", or "A to Z" / "Z to A"
  bool operator==(const SortMenuItems&) const = default;
};

// The menu for the list's current sort: the current key is checked, and choosing it again turns
// the direction round; another key starts in its natural direction.
SortMenuItems sortMenu(client::ListSort current);
// The menu button's label ("Date", "Sender", "Subject").
std::string sortTitle(client::SortKey key);

// One tab of the section bar: "Everything" (no section) or a saved section.
struct SectionTab {
  std::optional<client::SectionInfo> section;
  std::string name;
  std::string countQuery;  // the query whose unread conversations the tab counts
  bool selected = false;
  bool operator==(const SectionTab&) const = default;
};

// "Everything" and the saved sections in their order; empty while the bar is not shown.
std::vector<SectionTab> sectionTabs(const AppModel& model);

}  // namespace vorel::app
