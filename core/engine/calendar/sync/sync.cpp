// One calendar's sync, the program's source factory, and turning calendars on, off and
// subscribing. Store work runs on the blocking pool; provider calls on the caller's executor.
#include "core/engine/calendar/sync/sync.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <variant>

#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/calendar_background.h"
#include "core/data/store/calendar/item_batch.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/calendar/sources/google/google.h"
#include "core/protocols/calendar/sources/graph/graph_calendar.h"
#include "core/protocols/calendar/sources/webcal/webcal.h"
#include "core/protocols/graph/graph.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::calendar::sync {

namespace {

using sources::Source;

// Used by calendar_source for a calendar that is neither a feed nor tied to an account it can sign
// in with.
Error not_built(model::CalendarSource source) {
  return Error::other(fmt::format("syncing {} calendars isn't built yet", model::text(source)));
}

class ProviderSources final : public Sources {
 public:
  // The context is shared, but the pool is kept as a bare pointer, so the pool must outlive this
  // object.
  ProviderSources(std::shared_ptr<const context::Context> context, asio::thread_pool& pool)
      : context_(std::move(context)), pool_(&pool) {}

  // Builds a new source on each call and keeps none. The typed CalDAV address matters to IMAP
  // accounts only; the other kinds ignore it.
  Result<Source> account(const vorel::model::Account& account,
                         std::optional<std::string> caldav_url) override {
    switch (account.kind) {
      case vorel::model::AccountKind::Imap: {
        std::optional<std::string_view> typed;
        // A view into the parameter, which lives until this method returns.
        if (caldav_url) typed = *caldav_url;
        auto made = sources::caldav::CalDav::make(account, typed, *context_->secrets, *pool_,
                                                  context_->clock);
        if (!made) return std::unexpected(made.error());
        // The CA file is replaced only when the context names one; an empty path leaves the
        // client's own setting alone.
        if (!context_->ca_file.empty()) made->client().tls.ca_file = context_->ca_file;
        return Source(Source::Kind::CalDav,
                      std::make_unique<sources::caldav::CalDav>(std::move(*made)));
      }
      case vorel::model::AccountKind::Gmail: {
        // The same OAuth tokens as the account's IMAP sign-in, refreshed on the pool.
        auto client = sources::http_client(true, *pool_);
        if (!client) return std::unexpected(client.error());
        if (!context_->ca_file.empty()) client->tls.ca_file = context_->ca_file;
        auto tokens = sources::google::oauth_tokens(account, context_, *pool_);
        return Source(Source::Kind::Google,
                      std::make_unique<sources::google::Google>(
                          account, std::move(tokens), std::move(*client), context_->clock,
                          context_->endpoints.google_calendar));
      }
      case vorel::model::AccountKind::Graph: {
        // The Graph mail client's own path: its token, service root, throttling and CA file.
        vorel::graph::Options options;
        options.sleep = vorel::graph::clock_sleep(context_->clock);
        auto client = vorel::graph::Graph::make(account, *pool_, context_, std::move(options));
        if (!client) return std::unexpected(client.error());
        return Source(Source::Kind::Graph,
                      std::make_unique<sources::graph::GraphProvider>(
                          sources::graph::GraphCalendar(std::move(*client), tz::here_zone())));
      }
    }
    // Reached only if `kind` holds a value that none of the cases names.
    return std::unexpected(Error::other("unknown account kind"));
  }

  // The address is passed on as given, so a password must already be in it; calendar_source puts
  // it back before calling.
  Result<Source> feed(std::string_view address) override {
    auto made = sources::webcal::Webcal::make(address, *pool_);
    if (!made) return std::unexpected(made.error());
    if (!context_->ca_file.empty()) made->client().tls.ca_file = context_->ca_file;
    return Source(Source::Kind::Webcal,
                  std::make_unique<sources::webcal::Webcal>(std::move(*made)));
  }

 private:
  std::shared_ptr<const context::Context> context_;
  asio::thread_pool* pool_;
};

// Where the user information of an absolute address lies: [begin, at) before the '@'.
struct UserInfo {
  std::size_t begin = 0;
  // npos means that the address has no user information; callers test this before using `begin`.
  std::size_t at = std::string_view::npos;
};
UserInfo user_info(std::string_view address) {
  const std::size_t scheme = address.find("://");
  // Text without a scheme is not taken apart, so an '@' in it is not mistaken for a sign-in.
  if (scheme == std::string_view::npos) return {};
  const std::size_t begin = scheme + 3;
  // The authority ends at the first slash, question mark or hash, which keeps an '@' in a path or
  // query from counting.
  const std::size_t end = address.find_first_of("/?#", begin);
  const std::string_view authority =
      address.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  // The last '@' counts, so a password with a bare '@' in it stays whole. With the scheme https
  // and the authority u:p@h, begin is 8, the '@' is 3 further on, and the result is {8, 11}.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  return {begin, begin + at};
}

// Reads the calendar row on the pool.
asio::awaitable<Result<model::Calendar>> read_calendar(const Env& env, CalendarId id) {
  auto read = co_await env.root.store().read_async(
      *env.pool, [id](store::Connection& c) { return store::calendar::calendar(c, id); });
  co_return read;
}

}  // namespace

std::shared_ptr<Sources> provider_sources(std::shared_ptr<const context::Context> context,
                                          asio::thread_pool& pool) {
  return std::make_shared<ProviderSources>(std::move(context), pool);
}

// ---- A feed's password ----

FeedSecret split_feed_secret(std::string_view address) {
  // Cuts out the password and its colon but keeps the user name: u:p@h becomes u@h with the
  // password p. Without user information or a colon the address comes back unchanged and the
  // password is empty.
  const UserInfo info = user_info(address);
  if (info.at == std::string_view::npos) return {std::string(address), std::nullopt};
  const std::string_view user = address.substr(info.begin, info.at - info.begin);
  // The first colon divides the two, so a password may hold further colons. A colon with nothing
  // after it still gives a password, an empty one, which differs from none.
  const std::size_t colon = user.find(':');
  if (colon == std::string_view::npos) return {std::string(address), std::nullopt};
  std::string kept = std::string(address.substr(0, info.begin)) +
                     std::string(user.substr(0, colon)) + std::string(address.substr(info.at));
  return {std::move(kept), std::string(user.substr(colon + 1))};
}

// The reverse of split_feed_secret: u@h and p give u:p@h. The address must not hold a password
// already, or a second one would be added after it. An address without user information has no
// place for one and is returned as it is.
std::string with_password(std::string_view address, std::string_view password) {
  const UserInfo info = user_info(address);
  if (info.at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, info.at)) + ":" + std::string(password) +
         std::string(address.substr(info.at));
}

// The key is made from the address without its password but with its user name, so two users of
// one feed have separate entries. Saving and looking up must use the same form, or the password is
// not found.
std::string feed_secret_ref(std::string_view address) { return "webcal:" + std::string(address); }

// Can be run again at any time: a cleaned row has no password left and is passed over. The count
// covers only rows cleaned in this run.
Result<std::size_t> move_feed_secrets(const store::Store& store, secrets::Store& keyring) {
  VOREL_ASSIGN(auto all,
               store.read([](store::Connection& c) { return store::calendar::calendars(c); }));
  std::size_t moved = 0;
  for (const auto& calendar : all) {
    if (calendar.source != model::CalendarSource::Webcal) continue;
    FeedSecret secret = split_feed_secret(calendar.remote_id);
    if (!secret.password) continue;
    // The keyring first: a row is cleaned only once its password is safe elsewhere.
    if (auto kept =
            secrets::set_password(keyring, feed_secret_ref(secret.address), *secret.password);
        !kept) {
      // The message names the calendar by its number, because the address still holds the
      // password. A keyring failure skips this calendar only, and a later run tries it again.
      spdlog::warn("calendar {}: the feed's password stays in its address for now: {}",
                   calendar.id.value, kept.error().text());
      continue;
    }
    // A failed store write ends the whole run. The row then still has its password, so the next
    // run saves it to the keyring again and repeats the write.
    VOREL_TRY(store.write([&](store::Connection& c) -> Result<void> {
      return store::calendar::set_feed_address(c, calendar.id, secret.address);
    }));
    ++moved;
  }
  return moved;
}

// ---- Syncing one calendar ----

asio::awaitable<Result<Source>> account_source(const Env& env,
                                               const vorel::model::Account& account) {
  // Only an IMAP account can have a typed CalDAV address, so the store is not read for the others.
  // It may be empty for IMAP too.
  std::optional<std::string> typed;
  if (account.kind == vorel::model::AccountKind::Imap) {
    auto url = co_await env.root.store().read_async(
        *env.pool,
        [id = account.id](store::Connection& c) { return store::calendar::caldav_url(c, id); });
    if (!url) co_return std::unexpected(url.error());
    typed = std::move(*url);
  }
  co_return env.sources->account(account, std::move(typed));
}

// Feeds are handled first since they need no account. Other calendars load their account and go
// through account_source, the same way enable takes, so both end up with the same kind of source.
asio::awaitable<Result<Source>> calendar_source(const Env& env, const model::Calendar& calendar) {
  const bool account_bound = calendar.source == model::CalendarSource::Graph ||
                             calendar.source == model::CalendarSource::Google ||
                             calendar.source == model::CalendarSource::CalDav;
  if (calendar.source == model::CalendarSource::Webcal) {
    std::string address = calendar.remote_id;
    if (split_feed_secret(address).password) {
      // A row from before passwords moved to the keyring; it is cleaned at the next start.
      co_return env.sources->feed(address);
    }
    // The keyring is asked only if the address names a user; without one there would be nowhere to
    // put the password.
    if (env.keyring && user_info(address).at != std::string_view::npos) {
      auto looked = secrets::lookup(*env.keyring, feed_secret_ref(address));
      if (looked) {
        // The password is joined to this local copy only; the stored row keeps the clean address.
        address = with_password(address, *looked);
      } else if (!looked.error().missing) {
        // A missing entry is no failure: the feed is tried with the user name alone. Other keyring
        // errors stop the sync, so that a locked keyring is not mistaken for a feed without a
        // password.
        co_return std::unexpected(secrets::to_error(looked.error()));
      }
    }
    co_return env.sources->feed(address);
  }
  if (!account_bound || !calendar.account_id) co_return std::unexpected(not_built(calendar.source));
  auto account = co_await env.root.store().read_async(
      *env.pool, [id = *calendar.account_id](store::Connection& c) {
        return store::accounts::account(c, id);
      });
  if (!account) co_return std::unexpected(account.error());
  co_return co_await account_source(env, *account);
}

// Goes through the changes twice, removals first. If one batch both removes and upserts an item,
// the upsert is therefore applied last, whatever their order in the batch.
Result<SyncReport> apply(
    store::Connection& conn, CalendarId id,
    std::span<const std::pair<sources::Change, std::optional<std::string>>> changes,
    const series::Horizon& horizon) {
  SyncReport report;
  store::calendar::ItemBatch items(conn, id, horizon);
  for (const auto& [change, blob] : changes) {
    const auto* gone = std::get_if<sources::Remove>(&change);
    if (!gone) continue;
    // Passes on whether the item vanished or was removed in another way. Only removals that the
    // batch reports as done are counted, so the report can be smaller than the list of changes.
    VOREL_ASSIGN(bool removed,
                 items.remove(gone->remote_id, gone->removal == sources::Removal::Vanished));
    if (removed) ++report.removed;
  }
  for (const auto& [change, blob] : changes) {
    const auto* up = std::get_if<sources::Upsert>(&change);
    if (!up) continue;
    VOREL_ASSIGN(bool written, items.apply(up->remote_id, up->etag, up->events, blob));
    if (written) ++report.written;
  }
  // Has to come after the last change; an error here fails the call even though the changes before
  // it went through.
  VOREL_TRY(items.finish());
  return report;
}

// Reads what is known, asks the provider, saves the raw items as blobs, then writes rows and
// cursor in one store job. No store job is open while the provider is being asked. `env` must
// outlive the call.
asio::awaitable<Result<SyncReport>> sync_calendar(const Env& env, CalendarId id) {
  const auto start = std::chrono::steady_clock::now();
  VOREL_CO_ASSIGN(model::Calendar calendar, co_await read_calendar(env, id));
  VOREL_CO_ASSIGN(Source source, co_await calendar_source(env, calendar));
  auto known_read = co_await env.root.store().read_async(
      *env.pool, [id](store::Connection& c) { return store::calendar::known_items(c, id); });
  if (!known_read) co_return std::unexpected(known_read.error());
  // Goes to the source along with the calendar, so that the answer can be worked out against the
  // items already stored.
  const sources::Known known = std::move(*known_read);
  auto synced = co_await source.sync(calendar, known);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  sources::SyncBatch batch = std::move(*synced);

  std::vector<std::pair<sources::Change, std::optional<std::string>>> changes;
  changes.reserve(batch.changes.size());
  for (auto& change : batch.changes) {
    std::optional<std::string> blob;
    if (auto* up = std::get_if<sources::Upsert>(&change); up && up->raw) {
      // The blob is saved before the row that names it, so a stored row does not point at a blob
      // still to be written.
      auto put = env.root.blobs().put(*up->raw);
      if (!put) co_return std::unexpected(put.error());
      blob = std::move(*put);
      // Frees the raw text, which the blob now holds, so a large batch does not carry it into the
      // write job.
      up->raw.reset();
    }
    changes.emplace_back(std::move(change), std::move(blob));
  }

  auto written_job = [id, changes = std::move(changes), cursor = std::move(batch.cursor),
                      refresh = batch.refresh](store::Connection& c) -> Result<SyncReport> {
    // The provider may have taken minutes: a calendar deleted meanwhile fails here, so nothing
    // of it comes back. One hidden meanwhile is stored all the same; hiding deletes nothing.
    VOREL_TRY(store::calendar::calendar(c, id));
    // The horizon is taken when the job runs, not when the sync began, as the provider's answer
    // may have been slow.
    VOREL_ASSIGN(SyncReport report, apply(c, id, changes, series::Horizon::now()));
    // The cursor comes last in the same job: if apply fails, this line is not reached and the next
    // sync starts from the old cursor, so changes that were not stored are not skipped.
    VOREL_TRY(store::calendar::set_calendar_cursor(c, id, cursor, refresh));
    return report;
  };
  auto written = co_await env.root.store().write_async(*env.pool, std::move(written_job));
  if (!written) co_return std::unexpected(written.error());
  // Counts everything from the first read to the write, the provider's time included; the steady
  // clock is not upset by changes to the system time.
  written->took = std::chrono::steady_clock::now() - start;
  co_return *written;
}

// ---- Connecting, subscribing, disconnecting ----

asio::awaitable<Result<std::vector<model::Calendar>>> enable(const Env& env,
                                                             vorel::model::AccountId account_id) {
  // Lists the account's calendars at the provider before storing anything, so a failed sign-in or
  // listing leaves the account's calendar setting as it was.
  auto account = co_await env.root.store().read_async(
      *env.pool,
      [account_id](store::Connection& c) { return store::accounts::account(c, account_id); });
  if (!account) co_return std::unexpected(account.error());
  // An account without a mail server (the sample's) has no calendar server to ask either,
  // unless one was typed for it; without this the keyring is asked for a password it never had.
  if (account->kind == vorel::model::AccountKind::Imap &&
      account->provider() == vorel::model::Provider::Synthetic) {
    auto url = co_await env.root.store().read_async(*env.pool, [account_id](store::Connection& c) {
      return store::calendar::caldav_url(c, account_id);
    });
    if (!url) co_return std::unexpected(url.error());
    // An empty address is treated like none at all.
    if (!*url || (*url)->empty())
      co_return std::unexpected(
          Error::other("The sample account has no calendar server: its calendars are made on this "
                       "computer."));
  }
  VOREL_CO_ASSIGN(Source source, co_await account_source(env, *account));
  VOREL_CO_ASSIGN(auto listed, co_await source.list_calendars());
  // CalDAV is the starting value and is kept unless the source is Google or Graph.
  model::CalendarSource kind = model::CalendarSource::CalDav;
  if (source.kind() == Source::Kind::Google) kind = model::CalendarSource::Google;
  if (source.kind() == Source::Kind::Graph) kind = model::CalendarSource::Graph;
  auto stored_job = [account_id, kind, listed = std::move(listed)](
                        store::Connection& c) -> Result<std::vector<model::Calendar>> {
    // The switch and the list are written in one job, and a failure of the first keeps the second
    // from running.
    VOREL_TRY(store::calendar::set_account_calendar(c, account_id, true));
    return store::calendar::sync_calendar_list(c, account_id, kind, listed);
  };
  auto stored = co_await env.root.store().write_async(*env.pool, std::move(stored_job));
  co_return stored;
}

// `address` is a view and the coroutine does not begin until it is awaited, so the caller must
// keep the text alive. The feed is listed with the address as typed, password included, before any
// of it is stored.
asio::awaitable<Result<model::Calendar>> subscribe(const Env& env, std::string_view address) {
  VOREL_CO_ASSIGN(Source source, env.sources->feed(address));
  VOREL_CO_ASSIGN(auto listed, co_await source.list_calendars());
  if (listed.calendars().empty())
    co_return std::unexpected(Error::other("the feed has no calendar"));
  // Only the first calendar listed is subscribed to; front() relies on the empty check above.
  store::calendar::RemoteCalendar remote = listed.calendars().front();
  FeedSecret secret = split_feed_secret(remote.remote_id);
  // From here on the row to be stored has the address without its password, the same form
  // feed_secret_ref needs for later look-ups.
  remote.remote_id = secret.address;
  if (secret.password) {
    // A password with nowhere to keep it fails the subscription before a row is written. A feed
    // without a password needs no keyring.
    if (!env.keyring)
      co_return std::unexpected(Error::keychain("no keyring to keep the feed's password in"));
    // The keyring is written before the row, so a failure here leaves no subscribed calendar whose
    // password is lost.
    VOREL_CO_TRY(
        secrets::set_password(*env.keyring, feed_secret_ref(secret.address), *secret.password));
  }
  auto stored_job = [remote = std::move(remote)](store::Connection& c) {
    return store::calendar::add_calendar(c, model::CalendarSource::Webcal, remote);
  };
  auto stored = co_await env.root.store().write_async(*env.pool, std::move(stored_job));
  co_return stored;
}

// A failed subscription fails the call, but a failed first download does not: it is handed back
// inside Subscribed, next to the calendar that is already stored and can be synced again.
asio::awaitable<Result<Subscribed>> subscribe_and_download(const Env& env,
                                                           std::string_view address) {
  VOREL_CO_ASSIGN(model::Calendar calendar, co_await subscribe(env, address));
  Result<SyncReport> first = co_await sync_calendar(env, calendar.id);
  co_return Subscribed{std::move(calendar), std::move(first)};
}

// Does its write on the calling thread, unlike enable, so the caller waits for the store. The
// provider is not contacted.
Result<void> disable(const Env& env, vorel::model::AccountId account) {
  return env.root.store().write([account](store::Connection& c) {
    return store::calendar::set_account_calendar(c, account, false);
  });
}

// Reads all calendars on the calling thread and then drops the hidden ones; the others keep the
// order the store gave them.
Result<std::vector<model::Calendar>> shown(const Env& env) {
  VOREL_ASSIGN(auto all, env.root.store().read(
                             [](store::Connection& c) { return store::calendar::calendars(c); }));
  std::erase_if(all, [](const model::Calendar& c) { return !c.shown; });
  return all;
}

}  // namespace vorel::calendar::sync
