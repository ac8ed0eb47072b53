// The Graph request layer over libcurl, and the replay of queued operations and sending on it.
// A request blocks in libcurl, so each attempt (with its token lookup, which may refresh) runs on
// the blocking pool; throttling waits sleep only the calling task.
#include "core/protocols/graph/graph.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/data/store/accounts/graph.h"
#include "core/protocols/graph/convert.h"
#include "core/protocols/graph/request.h"
#include "core/protocols/net/base64.h"
#include "core/protocols/net/http.h"
#include "core/protocols/oauth/oauth.h"

namespace vorel::graph {

namespace {

using store::Connection;
using Touched = std::vector<model::MailboxId>;

// Bounds the passes of empty_folder. At 100 messages a page, 1000 passes make the 100,000
// deletions its final error names, so this constant, the page size and that text must change
// together.
constexpr int kEmptyPasses = 1000;

// One HTTP exchange. Fails only when the client cannot be set up; transport failures come back
// in the response's code.
Result<net::Response> perform(const std::string& url, const std::string& token,
                              const Request& request, const std::string& ca_file) {
  net::Request http{
      .method = request.method,
      .url = url,
      .headers = {"Prefer: " + (request.prefer.empty()
                                    ? std::string("IdType=\"ImmutableId\", odata.maxpagesize=100")
                                    : request.prefer)},
      .bearer = token,
      .accept_encoding = true,
      .timeout_seconds = request.timeout_seconds > 0 ? request.timeout_seconds
                                                     : static_cast<long>(kRequestTimeout.count()),
      .max_bytes = request.max_bytes,
      .tls = {.ca_file = ca_file},
      .connect_timeout_seconds = request.connect_timeout_seconds,
      .user_agent = request.user_agent,
  };
  http.headers.insert(http.headers.end(), request.headers.begin(), request.headers.end());
  // The body goes along only with a content type; a request that sets a body but no type is sent
  // without it.
  if (!request.content_type.empty()) {
    http.headers.push_back("Content-Type: " + request.content_type);
    http.body = request.body;
  }
  // No "Expect: 100-continue" round trip before a large message goes out.
  http.headers.push_back("Expect:");
  auto done = net::perform(http);
  if (!done) {
    const std::string_view what = done.error() == net::SetupFailure::OutOfMemory
                                      ? "out of memory"
                                      : "cannot start the HTTP client";
    // A request may bring its own wording for transport failures; the same choice is made in
    // Graph::exchange for failures during the transfer.
    return std::unexpected(request.transport_error ? request.transport_error(what)
                                                   : http_error(what));
  }
  return std::move(*done);
}

asio::awaitable<void> timer_wait(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // The wait's error goes into ec and is ignored, so a timer that ends early just ends the wait
  // and does not throw.
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The clock is taken by value so that the coroutine's frame owns a share of it while suspended,
// even if the Sleep function that started the wait is gone by then.
asio::awaitable<void> clock_wait(std::shared_ptr<runtime::Clock> clock,
                                 std::chrono::seconds duration) {
  const std::chrono::milliseconds ms = duration;
  co_await clock->wait(ms, nullptr);
}

// The PATCH body of a flag change: only seen and flagged exist on Graph; a flag both added and
// removed ends up removed.
json flag_patch(const store::ops::OpKind::Flags& f) {
  json patch = json::object();
  if (f.add & model::flag::kSeen) patch["isRead"] = true;
  if (f.add & model::flag::kFlagged) patch["flag"] = {{"flagStatus", "flagged"}};
  // Removals come after additions because they write the same keys: with kSeen in both masks,
  // isRead is first true and then overwritten with false.
  if (f.remove & model::flag::kSeen) patch["isRead"] = false;
  if (f.remove & model::flag::kFlagged) patch["flag"] = {{"flagStatus", "notFlagged"}};
  return patch;
}

}  // namespace

Sleep clock_sleep(std::shared_ptr<runtime::Clock> clock) {
  return [clock = std::move(clock)](std::chrono::seconds d) { return clock_wait(clock, d); };
}

std::string service_root() { return std::string(kServiceRoot); }

// The pool is kept by address, so it must outlive this object and its running requests.
Graph::Graph(model::Account account, asio::thread_pool& pool,
             std::shared_ptr<const context::Context> context, Options options)
    : account_(std::move(account)),
      pool_(&pool),
      context_(std::move(context)),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {}

// The base URL is the one in the options, else the context's Graph endpoint, else the service
// root. The context must not be null: it is read here and again by each request's token lookup.
Result<Graph> Graph::make(const model::Account& account, asio::thread_pool& pool,
                          std::shared_ptr<const context::Context> context, Options options) {
  assert(context);
  if (!net::init()) return std::unexpected(http_error("the HTTP library failed to start"));
  if (options.base.empty())
    options.base = context->endpoints.graph.empty() ? service_root() : context->endpoints.graph;
  return Graph(account, pool, std::move(context), std::move(options));
}

// A sleep function in the options, such as the one from clock_sleep, replaces the real timer.
// Either way only the calling coroutine is suspended, so no pool thread is held during a
// throttling wait.
asio::awaitable<void> Graph::wait(std::chrono::seconds duration) const {
  if (options_.sleep) {
    auto sleeping = options_.sleep(duration);
    co_await std::move(sleeping);
  } else {
    co_await timer_wait(duration);
  }
}

// Runs a request until it succeeds, fails or uses up its attempts; only throttling is retried.
// Besides the result, the outcome tells whether the failure concerns this request (the server
// answered, or it timed out) and whether the answer was too large. send() drops those two marks.
asio::awaitable<Graph::Outcome> Graph::exchange(const Request& request) const {
  auto url = resolve(options_.base, request.path);
  if (!url) co_return Outcome{std::unexpected(std::move(url).error())};
  for (int attempt = 0;; ++attempt) {
    // The job borrows the account, context, URL and request by pointer. They stay valid because
    // this coroutine, and the caller that owns the request, remain suspended until the job is
    // done. The token is looked up inside the job, so each attempt gets a current one even after a
    // long throttling wait.
    auto job = [account = &account_, context = context_.get(), url = &*url,
                request = &request]() -> Result<net::Response> {
      VOREL_ASSIGN(std::string token,
                   oauth::access_token(*account, *context->tokens, context->clients,
                                       *context->secrets, context->ca_file));
      return perform(*url, token, *request, context->ca_file);
    };
    auto done = co_await runtime::run_blocking(*pool_, std::move(job));
    // Reached when no token could be had or the HTTP client could not be set up. Nothing was
    // exchanged, so the outcome is not marked as answered.
    if (!done) co_return Outcome{std::unexpected(std::move(done).error())};
    net::Response& ex = *done;
    if (ex.code != CURLE_OK) {
      // A status line had arrived: the server answered, and the body broke off or was too
      // large. That, or a time-out, concerns this request; no connection at all does not.
      const bool answered = ex.status != 0 || ex.code == CURLE_OPERATION_TIMEDOUT;
      std::string what = ex.too_large
                             ? fmt::format("the answer is larger than {} bytes", request.max_bytes)
                             : ex.error;
      Error failed = request.transport_error ? request.transport_error(what) : http_error(what);
      co_return Outcome{std::unexpected(std::move(failed)), answered || ex.too_large, ex.too_large};
    }
    // Attempts count from 0, so the one numbered kAttempts - 1 is the last. It does not wait again
    // but falls through and is reported like any other status.
    if (throttled(ex.status) && attempt < kAttempts - 1) {
      co_await wait(retry_wait(ex.retry_after, attempt));
      continue;
    }
    // With any_status the caller judges the status itself, so a 404 comes back as an answer. A 401
    // remains an error even then.
    if ((ex.status >= 200 && ex.status <= 299) || (request.any_status && ex.status != 401)) {
      Response answer{static_cast<uint16_t>(ex.status), std::move(ex.body)};
      for (auto& [name, value] : ex.headers)
        if (text::ascii_iequals(name, "Location")) {
          answer.location = std::move(value);
          break;
        }
      co_return Outcome{std::move(answer)};
    }
    Error failed = status_error(ex.status, ex.body);
    // The server's wait travels with the error, so a caller can put off its own retry after the
    // attempts here are used up.
    if (ex.retry_after)
      failed = std::move(failed).with_retry_after(retry_wait(ex.retry_after, attempt));
    co_return Outcome{std::unexpected(std::move(failed)), true};
  }
}

asio::awaitable<Result<Response>> Graph::send(const Request& request) const {
  Outcome outcome = co_await exchange(request);
  co_return std::move(outcome.result);
}

// An answer that is not JSON is a failure here, unlike in post_json: a caller of get needs the
// content.
asio::awaitable<Result<json>> Graph::get(const std::string& path) const {
  Request request{.method = "GET", .path = path};
  VOREL_CO_ASSIGN(Response response, co_await send(request));
  try {
    co_return json::parse(response.body);
  } catch (const json::exception& e) {
    co_return std::unexpected(http_error(e.what()));
  }
}

asio::awaitable<Result<json>> Graph::post_json(const std::string& path, const json& value) const {
  Request request{
      .method = "POST", .path = path, .content_type = "application/json", .body = value.dump()};
  VOREL_CO_ASSIGN(Response response, co_await send(request));
  // Parsing without exceptions yields a discarded value for an empty or non-JSON body, which
  // becomes null. The server has already accepted the request, so that must not look like a
  // failure; a move ignores the answer, while folder_id reports the missing id itself.
  json answer = json::parse(response.body, nullptr, false);
  if (answer.is_discarded()) answer = nullptr;
  co_return answer;
}

asio::awaitable<Result<std::string>> Graph::message_mime(const std::string& id) const {
  // Ids can hold "/", "+" or "=", so they are encoded before they enter the path: "a/b=" becomes
  // "a%2Fb%3D". "$value" asks for the raw MIME text instead of the JSON form.
  Request request{.method = "GET", .path = fmt::format("/me/messages/{}/$value", urlencode(id))};
  VOREL_CO_ASSIGN(Response response, co_await send(request));
  co_return std::move(response.body);
}

// Graph takes a MIME message as base64 under the type text/plain. The text is passed on as it is,
// so hidden recipients must already have been added with with_bcc.
asio::awaitable<Result<void>> Graph::send_mail(const std::string& raw) const {
  Request request{.method = "POST",
                  .path = "/me/sendMail",
                  .content_type = "text/plain",
                  .body = net::base64(raw)};
  VOREL_CO_TRY(co_await send(request));
  co_return Result<void>{};
}

// The same encoding as in send_mail, but posting to the messages collection stores the message as
// a draft and sends nothing.
asio::awaitable<Result<void>> Graph::create_draft(const std::string& raw) const {
  Request request{.method = "POST",
                  .path = "/me/messages",
                  .content_type = "text/plain",
                  .body = net::base64(raw)};
  VOREL_CO_TRY(co_await send(request));
  co_return Result<void>{};
}

// Expects the message id without its angle brackets, since the filter adds them.
asio::awaitable<void> Graph::delete_drafts(std::string_view message_id) const {
  std::string quoted;
  for (char c : message_id) {
    quoted += c;
    // A quote inside an OData string is written twice, so o'x becomes o''x; a single one would end
    // the string early. This has to happen before urlencode, which then escapes both quotes for
    // the URL.
    if (c == '\'') quoted += c;
  }
  std::string filter = fmt::format("internetMessageId eq '<{}>'", quoted);
  std::string path =
      fmt::format("/me/mailFolders/drafts/messages?$select=id&$filter={}", urlencode(filter));
  auto found = co_await get(path);
  // The lookup and the deletions are best effort: a copy left behind is only a duplicate.
  if (!found || !found->contains("value") || !(*found)["value"].is_array()) co_return;
  for (const auto& item : (*found)["value"]) {
    if (!item.contains("id") || !item["id"].is_string()) continue;
    Request request{
        .method = "DELETE",
        .path = fmt::format("/me/messages/{}", urlencode(item["id"].get<std::string>()))};
    (void)co_await send(request);
  }
}

// Gives the mailbox's Graph id. A folder that so far has only the snoozed placeholder is first
// created on the server, so this call may write both there and to the store.
asio::awaitable<Result<std::string>> Graph::folder_id(const store::Store& store,
                                                      model::MailboxId mailbox) const {
  auto read = [mailbox](Connection& c) { return store::graph::folder(c, mailbox); };
  VOREL_CO_ASSIGN(store::graph::Folder folder, co_await store.read_async(*pool_, std::move(read)));
  if (!store::graph::snoozed_placeholder(folder.remote_id)) co_return std::move(folder.remote_id);

  const json create = {{"displayName", folder.name}};
  const std::string path = "/me/mailFolders";
  VOREL_CO_ASSIGN(json made, co_await post_json(path, create));
  auto id = text_member(made, "id");
  if (!id) co_return std::unexpected(Error::other("Graph did not return the new folder's id"));
  // The new id is recorded before it is returned, so that the next call finds it and does not
  // create a second folder. The closure holds its own copy because the original is still needed
  // for the return.
  auto record = [mailbox, id = *id](Connection& c) {
    return store::graph::set_folder_id(c, mailbox, id);
  };
  VOREL_CO_TRY(co_await store.write_async(*pool_, std::move(record)));
  co_return std::move(*id);
}

// Replays one queued operation and returns the mailboxes whose content it changed on the server.
// Messages are handled one by one and the first failure ends the replay, leaving the earlier ones
// already changed.
asio::awaitable<Result<Touched>> Graph::apply_op(const store::Store& store,
                                                 const store::ops::Op& op) const {
  // Emptying comes first because it works on what the server lists, not on the operation's own
  // messages, so no ids need to be read.
  if (auto* empty = std::get_if<store::ops::OpKind::Empty>(&op.kind.value)) {
    VOREL_CO_TRY(co_await empty_folder(store, empty->mailbox));
    co_return Touched{empty->mailbox};
  }
  std::vector<model::MessageId> ids;
  ids.reserve(op.messages.size());
  // The uid is dropped: Graph addresses a message by its remote id, which is looked up from the
  // local one.
  for (const auto& [id, uid] : op.messages) ids.push_back(id);
  auto read = [ids](Connection& c) { return store::graph::remote_ids(c, ids); };
  VOREL_CO_ASSIGN(std::vector<std::string> remote,
                  co_await store.read_async(*pool_, std::move(read)));

  if (auto* move = std::get_if<store::ops::OpKind::Move>(&op.kind.value)) {
    // The destination is resolved once, before any message moves, so a folder that cannot be found
    // or created fails the operation with nothing moved.
    VOREL_CO_ASSIGN(std::string destination, co_await folder_id(store, move->to));
    const json body = {{"destinationId", destination}};
    for (const std::string& id : remote) {
      const std::string path = fmt::format("/me/messages/{}/move", urlencode(id));
      VOREL_CO_TRY(co_await post_json(path, body));
    }
    co_return Touched{move->from, move->to};
  }

  // Flags is the only kind left to handle here; std::get throws for any other, so a new kind needs
  // its own branch above.
  const auto& flags = std::get<store::ops::OpKind::Flags>(op.kind.value);
  const json patch = flag_patch(flags);
  // A change of flags Graph does not have, such as kDraft, gives an empty patch; it counts as done
  // without a request.
  if (patch.empty()) co_return Touched{};
  for (const std::string& id : remote) {
    Request request{.method = "PATCH",
                    .path = fmt::format("/me/messages/{}", urlencode(id)),
                    .content_type = "application/json",
                    .body = patch.dump()};
    VOREL_CO_TRY(co_await send(request));
  }
  co_return Touched{};
}

// Deletes page by page, reading the first page afresh each time, because the deletions move later
// messages up. With 250 messages the passes delete 100, 100 and 50, and a fourth finds nothing and
// ends with success. The bound keeps a folder that never runs empty from looping forever.
asio::awaitable<Result<void>> Graph::empty_folder(const store::Store& store,
                                                  model::MailboxId mailbox) const {
  VOREL_CO_ASSIGN(std::string folder, co_await folder_id(store, mailbox));
  const std::string list =
      fmt::format("/me/mailFolders/{}/messages?$select=id&$top=100", urlencode(folder));
  for (int pass = 0; pass < kEmptyPasses; ++pass) {
    VOREL_CO_ASSIGN(json page, co_await get(list));
    const std::vector<std::string> ids = page_ids(page);
    // page_ids skips items without a text id, so a page holding only such items also counts as
    // empty.
    if (ids.empty()) co_return Result<void>{};
    for (const std::string& id : ids) {
      Request request{.method = "DELETE", .path = fmt::format("/me/messages/{}", urlencode(id))};
      auto deleted = co_await send(request);
      // Another client may have deleted it meanwhile.
      if (!deleted && !has_status(deleted.error(), 404))
        co_return std::unexpected(std::move(deleted).error());
    }
  }
  co_return std::unexpected(Error::other("the folder still had messages after 100,000 deletions"));
}

}  // namespace vorel::graph
