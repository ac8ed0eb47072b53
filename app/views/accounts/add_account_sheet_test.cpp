// Adding an account from the main window over a fake core on virtual time: the sidebar's button
// on an empty window, its menu, the IMAP sheet's rules, failure and success, and the browser
// sign-in; screenshots of each in light and dark go to build/screenshots/.
#include "app/views/accounts/add_account_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "app/state/mail_list/list_model.h"
#include "app/state/testing/list_core.h"
#include "app/state/theme/theme_store.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/sidebar.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/window_fixture.h"

namespace vorel::views {
namespace {

// Builds the failure by nesting the message in CoreError's Failed alternative; callers wrap it in
// std::unexpected to hand it to a waiting callback in place of an account.
client::Failure coreFailure(std::string message) {
  return client::Failure(client::CoreError(client::CoreError::Failed{std::move(message)}));
}

// Whether some of the widget's drawn text is red.
bool drawnInRed(QWidget& widget) {
  // Works on the rendered picture, so it checks the colour that was really painted and not what a
  // palette or style sheet promises.
  const QImage image = widget.grab().toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // One strongly red pixel is enough. Smoothed glyph edges blend into the background and may
      // miss the limits: (200, 40, 40) counts, (200, 120, 120) does not.
      if (c.red() > 170 && c.green() < 90 && c.blue() < 90) return true;
    }
  return false;
}

// A sign-in that ends when the test says so: finish() only keeps the callback, and the test later
// calls `pending` with an account or a failure. A second finish() on the same object replaces the
// first callback.
class PendingSignIn : public client::SignInStub {
 public:
  std::string url() override { return "https://login.example.com/authorize?state=7"; }
  void finish(std::function<void(client::Outcome<client::AccountInfo>)> done) override {
    pending = std::move(done);
  }
  std::function<void(client::Outcome<client::AccountInfo>)> pending;
};

// No account yet; knows the servers of icloud.com; adds and sign-ins wait for the test.
class NewcomerCore : public app::testing::ListCore {
 public:
  // Drops the folders the base class starts with, so the window opens with no account in its
  // sidebar.
  NewcomerCore() { folders.clear(); }
  bool knowsServers(std::string address) override { return address.ends_with("@icloud.com"); }
  void addImapAccount(std::string address, std::string password, std::string imapHost,
                      std::string smtpHost,
                      std::function<void(client::Outcome<client::AccountInfo>)> done) override {
    // Kept in the order address, password, IMAP host, SMTP host, which the tests rely on when they
    // compare a whole entry.
    sent.push_back({address, password, imapHost, smtpHost});
    // Holding the callback leaves the sheet in its working state until the test answers, so that
    // state can be checked and photographed.
    pendingAdd = std::move(done);
  }
  void beginSignIn(
      client::OAuthProvider provider,
      std::function<void(client::Outcome<std::shared_ptr<client::SignInApi>>)> done) override {
    // One entry for each sign-in started, so the size tells whether a second request really began
    // another one.
    providers.push_back(provider);
    // Answers at once, within the call, and with the same object every time. Two sign-ins
    // therefore share one `pending`, which holds the callback of the later one.
    done(std::shared_ptr<client::SignInApi>(signIn));
  }
  // The account the core stores on success.
  void store(client::AccountInfo account) {
    // Gives the account a single inbox whose id comes from the account's: account 5 gets mailbox
    // 50. The tests call this before they answer the waiting callback, so the account is already
    // stored when the success arrives.
    folders.push_back(
        {account,
         {client::MailboxInfo{account.id * 10, account.id, "INBOX", "inbox", 0, false, true}}});
  }

  std::vector<std::vector<std::string>> sent;
  std::function<void(client::Outcome<client::AccountInfo>)> pendingAdd;
  std::vector<client::OAuthProvider> providers;
  std::shared_ptr<PendingSignIn> signIn = std::make_shared<PendingSignIn>();
};

class AddAccountWindow : public testing::WindowFixture {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<NewcomerCore>(), {MainWindow::kMinWidth + 60, 720});
  }
  app::AppEnvironment environment() override {
    // Starts from the fixture's environment and replaces only the browser launcher, so no real
    // browser opens.
    auto env = WindowFixture::environment();
    // The launcher can fail in two ways: at once, by returning false, or later, when a test calls
    // the kept `browserFailed` after a true return. The URL is recorded in both cases.
    env.openBrowser = [this](const std::string& url, std::function<void()> failed) {
      opened.push_back(url);
      browserFailed = std::move(failed);
      // Read at the time of the call, so a test can change it between two sign-ins.
      return browserOpens;
    };
    return env;
  }
  AddAccountFlow& flow() { return *window->addAccountFlow(); }
  // Looked up by type on each call; the result is null when the sidebar has no such child, which
  // is why tests assert on it first.
  AddAccountButton* button() { return window->sidebar()->findChild<AddAccountButton*>(); }
  AddAccountSheet& openSheet() {
    // The returned reference is good only while the sheet is up. Once it may have closed, ask
    // flow().sheet() instead.
    flow().choose(app::AddAccountChoice::imap);
    settle();
    EXPECT_TRUE(flow().sheet());
    return *flow().sheet();
  }
  static void fill(AddAccountSheet& sheet, const char* address, const char* password,
                   const char* imap = "") {
    // The address goes in first because it decides whether the server fields show; the host is
    // typed only if they do, and is ignored otherwise.
    sheet.addressField()->setText(address);
    sheet.passwordField()->setText(password);
    if (sheet.serverFieldsShown()) sheet.imapField()->setText(imap);
  }
  void shootBoth(const QString& name, QWidget& widget) {
    for (bool dark : {false, true}) {
      theme->setSystemDark(dark);
      settle();
      testing::writeScreenshot(widget, name + (dark ? "-dark" : "-light"));
    }
    // Back to light, so that the steps after the screenshots do not depend on the theme shot last.
    theme->setSystemDark(false);
    settle();
  }

  NewcomerCore* core = nullptr;
  bool browserOpens = true;
  std::function<void()> browserFailed;
};

TEST_F(AddAccountWindow, AnEmptyWindowOffersTheMenu) {
  ASSERT_TRUE(button());
  EXPECT_TRUE(button()->isVisible());
  EXPECT_EQ(button()->button()->text(), "Add Account");
  shootBoth("add-account-empty-window", *window);

  for (bool dark : {false, true}) {
    theme->setSystemDark(dark);
    button()->button()->click();
    settle();
    // An assertion that stops the test, since the next lines go through the pointer.
    ASSERT_TRUE(flow().menu());
    QStringList items;
    for (QAction* action : flow().menu()->actions()) items << action->text();
    EXPECT_EQ(items, (QStringList{"Google Account…", "Microsoft 365 Account…",
                                  "iCloud or IMAP Account…"}));
    testing::writeScreenshot(*flow().menu(),
                             QString("add-account-menu-") + (dark ? "dark" : "light"));
    flow().menu()->close();
  }
  theme->setSystemDark(false);

  // The palette's rows reach the same flow through the model.
  model().addAccountRequest.assign(app::AddAccountChoice::imap);
  settle();
  EXPECT_TRUE(flow().sheet());
  // The flow empties the request once it has taken it, so it is not left standing in the model.
  EXPECT_FALSE(model().addAccountRequest.get());
}

TEST_F(AddAccountWindow, SheetRules) {
  struct Case {
    const char* address;
    const char* password;
    const char* imap;
    bool servers;
    bool enabled;
  };
  // An unfinished address shows no server fields and keeps Add disabled even with a password. A
  // known domain needs only the password. An unknown one needs an IMAP host as well, while the
  // SMTP host may stay empty, as the last row shows.
  const Case cases[] = {
      {"me", "secret", "", false, false},
      {"me@icloud.com", "", "", false, false},
      {"me@icloud.com", "secret", "", false, true},
      {"me@example.org", "secret", "", true, false},
      {"me@example.org", "secret", "imap.example.org", true, true},
  };
  AddAccountSheet& sheet = openSheet();
  EXPECT_EQ(sheet.width(), AddAccountSheet::kWidth);
  EXPECT_EQ(sheet.hintLabel()->text(),
            "Vorel checks the password with the server before saving it in your keyring.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // fill() leaves the host alone while its field is hidden, so a host from an earlier row would
    // otherwise carry over.
    sheet.imapField()->clear();
    fill(sheet, c.address, c.password, c.imap);
    EXPECT_EQ(sheet.serverFieldsShown(), c.servers);
    EXPECT_EQ(sheet.addButton()->isEnabled(), c.enabled);
    // An incomplete form is not a failure: it only disables the button, without any red text.
    EXPECT_FALSE(sheet.failureLabel()->isVisible());
  }
  EXPECT_TRUE(sheet.addButton()->isDefault());
  // Return with the button disabled does nothing.
  fill(sheet, "me@example.org", "secret", "");
  // Sent to the field, not the button: a line edit passes Return on to its dialog, which clicks
  // the default button only when that is enabled.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QCoreApplication::sendEvent(sheet.passwordField(), &enter);
  settle();
  EXPECT_TRUE(core->sent.empty());
  EXPECT_TRUE(flow().sheet());
  // Escape closes it with no account.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The field leaves Escape to the dialog, where QDialog turns it into reject(), which the sheet
  // overrides.
  QCoreApplication::sendEvent(sheet.passwordField(), &escape);
  settle();
  EXPECT_FALSE(flow().sheet());
  EXPECT_FALSE(flow().signIn().status.get());
}

TEST_F(AddAccountWindow, ARefusedLoginStaysOpenInRedThenSuccessCloses) {
  AddAccountSheet& sheet = openSheet();
  shootBoth("add-account-imap-empty", sheet);
  fill(sheet, "me@example.org", "hunter2", "imap.example.org");
  shootBoth("add-account-imap-filled", sheet);
  sheet.addButton()->click();
  settle();
  ASSERT_EQ(core->sent.size(), 1u);
  // The empty last entry is the SMTP host, passed on as it was left in the form.
  EXPECT_EQ(core->sent[0],
            (std::vector<std::string>{"me@example.org", "hunter2", "imap.example.org", ""}));
  EXPECT_TRUE(sheet.workingRow()->isVisible());
  // The form is locked while the core works, so the details cannot change under a running check;
  // Cancel stays available.
  EXPECT_FALSE(sheet.formArea()->isEnabled());
  EXPECT_FALSE(sheet.addButton()->isEnabled());
  EXPECT_TRUE(sheet.cancelButton()->isEnabled());
  shootBoth("add-account-imap-working", sheet);

  const std::string words = "Authentication failed.";
  core->pendingAdd(std::unexpected(coreFailure(words)));
  settle();
  // Must be the same sheet and not a new one: the lines below still use the reference taken at the
  // start.
  ASSERT_EQ(flow().sheet(), &sheet);
  EXPECT_TRUE(sheet.failureLabel()->isVisible());
  EXPECT_EQ(sheet.failureLabel()->text().toStdString(), words);
  EXPECT_TRUE(drawnInRed(*sheet.failureLabel()));
  EXPECT_TRUE(sheet.formArea()->isEnabled());
  // The typed password survives the refusal, so it can be corrected without filling in the form
  // again.
  EXPECT_EQ(sheet.passwordField()->text(), "hunter2");
  shootBoth("add-account-imap-failure", sheet);

  sheet.passwordField()->setText("correct");
  sheet.addButton()->click();
  settle();
  // The old failure goes as soon as the next try starts, before its answer is in.
  EXPECT_FALSE(sheet.failureLabel()->isVisible());
  client::AccountInfo added{5,      client::AccountKind::imap, client::AccountProvider::imap,
                            "IMAP", "me@example.org",          "Me",
                            false};
  core->store(added);
  core->pendingAdd(added);
  settle();
  // The sheet is closed, so `sheet` must not be used from here on.
  EXPECT_FALSE(flow().sheet());
  ASSERT_EQ(model().list().accounts.get().size(), 1u);
  EXPECT_EQ(model().list().accounts.get()[0].account.address, "me@example.org");
  // The status belongs to the browser sign-in's state, yet it also reports an account added
  // through the sheet.
  EXPECT_EQ(flow().signIn().status.get(), "Added me@example.org. Vorel is syncing it now.");
  EXPECT_FALSE(button()->isVisible());  // an account exists: the sidebar lists it instead
}

TEST_F(AddAccountWindow, BrowserSignIn) {
  flow().choose(app::AddAccountChoice::google);
  settle();
  EXPECT_EQ(opened, std::vector<std::string>{"https://login.example.com/authorize?state=7"});
  EXPECT_EQ(button()->button()->text(), "Signing in…");
  EXPECT_FALSE(button()->button()->isEnabled());
  EXPECT_EQ(button()->statusLabel()->text(), "Continue in your browser…");
  shootBoth("add-account-signing-in", *window);
  // The menu stays shut meanwhile, and a second sign-in does not start.
  flow().showMenu(button()->button());
  // No menu was opened earlier in this test, so a null pointer shows that showMenu() made none.
  EXPECT_FALSE(flow().menu());
  flow().choose(app::AddAccountChoice::microsoft);
  // A choice made directly on the flow is dropped while a sign-in waits. A request through the
  // model starts afresh instead, as the AddAnotherAccount test shows.
  EXPECT_EQ(core->providers.size(), 1u);

  core->signIn->pending(std::unexpected(coreFailure("sign-in timed out after ten minutes")));
  settle();
  EXPECT_TRUE(button()->button()->isEnabled());
  EXPECT_EQ(button()->button()->text(), "Add Account");
  EXPECT_EQ(button()->statusLabel()->text(), "Sign-in failed: sign-in timed out after ten minutes");

  flow().choose(app::AddAccountChoice::microsoft);
  settle();
  client::AccountInfo account{8,
                              client::AccountKind::graph,
                              client::AccountProvider::microsoft365,
                              "Microsoft 365",
                              "me@contoso.com",
                              "Me",
                              false};
  core->store(account);
  // This is the second sign-in's callback; its finish() replaced the one answered above.
  core->signIn->pending(account);
  settle();
  ASSERT_EQ(model().list().accounts.get().size(), 1u);
  EXPECT_EQ(flow().signIn().status.get(), "Signed in as me@contoso.com.");
}

// A browser launcher that started but then found no browser ends the sign-in as a launcher that
// could not start does, with Add Account again and the sign-in's late answer changing nothing.
TEST_F(AddAccountWindow, ABrowserThatCannotStartLaterEndsTheSignIn) {
  flow().choose(app::AddAccountChoice::google);
  settle();
  EXPECT_EQ(button()->statusLabel()->text(), "Continue in your browser…");
  ASSERT_TRUE(browserFailed);
  // The launcher had returned true, so the sign-in was already waiting when this failure came.
  browserFailed();
  settle();
  EXPECT_EQ(button()->button()->text(), "Add Account");
  EXPECT_TRUE(button()->button()->isEnabled());
  EXPECT_EQ(button()->statusLabel()->text(),
            "Sign-in failed: Vorel couldn't open a web browser. Choose a default browser for your "
            "desktop, then try again.");
  // The stub still holds the callback after the sign-in has ended, which lets the test deliver a
  // late answer.
  ASSERT_TRUE(core->signIn->pending);
  core->signIn->pending(std::unexpected(coreFailure("sign-in timed out after ten minutes")));
  settle();
  EXPECT_EQ(button()->statusLabel()->text(),
            "Sign-in failed: Vorel couldn't open a web browser. Choose a default browser for your "
            "desktop, then try again.");
}

// A browser that does not open ends the sign-in with a word why; one that opened can be given up
// by the button under the status, and what the browser does after that changes nothing.
TEST_F(AddAccountWindow, ASignInWithoutABrowserEndsAndOneWaitingCanBeCancelled) {
  browserOpens = false;
  flow().choose(app::AddAccountChoice::microsoft);
  settle();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(button()->button()->isEnabled());
  EXPECT_EQ(button()->button()->text(), "Add Account");
  EXPECT_EQ(button()->statusLabel()->text(),
            "Sign-in failed: Vorel couldn't open a web browser. Choose a default browser for your "
            "desktop, then try again.");
  EXPECT_FALSE(button()->cancelButton()->isVisible());
  // With a launcher that returns false, finish() is not reached at all, unlike a browser that
  // fails later.
  EXPECT_FALSE(core->signIn->pending);  // nothing left waiting

  browserOpens = true;
  flow().choose(app::AddAccountChoice::microsoft);
  settle();
  EXPECT_EQ(button()->button()->text(), "Signing in…");
  ASSERT_TRUE(button()->cancelButton()->isVisible());
  QTest::mouseClick(button()->cancelButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(button()->button()->isEnabled());
  EXPECT_EQ(button()->statusLabel()->text(), "Sign-in cancelled.");
  EXPECT_FALSE(button()->cancelButton()->isVisible());
  client::AccountInfo account{8,
                              client::AccountKind::graph,
                              client::AccountProvider::microsoft365,
                              "Microsoft 365",
                              "me@contoso.com",
                              "Me",
                              false};
  // Even a late success is ignored after cancelling: the status must not turn into "Signed in as".
  core->signIn->pending(account);
  settle();
  EXPECT_EQ(flow().signIn().status.get(), "Sign-in cancelled.");
}

// An account in the sidebar already: a browser sign-in asked for from elsewhere in the window
// (the compose view's line for an account that cannot send asks the same way).
class ExistingAccountCore : public NewcomerCore {
 public:
  ExistingAccountCore() {
    // Runs after the base constructor has emptied the folders, so this is the only account, with
    // mailbox 30.
    store({3, client::AccountKind::imap, client::AccountProvider::fastmail, "Fastmail",
           "ann@fastmail.com", "Ann", false});
  }
};

class AddAnotherAccount : public AddAccountWindow {
 protected:
  void SetUp() override {
    core = &open(std::make_shared<ExistingAccountCore>(), {MainWindow::kMinWidth + 60, 720});
    QApplication::setActiveWindow(window.get());
  }
  AddAccountButton* area() { return window->sidebar()->findChild<AddAccountButton*>(); }
  void ask(app::AddAccountChoice choice) {
    // Goes through the model, as the palette does, and not straight to the flow.
    model().addAccountRequest.assign(choice);
    settle();
  }
};

TEST_F(AddAnotherAccount, ASignInAskedForShowsItsProgressItsFailureAndStartsAfresh) {
  ASSERT_TRUE(area());
  // The area exists from the start but stays hidden while there is an account and no sign-in to
  // report.
  EXPECT_FALSE(area()->isVisible());
  ask(app::AddAccountChoice::google);
  ASSERT_EQ(core->providers, std::vector{client::OAuthProvider::google});
  EXPECT_TRUE(area()->isVisible());
  EXPECT_EQ(area()->button()->text(), "Signing in…");
  EXPECT_EQ(area()->statusLabel()->text(), "Continue in your browser…");
  EXPECT_TRUE(area()->cancelButton()->isVisible());
  EXPECT_EQ(area()->cancelButton()->text(), "Cancel Sign-in");
  shootBoth("add-account-signing-in-beside-accounts", *window);

  // The browser never came up: asked again, the sign-in starts afresh, and the first one's late
  // answer changes nothing.
  const auto first = core->signIn->pending;
  ask(app::AddAccountChoice::microsoft);
  ASSERT_EQ(core->providers.size(), 2u);
  EXPECT_EQ(core->providers.back(), client::OAuthProvider::microsoft);
  EXPECT_EQ(area()->statusLabel()->text(), "Continue in your browser…");
  first(std::unexpected(coreFailure("the browser went away")));
  settle();
  // The first sign-in's failure must touch neither the status nor `signingIn`, which now belong to
  // the second.
  EXPECT_EQ(area()->statusLabel()->text(), "Continue in your browser…");
  EXPECT_TRUE(flow().signIn().signingIn.get());

  core->signIn->pending(std::unexpected(coreFailure("sign-in timed out after ten minutes")));
  settle();
  EXPECT_TRUE(area()->isVisible());
  EXPECT_EQ(area()->statusLabel()->text(), "Sign-in failed: sign-in timed out after ten minutes");
  EXPECT_TRUE(area()->button()->isEnabled());
  ASSERT_TRUE(area()->cancelButton()->isVisible());
  // The same button changes its role: it cancels while a sign-in runs and puts the area away after
  // a failure.
  EXPECT_EQ(area()->cancelButton()->text(), "Dismiss");
  shootBoth("add-account-failed-beside-accounts", *window);
  QTest::mouseClick(area()->cancelButton(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(area()->isVisible());

  // One waiting can be given up from the sidebar.
  ask(app::AddAccountChoice::google);
  // Dismissing hid only the earlier failure; a new sign-in brings the area back.
  ASSERT_TRUE(area()->isVisible());
  QTest::mouseClick(area()->cancelButton(), Qt::LeftButton);
  settle();
  // With an account in the sidebar the area goes away on cancelling, while on an empty window it
  // stays and reads "Sign-in cancelled."
  EXPECT_FALSE(area()->isVisible());
  EXPECT_FALSE(flow().signIn().signingIn.get());
}

}  // namespace
}  // namespace vorel::views
