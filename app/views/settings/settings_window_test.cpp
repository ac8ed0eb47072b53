// The settings window over a fake core on virtual time: the sidebar's search and page requests,
// each page driven by keyboard, and screenshots of every page in light and dark written to
// build/screenshots/.
#include "app/views/settings/settings_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/state/testing/list_core.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/mail_core.h"
#include "core/rich/rich.h"

namespace vorel::views {
namespace {

using Kind = app::SettingsPage::Kind;

// Two IMAP accounts of the list fake and a Google one, with settings, signatures, VIPs,
// snippets and sections kept in memory and every write recorded.
class SettingsCore : public app::testing::ListCore {
 public:
  SettingsCore() {
    folders.push_back({{3, "gmail", "Google", "cy@gmail.com", "Cy", true}, {}});
    sectionList = {{1, "Newsletters", "is:newsletter"}, {2, "Notifications", "is:notification"}};
    settings.displayName = "Ann";
    settings.address = "ann@example.com";
    settings.username = "ann";
    settings.imapHost = "imap.example.com";
    settings.imapPort = 993;
    settings.imapSecurity = client::ConnectionSecurity::tls;
    settings.smtpHost = "smtp.example.com";
    settings.smtpPort = 465;
    settings.smtpSecurity = client::ConnectionSecurity::tls;
    settings.smtpLogin = client::SmtpLogin::sameAsIncoming;
    settings.verifyCerts = true;
  }
  client::AccountSettingsInfo accountSettings(int64_t) override { return settings; }
  void saveAccountSettings(
      int64_t id, client::AccountSettingsInfo s, std::optional<std::string> password,
      std::optional<std::string> smtp,
      std::function<void(client::Outcome<client::AccountInfo>)> done) override {
    saves.push_back({s, password, smtp});
    if (saveError) return done(std::unexpected(client::Failure(app::testing::failed(*saveError))));
    settings = s;
    done(folders[0].account);
    (void)id;
  }
  std::string signature(int64_t) override { return storedSignature; }
  void setSignature(int64_t, std::string text) override { signatures.push_back(text); }
  std::vector<std::string> vips() override { return vipList; }
  void setVips(std::vector<std::string> addresses, bool vip) override {
    for (const auto& a : addresses) {
      std::erase(vipList, a);
      if (vip) vipList.push_back(a);
    }
    std::sort(vipList.begin(), vipList.end());
  }
  void setSections(std::vector<client::SectionInfo> list) override {
    for (const auto& s : list) {
      if (s.query.starts_with("bad")) throw app::testing::failed("invalid query: " + s.query);
    }
    int64_t id = 10;
    for (auto& s : list) s.id = id++;
    sectionList = list;
  }
  void setMailboxesHidden(std::vector<int64_t> ids, bool hidden) override {
    hiddenCalls.push_back({ids, hidden});
  }
  void removeAccount(int64_t id) override {
    removed.push_back(id);
    std::erase_if(folders, [id](const auto& f) { return f.account.id == id; });
  }
  bool knowsServers(std::string address) override { return address.ends_with("@icloud.com"); }
  std::vector<client::SnippetInfo> snippets() override { return snippetList; }
  int64_t saveSnippet(client::SnippetInfo s) override {
    ++snippetSaves;
    if (s.id == 0) {
      s.id = nextSnippet++;
      snippetList.push_back(s);
      return s.id;
    }
    for (auto& old : snippetList) {
      if (old.id == s.id) old = s;
    }
    return s.id;
  }
  void deleteSnippet(int64_t id) override {
    std::erase_if(snippetList, [id](const auto& s) { return s.id == id; });
  }
  std::vector<client::TextSpan> bodySpans(std::string body) override {
    std::vector<client::TextSpan> out;
    for (auto& run : rich::spans(body))
      out.push_back({run.text, run.bold, run.italic, run.strike, run.link});
    return out;
  }
  std::string bodyMarkdown(std::vector<client::TextSpan> spans) override {
    std::vector<rich::Span> runs;
    for (auto& s : spans) runs.push_back({s.text, s.bold, s.italic, s.strike, s.link});
    return rich::markdown(runs);
  }

  struct Save {
    client::AccountSettingsInfo settings;
    std::optional<std::string> password, smtp;
  };
  client::AccountSettingsInfo settings;
  std::optional<std::string> saveError;
  std::vector<Save> saves;
  std::string storedSignature = "Ann";
  std::vector<std::string> signatures;
  std::vector<std::string> vipList = {"boss@example.com"};
  std::vector<std::pair<std::vector<int64_t>, bool>> hiddenCalls;
  std::vector<client::SnippetInfo> snippetList = {{1, "Thanks", "Thank you!"}};
  int64_t nextSnippet = 2;
  int snippetSaves = 0;
  std::vector<int64_t> removed;
};

class SettingsWindowTest : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    core = &start(std::make_shared<SettingsCore>());
    theme = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    window = std::make_unique<SettingsWindow>(&model(), *theme);
    window->present();
    QApplication::setActiveWindow(window.get());
    settle();
  }
  void TearDown() override {
    window.reset();
    theme.reset();
  }
  // Runs what is due, and deletes the widgets a rebuilt page let go of, so that find() sees only
  // the ones on screen.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      time.runUntilIdle();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  template <class W = QWidget>
  W* find(const char* name) {
    return window->currentPage() ? window->currentPage()->findChild<W*>(name) : nullptr;
  }
  void open(app::SettingsPage page) {
    model().openSettings(page);
    settle();
  }
  void shootBoth(const QString& name) {
    for (bool dark : {false, true}) {
      theme->setSystemDark(dark);
      settle();
      testing::writeScreenshot(*window, "settings-" + name + (dark ? "-dark" : "-light"));
    }
    theme->setSystemDark(false);
    settle();
  }
  void after(std::chrono::milliseconds span) {
    time.advance(span);
    settle();
  }

  SettingsCore* core = nullptr;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, OpensOnGeneralWithTheAccountsListed) {
  EXPECT_EQ(window->page(), app::SettingsPage{});
  EXPECT_EQ(window->title(), "General");
  const std::vector<std::string> rows = {
      "General", "Appearance", "[Accounts]", "ann@example.com", "bob@example.com", "cy@gmail.com",
      "[Inbox]", "Sections",   "VIPs",       "[Writing]",       "Snippets",        "About"};
  EXPECT_EQ(window->rowTitles(), rows);
  shootBoth("general");
}

TEST_F(SettingsWindowTest, SearchFindsPagesAndReturnOpensTheFirst) {
  QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
  settle();
  ASSERT_TRUE(window->searchField()->hasFocus());
  QTest::keyClicks(window->searchField(), "VIP");
  settle();
  EXPECT_EQ(window->rowTitles(), (std::vector<std::string>{"General", "VIPs"}));
  QTest::keyClicks(window->searchField(), "s");
  QTest::keyClick(window->searchField(), Qt::Key_Return);
  settle();
  EXPECT_EQ(window->page().kind, Kind::vips);
  EXPECT_EQ(window->title(), "VIPs");
  EXPECT_TRUE(window->searchField()->hasFocus());

  window->searchField()->setText(" zzz ");
  settle();
  auto* none = window->findChild<QLabel*>("settingsNoMatch");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text(), "No settings match “ zzz ”");
  shootBoth("search-none");

  QTest::keyClick(window->searchField(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(window->searchField()->text().isEmpty());
  EXPECT_FALSE(window->searchField()->hasFocus());
  EXPECT_EQ(window->rowTitles().size(), 12u);
}

TEST_F(SettingsWindowTest, ARequestShowsItsPageAndIsCleared) {
  open({Kind::appearance});
  EXPECT_EQ(window->page().kind, Kind::appearance);
  EXPECT_FALSE(model().settingsRequest.get());
  open({Kind::appearance});
  EXPECT_EQ(window->page().kind, Kind::appearance);
  EXPECT_FALSE(model().settingsRequest.get());
  // A page built elsewhere and not here yet leaves the header on General.
  open({Kind::calendar});
  EXPECT_EQ(window->title(), "General");
}

TEST_F(SettingsWindowTest, TheAccountPageSavesAndRevertsItsDraft) {
  open({Kind::account, 1});
  auto* bar = find<SaveBar>("saveBar");
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->isVisible());
  shootBoth("account-imap");

  auto* name = find<QLineEdit>("displayName");
  name->setFocus();
  QTest::keyClicks(name, " Lovelace");
  settle();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->status()->text(), "Unsaved changes");
  bar->revertButton()->click();
  settle();
  EXPECT_FALSE(find<SaveBar>("saveBar")->isVisible());
  EXPECT_EQ(find<QLineEdit>("displayName")->text(), "Ann");

  // Only a password counts as a change; STARTTLS moves the standard port.
  QTest::keyClicks(find<QLineEdit>("password"), "new-secret");
  auto* security = find<QComboBox>("imapSecurity");
  security->setCurrentIndex(1);
  security->activated(1);
  settle();
  EXPECT_EQ(find<QLineEdit>("imapPort")->text(), "143");
  find<QLineEdit>("imapPort")->setFocus();
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(core->saves[0].settings.imapPort, 143);
  EXPECT_EQ(core->saves[0].password, "new-secret");
  EXPECT_EQ(core->saves[0].smtp, std::nullopt);
  EXPECT_EQ(bar->status()->text(), "Saved. Vorel reconnects with these settings.");
  after(std::chrono::seconds(3));
  EXPECT_FALSE(bar->isVisible());
}

TEST_F(SettingsWindowTest, AFailedSaveShowsTheCoresWordsAndKeepsTheDraft) {
  core->saveError = "imap.example.com refused the password";
  open({Kind::account, 1});
  auto* name = find<QLineEdit>("displayName");
  QTest::keyClicks(name, "!");
  find<SaveBar>("saveBar")->saveButton()->click();
  settle();
  auto* bar = find<SaveBar>("saveBar");
  EXPECT_EQ(bar->status()->text(), "imap.example.com refused the password");
  EXPECT_EQ(bar->status()->property("tone").toString(), "failure");
  EXPECT_EQ(name->text(), "Ann!");
  shootBoth("account-failed");
}

TEST_F(SettingsWindowTest, SeparateSmtpLoginAndCertificateWarningShowAtOnce) {
  open({Kind::account, 1});
  auto* login = find<QComboBox>("smtpLogin");
  auto* smtpPassword = find<QLineEdit>("smtpPassword");
  EXPECT_FALSE(smtpPassword->isVisibleTo(window.get()));
  login->setCurrentIndex(1);
  login->activated(1);
  settle();
  EXPECT_TRUE(smtpPassword->isVisibleTo(window.get()));
  EXPECT_EQ(smtpPassword->placeholderText(), "Required");
  find<SettingsSwitch>("verifyCerts")->click();
  settle();
  bool warned = false;
  for (auto* label : window->currentPage()->findChildren<QLabel*>()) {
    if (label->text().startsWith("Vorel accepts any certificate"))
      warned = label->property("tone").toString() == "warning";
  }
  EXPECT_TRUE(warned);
}

TEST_F(SettingsWindowTest, FoldersHideAndTheGoogleAccountSignsInAgain) {
  open({Kind::account, 1});
  find<QPushButton>("hideAll")->click();
  settle();
  ASSERT_EQ(core->hiddenCalls.size(), 1u);
  EXPECT_EQ(core->hiddenCalls[0], (std::pair<std::vector<int64_t>, bool>{{14}, true}));
  open({Kind::account, 2});
  EXPECT_FALSE(find<QPushButton>("hideAll")->isEnabled());  // no folders of its own
  open({Kind::account, 3});
  EXPECT_FALSE(find<QLineEdit>("imapHost"));
  EXPECT_TRUE(find<QPushButton>("signInAgain"));
  shootBoth("account-google");
}

TEST_F(SettingsWindowTest, TheSignatureSavesOnceAfterAPause) {
  open({Kind::account, 1});
  auto* editor = find<RichTextEditor>("signatureEditor");
  ASSERT_TRUE(editor);
  editor->setFocus();
  editor->moveCursor(QTextCursor::End);
  for (const char* c : {" ", "L", "."}) {
    QTest::keyClicks(editor, c);
    after(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(core->signatures.empty());
  after(std::chrono::milliseconds(400));
  ASSERT_EQ(core->signatures.size(), 1u);
  EXPECT_EQ(core->signatures[0], "Ann L.");
}

TEST_F(SettingsWindowTest, AnAddedSectionBecomesATabOnSave) {
  open({Kind::sections});
  shootBoth("sections");
  find<QPushButton>("addSection")->click();
  settle();
  auto* name = find<QLineEdit>("sectionName2");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->hasFocus());
  QTest::keyClicks(name, "Receipts");
  auto* query = find<QLineEdit>("sectionQuery2");
  query->selectAll();
  QTest::keyClicks(query, "subject:receipt");
  EXPECT_TRUE(find<SaveBar>("saveBar")->isVisible());
  QTest::keyClick(query, Qt::Key_Return);
  settle();
  ASSERT_EQ(model().sections.get().size(), 3u);
  EXPECT_EQ(model().sections.get()[2].name, "Receipts");
  EXPECT_EQ(model().sections.get()[2].id, 12);  // the core's id, not -1
  EXPECT_FALSE(find<SaveBar>("saveBar")->isVisible());

  // A bad query keeps the edits and says why; Revert restores the list.
  auto* q0 = find<QLineEdit>("sectionQuery0");
  q0->selectAll();
  QTest::keyClicks(q0, "bad:");
  find<SaveBar>("saveBar")->saveButton()->click();
  settle();
  EXPECT_EQ(find<SaveBar>("saveBar")->status()->text(), "invalid query: bad:");
  shootBoth("sections-failed");
  find<SaveBar>("saveBar")->revertButton()->click();
  settle();
  EXPECT_EQ(find<QLineEdit>("sectionQuery0")->text(), "is:newsletter");
  EXPECT_FALSE(find<SaveBar>("saveBar")->isVisible());
}

TEST_F(SettingsWindowTest, AVipIsAddedTrimmedFromTheKeyboard) {
  open({Kind::vips});
  auto* field = find<QLineEdit>("vipAddress");
  field->setFocus();
  QTest::keyClicks(field, "  ada");
  EXPECT_FALSE(find<QPushButton>("addVip")->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(core->vipList, (std::vector<std::string>{"boss@example.com"}));
  QTest::keyClicks(find<QLineEdit>("vipAddress"), "@example.com ");
  QTest::keyClick(find<QLineEdit>("vipAddress"), Qt::Key_Return);
  settle();
  EXPECT_EQ(core->vipList, (std::vector<std::string>{"ada@example.com", "boss@example.com"}));
  EXPECT_TRUE(find<QLineEdit>("vipAddress")->text().isEmpty());
  shootBoth("vips");
  find<QPushButton>("removeVip:boss@example.com")->click();
  settle();
  EXPECT_EQ(core->vipList, (std::vector<std::string>{"ada@example.com"}));
}

TEST_F(SettingsWindowTest, ANewSnippetSavesAfterAPause) {
  open({Kind::snippets});
  EXPECT_EQ(find<QLineEdit>("snippetName")->text(), "Thanks");
  find<QPushButton>("newSnippet")->click();
  settle();
  auto* name = find<QLineEdit>("snippetName");
  EXPECT_EQ(name->text(), "New snippet");
  EXPECT_TRUE(name->hasFocus());
  QTest::keyClicks(name, "Directions");
  auto* body = find<RichTextEditor>("snippetBody");
  body->setFocus();
  QTest::keyClicks(body, "Take the second left.");
  const int before = core->snippetSaves;
  after(std::chrono::milliseconds(600));
  EXPECT_EQ(core->snippetSaves, before + 1);
  ASSERT_EQ(core->snippetList.size(), 2u);
  EXPECT_EQ(core->snippetList[1].name, "Directions");
  EXPECT_EQ(core->snippetList[1].body, "Take the second left.");
  shootBoth("snippets");
  find<QPushButton>("deleteSnippet")->click();
  settle();
  EXPECT_EQ(core->snippetList.size(), 1u);
  EXPECT_EQ(find<QLineEdit>("snippetName")->text(), "Thanks");
}

TEST_F(SettingsWindowTest, TheAppearancePageIsDrivenByArrowKeys) {
  open({Kind::appearance});
  QWidget* page = window->currentPage();
  ASSERT_TRUE(page->hasFocus());
  shootBoth("appearance");
  const auto lightBefore = theme->choice->light;
  QTest::keyClick(page, Qt::Key_Down);
  QTest::keyClick(page, Qt::Key_Right);
  settle();
  EXPECT_NE(theme->choice->light, lightBefore);
  EXPECT_FALSE(theme->choice->always);
  // Up to the cards, right: one theme always, the one showing.
  QTest::keyClick(page, Qt::Key_Up);
  QTest::keyClick(page, Qt::Key_Right);
  settle();
  ASSERT_TRUE(theme->choice->always);
  EXPECT_EQ(*theme->choice->always, app::ThemeMode::light);
  EXPECT_TRUE(find<QComboBox>("theme-always"));
  EXPECT_FALSE(find<QComboBox>("theme-light"));
  shootBoth("appearance-one-theme");
  QTest::keyClick(window->currentPage(), Qt::Key_Left);
  settle();
  EXPECT_FALSE(theme->choice->always);
}

TEST_F(SettingsWindowTest, GeneralStoresBannersAndTheContactsSwitch) {
  auto* banners = find<QComboBox>("newMailBanners");
  ASSERT_TRUE(banners);
  EXPECT_EQ(banners->currentText(), "Every new message");
  banners->setCurrentIndex(1);
  EXPECT_EQ(defaults.text("NewMailBanners"), "vips");
  find<SettingsSwitch>("suggestContacts")->click();
  EXPECT_TRUE(defaults.flag("SuggestContacts"));
  open({Kind::about});
  shootBoth("about");
}

TEST_F(SettingsWindowTest, TheMainWindowOpensAFreshWindowOnTheRequestedPage) {
  window.reset();
  MainWindow main(model(), *theme);
  main.show();
  settle();
  // The palette's "Appearance Settings…" asks for its page.
  model().openSettings({Kind::appearance});
  settle();
  SettingsWindow* settings = main.settingsWindow();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_EQ(settings->page().kind, Kind::appearance);
  EXPECT_FALSE(model().settingsRequest.get());
  // The menu's Settings… brings the open window forward without changing its page.
  main.openSettings();
  EXPECT_EQ(main.settingsWindow(), settings);
  EXPECT_EQ(settings->page().kind, Kind::appearance);
  // Closed, it opens afresh on General.
  settings->close();
  settle();
  EXPECT_FALSE(main.settingsWindow());
  main.openSettings();
  settle();
  ASSERT_TRUE(main.settingsWindow());
  EXPECT_EQ(main.settingsWindow()->page(), app::SettingsPage{});
}

TEST_F(SettingsWindowTest, RemovingTheShownAccountReturnsToGeneral) {
  open({Kind::account, 2});
  QTimer::singleShot(0, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Remove bob@example.com?");
    for (auto* button : box->buttons()) {
      if (button->text() == "Remove Account") button->click();
    }
  });
  find<QPushButton>("removeAccount")->click();
  settle();
  EXPECT_EQ(core->removed, std::vector<int64_t>{2});
  EXPECT_EQ(window->page(), app::SettingsPage{});

  // An account that goes by other means leaves its page saying so.
  open({Kind::account, 1});
  core->folders.erase(core->folders.begin());
  model().reloadAccounts();
  settle();
  EXPECT_TRUE(find<QLabel>("accountRemoved"));
  EXPECT_EQ(window->title(), "General");
}

}  // namespace
}  // namespace vorel::views
