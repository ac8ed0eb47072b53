// The IMAP client's byte stream over Asio and OpenSSL: resolving and connecting with time limits,
// the STARTTLS dialogue, the TLS handshake with the server's name checked, and the watches.
#include "core/protocols/imap/transport.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cassert>
#include <cctype>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"

namespace vorel::imap {

using asio::ip::tcp;
using Executor = asio::any_io_executor;

// What a Watch shares with its timer's handler or its wait on a clock.
struct WatchState {
  bool done = false;
  bool fired = false;
  std::function<void()> on_expiry;
  std::shared_ptr<runtime::Clock> clock;     // for a limit counted on a clock
  std::shared_ptr<runtime::Signal> dropped;  // ends that clock's wait when the watch goes
};

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpIo final : public Io {
 public:
  explicit TcpIo(tcp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<std::tuple<std::error_code, size_t>> read_some(asio::mutable_buffer b) override {
    co_return co_await socket_.async_read_some(b, kTuple);
  }
  asio::awaitable<std::tuple<std::error_code, size_t>> write(asio::const_buffer b) override {
    co_return co_await asio::async_write(socket_, b, kTuple);
  }
  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }
  void cancel() override {
    std::error_code ignored;
    socket_.cancel(ignored);
  }
  bool pending() override {
    std::error_code ignored;
    return socket_.available(ignored) > 0;
  }

 private:
  tcp::socket socket_;
};

class TlsIo final : public Io {
 public:
  TlsIo(std::shared_ptr<asio::ssl::context> ctx, asio::ssl::stream<tcp::socket> s)
      : ctx_(std::move(ctx)), stream_(std::move(s)) {}
  asio::awaitable<std::tuple<std::error_code, size_t>> read_some(asio::mutable_buffer b) override {
    co_return co_await stream_.async_read_some(b, kTuple);
  }
  asio::awaitable<std::tuple<std::error_code, size_t>> write(asio::const_buffer b) override {
    co_return co_await asio::async_write(stream_, b, kTuple);
  }
  void close() override {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  void cancel() override {
    std::error_code ignored;
    stream_.lowest_layer().cancel(ignored);
  }
  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  // Decrypted bytes, records not yet decrypted, or bytes still on the socket.
  bool pending() override {
    SSL* ssl = stream_.native_handle();
    std::error_code ignored;
    return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 ||
           BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 || stream_.lowest_layer().available(ignored) > 0;
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream that uses it
  asio::ssl::stream<tcp::socket> stream_;
};

// Waits out `limit` on the state's clock unless the watch is dropped first, then expires it.
asio::awaitable<void> expire_on_clock(std::shared_ptr<WatchState> state,
                                      std::chrono::milliseconds limit) {
  // GCC miscompiles a co_await inside || or &&: await on a statement of its own.
  const bool was_dropped = co_await state->clock->wait(limit, state->dropped.get());
  if (was_dropped || state->done) co_return;
  state->fired = true;
  if (state->on_expiry) state->on_expiry();
}

}  // namespace

Watch::Watch(Executor ex, std::chrono::steady_clock::duration limit,
             std::function<void()> on_expiry)
    : timer_(ex), state_(std::make_shared<WatchState>()) {
  state_->on_expiry = std::move(on_expiry);
  timer_.expires_after(limit);
  arm();
}

Watch::Watch(Executor ex, std::chrono::milliseconds limit, std::function<void()> on_expiry,
             std::shared_ptr<runtime::Clock> clock)
    : timer_(ex), state_(std::make_shared<WatchState>()) {
  state_->on_expiry = std::move(on_expiry);
  state_->clock = std::move(clock);
  state_->dropped = std::make_shared<runtime::Signal>();
  asio::co_spawn(ex, expire_on_clock(state_, limit), asio::detached);
}

Watch::~Watch() {
  state_->done = true;
  state_->on_expiry = nullptr;
  timer_.cancel();
  if (state_->dropped) state_->dropped->notify();
}

bool Watch::fired() const { return state_->fired; }

void Watch::expire_at(std::chrono::steady_clock::time_point at) {
  if (state_->fired || timer_.expires_at(at) == 0) return;
  arm();
}

void Watch::arm() {
  timer_.async_wait([state = state_](std::error_code ec) {
    if (ec || state->done) return;
    state->fired = true;
    if (state->on_expiry) state->on_expiry();
  });
}

long seconds_of(std::chrono::steady_clock::duration d) {
  return std::max(1L, static_cast<long>(std::chrono::round<std::chrono::seconds>(d).count()));
}

std::chrono::nanoseconds time_for(uint64_t bytes) {
  constexpr uint64_t kRate = kSlowestBytesPerSecond;
  return std::chrono::seconds(bytes / kRate) +
         std::chrono::nanoseconds(bytes % kRate * 1'000'000'000 / kRate);
}

namespace {

// Lossy UTF-8 (invalid sequences become U+FFFD), trailing white space removed.
std::string clean_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t c;
    size_t n = text::decode(bytes, i, c);
    if (c == 0xFFFD && !(n == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD"))
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(i, n));
    i += n;
  }
  return std::string(text::trim_end(out));
}

bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return true;
}

// Whether the host can go into a TLS server name: an IP address or a DNS name.
bool valid_server_name(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec || valid_dns_name(host);
}

// Whether `line` starts with the status response `head` ("* OK", "k0 OK"). Status words are
// case-insensitive in IMAP, so a server that writes "* ok" is not turned away.
bool is_status_line(std::string_view line, std::string_view head) {
  return line.size() >= head.size() && text::ascii_iequals(line.substr(0, head.size()), head);
}

asio::awaitable<Result<std::shared_ptr<tcp::socket>>> open_tcp(const Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  Watch watch(ex, ep.connect_timeout, [weak = std::weak_ptr<tcp::resolver>(resolver)] {
    if (auto held = weak.lock()) held->cancel();
  });
  auto [rerr, results] = co_await resolver->async_resolve(ep.host, std::to_string(ep.port), kTuple);
  if (watch.fired())
    co_return std::unexpected(Error::io(
        fmt::format("could not resolve {} within {} s", ep.host, seconds_of(ep.connect_timeout))));
  if (rerr) co_return std::unexpected(Error::io(rerr.message()));
  if (results.empty()) co_return std::unexpected(Error::io("could not resolve to any address"));
  std::error_code last;
  for (const auto& entry : results) {
    auto socket = std::make_shared<tcp::socket>(ex);
    Watch connect_watch(ex, ep.connect_timeout, expiring(socket));
    auto [cerr] = co_await socket->async_connect(entry.endpoint(), kTuple);
    if (connect_watch.fired()) {
      last = std::make_error_code(std::errc::timed_out);
      continue;
    }
    if (!cerr) co_return socket;
    last = cerr;
  }
  if (last == std::errc::timed_out)
    co_return std::unexpected(
        Error::io(fmt::format("could not connect to {}:{} within {} s", ep.host, ep.port,
                              seconds_of(ep.connect_timeout))));
  co_return std::unexpected(Error::io(last.message()));
}

// One line from the plain stream, a byte per read so that nothing after the line is consumed
// (the TLS handshake must see the bytes that follow STARTTLS's answer). At most 8192 bytes.
asio::awaitable<Result<std::string>> read_line(const std::shared_ptr<tcp::socket>& socket,
                                               const Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  std::string bytes;
  // One limit for the whole line: a server that trickles it byte by byte does not reset it.
  Watch watch(ex, ep.response_timeout, expiring(socket));
  while (bytes.size() < 8192 && (bytes.empty() || bytes.back() != '\n')) {
    char c;
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(&c, 1), kTuple);
    if (watch.fired())
      co_return std::unexpected(Error::io(
          fmt::format("{} did not answer within {} s", ep.host, seconds_of(ep.response_timeout))));
    if (ec) co_return std::unexpected(Error::io(ec.message()));
    if (n == 1) bytes += c;
  }
  co_return clean_line(bytes);
}

asio::awaitable<Result<void>> starttls_dialogue(const std::shared_ptr<tcp::socket>& socket,
                                                const Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  VOREL_CO_ASSIGN(std::string greeting, co_await read_line(socket, ep));
  if (!is_status_line(greeting, "* OK"))
    co_return std::unexpected(
        Error::other(fmt::format("{} greeted with {}", ep.host, text::debug_quoted(greeting))));
  {
    static constexpr std::string_view kStarttls = "k0 STARTTLS\r\n";
    Watch watch(ex, ep.response_timeout, expiring(socket));
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(kStarttls), kTuple);
    if (watch.fired())
      co_return std::unexpected(Error::io(
          fmt::format("{} did not answer within {} s", ep.host, seconds_of(ep.response_timeout))));
    if (ec) co_return std::unexpected(Error::io(ec.message()));
  }
  // A server that chatters without ever answering is refused after a bounded number of lines.
  for (int lines = 0; lines < 1000; ++lines) {
    VOREL_CO_ASSIGN(std::string line, co_await read_line(socket, ep));
    if (is_status_line(line, "k0 OK")) co_return Result<void>{};
    if (line.starts_with("k0 ") || line.empty())
      co_return std::unexpected(
          Error::other(fmt::format("{} refused STARTTLS: {}", ep.host, line)));
  }
  co_return std::unexpected(
      Error::other(fmt::format("{} refused STARTTLS: no answer to the command", ep.host)));
}

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

asio::awaitable<Result<std::shared_ptr<Io>>> tls(tcp::socket socket, const Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
    co_return std::unexpected(Error::tls(openssl_error()));
  std::error_code ec;
  if (ep.verify_certs) {
    if (ep.ca_file.empty())
      ctx->set_default_verify_paths(ec);
    else
      ctx->load_verify_file(ep.ca_file, ec);
    if (ec) co_return std::unexpected(Error::tls(ec.message()));
    ctx->set_verify_mode(asio::ssl::verify_peer);
  } else {
    // Any certificate is accepted; the handshake still proves the server holds its key.
    ctx->set_verify_mode(asio::ssl::verify_none);
  }

  std::error_code addr_err;
  auto address = asio::ip::make_address(ep.host, addr_err);
  bool is_ip = !addr_err;
  assert(is_ip || valid_dns_name(ep.host));  // open_stream checked the name for TLS

  // Made before the handshake, so that the handshake's limit holds the stream only weakly.
  auto io = std::make_shared<TlsIo>(ctx, asio::ssl::stream<tcp::socket>(std::move(socket), *ctx));
  asio::ssl::stream<tcp::socket>& stream = io->stream();
  SSL* ssl = stream.native_handle();
  if (!is_ip && SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1)
    co_return std::unexpected(Error::tls(openssl_error()));
  if (ep.verify_certs) {
    // OpenSSL checks the chain only; the name has to be asked for.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str())
                   : X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), ep.host.size());
    if (ok != 1) co_return std::unexpected(Error::tls(openssl_error()));
  }

  Watch watch(ex, ep.connect_timeout, expiring(std::shared_ptr<Io>(io)));
  auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (watch.fired())
    co_return std::unexpected(Error::io(fmt::format("the TLS handshake with {} took over {} s",
                                                    ep.host, seconds_of(ep.connect_timeout))));
  if (herr) {
    std::string detail = herr.message();
    long verify = SSL_get_verify_result(ssl);
    if (ep.verify_certs && verify != X509_V_OK)
      detail += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    co_return std::unexpected(Error::io(detail));
  }
  co_return std::shared_ptr<Io>(std::move(io));
}

}  // namespace

asio::awaitable<Result<Opened>> open_stream(const Endpoint& ep) {
  // Only TLS needs the host as a server name, so only the TLS paths ask for one; they ask before
  // resolving, so that a name TLS could never use does not become a DNS query. Without TLS a bad
  // name fails at the look-up with the system's own text.
  if (ep.security != model::Security::None && !valid_server_name(ep.host))
    co_return std::unexpected(
        Error::other(fmt::format("{} is not a valid server name", text::debug_quoted(ep.host))));
  VOREL_CO_ASSIGN(std::shared_ptr<tcp::socket> socket, co_await open_tcp(ep));
  Opened opened;
  switch (ep.security) {
    case model::Security::Tls: {
      VOREL_CO_ASSIGN(opened.io, co_await tls(std::move(*socket), ep));
      break;
    }
    case model::Security::Starttls: {
      VOREL_CO_TRY(co_await starttls_dialogue(socket, ep));
      VOREL_CO_ASSIGN(opened.io, co_await tls(std::move(*socket), ep));
      opened.greeted = true;
      break;
    }
    case model::Security::None:
      opened.io = std::make_shared<TcpIo>(std::move(*socket));
      break;
  }
  co_return opened;
}

}  // namespace vorel::imap
