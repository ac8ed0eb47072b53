// The Microsoft Graph mail client of one Microsoft 365 account: every Graph request of the core
// goes through Graph::send (address, bearer token, fixed headers, retries of throttled answers,
// failures worded as core errors). On it sit the sync of the account's folders, the replay of
// queued operations, sending mail and downloading a message's raw source.
//
// Entry points for the engine and the message source:
//   Graph::make          the client of a "graph" account (the round's link)
//   Graph::get           "/me?$select=mail,userPrincipalName" checks the account
//   Graph::apply_op      replays one claimed operation; returns the touched mailboxes
//   Graph::send_mail     sends a queued raw message
//   Graph::sync          the round's mailbox sync, with the body download
//   Graph::fetch_source  the raw message for the message source, stored as the message's body
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/base/runtime/clock.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/ops.h"
#include "core/protocols/context/context.h"
#include "core/protocols/sync/sync.h"

namespace vorel::graph {

using json = nlohmann::json;

// Waits between throttled attempts. The engine passes its clock so that tests run on virtual
// time; without one a steady timer on the caller's executor waits.
using Sleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;
Sleep clock_sleep(std::shared_ptr<runtime::Clock> clock);

// The largest body the sync downloads (a larger one is downloaded when the message is opened).
inline constexpr size_t kMaxBodySize = sync::kMaxBodySize;
inline constexpr std::chrono::seconds kRequestTimeout{60};

// Graph's own service root, "https://graph.microsoft.com/v1.0".
std::string service_root();

struct Options {
  // The service root; empty: the context's Graph endpoint (a test's stand-in), else Graph's own.
  std::string base;
  Sleep sleep;  // empty: a steady timer
};

struct Request {
  std::string method = "GET";
  std::string path;          // "/..." under the service root, or a paging or delta link
  std::string content_type;  // empty: no body
  std::string body;
  size_t max_bytes = 0;              // a longer answer fails the request; 0: no limit
  std::string prefer;                // the "Prefer" value; empty: the mail client's
  std::vector<std::string> headers;  // further "Name: value" lines, after "Prefer"
  // Hands every final answer back, whatever its status, for callers that tell statuses apart.
  bool any_status = false;
  // Words a transport failure (no answer, a broken or oversized body) for the caller; none: the
  // mail client's "Microsoft Graph: {}".
  Error (*transport_error)(std::string_view what) = nullptr;
  // The time limits and user agent of a caller with an HTTP layer of its own (the calendar's);
  // 0 and empty keep the mail client's: kRequestTimeout in all, libcurl's to connect, no agent.
  long timeout_seconds = 0;
  long connect_timeout_seconds = 0;
  std::string user_agent;
};

struct Response {
  uint16_t status = 0;
  std::string body;
  // The answer's Location header, for callers that follow redirects themselves.
  std::optional<std::string> location;
};

class Graph {
 public:
  // The client of a Microsoft 365 account; its requests run on `pool`, which must outlive it,
  // with access tokens from the context's cache and secret store. Fails with
  // "Microsoft Graph: {}" when the HTTP library cannot start.
  static Result<Graph> make(const model::Account& account, asio::thread_pool& pool,
                            std::shared_ptr<const context::Context> context, Options options = {});

  const model::Account& account() const { return account_; }
  // The service root relative paths are resolved against.
  const std::string& base() const { return options_.base; }

  // One request with up to five attempts: an answer 429, 503 or 504 is retried after the wait
  // of retry_wait. Returns a 2xx answer, or "Microsoft Graph {status}: {message}" for any other
  // status, "Microsoft Graph: {}" for a transport failure (not retried), or the token error.
  // Each attempt asks oauth::access_token afresh.
  asio::awaitable<Result<Response>> send(const Request& request) const;
  // Sleeps as the client waits between throttled attempts (the options' sleep, else a timer).
  asio::awaitable<void> wait(std::chrono::seconds duration) const;
  // GET, answer as JSON; a body that is not JSON fails with "Microsoft Graph: {}".
  asio::awaitable<Result<json>> get(const std::string& path) const;
  // POST of the value as JSON; the answer as JSON, or null when it is not JSON (an empty body).
  asio::awaitable<Result<json>> post_json(const std::string& path, const json& value) const;
  // The raw RFC 822 bytes of the message with this Graph id.
  asio::awaitable<Result<std::string>> message_mime(const std::string& id) const;
  // Sends a raw message as it is (POST "/me/sendMail", base64 as text/plain).
  asio::awaitable<Result<void>> send_mail(const std::string& raw) const;
  // Stores a raw message as a new draft (POST "/me/messages", base64 as text/plain).
  asio::awaitable<Result<void>> create_draft(const std::string& raw) const;
  // Deletes the drafts whose Message-ID (without angle brackets) is this one. Failures are
  // passed over.
  asio::awaitable<void> delete_drafts(std::string_view message_id) const;

  // The mailbox's Graph folder id. The local Snoozed folder is created on the server the first
  // time it is needed, and its new id stored.
  asio::awaitable<Result<std::string>> folder_id(const store::Store& store,
                                                 model::MailboxId mailbox) const;
  // Carries a claimed operation out on the server: the mailboxes whose server contents changed,
  // or the first failure (earlier messages of the operation stay changed).
  asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(const store::Store& store,
                                                                  const store::ops::Op& op) const;
  // Deletes every message of the folder on the server, 100 per page, at most 1,000 pages.
  asio::awaitable<Result<void>> empty_folder(const store::Store& store,
                                             model::MailboxId mailbox) const;

  // One sync of the account: the folder list (without a scope), each folder's delta pages (the
  // focused folder first), the sweep of messages no folder holds any more, and up to 200
  // missing bodies, newest first. A body that cannot be had is skipped and tried again by a
  // later sync; any other failure ends the sync, keeping what earlier steps stored.
  asio::awaitable<Result<sync::SessionReport>> sync(const root::Vorel& vorel,
                                                    const std::optional<sync::Scope>& scope,
                                                    const sync::ProgressFn& progress) const;
  // The message's raw source downloaded through Graph and stored as its body.
  asio::awaitable<Result<std::string>> fetch_source(const root::Vorel& vorel,
                                                    model::MessageId id) const;

 private:
  // State the copies of one client share. Messages whose body was larger than kMaxBodySize
  // are not downloaded again by this client.
  struct Shared {
    std::mutex mutex;
    std::unordered_set<model::MessageId> too_large;
  };
  // How a request failed, for the body download: a failure of that message alone is skipped.
  struct Outcome {
    Result<Response> result;
    bool this_request_only = false;
    bool too_large = false;
  };

  Graph(model::Account account, asio::thread_pool& pool,
        std::shared_ptr<const context::Context> context, Options options);
  asio::awaitable<Outcome> exchange(const Request& request) const;
  asio::awaitable<Result<void>> sync_folder(const root::Vorel& vorel, const model::Mailbox& mailbox,
                                            sync::SessionReport& report,
                                            std::vector<model::MessageId>& removed,
                                            const sync::ProgressFn& progress) const;
  asio::awaitable<Result<std::vector<model::Mailbox>>> list_folders(const root::Vorel& vorel) const;
  asio::awaitable<Result<size_t>> download_bodies(const root::Vorel& vorel) const;

  model::Account account_;
  asio::thread_pool* pool_;
  std::shared_ptr<const context::Context> context_;
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorel::graph
