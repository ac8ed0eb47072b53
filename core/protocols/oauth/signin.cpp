// Browser sign-in with PKCE and a loopback redirect. The listeners serve one browser connection
// at a time and keep the redirect's connection open until the code has been exchanged, so the
// page the browser shows tells the truth. Nothing here logs: the code, the verifier, the tokens
// and the client secret never leave the requests they belong to.
#include "core/protocols/oauth/signin.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cassert>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>
#include <variant>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/render/escape.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::oauth {

using json = nlohmann::json;
using asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing. In a race made
// with || an operation that fails therefore counts as finished, just like one that succeeds.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kGoogleAuthorize = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kMicrosoftAuthorize =
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
// The host names the providers' app registrations list for the redirect. A browser may take
// "localhost" to ::1 or to 127.0.0.1, so the sign-in listens on both.
constexpr std::string_view kGoogleRedirectHost = "127.0.0.1";
constexpr std::string_view kMicrosoftRedirectHost = "localhost";
// Binding with port 0 picks a free port on 127.0.0.1 that may be taken on ::1; a few more tries
// find one free on both.
constexpr int kPortTries = 16;

constexpr std::size_t kReadPiece = 4096;
// A request line longer than this is judged by its first 65536 bytes, so a connection cannot make
// the buffer grow without end.
constexpr std::size_t kMaxRequest = 65536;
// RAND_bytes takes its length as an int; filling the buffer in pieces of this size keeps every
// length in range.
constexpr std::size_t kRandomPiece = 256;

// The zero Content-Length tells the browser that no body follows.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kPageStart =
    "<!doctype html><meta charset=utf-8><title>Vorel</title><body "
    "style=\"font:15px -apple-system,system-ui;margin:20vh auto;max-width:420px;"
    "text-align:center\">";
constexpr std::string_view kSignedInBody =
    "<h2>You're signed in</h2><p>You can close this tab and go back to Vorel.</p>";

// A character's position is its 6-bit value: base64url indexes the table and unbase64url searches
// it. The last two are "-" and "_", which need no escaping in a URL.
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes without "=" padding: 32 bytes give 43 characters and 16 give 22. Three bytes at a time
// form a 24-bit number that is cut into four 6-bit indexes; a rest of one byte gives two
// characters, a rest of two gives three. The bytes FB FF become the indexes 62, 63 and 60, that is
// "-_8".
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kBase64Url[(v >> shift) & 63];
  }
  if (size - i == 1) {
    const uint32_t v = data[i] << 16;
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
  } else if (size - i == 2) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += kBase64Url[(v >> shift) & 63];
  }
  return out;
}

// The inverse of base64url. It fails on any character outside the table, "=" included, so callers
// strip padding first.
std::optional<std::string> unbase64url(std::string_view text) {
  // One leftover character carries only 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t at = kBase64Url.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Old bits shift out at the top of the unsigned number, which does no harm: only the lowest
    // `count` bits are still to be written. For "-_8" the count runs 6, 12 (writes FB, leaves 4),
    // 10 (writes FF, leaves 2), and the last two bits are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `body` goes into the page as HTML, so a caller must escape any outside text first.
// Content-Length counts the bytes of the shared page start as well as the body.
std::string http_page(std::string_view body) {
  const std::string page = fmt::format("{}{}", kPageStart, body);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
}

// The page for a sign-in that did not go through, with its reason.
std::string failure_page(const Error& e) {
  // The reason can hold text that came in with the redirect, such as its error_description, so it
  // is escaped before it goes into the page.
  const std::string& why = e.kind() == Error::Kind::SignInFailed ? e.detail() : e.text();
  return http_page(
      fmt::format("<h2>Sign-in failed</h2><p>{}</p><p>Go back to Vorel and try again.</p>",
                  render::escape(why)));
}

// The member as a string, or none when it is absent or of another type. It accepts a value that is
// not an object, so read_token_reply can ask a null `claims` for its fields.
std::optional<std::string> text_of(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What came back for the sign-in: the redirect's query and, when it came from the browser, the
// connection still waiting for its page.
struct Reply {
  std::map<std::string, std::string> query;
  std::optional<tcp::socket> browser;
};

Error io_error(std::string_view what, const std::error_code& ec) {
  return Error::io(fmt::format("{}: {}", what, ec.message()));
}

// The next browser connection on any of the listeners (which are non-blocking). Waiting for a
// listener to become readable, rather than accepting on each, leaves the connections that come
// meanwhile on the others queued instead of taken and dropped.
asio::awaitable<Result<tcp::socket>> accept_next(std::vector<tcp::acceptor>& listeners) {
  using namespace asio::experimental::awaitable_operators;
  assert(listeners.size() == 1 || listeners.size() == 2);
  for (;;) {
    // Each round tries every listener before it waits, so it does not matter which of them woke
    // the loop, and a wake-up with nothing left to accept just leads to another wait.
    for (tcp::acceptor& listener : listeners) {
      std::error_code ec;
      tcp::socket socket = listener.accept(ec);
      if (!ec) co_return socket;
      // Nothing waiting, or a connection the browser gave up before it was taken.
      if (ec != asio::error::would_block && ec != asio::error::try_again &&
          ec != asio::error::connection_aborted)
        co_return std::unexpected(io_error("sign-in listener", ec));
    }
    std::error_code waited;
    if (listeners.size() == 1) {
      std::tie(waited) = co_await listeners[0].async_wait(tcp::acceptor::wait_read, kTuple);
    } else {
      // The first listener to become readable ends the wait and the other wait is cancelled. Since
      // only readiness is awaited, no accepted socket can be lost with the cancelled side.
      auto woken = co_await (listeners[0].async_wait(tcp::acceptor::wait_read, kTuple) ||
                             listeners[1].async_wait(tcp::acceptor::wait_read, kTuple));
      // Both alternatives hold the same one-element tuple, so whichever listener woke, its error
      // code is read the same way.
      waited = std::visit([](auto& t) { return std::get<0>(t); }, woken);
    }
    if (waited) co_return std::unexpected(io_error("sign-in listener", waited));
  }
}

// The loopback server: answers requests without a query with 404 and returns the first one that
// carries a query, its connection left open. Connections are served one at a time, so one that
// stays silent (a browser's spare connection) is given up after `read_limit`, and one that
// breaks is dropped; neither ends the sign-in.
asio::awaitable<Result<Reply>> receive_reply(std::vector<tcp::acceptor>& listeners,
                                             std::chrono::steady_clock::duration read_limit) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto accepted = co_await accept_next(listeners);
    if (!accepted) co_return std::unexpected(std::move(accepted).error());
    tcp::socket socket = std::move(*accepted);

    // Made once for each connection, outside the read loop, so the limit covers the whole request
    // line. A client that sends one byte at a time does not extend it.
    asio::steady_timer limit(co_await asio::this_coro::executor, read_limit);
    std::string request;
    std::array<char, kReadPiece> piece;
    bool usable = true;
    // Only the first line is needed, as it carries the target; headers that arrive with it are
    // ignored.
    while (request.size() < kMaxRequest && request.find("\r\n") == std::string::npos) {
      const std::size_t want = std::min(piece.size(), kMaxRequest - request.size());
      auto read = socket.async_read_some(asio::buffer(piece.data(), want), kTuple);
      auto expiry = limit.async_wait(kTuple);
      // The loser is cancelled before this resumes, so `piece` is not written to afterwards. Index
      // 1 means the timer came first.
      auto got = co_await (std::move(read) || std::move(expiry));
      if (got.index() == 1) {
        usable = false;  // nothing complete in time
        break;
      }
      auto [read_error, n] = std::get<0>(got);
      request.append(piece.data(), n);
      // The other side has finished sending. What arrived is still judged below: an incomplete
      // line may hold a target, and an empty one falls back to "/" and gets the 404.
      if (read_error == asio::error::eof) break;
      if (read_error) {
        usable = false;
        break;
      }
    }
    if (!usable) {
      std::error_code closing;
      socket.close(closing);
      continue;
    }

    const std::string decoded = text::lossy_utf8(request);
    const auto words = text::split_space(decoded);
    // The line "GET /?code=x&state=y HTTP/1.1" splits into three words, the second being the
    // target.
    const std::string_view target = words.size() >= 2 ? words[1] : std::string_view("/");
    auto query = query_of(target);
    // This is how extra requests, such as one for the page's icon, are told from the redirect. A
    // target like "/?x" counts as having no query too, because query_of skips pieces without "=".
    if (query.empty()) {
      (void)co_await asio::async_write(socket, asio::buffer(kNotFound), kTuple);
      std::error_code closing;
      socket.close(closing);
      continue;
    }
    co_return Reply{std::move(query), std::move(socket)};
  }
}

// The time limit as a competitor in the race: it has no reply to give, and its error ends the
// sign-in when it finishes first.
asio::awaitable<Result<Reply>> expire(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await timer.async_wait(kTuple);
  co_return std::unexpected(Error::sign_in_failed("sign-in timed out after ten minutes"));
}

// Pasted text, read like a redirect's target. A closed input delivers nothing more, so this then
// waits until the other inputs decide.
asio::awaitable<Result<Reply>> pasted(PasteInput& paste) {
  auto [ec, text] = co_await paste.async_receive(kTuple);
  if (!ec) co_return Reply{query_of(text), std::nullopt};
  // A receive can fail because the channel was closed or because another input won and cancelled
  // this one. Only the first case may go on waiting; after a cancellation the coroutine has to
  // end, since the race waits for its losers.
  auto state = co_await asio::this_coro::cancellation_state;
  if (ec == asio::experimental::error::channel_closed &&
      state.cancelled() == asio::cancellation_type::none) {
    // A timer that does not expire by itself: it ends when the race cancels it. Returning the
    // error at once would end the sign-in although the browser could still reply.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    (void)co_await never.async_wait(kTuple);
  }
  co_return std::unexpected(io_error("pasted sign-in address", ec));
}

// Every branch of the race yields Result<Reply>, so the winner is moved out whichever alternative
// it sits in.
template <class... T>
Result<Reply> first_of(std::variant<T...> v) {
  return std::visit([](auto& r) -> Result<Reply> { return std::move(r); }, v);
}

// Writes the page and closes the browser's connection; the browser's troubles are not ours.
asio::awaitable<void> answer(tcp::socket& browser, std::string response) {
  (void)co_await asio::async_write(browser, asio::buffer(response), kTuple);
  // The response is a by-value parameter, so the coroutine owns its bytes until the write is done.
  // Sending is shut down before the close to mark the end of the response.
  std::error_code closing;
  browser.shutdown(tcp::socket::shutdown_send, closing);
  browser.close(closing);
}

// What the code exchange needs, held as copies so that a job on the blocking pool owns its data
// and refers to nothing in the Pending.
struct Exchange {
  Provider provider;
  Client client;
  std::string redirect_uri;
  std::string verifier;
  bool calendar;
  std::optional<std::string> login_hint;
  std::string ca_file;
};

// Trades the code for tokens. post_token blocks for the length of the request, so this belongs on
// the blocking pool whenever there is one.
Result<SignedIn> exchange_code(const Exchange& x, const std::string& code) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"client_id", x.client.id},       {"code", code},
      {"code_verifier", x.verifier},    {"grant_type", "authorization_code"},
      {"redirect_uri", x.redirect_uri},
  };
  // Microsoft's built-in client has no secret; the field is then left out, not sent empty.
  if (x.client.secret) fields.emplace_back("client_secret", *x.client.secret);
  VOREL_ASSIGN(json reply, post_token(x.provider, x.client, fields, x.ca_file));
  return read_token_reply(x.provider, x.calendar, x.login_hint, reply);
}

// Opens, binds and listens at `at`. Each step runs only while `ec` is clear, so the first failure
// is the one returned. The v6_only option has to be set between open and bind, and non-blocking
// mode is what lets accept_next find a listener empty without stalling.
std::error_code listen_at(tcp::acceptor& listener, const tcp::endpoint& at) {
  std::error_code ec;
  listener.open(at.protocol(), ec);
  // ::1 alone: a dual-stack socket would also take IPv4 connections meant for another program.
  if (!ec && at.address().is_v6()) listener.set_option(asio::ip::v6_only(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) listener.non_blocking(true, ec);
  return ec;
}

// Listeners on 127.0.0.1 and ::1 with one port. A machine without IPv6 loopback gets the IPv4
// one alone; a port that something else holds on ::1 is refused, since the browser could take
// the redirect there.
Result<std::vector<tcp::acceptor>> listen_on_loopback(const asio::any_io_executor& executor,
                                                      uint16_t port) {
  // With port 0 a clash on ::1 starts a new round: both listeners are closed as they go out of
  // scope, and the next bind may pick another port. With a fixed port a retry would meet the same
  // clash, so the first one is final.
  for (int attempt = 1;; ++attempt) {
    std::vector<tcp::acceptor> listeners;
    tcp::acceptor& v4 = listeners.emplace_back(executor);
    const tcp::endpoint v4_at(asio::ip::address_v4::loopback(), port);
    if (auto ec = listen_at(v4, v4_at))
      return std::unexpected(
          io_error(fmt::format("listening for the sign-in on 127.0.0.1:{}", port), ec));
    std::error_code ec;
    // With port 0 the number is known only after the bind, and the ::1 listener must use the same
    // one because the redirect address names a single port.
    const uint16_t bound = v4.local_endpoint(ec).port();
    if (ec) return std::unexpected(io_error("listening for the sign-in", ec));

    tcp::acceptor v6(executor);
    ec = listen_at(v6, tcp::endpoint(asio::ip::address_v6::loopback(), bound));
    if (!ec) {
      listeners.push_back(std::move(v6));
      return listeners;
    }
    if (ec != asio::error::address_in_use) return listeners;  // no IPv6 loopback here
    if (port != 0 || attempt == kPortTries)
      return std::unexpected(
          io_error(fmt::format("listening for the sign-in on [::1]:{}", bound), ec));
  }
}

}  // namespace

// The body of finish, run on a strand of its own so that the racing inputs never run at once.
struct Finishing {
  static asio::awaitable<Result<SignedIn>> run(Pending p, PasteInput* paste,
                                               asio::thread_pool* blocking) {
    // receive_reply, expire and pasted may run on an executor with several threads. The strand
    // keeps them from running at the same time, and the caller resumes on its own executor
    // afterwards.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, body(std::move(p), paste, blocking),
                                      asio::use_awaitable);
  }

  static asio::awaitable<Result<SignedIn>> body(Pending p, PasteInput* paste,
                                                asio::thread_pool* blocking) {
    using namespace asio::experimental::awaitable_operators;
    // accept_next needs one or two listeners to wait on.
    if (p.listeners_.empty())
      co_return std::unexpected(Error::other("this sign-in has no listener"));
    // Plain statements around each co_await: GCC 12 mishandles temporaries of co_await inside
    // a conditional expression.
    Result<Reply> got;
    if (paste) {
      // The first branch to finish decides, and an error returned as a value counts as finishing:
      // a broken listener or the time limit ends the sign-in just as a reply does. The others are
      // cancelled and have ended when this resumes, so nothing still uses the listeners.
      auto first = co_await (receive_reply(p.listeners_, p.read_limit_) || expire(p.time_limit_) ||
                             pasted(*paste));
      got = first_of(std::move(first));
    } else {
      auto first = co_await (receive_reply(p.listeners_, p.read_limit_) || expire(p.time_limit_));
      got = first_of(std::move(first));
    }
    if (!got) co_return std::unexpected(std::move(got).error());
    // No further browser connections are taken once the reply is in.
    for (tcp::acceptor& listener : p.listeners_) {
      std::error_code closing;
      listener.close(closing);
    }

    // The browser's connection stays open during the exchange, since the page depends on the
    // result. A failed exchange yields an error here, not an early return, so the browser still
    // gets its page.
    Result<SignedIn> result = co_await judge_and_exchange(p, got->query, blocking);
    // A pasted reply has no connection to answer.
    if (got->browser) {
      std::string page = result ? http_page(kSignedInBody) : failure_page(result.error());
      co_await answer(*got->browser, std::move(page));
    }
    co_return result;
  }

  static asio::awaitable<Result<SignedIn>> judge_and_exchange(
      const Pending& p, const std::map<std::string, std::string>& query,
      asio::thread_pool* blocking) {
    // A query without the right state or without a code ends here, before any request is sent to
    // the provider.
    VOREL_CO_ASSIGN(std::string code, p.code_from_query(query));
    Exchange x{p.provider_, p.client_,     p.redirect_uri_, p.verifier_,
               p.calendar_, p.login_hint_, p.ca_file_};
    // Without a pool the exchange runs right here and holds up the strand until the request is
    // done.
    if (!blocking) co_return exchange_code(x, code);
    auto job = [x = std::move(x), code = std::move(code)] { return exchange_code(x, code); };
    co_return co_await runtime::run_blocking(*blocking, std::move(job));
  }
};

// Uses up the Pending: it is moved into the coroutine's frame at the call, so the caller's object
// may go before the result is awaited.
asio::awaitable<Result<SignedIn>> Pending::finish(asio::thread_pool* blocking) && {
  return Finishing::run(std::move(*this), nullptr, blocking);
}

// Like finish, with pasted text as a third way in. Only the address of `paste` is kept, so the
// channel must outlive the returned operation.
asio::awaitable<Result<SignedIn>> Pending::finish_or_paste(PasteInput& paste,
                                                           asio::thread_pool* blocking) && {
  return Finishing::run(std::move(*this), &paste, blocking);
}

Result<std::string> Pending::code_from_query(
    const std::map<std::string, std::string>& query) const {
  // The state is compared first, before the error or the code is looked at, so a reply to some
  // other request can neither complete this sign-in nor make it fail with a message of its own.
  auto state = query.find("state");
  if (state == query.end() || state->second != state_)
    return std::unexpected(Error::sign_in_failed("the sign-in reply did not match this request"));
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    // Joins the two with a space, and the trim below removes it when there is no description:
    // "access_denied " becomes "access_denied". The bare error value is kept as the code, apart
    // from the text.
    const std::string said =
        fmt::format("{} {}", error->second, description == query.end() ? "" : description->second);
    return std::unexpected(
        Error::sign_in_failed(std::string(text::trim(said))).with_code(error->second));
  }
  if (auto code = query.find("code"); code != query.end()) return code->second;
  return std::unexpected(Error::sign_in_failed("the sign-in reply had no code"));
}

// Listens first and builds the address after, because the redirect address contains the port that
// was bound. By the time the caller can open the URL, the listeners are already taking
// connections.
asio::awaitable<Result<Pending>> start(Provider provider, Client client,
                                       std::optional<std::string> login_hint, bool calendar,
                                       uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  VOREL_CO_ASSIGN(auto listeners, listen_on_loopback(executor, port));
  std::error_code ec;
  const uint16_t bound = listeners.front().local_endpoint(ec).port();
  if (ec) co_return std::unexpected(io_error("listening for the sign-in", ec));

  Pending p(std::move(listeners));
  p.provider_ = provider;
  p.client_ = std::move(client);
  p.port_ = bound;
  const std::string_view host =
      provider == Provider::Google ? kGoogleRedirectHost : kMicrosoftRedirectHost;
  // Kept in the Pending because the exchange must send the same redirect address as the authorize
  // URL did.
  p.redirect_uri_ = fmt::format("http://{}:{}/", host, p.port_);
  // 32 random bytes give 43 characters, the shortest verifier PKCE permits. Only its hash goes
  // into the URL; the verifier itself is sent with the code.
  VOREL_CO_ASSIGN(p.verifier_, random_url_safe(32));
  VOREL_CO_ASSIGN(p.state_, random_url_safe(16));
  p.calendar_ = calendar;
  p.login_hint_ = std::move(login_hint);
  p.url_ = authorize_url(provider, p.client_.id, p.redirect_uri_, p.verifier_, p.state_, calendar,
                         p.login_hint_);
  co_return p;
}

// A first sign-in: no address is expected yet, so any account may be chosen, and calendar scopes
// are not asked for.
asio::awaitable<Result<Pending>> begin(Provider provider, Client client, uint16_t port) {
  co_return co_await start(provider, std::move(client), std::nullopt, false, port);
}

// Adds calendar access to an existing account. Its address goes along as the login hint, which
// read_token_reply later compares with the address that signed in. Any free port will do, and
// "imap" accounts are refused since they have no provider.
asio::awaitable<Result<Pending>> begin_calendar(const model::Account& account, Client client) {
  const auto provider = provider_of(account.kind);
  if (!provider)
    co_return std::unexpected(Error::sign_in_failed(
        fmt::format("{} uses its password for calendars, not a sign-in", account.address)));
  co_return co_await start(*provider, std::move(client), account.address, true, 0);
}

// The S256 challenge: the SHA-256 digest of the verifier's characters as they stand, not of the
// random bytes they encode, in unpadded base64url.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest.data(), digest.size());
}

// `bytes` counts the random bytes, not the characters of the result. If the generator fails, its
// error is returned and no partly filled buffer gets out.
Result<std::string> random_url_safe(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  for (std::size_t at = 0; at < bytes; at += kRandomPiece) {
    const int n = static_cast<int>(std::min(kRandomPiece, bytes - at));
    if (RAND_bytes(buffer.data() + at, n) != 1) {
      char why[256] = {};
      ERR_error_string_n(ERR_get_error(), why, sizeof why);
      return std::unexpected(Error::other(fmt::format("no randomness: {}", why)));
    }
  }
  return base64url(buffer.data(), buffer.size());
}

// Builds the address the browser opens. form encodes the parameters, so the spaces between scopes
// become "%20". The same client, redirect address and verifier must be used in the exchange.
std::string authorize_url(Provider provider, std::string_view client_id,
                          std::string_view redirect_uri, std::string_view verifier,
                          std::string_view state, bool calendar,
                          const std::optional<std::string>& login_hint) {
  std::vector<std::string> scopes = base_scopes(provider);
  for (auto& s : mail_scopes(provider)) scopes.push_back(std::move(s));
  if (calendar)
    for (auto& s : calendar_scopes(provider)) scopes.push_back(std::move(s));

  std::vector<std::pair<std::string, std::string>> params = {
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_type", "code"},
      {"scope", fmt::format("{}", fmt::join(scopes, " "))},
      {"code_challenge", code_challenge(verifier)},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
  };
  // Google sends a refresh token only for offline access, and reliably on a repeated sign-in only
  // when consent is asked for again; without one read_token_reply fails.
  if (provider == Provider::Google) {
    params.emplace_back("access_type", "offline");
    params.emplace_back("prompt", "consent");
    params.emplace_back("include_granted_scopes", "true");
  } else if (!calendar) {
    params.emplace_back("prompt", "select_account");
  }
  if (login_hint) params.emplace_back("login_hint", *login_hint);
  const std::string_view endpoint =
      provider == Provider::Google ? kGoogleAuthorize : kMicrosoftAuthorize;
  return fmt::format("{}?{}", endpoint, form(params));
}

std::map<std::string, std::string> query_of(std::string_view text) {
  std::map<std::string, std::string> out;
  text = text::trim(text);
  const std::size_t mark = text.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view rest = text.substr(mark + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos)
      out.insert_or_assign(std::string(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Decodes a query value: "a%2Fb+c" becomes "a/b c". A "%" without two hex digits after it stays as
// it is, so "100%" and "%zz" pass unchanged.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Converted only once all bytes are together, because one character may be spread over several
  // escapes, as in "%C3%A9".
  return text::lossy_utf8(bytes);
}

// The claims are the second of the token's dot-separated parts, as base64url JSON. Any padding is
// stripped because unbase64url rejects it, and parsing reports bad JSON as a discarded value
// instead of throwing.
std::optional<json> jwt_claims(std::string_view token) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view part = token.substr(dot + 1);
  part = part.substr(0, part.find('.'));
  while (part.ends_with('=')) part.remove_suffix(1);
  const auto bytes = unbase64url(part);
  if (!bytes) return std::nullopt;
  json claims = json::parse(*bytes, nullptr, false);
  if (claims.is_discarded()) return std::nullopt;
  return claims;
}

// Turns the token endpoint's JSON into a SignedIn. The refresh token and an address are required;
// a missing access token or name becomes an empty string, and save_account and save_grant then
// cache no token.
Result<SignedIn> read_token_reply(Provider provider, bool calendar,
                                  const std::optional<std::string>& login_hint, const json& reply) {
  SignedIn out;
  auto refresh = text_of(reply, "refresh_token");
  if (!refresh) return std::unexpected(Error::sign_in_failed("the provider sent no refresh token"));
  out.refresh_token = std::move(*refresh);

  // A reply that does not state its scopes is accepted without this check.
  if (auto granted = text_of(reply, "scope")) {
    std::vector<std::string> missing;
    for (auto& s : required_scopes(provider, calendar))
      if (!has_scope(*granted, s)) missing.push_back(std::move(s));
    // Mail is reported before calendar: when scopes of both are missing, the user is told about
    // the mail box first.
    const auto mail = mail_scopes(provider);
    const bool lacks_mail = std::ranges::any_of(
        missing, [&](const std::string& s) { return std::ranges::find(mail, s) != mail.end(); });
    if (lacks_mail)
      return std::unexpected(Error::sign_in_failed(
          "you didn't give Vorel access to your mail. Sign in again and tick the box that lets "
          "Vorel read, compose and send your email."));
    if (!missing.empty())
      return std::unexpected(Error::sign_in_failed(
          "you didn't give Vorel access to your calendar. Turn calendar on again and tick every "
          "calendar box on the consent screen."));
  }

  out.access_token = text_of(reply, "access_token").value_or("");
  json claims;
  if (auto id_token = text_of(reply, "id_token"))
    if (auto read = jwt_claims(*id_token)) claims = std::move(*read);
  // An empty claim names no address either.
  auto address = text_of(claims, "email");
  if (!address || address->empty()) address = text_of(claims, "preferred_username");
  if (!address || address->empty())
    return std::unexpected(
        Error::sign_in_failed("the provider did not say which address signed in"));
  // Stops a calendar grant from being stored under the wrong account when the user picks another
  // one in the browser. ASCII letter case does not count as a difference.
  if (login_hint && !text::ascii_iequals(*address, *login_hint))
    return std::unexpected(Error::sign_in_failed(
        fmt::format("you signed in as {}, but calendar was being turned on for {}. Sign in as {}.",
                    *address, *login_hint, *login_hint)));
  out.address = std::move(*address);
  out.name = text_of(claims, "name").value_or("");
  // lifetime_of is never negative, so the conversion to an unsigned type keeps the value.
  out.expires_in = static_cast<uint64_t>(lifetime_of(reply));
  return out;
}

namespace {

// Caches the access token a sign-in brought, if it brought one: an empty token would be handed
// out until it expired.
void remember_access(TokenCache& tokens, const model::Account& account, const SignedIn& signed_in) {
  if (signed_in.access_token.empty()) return;
  tokens.remember(account.secret_ref, signed_in.access_token,
                  static_cast<int64_t>(signed_in.expires_in));
}

}  // namespace

// Stores a completed sign-in as an account. Signing in again with the same kind and address reuses
// the existing row and replaces its refresh token. The row comes first because the keychain entry
// is stored under its secret_ref, and the access token is cached only after the refresh token has
// been kept.
Result<model::Account> save_account(const store::Store& store, Provider provider,
                                    const SignedIn& signed_in, secrets::Store& secrets,
                                    TokenCache& tokens) {
  const model::AccountKind kind =
      provider == Provider::Google ? model::AccountKind::Gmail : model::AccountKind::Graph;
  // Tells a new row from a reused one, so that the clean-up below does not delete an account that
  // was there before.
  bool inserted = false;
  VOREL_ASSIGN(model::Account account,
               store.write([&](store::Connection& c) -> Result<model::Account> {
                 VOREL_ASSIGN(auto all, store::accounts::accounts(c));
                 for (auto& a : all)
                   if (a.kind == kind && text::ascii_iequals(a.address, signed_in.address))
                     return std::move(a);
                 store::accounts::NewAccount fresh{
                     .kind = kind,
                     .address = signed_in.address,
                     .display_name = signed_in.name,
                     .username = signed_in.address,
                     .imap_host = "",
                     .imap_port = 0,
                     .smtp_host = "",
                     .smtp_port = 0,
                 };
                 // Microsoft accounts keep the empty hosts and zero ports.
                 if (provider == Provider::Google) {
                   fresh.imap_host = "imap.gmail.com";
                   fresh.imap_port = 993;
                   fresh.smtp_host = "smtp.gmail.com";
                   fresh.smtp_port = 465;
                 }
                 inserted = true;
                 return store::accounts::insert_account(c, fresh);
               }));

  if (auto kept = secrets::set_password(secrets, account.secret_ref, signed_in.refresh_token);
      !kept) {
    // An account without its refresh token could never sign in: take the new row back out.
    if (inserted) {
      auto removed = store.write(
          [&](store::Connection& c) { return store::accounts::delete_account(c, account.id); });
      // If the row cannot be removed either, that error is returned in place of the keychain's.
      if (!removed) return std::unexpected(std::move(removed).error());
    }
    return std::unexpected(std::move(kept).error());
  }
  remember_access(tokens, account, signed_in);
  return account;
}

// Stores a new grant for an account that already exists, without touching its row. When the
// keychain refuses the refresh token, the cache keeps what it had.
Result<void> save_grant(const model::Account& account, const SignedIn& signed_in,
                        secrets::Store& secrets, TokenCache& tokens) {
  VOREL_TRY(secrets::set_password(secrets, account.secret_ref, signed_in.refresh_token));
  remember_access(tokens, account, signed_in);
  return {};
}

}  // namespace vorel::oauth
