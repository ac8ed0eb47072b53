/*
 * Runs the two ways of adding a mail account: a sign-in in the browser and an IMAP form. Both hand
 * the work to the core with a callback, and that callback posts its outcome to the main thread
 * before it touches any state. The sign-in guards its answers with a shared flag and an attempt
 * number, so those for a destroyed object or an abandoned attempt are dropped. The form instead
 * shares its progress with the callback, so an add still finishes when the form is gone. On
 * success either one reloads the accounts before it tells its caller.
 */
#include "app/state/accounts/add_account.h"

#include <utility>

#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

std::string_view menuTitle(AddAccountChoice choice) {
  switch (choice) {
    case AddAccountChoice::google:
      return "Google Account…";
    case AddAccountChoice::microsoft:
      return "Microsoft 365 Account…";
    case AddAccountChoice::imap:
      return "iCloud or IMAP Account…";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new choice lacks a title.
  return "";
}

// ---- Browser sign-in.

bool openSignInPage(const AppEnvironment& env, const std::string& url,
                    std::function<void()> failed) {
  // openBrowser can report a failure later through `failed`. openURL cannot, so on that path the
  // callback is dropped and true only means that the address was handed over.
  if (env.openBrowser) return env.openBrowser(url, std::move(failed));
  if (!env.openURL) return false;
  env.openURL(url);
  return true;
}

AccountSignIn::AccountSignIn(AppModel& model) : model_(model) {
  const AppEnvironment& env = model.environment();
  // With neither hook openURL stays empty, and start() then ends the sign-in with kNoBrowser. The
  // lambda keeps a reference to the environment, which must outlive it.
  if (env.openBrowser || env.openURL) {
    openURL = [&env](const std::string& url, std::function<void()> failed) {
      return openSignInPage(env, url, std::move(failed));
    };
  }
}

// Posted answers hold their own share of the flag and can still read it once this object is gone.
// It is a plain bool, so the destructor belongs on the main thread, where they read it.
AccountSignIn::~AccountSignIn() { *alive_ = false; }

void AccountSignIn::start(client::OAuthProvider provider) {
  if (signingIn.get()) return;
  failed.set(false);
  signingIn.set(true);
  say("Continue in your browser…");
  platform::MainThread* main = model_.environment().main;
  // If this attempt is 1, a cancel moves attempt_ to 2, and an answer still carrying 1 is dropped.
  const uint64_t attempt = ++attempt_;
  // The core answers on its own threads; everything after it runs back on the main thread.
  model_.core().beginSignIn(
      provider, [this, main, alive = alive_,
                 attempt](client::Outcome<std::shared_ptr<client::SignInApi>> begun) {
        main->post([this, main, alive, attempt, begun = std::move(begun)] {
          // The flag is tested first, because attempt_ is a member and cannot be read once the
          // object is gone.
          if (!*alive || attempt != attempt_) return;
          if (!begun) return fail(failureMessage(begun.error()));
          const std::shared_ptr<client::SignInApi>& signIn = *begun;
          std::string url;
          try {
            url = signIn->url();
          } catch (const std::exception& caught) {
            logFailure("signIn url", caught);
            // No address to open; finishing still ends the sign-in with the core's words.
          }
          // Waiting for a browser that never opened would leave the sign-in hanging.
          const auto noBrowser = [this, alive, attempt] {
            // A report can also come after the sign-in has ended by itself. The attempt number
            // still matches then, and only signingIn being off keeps a finished sign-in from
            // turning into a failure.
            if (!*alive || attempt != attempt_ || !signingIn.get()) return;
            ++attempt_;  // what the sign-in answers later changes nothing
            fail(kNoBrowser);
          };
          // An empty address skips the browser and goes on to finish(), whose answer ends the
          // sign-in.
          if (!url.empty() && (!openURL || !openURL(url, noBrowser))) return fail(kNoBrowser);
          signIn->finish([this, main, alive, attempt](client::Outcome<client::AccountInfo> done) {
            main->post([this, alive, attempt, done = std::move(done)] {
              if (!*alive || attempt != attempt_) return;
              if (!done) return fail(failureMessage(done.error()));
              succeed(*done);
            });
          });
        });
      });
}

void AccountSignIn::cancel() {
  if (!signingIn.get()) return;
  ++attempt_;
  // Set directly and not through say(), so a cancel shows no toast.
  status.set("Sign-in cancelled.");
  failed.set(false);
  signingIn.set(false);
}

void AccountSignIn::say(const std::string& line) {
  status.set(line);
  if (toasts) model_.show(Toast{newUuid(), line, std::nullopt, std::nullopt});
}

void AccountSignIn::fail(const std::string& text) {
  failed.set(true);
  say("Sign-in failed: " + text);
  // Goes off last, when failed and status already hold the outcome.
  signingIn.set(false);
}

void AccountSignIn::succeed(const client::AccountInfo& account) {
  say("Signed in as " + account.address + ".");
  model_.list().reloadAccounts();
  if (signedIn) signedIn(account);
  signingIn.set(false);
}

// Reloads nothing itself: ImapAccountForm::add() has done so before it calls its callback.
void AccountSignIn::added(const client::AccountInfo& account) {
  say("Added " + account.address + ". Vorel is syncing it now.");
  if (signedIn) signedIn(account);
}

// ---- The IMAP form.

ImapAccountForm::ImapAccountForm(AppModel* model) : model_(model) {}

ImapAccountForm::~ImapAccountForm() = default;

bool ImapAccountForm::knownProvider() const {
  // A core that throws counts as not knowing the provider, so the form asks for the servers and
  // the user can still go on.
  if (!hasAt() || !model_) return false;
  try {
    return model_->core().knowsServers(address);
  } catch (const std::exception& caught) {
    logFailure("knowsServers", caught);
    return false;
  }
}

bool ImapAccountForm::needsServers() const {
  if (!hasAt()) return false;
  if (!model_) return true;
  return !knownProvider();
}

bool ImapAccountForm::ready() const {
  // Only the IMAP host can be required; an empty SMTP host never holds the form back.
  return hasAt() && !password.empty() && (!needsServers() || !imapHost.empty()) && !working();
}

std::string ImapAccountForm::hint() const {
  if (knownProvider())
    return "iCloud and Fastmail need an app-specific password, not your account password. Create "
           "one at account.apple.com or in Fastmail's Settings › Privacy & Security.";
  return "Vorel checks the password with the server before saving it in your keyring.";
}

void ImapAccountForm::add(std::function<void(const client::AccountInfo&)> added) {
  // ready() is false while an add runs, so a second call before the answer does nothing.
  if (!model_ || !ready()) return;
  state_->working = true;
  state_->failure.reset();
  state_->changed.emit();
  // Hosts typed before the address became a known provider's are not sent.
  const bool servers = needsServers();
  // The callback takes the model and the shared state but not `this`, since the form may be
  // destroyed before the answer comes. The model has to outlive the add.
  AppModel* model = model_;
  platform::MainThread* main = model->environment().main;
  model->core().addImapAccount(
      address, password, servers ? imapHost : "", servers ? smtpHost : "",
      [model, main, state = state_,
       added = std::move(added)](client::Outcome<client::AccountInfo> outcome) mutable {
        main->post([model, state, added = std::move(added), outcome = std::move(outcome)] {
          if (outcome) {
            model->list().reloadAccounts();
            if (added) added(*outcome);
          } else {
            state->failure = failureMessage(outcome.error());
          }
          // Cleared after the caller's callback, so working() is still true while `added` runs;
          // the signal then reports the final state once.
          state->working = false;
          state->changed.emit();
        });
      });
}

}  // namespace vorel::app
