#include "app/state/mail_list/list_header.h"

#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

std::string sortTitle(client::SortKey key) {
  switch (key) {
    case client::SortKey::sender:
      return "Sender";
    case client::SortKey::subject:
      return "Subject";
    case client::SortKey::date:
      break;
  }
  return "Date";
}

SortMenuItems sortMenu(client::ListSort current) {
  SortMenuItems menu;
  for (const auto key :
       {client::SortKey::date, client::SortKey::sender, client::SortKey::subject}) {
    const bool chosen = key == current.key;
    menu.keys.push_back({sortTitle(key), chosen, {key, chosen ? !current.reversed : false}});
  }
  const bool byDate = current.key == client::SortKey::date;
  menu.direction = {
      {byDate ? "Newest First" : "A to Z", !current.reversed, {current.key, false}},
      {byDate ? "Oldest First" : "Z to A", current.reversed, {current.key, true}},
  };
  return menu;
}

std::vector<SectionTab> sectionTabs(const AppModel& model) {
  std::vector<SectionTab> tabs;
  if (!model.list().showsSections()) return tabs;
  const auto& chosen = model.list().section().get();
  // The inbox's own count and the tabs' share the cache entry of "in:inbox".
  tabs.push_back({std::nullopt, "Everything", "in:inbox", !chosen});
  for (const auto& section : model.list().sections.get()) {
    const std::string query = section.query.empty() ? "in:inbox" : "in:inbox " + section.query;
    tabs.push_back({section, section.name, query, chosen && chosen->id == section.id});
  }
  return tabs;
}

}  // namespace vorel::app
