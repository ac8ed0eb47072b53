/*
 * Builds the settings sidebar as plain data and answers questions about it. settingsGroups() makes
 * the groups from the current accounts; filterSettings() and settingsTitle() then read that
 * result, so they know only the accounts it was built with. Rows carry their own search words,
 * which means a new page needs just a row here to be found and titled.
 */
#include "app/state/settings/settings_nav.h"

#include "app/state/kit/text.h"

namespace vorel::app {

namespace {

// For pages that need no account id; account rows are built directly in settingsGroups().
SettingsItem item(SettingsPage::Kind kind, std::string title, std::string icon,
                  std::string keywords) {
  return {SettingsPage{kind}, std::move(title), std::move(icon), std::move(keywords)};
}

}  // namespace

std::string accountIcon(client::AccountProvider provider) {
  using P = client::AccountProvider;
  if (provider == P::google) return "g.circle";
  if (provider == P::microsoft365) return "building.2";
  if (provider == P::iCloud) return "icloud";
  // Any provider without a symbol of its own gets the envelope.
  return "envelope";
}

// Each page's keywords are fixed words that name what it holds; where another platform's name
// stood, this desktop's words stand ("desktop system" for the system's name).
std::vector<SettingsGroup> settingsGroups(const std::vector<AccountSection>& accounts) {
  using K = SettingsPage::Kind;
  std::vector<SettingsGroup> groups;
  groups.push_back(
      {std::nullopt,
       {item(K::general, "General", "gearshape",
             "notifications banners new mail vip contacts address suggestions autocomplete"),
        item(K::appearance, "Appearance", "paintpalette",
             "theme themes dark light mode desktop system graphite colors always match")}});
  SettingsGroup mail{"Accounts", {}};
  for (const auto& section : accounts) {
    const auto& a = section.account;
    // The address is both title and keyword, and the provider's name is added, so either finds the
    // row. Their capitals do no harm, as filterSettings() lowercases the keywords too.
    mail.items.push_back({SettingsPage{K::account, a.id}, a.address, accountIcon(a.provider),
                          a.address + " " + a.providerName +
                              " account signature server imap smtp password folders sign in "
                              "remove"});
  }
  groups.push_back(std::move(mail));
  groups.push_back({"Calendar",
                    {item(K::calendar, "Calendar", "calendar",
                          "calendars google microsoft caldav icloud subscription webcal feed "
                          "holidays color busy reminders notifications invitations responses "
                          "replies file archive")}});
  groups.push_back({"Inbox",
                    {item(K::sections, "Sections", "rectangle.split.3x1",
                          "split inbox tabs query newsletters notifications"),
                     item(K::vips, "VIPs", "checkmark.seal", "vip important senders people")}});
  groups.push_back(
      {"Writing",
       {item(K::snippets, "Snippets", "text.badge.plus", "templates canned replies text")}});
  groups.push_back({"Intelligence",
                    {item(K::ai, "AI", "sparkles",
                          "summary summaries write draft model gemma local openai anthropic "
                          "claude gpt api key download")}});
  groups.push_back({"Agents",
                    {item(K::agents, "Agents", "cpu", "mcp claude pause grants revoke connect"),
                     item(K::activity, "Activity", "list.bullet.rectangle", "audit log history")}});
  groups.push_back(
      {std::nullopt, {item(K::about, "About", "info.circle", "version updates data folder")}});
  return groups;
}

std::vector<SettingsItem> filterSettings(const std::vector<SettingsGroup>& groups,
                                         std::string_view search) {
  std::string query = lowered(search);
  const auto first = query.find_first_not_of(" \t");
  // A search of only spaces and tabs has no first character to keep and becomes the empty query;
  // substr() from npos would throw. Otherwise both ends are cut: "  VIP " is searched as "vip".
  query = first == std::string::npos
              ? std::string()
              : query.substr(first, query.find_last_not_of(" \t") - first + 1);
  std::vector<SettingsItem> found;
  for (const auto& group : groups) {
    for (const auto& it : group.items) {
      // Title and keywords form one string, so word order and spacing matter: "dark light" finds
      // Appearance, "light dark" does not. An empty query is found at position 0, which lets every
      // row through.
      if (lowered(it.title + " " + it.keywords).find(query) != std::string::npos)
        found.push_back(it);
    }
  }
  return found;
}

std::string settingsTitle(const std::vector<SettingsGroup>& groups, const SettingsPage& page) {
  for (const auto& group : groups) {
    for (const auto& it : group.items) {
      if (it.page == page) return it.title;
    }
  }
  // Reached when no row shows the page, for instance an account page whose account is no longer in
  // `groups`. The text repeats the General row's title by hand, so the two must change together.
  return "General";
}

}  // namespace vorel::app
