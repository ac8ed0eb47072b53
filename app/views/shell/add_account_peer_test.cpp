// The IMAP sheet against the real core and a real Dovecot on loopback. The sheet's servers are
// taken on the fixed port 993, so a relay there forwards to Dovecot's TLS port, and the core
// trusts Dovecot's test CA through SSL_CERT_FILE. A refused login stores nothing, so it needs no
// keyring; a stored account's password goes to the Secret Service, so that suite runs inside
// tests/peers/keyring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/state/palette/palette.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/add_account_sheet.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/qt_main_thread.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/real_core.h"
#include "app/views/testing/spin.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "tests/support/dovecot.h"
#include "tests/support/peers.h"
#include "tests/support/relay.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using vorel::testing::Relay;

using vorel::testing::spinUntil;

// The main window over the real core on a fresh data folder, with no account yet.
class RealCoreSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_ = vorel::testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(vorel::testing::Dovecot::failure());
    std::string why;
    relay_ = Relay::start(993, dovecot_->imaps_port(), why);
    if (!relay_) VOREL_PEER_MISSING(why);
    ::setenv("SSL_CERT_FILE", dovecot_->ca_file().c_str(), 1);
    const std::string data = (home_.path() / "data").string();
    ASSERT_EQ(::setenv("XDG_DATA_HOME", data.c_str(), 1), 0);
    env_ = testing::realCoreEnvironment(main_, clock_, defaults_);
    auto made = app::AppModel::create(env_);
    ASSERT_TRUE(made) << made.error();
    model_ = std::move(*made);
    theme_ = std::make_unique<app::ThemeStore>(defaults_, app::ThemeMode::light);
    window_ = std::make_unique<MainWindow>(*model_, *theme_);
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    model_.reset();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("SSL_CERT_FILE");
  }

  // Fills the sheet for Dovecot's user carol and presses "Add Account", in the main window or,
  // given one, in the settings window.
  AddAccountSheet& addCarol(const char* password, SettingsWindow* settings = nullptr) {
    AddAccountFlow& flow = settings ? *settings->addAccountFlow() : *window_->addAccountFlow();
    flow.choose(app::AddAccountChoice::imap);
    AddAccountSheet& sheet = *flow.sheet();
    sheet.addressField()->setText("carol@example.com");
    sheet.passwordField()->setText(password);
    EXPECT_TRUE(sheet.serverFieldsShown());  // the core does not know example.com's servers
    sheet.imapField()->setText("localhost");
    EXPECT_TRUE(sheet.addButton()->isEnabled());
    sheet.addButton()->click();
    return sheet;
  }

  // Adds carol with the right password through the settings window it opens.
  void addCarolInSettings(SettingsWindow*& settings, int64_t& id) {
    window_->openSettings();
    settings = window_->settingsWindow();
    addCarol("looking-glass", settings);
    ASSERT_TRUE(spinUntil([&] { return !model_->accounts.get().empty(); }));
    id = model_->accounts.get()[0].account.id;
  }

  std::unique_ptr<vorel::testing::Dovecot> dovecot_;
  std::unique_ptr<Relay> relay_;
  vorel::testing::TempDir home_;
  platform::MemoryDefaults defaults_{platform::TextMap{{"VorelTestData", "Sheet"}}};
  QtMainThread main_;
  platform::SystemClock clock_;
  app::AppEnvironment env_;
  std::unique_ptr<app::AppModel> model_;
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(RealCoreSheet, ARefusedLoginShowsTheCoresWordsAndStoresNothing) {
  AddAccountSheet& sheet = addCarol("not-the-password");
  ASSERT_TRUE(spinUntil([&] { return !sheet.form().working(); }));
  ASSERT_EQ(window_->addAccountFlow()->sheet(), &sheet);
  EXPECT_TRUE(sheet.failureLabel()->isVisible());
  // The core's own sentence, with the server's words in it.
  EXPECT_EQ(sheet.failureLabel()->text().toStdString(),
            "sign-in failed: localhost refused the password (Authentication failed.)");
  EXPECT_TRUE(model_->core().accounts().empty());
  EXPECT_TRUE(model_->accounts.get().empty());
}

TEST_F(RealCoreSheet, TheSettingsWindowsSheetShowsARefusedLogin) {
  window_->openSettings();
  SettingsWindow* settings = window_->settingsWindow();
  ASSERT_TRUE(settings);
  AddAccountSheet& sheet = addCarol("not-the-password", settings);
  ASSERT_TRUE(spinUntil([&] { return !sheet.form().working(); }));
  EXPECT_EQ(sheet.failureLabel()->text().toStdString(),
            "sign-in failed: localhost refused the password (Authentication failed.)");
  EXPECT_EQ(settings->page(), app::SettingsPage{});
  EXPECT_TRUE(model_->core().accounts().empty());
}

using ViewKeyringSheet = RealCoreSheet;

TEST_F(ViewKeyringSheet, TheRightPasswordAddsTheAccountAndClosesTheSheet) {
  if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
    VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/keyring");
  addCarol("looking-glass");
  ASSERT_TRUE(spinUntil([&] { return !model_->accounts.get().empty(); }));
  EXPECT_FALSE(window_->addAccountFlow()->sheet());
  EXPECT_EQ(model_->accounts.get()[0].account.address, "carol@example.com");
  EXPECT_EQ(window_->addAccountFlow()->signIn().status.get(),
            "Added carol@example.com. Vorel is syncing it now.");
}

TEST_F(ViewKeyringSheet, TheSettingsWindowAddsTheAccountAndShowsItsPage) {
  if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
    VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/keyring");
  SettingsWindow* settings = nullptr;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(addCarolInSettings(settings, id));
  EXPECT_EQ(settings->page(), (app::SettingsPage{app::SettingsPage::Kind::account, id}));
  EXPECT_EQ(settings->title(), "carol@example.com");
  EXPECT_EQ(settings->statusLabel()->text(), "Added carol@example.com. Vorel is syncing it now.");
  EXPECT_FALSE(settings->addAccountFlow()->sheet());
}

// What the settings window keeps reaches the message being written: the account's signature in
// a new message, and a snippet through the palette into its body.
TEST_F(ViewKeyringSheet, ASignatureAndASnippetFromSettingsReachANewMessage) {
  if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
    VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/keyring");
  SettingsWindow* settings = nullptr;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(addCarolInSettings(settings, id));
  ASSERT_EQ(settings->page(), (app::SettingsPage{app::SettingsPage::Kind::account, id}));

  auto* signature = settings->currentPage()->findChild<RichTextEditor*>("signatureEditor");
  ASSERT_TRUE(signature);
  signature->setFocus();
  signature->selectAll();
  QTest::keyClicks(signature, "Carol, from the looking glass");
  ASSERT_TRUE(
      spinUntil([&] { return model_->core().signature(id) == "Carol, from the looking glass"; }));

  settings->setPage({app::SettingsPage::Kind::snippets});
  auto* add = settings->currentPage()->findChild<QPushButton*>("newSnippet");
  ASSERT_TRUE(add);
  add->click();
  ASSERT_TRUE(spinUntil(
      [&] { return settings->currentPage()->findChild<QLineEdit*>("snippetName") != nullptr; }));
  auto* name = settings->currentPage()->findChild<QLineEdit*>("snippetName");
  name->selectAll();
  QTest::keyClicks(name, "Directions");
  auto* body = settings->currentPage()->findChild<RichTextEditor*>("snippetBody");
  body->setFocus();
  QTest::keyClicks(body, "Take the second left.");
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& s : model_->core().snippets())
      if (s.name == "Directions" && s.body == "Take the second left.") return true;
    return false;
  }));

  model_->startCompose();
  ASSERT_TRUE(spinUntil([&] { return ComposeView::messageBody() != nullptr; }));
  ASSERT_TRUE(model_->compose().get());
  EXPECT_NE(model_->compose().get()->body.find("Carol, from the looking glass"), std::string::npos);

  app::PaletteServices services;
  services.insertIntoDraft = insertIntoMessageBody;
  bool used = false;
  for (auto& row : app::snippetItems(*model_, services)) {
    if (row.title != "Directions") continue;
    row.run();
    used = true;
  }
  ASSERT_TRUE(used);
  ASSERT_TRUE(spinUntil([&] {
    return model_->compose().get() &&
           model_->compose().get()->body.find("Take the second left.") != std::string::npos;
  }));
}

}  // namespace
}  // namespace vorel::views
