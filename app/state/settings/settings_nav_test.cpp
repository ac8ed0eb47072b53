/*
 * Checks the settings sidebar and the small rules behind its pages by calling plain functions on
 * literal values, with no core or model. settingsGroups turns a list of accounts into groups of
 * rows, and the search and title tests feed those groups on to filterSettings and settingsTitle.
 * The rules tests cover port limits, the port that follows a security choice, ids for unsaved
 * sections and the one-line preview of a snippet. No state is shared, so the tests can run in any
 * order.
 */
#include "app/state/settings/settings_nav.h"

#include <gtest/gtest.h>

#include "app/state/settings/page_rules.h"

namespace vorel::app {
namespace {

// The first and third accounts share an address and differ by id, which lets the tests show that
// rows are keyed by id. Ids 7 and 8, the titles and the row total below all depend on this list.
std::vector<AccountSection> someAccounts() {
  return {{{7, client::AccountKind::imap, client::AccountProvider::fastmail, "Fastmail",
            "ann@fastmail.com", "Ann", false},
           {}},
          {{8, client::AccountKind::gmail, client::AccountProvider::google, "Google",
            "bob@gmail.com", "Bob", true},
           {}},
          {{9, client::AccountKind::imap, client::AccountProvider::imap, "IMAP", "ann@fastmail.com",
            "Ann again", false},
           {}}};
}

std::vector<std::string> titles(const std::vector<SettingsItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

TEST(SettingsNav, GroupsKeepTheirOrderAndTheAccountsHeadingWithoutAccounts) {
  const auto groups = settingsGroups({});
  // ASSERT rather than EXPECT, since indexing groups[7] in a shorter vector would be undefined.
  ASSERT_EQ(groups.size(), 8u);
  EXPECT_EQ(groups[1].heading, "Accounts");
  EXPECT_TRUE(groups[1].items.empty());
  EXPECT_EQ(groups[0].items[0].title, "General");
  EXPECT_EQ(groups[7].items[0].title, "About");
}

TEST(SettingsNav, AccountRowsTakeTheirIconFromTheProviderLabel) {
  const auto groups = settingsGroups(someAccounts());
  const auto& rows = groups[1].items;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].icon, "envelope");  // Fastmail
  EXPECT_EQ(rows[1].icon, "g.circle");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(rows[0].page, (SettingsPage{SettingsPage::Kind::account, 7}));
  // The same address twice is still two rows, told apart by their ids.
  EXPECT_NE(rows[0].page, rows[2].page);
  EXPECT_EQ(accountIcon(client::AccountProvider::microsoft365), "building.2");
  EXPECT_EQ(accountIcon(client::AccountProvider::iCloud), "icloud");
  // The icon follows the provider, not the words shown for it.
  EXPECT_EQ(accountIcon(client::AccountProvider::imap), "envelope");
}

// A query is matched as one unbroken run, so "sign in" finds the account rows while "in sign"
// finds nothing. Case and outer blanks don't count: "  Theme\t" still finds Appearance. The Gmail
// account also answers to "imap".
TEST(SettingsNav, SearchFindsARunOfCharactersAcrossTitleAndKeywords) {
  const auto groups = settingsGroups(someAccounts());
  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"VIP", {"General", "VIPs"}},
      {"imap", {"ann@fastmail.com", "bob@gmail.com", "ann@fastmail.com"}},
      {"sign in", {"ann@fastmail.com", "bob@gmail.com", "ann@fastmail.com"}},
      {"in sign", {}},
      {"general notifications", {"General"}},
      {"  Theme\t", {"Appearance"}},
      {"zzz", {}},
      {"gmail", {"bob@gmail.com"}},
      // The pages' fixed words, not every word of their rows' labels.
      {"caldav", {"Calendar"}},
      {"api key download", {"AI"}},
      {"audit log", {"Activity"}},
      {"working hours", {}},
      {"username", {}},
      // The words of this desktop, not another's.
      {"macos", {}},
      {"mode desktop", {"Appearance"}},
  };
  for (const auto& c : cases) {
    // Comparing whole vectors checks the order of the rows and their number too; the streamed
    // query names the failing case.
    EXPECT_EQ(titles(filterSettings(groups, c.query)), c.found) << c.query;
  }
  // Only blanks make an empty query, which every row holds.
  EXPECT_EQ(filterSettings(groups, "  ").size(), 13u);
}

// An account page is titled by its address. Id 99 belongs to no row, so it falls back to
// "General".
TEST(SettingsNav, TheTitleIsTheFirstRowOfThePageElseGeneral) {
  const auto groups = settingsGroups(someAccounts());
  EXPECT_EQ(settingsTitle(groups, {SettingsPage::Kind::vips}), "VIPs");
  EXPECT_EQ(settingsTitle(groups, {SettingsPage::Kind::account, 8}), "bob@gmail.com");
  EXPECT_EQ(settingsTitle(groups, {SettingsPage::Kind::account, 99}), "General");
}

TEST(SettingsRules, PortsAreHeldToTheirRange) {
  EXPECT_EQ(clampPort(70000), 65535);
  EXPECT_EQ(clampPort(-4), 0);
  EXPECT_EQ(clampPort(993), 993);
}

// A port moves when it is the usual one for the other kind of security: 993 becomes 143 for
// STARTTLS. A custom 1993 stays, and so do 993 on choosing plain and 25 on choosing TLS.
TEST(SettingsRules, SecurityMovesOnlyAStandardPort) {
  using S = client::ConnectionSecurity;
  struct Case {
    MailServer server;
    uint16_t port;
    S choice;
    uint16_t after;
  };
  const std::vector<Case> cases = {
      {MailServer::incoming, 993, S::startTls, 143},   {MailServer::incoming, 143, S::tls, 993},
      {MailServer::incoming, 1993, S::startTls, 1993}, {MailServer::incoming, 993, S::plain, 993},
      {MailServer::outgoing, 465, S::startTls, 587},   {MailServer::outgoing, 587, S::tls, 465},
      {MailServer::outgoing, 25, S::tls, 25},
  };
  for (const auto& c : cases) {
    client::AccountSettingsInfo settings;
    // Both ports get the same number, so one table serves either server; the checks then read the
    // chosen server's fields.
    settings.imapPort = settings.smtpPort = c.port;
    chooseSecurity(settings, c.server, c.choice);
    const bool in = c.server == MailServer::incoming;
    EXPECT_EQ(in ? settings.imapPort : settings.smtpPort, c.after);
    EXPECT_EQ(in ? settings.imapSecurity : settings.smtpSecurity, c.choice);
  }
}

// The next id is worked out from the list passed in, with no hidden counter: beside id 4 it is -1,
// beside -1 it is -2, and for an empty list it is -1 again. Each new section must therefore be
// added before the next is asked for.
TEST(SettingsRules, NewSectionsCountDownFromMinusOne) {
  std::vector<client::SectionInfo> list = {{4, "Newsletters", "is:newsletter"}};
  list.push_back(newSection(list));
  list.push_back(newSection(list));
  EXPECT_EQ(list[1].id, -1);
  EXPECT_EQ(list[2].id, -2);
  EXPECT_EQ(list[2].name, "New section");
  EXPECT_EQ(list[2].query, "from:");
  EXPECT_EQ(newSection({}).id, -1);
}

// The runs are joined before being cut into lines: "\n\nThanks" and " again\nSecond" give "Thanks
// again", where taking the first run alone would give "Thanks".
TEST(SettingsRules, APreviewIsTheFirstLineWithText) {
  EXPECT_EQ(snippetPreview({{"\n\nThanks", false, false, false, std::nullopt},
                            {" again\nSecond", true, false, false, std::nullopt}}),
            "Thanks again");
  EXPECT_EQ(snippetPreview({}), "");
}

}  // namespace
}  // namespace vorel::app
