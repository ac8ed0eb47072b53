// Adding a mail account from the main window: the three kinds of account the "Add Account" menu
// offers, the browser sign-in of Google and Microsoft 365, and the IMAP form's rules and add.
// The views draw these and feed them what the user types; they keep no state of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/kit/log_failure.h"
#include "bridge-client/core.h"
#include "bridge-client/records.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;
struct AppEnvironment;

// The "Add Account" menu's items, in menu order.
enum class AddAccountChoice : uint8_t { google, microsoft, imap };
inline constexpr std::array<AddAccountChoice, 3> allAddAccountChoices = {
    AddAccountChoice::google, AddAccountChoice::microsoft, AddAccountChoice::imap};
// The item's text in the menu ("Google Account…").
std::string_view menuTitle(AddAccountChoice choice);

// Why a sign-in ended when no browser could be started.
inline constexpr const char* kNoBrowser =
    "Vorel couldn't open a web browser. Choose a default browser for your desktop, then try "
    "again.";

// Opens a sign-in page in the environment's browser (openBrowser, else openURL, trusted): whether
// one could be started; `failed` runs later when it then reports that none came up.
bool openSignInPage(const AppEnvironment& env, const std::string& url,
                    std::function<void()> failed);

// One browser sign-in at a time: begins it in the core, opens its address in the browser, waits
// for the browser to come back and reloads the accounts. The core gives up on an abandoned
// sign-in by itself; the user may stop waiting for it sooner.
class AccountSignIn {
 public:
  explicit AccountSignIn(AppModel& model);
  ~AccountSignIn();
  AccountSignIn(const AccountSignIn&) = delete;
  AccountSignIn& operator=(const AccountSignIn&) = delete;

  // On from the start of a sign-in to its end, whatever the outcome; the menu is disabled
  // meanwhile.
  platform::Observed<bool> signingIn{false};
  // The last word on sign-ins and adds; once set it stays until replaced.
  platform::Observed<std::optional<std::string>> status;
  // The last sign-in failed (status says why); a new start, a cancel or a success clears it.
  platform::Observed<bool> failed{false};
  // Opens the sign-in address in the browser and says whether one could be started, calling
  // `failed` when it reports later that none came up; the environment's unless replaced.
  std::function<bool(const std::string& url, std::function<void()> failed)> openURL;
  // Called with each account signed in or added through the sheet (a window shows its page).
  std::function<void(const client::AccountInfo&)> signedIn;
  // Each status line is also shown as a toast; a window that shows `status` itself turns this
  // off, so that the same words do not come twice.
  bool toasts = true;

  // Does nothing while a sign-in runs.
  void start(client::OAuthProvider provider);
  // Stops waiting for the sign-in that runs: whatever the browser does later changes nothing.
  void cancel();
  // The IMAP sheet added an account.
  void added(const client::AccountInfo& account);

 private:
  void fail(const std::string& text);
  void succeed(const client::AccountInfo& account);
  void say(const std::string& line);

  AppModel& model_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The sign-in the answers belong to; a cancel moves it on.
  uint64_t attempt_ = 0;
};

// The IMAP account form: what the user typed, whether it is complete, and the add.
class ImapAccountForm {
 public:
  // Without a model the server fields show as soon as the address holds "@" and adding does
  // nothing.
  explicit ImapAccountForm(AppModel* model);
  ~ImapAccountForm();
  ImapAccountForm(const ImapAccountForm&) = delete;
  ImapAccountForm& operator=(const ImapAccountForm&) = delete;

  std::string address;
  std::string password;
  std::string imapHost;
  std::string smtpHost;

  bool working() const { return state_->working; }
  const std::optional<std::string>& failure() const { return state_->failure; }
  // Reports the end of an add (working and failure changed).
  platform::Signal& changed() { return state_->changed; }

  bool hasAt() const { return address.find('@') != std::string::npos; }
  // The core knows the servers of this address's provider.
  bool knownProvider() const;
  bool needsServers() const;
  bool ready() const;
  std::string hint() const;

  // Adds the account. On success reloads the accounts and calls `added`, even when the form is
  // gone by then (the add is never cancelled); on failure keeps the fields and sets failure().
  void add(std::function<void(const client::AccountInfo&)> added);

 private:
  struct State {
    bool working = false;
    std::optional<std::string> failure;
    platform::Signal changed;
  };
  AppModel* model_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorel::app
