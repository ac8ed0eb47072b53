// Browser sign-in for Google and Microsoft accounts: starting it on the core runtime, and its one
// finish. Nothing here logs; the code, the tokens and the client secret stay in the requests and
// the keychain.
#include "bridge/accounts/signin.h"

#include <utility>

#include "bridge/accounts/accounts.h"
#include "bridge/core.h"
#include "bridge/wire/runtime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/engine/calendar/scheduler/scheduler.h"
#include "core/protocols/graph/convert.h"

namespace vorel::bridge {

namespace {

// A value other than Microsoft counts as Google, so the mapping has no failure to report.
oauth::Provider provider_of(OAuthProvider p) {
  return p == OAuthProvider::Microsoft ? oauth::Provider::Microsoft : oauth::Provider::Google;
}

// Every failure of the browser's return and the token exchange as the sign-in error the user
// sees, with Microsoft's consent refusals explained. An error that is already a sign-in failure
// keeps its one prefix; the others keep their kind's words after it.
Error sign_in_error(const Error& e) {
  const std::string& words = e.kind() == Error::Kind::SignInFailed ? e.detail() : e.text();
  return Error::sign_in_failed(graph::explain_sign_in_error(words));
}

}  // namespace

// Members are initialised in the order the class declares them, so pending_ has to stay declared
// ahead of url_ and provider_, which are read out of it here. Both are copies because the first
// finish takes pending_ away, while url() and the saving of the account still need them
// afterwards.
SignIn::SignIn(Parts parts)
    : pending_(std::move(parts.pending)),
      url_(pending_->url()),
      provider_(pending_->provider()),
      vorel_(std::move(parts.vorel)),
      context_(std::move(parts.context)),
      engine_(std::move(parts.engine)),
      executor_(std::move(parts.executor)),
      blocking_(parts.blocking),
      keep_(std::move(parts.keep)),
      consent_(std::move(parts.consent)),
      calendar_sources_(std::move(parts.calendar_sources)) {}

std::string SignIn::url() { return url_; }

asio::awaitable<std::expected<AccountInfo, CoreError>> SignIn::finish() {
  // The coroutine uses the members after it has been suspended, so the SignIn has to stay alive
  // until finish completes.
  std::optional<oauth::Pending> pending;
  {
    // The lock covers only the swap and is gone before the first co_await. Of two finishes racing
    // here, one leaves with the Pending and the other with an empty optional.
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  // A finish that failed has taken the Pending too, so trying again means beginning a new sign-in.
  if (!pending)
    co_return std::unexpected(CoreError{CoreError::Failed{"this sign-in already finished"}});
  auto signed_in = co_await std::move(*pending).finish(blocking_);
  // Destroys the spent Pending now, so it isn't held through the saving and the calendar listing
  // below.
  pending.reset();
  // Only failures of the browser's return and the exchange are reworded as sign-in errors; those
  // from saving, further down, go out with the kind they came with.
  if (!signed_in) co_return std::unexpected(to_core_error(sign_in_error(signed_in.error())));
  if (consent_) {
    // Named before it is awaited: GCC 12 frees a temporary inside co_await twice.
    auto granting = grant_calendar(std::move(*signed_in));
    co_return co_await std::move(granting);
  }

  // The account has to be stored before the engine hears of it, since add_account is given the
  // stored record. With no engine running when the sign-in began, engine_ is null and storing is
  // all that happens.
  auto account = oauth::save_account(vorel_.store(), provider_, *signed_in, *context_->secrets,
                                     *context_->tokens);
  if (!account) co_return std::unexpected(to_core_error(account.error()));
  if (engine_) engine_->add_account(*account);
  co_return account_info(*account);
}

asio::awaitable<std::expected<AccountInfo, CoreError>> SignIn::grant_calendar(
    oauth::SignedIn signed_in) {
  // Comes first because turning calendar on lists the calendars with this grant. A refusal here,
  // such as a browser signed in as another address, returns before calendar is touched. consent_
  // is dereferenced unchecked, so only finish's consent branch may call this.
  if (auto kept = oauth::save_grant(*consent_, signed_in, *context_->secrets, *context_->tokens);
      !kept)
    co_return std::unexpected(to_core_error(kept.error()));
  const calendar::sync::Env env{vorel_, blocking_, calendar_sources_, context_->secrets};
  auto enabled = co_await calendar::sync::enable(env, consent_->id);
  if (!enabled) co_return std::unexpected(to_core_error(enabled.error()));
  if (engine_) {
    // The cast gives null when the engine has no scheduler or one of another type. The first syncs
    // are then not asked for, but calendar stays on and the consent still succeeds.
    if (auto running = std::dynamic_pointer_cast<calendar::scheduler::Scheduler>(
            engine_->calendar_scheduler()))
      for (const auto& c : *enabled)
        if (c.shown) running->sync(c.id);
  }
  // consent_ is a copy from when the consent began, so the account is read afresh for the answer.
  // If it can no longer be read, that error is returned instead.
  auto account = vorel_.store().read(
      [&](store::Connection& c) { return store::accounts::account(c, consent_->id); });
  if (!account) co_return std::unexpected(to_core_error(account.error()));
  co_return account_info(*account);
}

asio::awaitable<std::expected<std::shared_ptr<SignIn>, CoreError>> Core::begin_sign_in(
    OAuthProvider provider) {
  const oauth::Provider which = provider_of(provider);
  auto client = oauth::client(which, context_->clients);
  if (!client) co_return std::unexpected(to_core_error(client.error()));
  auto pending = co_await oauth::begin(which, std::move(*client));
  if (!pending) co_return std::unexpected(to_core_error(pending.error()));
  // Without an account to consent for, finish takes the path that saves an account.
  co_return sign_in_of(std::move(*pending), std::nullopt);
}

std::shared_ptr<SignIn> Core::sign_in_of(oauth::Pending pending,
                                         std::optional<model::Account> consent) {
  std::shared_ptr<engine::Engine> engine;
  {
    // Copies the pointer under its mutex and lets go at once; the copy keeps that engine alive for
    // as long as the sign-in exists.
    std::lock_guard lock(engine_mutex_);
    engine = engine_;
  }
  // Has to be set before the Pending is moved into the Parts below.
  pending.set_ca_file(context_->ca_file);
  std::shared_ptr<calendar::sync::Sources> sources;
  if (consent) sources = calendar_env().sources;
  // The blocking pool goes in as a bare pointer into the runtime, so `keep` must hold this Core
  // for as long as the SignIn lives. shared_from_this needs the Core to be owned by a shared_ptr
  // already.
  return std::make_shared<SignIn>(SignIn::Parts{
      .pending = std::move(pending),
      .vorel = *vorel_,
      .context = context_,
      .engine = std::move(engine),
      .executor = executor(),
      .blocking = &runtime_->blocking(),
      .keep = shared_from_this(),
      .consent = std::move(consent),
      .calendar_sources = std::move(sources),
  });
}

asio::awaitable<std::expected<std::shared_ptr<SignIn>, CoreError>> Core::begin_calendar_consent(
    int64_t account_id) {
  auto account = vorel_->store().read([&](store::Connection& c) {
    return store::accounts::account(c, model::AccountId{account_id});
  });
  if (!account) co_return std::unexpected(to_core_error(account.error()));
  if (account->kind == model::AccountKind::Imap)
    co_return std::unexpected(
        CoreError{CoreError::Failed{account->address + " needs no sign-in for its calendars"}});
  // IMAP has been turned away above, so whatever isn't Graph signs in at Google.
  const oauth::Provider which = account->kind == model::AccountKind::Graph
                                    ? oauth::Provider::Microsoft
                                    : oauth::Provider::Google;
  auto client = oauth::client(which, context_->clients);
  if (!client) co_return std::unexpected(to_core_error(client.error()));
  auto pending = co_await oauth::begin_calendar(*account, std::move(*client));
  if (!pending) co_return std::unexpected(to_core_error(pending.error()));
  // Passing the account on is what makes finish take the calendar path. It is moved only now
  // because begin_calendar above still reads it.
  co_return sign_in_of(std::move(*pending), std::move(*account));
}

}  // namespace vorel::bridge

extern "C" {

uint64_t bridge_clone_signin(uint64_t handle, CallStatus* status) {
  using namespace vorel::bridge;
  return guarded(status, [&] { return clone(ObjectKind::SignIn, handle); });
}

void bridge_free_signin(uint64_t handle, CallStatus* status) {
  using namespace vorel::bridge;
  guarded(status, [&] { release(ObjectKind::SignIn, handle); });
}

}  // extern "C"
