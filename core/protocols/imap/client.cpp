// The IMAP client: the protocol over the byte stream of transport.h, each network wait under a
// watch whose expiry we word as a time-out.
#include "core/protocols/imap/client.h"

#include <fmt/format.h>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/base/runtime/clock.h"
#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/protocols/imap/names.h"
#include "core/protocols/imap/transport.h"
#include "core/protocols/net/base64.h"
#include "core/protocols/oauth/oauth.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::imap {

namespace {

std::string size_text(uint64_t bytes) {
  if (bytes >= (1u << 20)) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10)) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string_view status_word(Status s) {
  switch (s) {
    case Status::Ok:
      return "OK";
    case Status::No:
      return "NO";
    case Status::Bad:
      return "BAD";
    case Status::Preauth:
      return "PREAUTH";
    case Status::Bye:
      return "BYE";
  }
  return "?";
}

std::string verb_of(const std::string& text) {
  auto words = text::split_space(text);
  if (words.empty()) return "command";
  std::string verb(words[0]);
  if (text::ascii_iequals(verb, "UID") && words.size() > 1) verb += " " + std::string(words[1]);
  std::transform(verb.begin(), verb.end(), verb.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return verb;
}

// The first word of a response code ("CAPABILITY" of "CAPABILITY IMAP4rev1 ...").
std::string_view done_code_word(std::string_view code) { return code.substr(0, code.find(' ')); }

// "{verb} failed: NO [CODE] text", with the status, the code's first word (upper-cased) and the
// part worth showing (server_text()) in the error's fields.
Error refusal(const std::string& verb, const Response& done) {
  // The server's words reach the user and the log: no escape sequence, bad byte or reversing
  // mark of theirs goes through as it came.
  std::string code = done.code.empty() ? "" : "[" + text::peer_words(done.code) + "] ";
  std::string description = fmt::format("{} failed: {} {}{}", verb, status_word(*done.status), code,
                                        text::peer_words(done.text));
  std::string atom(done_code_word(done.code));
  std::transform(atom.begin(), atom.end(), atom.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string said(server_text(description));
  return Error::imap(std::move(description))
      .with_cause(*done.status == Status::Bad ? Error::Cause::Rejected : Error::Cause::Refused)
      .with_code(std::move(atom))
      .with_said(std::move(said));
}

// Whether the server answered the command NO or BAD, rather than the exchange failing.
bool refused_by_server(const Error& e) {
  return e.cause() == Error::Cause::Refused || e.cause() == Error::Cause::Rejected;
}

Capabilities capabilities_from(std::string_view words) {
  Capabilities caps;
  for (auto w : text::split_space(words)) {
    std::string s(w);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    caps.insert(std::move(s));
  }
  return caps;
}

std::optional<Capabilities> capabilities_of(const Reply& reply) {
  std::optional<Capabilities> caps;
  for (const auto& r : reply.untagged) {
    if (r.keyword != "CAPABILITY") continue;
    Capabilities c;
    for (const auto& v : r.values)
      if (auto s = v.astring()) c.merge(capabilities_from(*s));
    caps = std::move(c);
  }
  if (text::ascii_iequals(done_code_word(reply.done.code), "CAPABILITY"))
    caps = capabilities_from(std::string_view(reply.done.code).substr(10));
  return caps;
}

bool valid_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return pad <= 2;
}

}  // namespace

Endpoint Endpoint::imap(const model::Account& account) {
  Endpoint ep;
  ep.host = account.imap_host;
  ep.port = account.imap_port;
  ep.security = account.imap_security;
  ep.verify_certs = account.verify_certs;
  return ep;
}

Command& Command::raw(std::string_view raw) {
  text_ += ' ';
  text_ += raw;
  return *this;
}

Command& Command::string(std::string_view s) {
  text_ += ' ';
  bool needs_literal = false;
  for (unsigned char c : s) {
    if (c == 0 || c == '\r' || c == '\n') {
      if (!refused_) refused_ = std::string(s);
      return *this;
    }
    if (c >= 0x80) needs_literal = true;
  }
  if (needs_literal) {
    literals_.emplace_back(text_.size(), std::string(s));
    text_ += fmt::format("{{{}}}", s.size());
    return *this;
  }
  text_ += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
  return *this;
}

Command& Command::literal(std::string_view bytes) {
  text_ += ' ';
  if (bytes.find('\0') != std::string_view::npos) {
    if (!refused_) refused_ = std::string(bytes);
    return *this;
  }
  literals_.emplace_back(text_.size(), std::string(bytes));
  text_ += fmt::format("{{{}}}", bytes.size());
  return *this;
}

Result<std::vector<Command::Piece>> Command::pieces() const {
  if (refused_)
    return std::unexpected(Error::imap("a command argument contains a line break or NUL"));
  for (unsigned char c : text_)
    if (c == 0 || c == '\r' || c == '\n')
      return std::unexpected(Error::imap("a command contains a line break or NUL"));
  std::vector<Piece> out;
  size_t from = 0;
  for (const auto& [at, bytes] : literals_) {
    std::string marker = fmt::format("{{{}}}", bytes.size());
    out.push_back({text_.substr(from, at - from) + marker, bytes});
    from = at + marker.size();
  }
  out.push_back({text_.substr(from), std::nullopt});
  return out;
}

Client::Client(std::shared_ptr<Io> io, Endpoint endpoint)
    : io_(std::move(io)), endpoint_(std::move(endpoint)), inbox_(65536) {}

Client::~Client() {
  if (io_) io_->close();
}

std::string Client::next_tag() { return fmt::format("a{}", ++tag_); }

Error Client::drop(Error e) {
  alive_ = false;
  io_->close();
  return e;
}

namespace {

bool is_bye(const Response& r) {
  return r.kind == Response::Kind::Untagged && r.status == Status::Bye;
}

}  // namespace

Error Client::closed_by_server() const {
  const std::string host_closed = fmt::format("{} closed the connection", endpoint_.host);
  return Error::imap(farewell_ && !farewell_->empty()
                         ? fmt::format("{}: {}", host_closed, *farewell_)
                         : host_closed)
      .with_cause(Error::Cause::Closed);
}

bool Client::said_bye() {
  // The connection is over: responses still buffered are read only for a BYE among them.
  while (!farewell_) {
    auto next = parser_.next();
    if (!next || !*next) break;
    if (is_bye(**next)) farewell_ = text::peer_words((*next)->text);
  }
  return farewell_.has_value();
}

Error Client::read_failure(std::error_code ec) {
  // A server that said BYE may reset rather than close: its words are the reason either way.
  const bool bye = said_bye();
  if (bye || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return closed_by_server();
  return Error::imap(ec.message());
}

std::string Client::begin(std::string verb, std::optional<Keep> fetching) {
  std::string tag = next_tag();
  // Whatever arrived and is not yet read counts towards this reply.
  reply_from_ = received_ - parser_.buffered();
  // Only BODY[] is answered with big literals: a header fetch gets no more room than any other
  // command.
  flight_ = Flight{tag, std::move(verb)};
  flight_->asks_messages = fetching && fetching->fetch.has(FetchItem::Body);
  flight_->keep = fetching.value_or(Keep{});
  kept_bytes_ = 0;
  return tag;
}

asio::awaitable<Result<void>> Client::send_line(std::string_view line) {
  VOREL_CO_TRY(co_await write(line));
  flight_->sent_at = received_;
  co_return Result<void>{};
}

Result<void> Client::take(std::string_view bytes) {
  parser_.feed(bytes);
  received_ += bytes.size();
  if (received_ - reply_from_ <= endpoint_.reply_bytes) return {};
  return std::unexpected(drop(too_large()));
}

Result<void> Client::check(const Response& r, uint64_t start) {
  if (!flight_) return {};
  if (r.kind == Response::Kind::Untagged) {
    if (++flight_->untagged <= endpoint_.reply_responses) return {};
    return std::unexpected(
        drop(Error::imap(fmt::format("the server sent more than {} responses to {}",
                                     endpoint_.reply_responses, flight_->verb))));
  }
  if (r.kind != Response::Kind::Tagged) return {};
  if (r.tag != flight_->tag)
    return std::unexpected(drop(Error::imap(
        fmt::format("the server sent a completion tagged {} that answers no command in progress",
                    text::debug_quoted(r.tag)))));
  // Tags are predictable: a completion that was on its way before the command is no answer.
  if (!flight_->sent_at || start < *flight_->sent_at)
    return std::unexpected(
        drop(Error::imap(fmt::format("the server answered {} before it was sent", flight_->verb))));
  return {};
}

asio::awaitable<Result<void>> Client::drain() {
  auto ex = co_await asio::this_coro::executor;
  while (io_->pending()) {
    Watch watch(ex, kDrainWait, expiring(io_, true));
    auto [ec, n] = co_await io_->read_some(asio::buffer(inbox_));
    if (ec && !(watch.fired() && ec == asio::error::operation_aborted))
      co_return std::unexpected(drop(read_failure(ec)));
    VOREL_CO_TRY(take(std::string_view(inbox_.data(), n)));
    if (watch.fired()) break;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::write(std::string_view bytes, bool drain_first) {
  if (!alive_) co_return std::unexpected(Error::imap("the connection was closed"));
  if (drain_first) VOREL_CO_TRY(co_await drain());
  auto ex = co_await asio::this_coro::executor;
  auto limit = endpoint_.response_timeout + time_for(bytes.size());
  Watch watch(ex, limit, expiring(io_));
  auto [ec, n] = co_await io_->write(asio::buffer(bytes));
  if (watch.fired()) {
    alive_ = false;
    co_return std::unexpected(Error::imap(
        fmt::format("{} did not take our command within {} s", endpoint_.host, seconds_of(limit))));
  }
  if (ec)
    co_return std::unexpected(drop(said_bye() ? closed_by_server() : Error::imap(ec.message())));
  co_return Result<void>{};
}

asio::awaitable<Result<Response>> Client::read_response() {
  VOREL_CO_ASSIGN(auto r, co_await read_response_within(std::nullopt));
  co_return std::move(*r);
}

asio::awaitable<Result<std::optional<Response>>> Client::read_response_within(
    std::optional<std::chrono::milliseconds> quiet, std::shared_ptr<runtime::Clock> clock) {
  if (!alive_) co_return std::unexpected(Error::imap("the connection was closed"));
  auto ex = co_await asio::this_coro::executor;
  const auto began = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit = quiet.value_or(endpoint_.response_timeout);
  // One deadline for the whole response, started at its first read; the bytes that arrive
  // earn time at the slowest rate, a quiet wait earns none.
  std::optional<Watch> watch;
  uint64_t got = 0;
  for (;;) {
    uint64_t start = received_ - parser_.buffered();
    // What the reply kept so far leaves the rest of its allowance to this response.
    const uint64_t budget = endpoint_.reply_bytes - std::min(kept_bytes_, endpoint_.reply_bytes);
    auto next = parser_.next(budget, flight_ ? flight_->keep : Keep{});
    if (!next && parser_.over_budget()) co_return std::unexpected(drop(too_large()));
    if (!next) co_return std::unexpected(drop(std::move(next).error()));
    if (*next) {
      if (is_bye(**next)) farewell_ = text::peer_words((*next)->text);
      VOREL_CO_TRY(check(**next, start));
      co_return std::move(*next);
    }
    if (response_cap_ != 0 && parser_.buffered() > response_cap_)
      co_return std::unexpected(drop(Error::imap(
          fmt::format("{} sent a response longer than {} bytes", endpoint_.host, response_cap_))));
    // A big literal that no command asked for (in IDLE, or in the answer to SELECT) is cut off
    // as it comes, not held whole.
    if (response_cap_ == 0 && !(flight_ && flight_->asks_messages) &&
        parser_.buffered() > kMaxUnaskedResponseBytes)
      co_return std::unexpected(drop(Error::imap(
          flight_ ? fmt::format("the server sent a response larger than {} to {}, which asks for "
                                "no whole message",
                                size_text(kMaxUnaskedResponseBytes), flight_->verb)
                  : fmt::format("the server sent a response larger than {} before any command",
                                size_text(kMaxUnaskedResponseBytes)))));
    // A quiet wait (IDLE) that runs out only stops the read; any other wait that runs out ends
    // the connection.
    if (!watch) {
      auto on_expiry = expiring(io_, quiet.has_value());
      if (quiet && clock)
        watch.emplace(ex, limit, std::move(on_expiry), clock);
      else
        watch.emplace(ex, limit, std::move(on_expiry));
    }
    auto [ec, n] = co_await io_->read_some(asio::buffer(inbox_));
    if (watch->fired() && quiet) {
      if (ec && ec != asio::error::operation_aborted)
        co_return std::unexpected(drop(read_failure(ec)));
      VOREL_CO_TRY(take(std::string_view(inbox_.data(), n)));
      co_return std::optional<Response>();
    }
    if (watch->fired()) {
      alive_ = false;
      auto allowed = limit + time_for(got);
      co_return std::unexpected(Error::imap(fmt::format(
          "{} did not {} within {} s", endpoint_.host,
          parser_.buffered() > 0 ? "finish its response" : "answer", seconds_of(allowed))));
    }
    if (ec) co_return std::unexpected(drop(read_failure(ec)));
    VOREL_CO_TRY(take(std::string_view(inbox_.data(), n)));
    got += n;
    if (!quiet) watch->expire_at(began + limit + time_for(got));
  }
}

Error refused(const Command& c, const Response& done) { return refusal(verb_of(c.text()), done); }

bool refused_only(const Error& e, const Client& client) {
  return e.cause() == Error::Cause::Refused && client.alive();
}

asio::awaitable<Result<void>> Client::read_greeting() {
  auto r = co_await read_response();
  // A server that is going away says so in a BYE greeting, then hangs up: its words are the
  // reason, not the reset our first command would meet.
  if (r && r->status == Status::Bye)
    co_return std::unexpected(
        Error::other(r->text.empty() ? fmt::format("{} closed the connection without a greeting",
                                                   endpoint_.host)
                                     : fmt::format("{} closed the connection: {}", endpoint_.host,
                                                   text::peer_words(r->text)))
            .with_cause(Error::Cause::Closed));
  if (r) co_return Result<void>{};
  if (r.error().cause() == Error::Cause::Closed)
    co_return std::unexpected(
        Error::other(fmt::format("{} closed the connection before greeting", endpoint_.host))
            .with_cause(Error::Cause::Closed));
  co_return std::unexpected(Error::io(r.error().detail()));
}

Result<void> Client::kept(Response& r, Reply& reply, const KeepResponse* keep) {
  if (keep) {
    auto n = (*keep)(r);
    if (!n) return std::unexpected(drop(std::move(n).error()));
    kept_bytes_ += *n;
  } else {
    kept_bytes_ += parsed_size(r);
    reply.untagged.push_back(std::move(r));
  }
  // The bytes received are bounded already; what they parse to can be many times more.
  if (kept_bytes_ <= endpoint_.reply_bytes) return {};
  return std::unexpected(drop(too_large()));
}

Error Client::too_large() const {
  std::string what = flight_ ? "reply to " + flight_->verb : std::string("greeting");
  return Error::imap(
      fmt::format("the server's {} is larger than {}", what, size_text(endpoint_.reply_bytes)));
}

void Client::note_unreadable(const Fetch& f, const UidSet& asked) {
  // Answers for other mail are dropped unread, whatever they hold.
  if (f.uid && (f.unreadable.empty() || !asked.contains(*f.uid))) return;
  const std::string where =
      f.uid ? fmt::format(" (UID {})", *f.uid) : fmt::format(" (message {})", f.seq);
  auto note = [&](const std::string& item) {
    ++unreadable_.count;
    if (unreadable_.shown.size() < kUnreadableShown)
      unreadable_.shown.push_back(text::peer_words(item) + where);
  };
  for (const std::string& item : f.unreadable) note(item);
  // Without a UID nothing tells which message the answer is for: it is asked for again next time.
  if (!f.uid && f.unreadable.empty()) note("no UID");
}

Client::Unreadable Client::take_unreadable() { return std::exchange(unreadable_, {}); }

// Sends a command and collects its responses up to its tagged completion, whatever its status.
asio::awaitable<Result<Reply>> Client::command_raw(const Command& c, const KeepResponse* keep,
                                                   std::optional<Keep> fetching) {
  VOREL_CO_ASSIGN(auto pieces, c.pieces());
  std::string tag = begin(verb_of(c.text()), fetching);
  Reply reply;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string line = (i == 0 ? tag + " " : std::string()) + pieces[i].text + "\r\n";
    if (i == 0)
      VOREL_CO_TRY(co_await send_line(line));
    else
      VOREL_CO_TRY(co_await write(line));
    if (!pieces[i].literal) break;
    // A synchronising literal: the server says go ahead with "+" or refuses with the tag.
    for (;;) {
      VOREL_CO_ASSIGN(Response r, co_await read_response());
      if (r.kind == Response::Kind::Continuation) break;
      if (r.kind == Response::Kind::Tagged) {
        reply.done = std::move(r);
        co_return reply;
      }
      VOREL_CO_TRY(kept(r, reply, keep));
    }
    VOREL_CO_TRY(co_await write(*pieces[i].literal));
  }
  // read_response lets through only this command's own completion.
  for (;;) {
    VOREL_CO_ASSIGN(Response r, co_await read_response());
    if (r.kind == Response::Kind::Tagged) {
      reply.done = std::move(r);
      co_return reply;
    }
    if (r.kind == Response::Kind::Continuation)
      co_return std::unexpected(drop(Error::imap(
          fmt::format("the server asked for more of {} than there is", verb_of(c.text())))));
    VOREL_CO_TRY(kept(r, reply, keep));
  }
}

asio::awaitable<Result<Reply>> Client::command(const Command& c, const KeepResponse* keep) {
  VOREL_CO_ASSIGN(Reply reply, co_await command_raw(c, keep));
  if (*reply.done.status != Status::Ok)
    co_return std::unexpected(refusal(verb_of(c.text()), reply.done));
  co_return reply;
}

asio::awaitable<Result<Reply>> Client::exchange(const Command& c) {
  co_return co_await command_raw(c);
}

asio::awaitable<Result<Response>> Client::stream(const FetchCommand& fetch, size_t cap,
                                                 const EachResponse& each) {
  const Command& c = fetch.command;
  VOREL_CO_ASSIGN(auto pieces, c.pieces());
  assert(pieces.size() == 1 && !pieces[0].literal);
  std::string tag = begin(verb_of(c.text()), fetch.keep);
  VOREL_CO_TRY(co_await send_line(tag + " " + pieces[0].text + "\r\n"));
  response_cap_ = cap;
  struct Uncap {
    size_t& cap;
    ~Uncap() { cap = 0; }
  } uncap{response_cap_};
  for (;;) {
    VOREL_CO_ASSIGN(Response r, co_await read_response());
    // read_response lets through only this command's own completion.
    if (r.kind == Response::Kind::Tagged) {
      if (!r.status)
        co_return std::unexpected(Error::imap("the server sent a completion without a status"));
      co_return r;
    }
    if (r.kind == Response::Kind::Continuation)
      co_return std::unexpected(drop(Error::imap(
          fmt::format("the server asked for more of {} than there is", verb_of(c.text())))));
    // The rest of the command's responses are still on their way.
    if (auto done = co_await each(r); !done)
      co_return std::unexpected(drop(std::move(done).error()));
  }
}

asio::awaitable<Result<std::optional<Capabilities>>> Client::login(std::string_view user,
                                                                   std::string_view password) {
  Command c("LOGIN");
  c.string(user).string(password);
  VOREL_CO_ASSIGN(Reply reply, co_await command_raw(c));
  if (*reply.done.status != Status::Ok) co_return std::unexpected(refusal("LOGIN", reply.done));
  co_return capabilities_of(reply);
}

asio::awaitable<Result<void>> Client::authenticate_xoauth2(std::string_view text) {
  std::string tag = begin("AUTHENTICATE");
  VOREL_CO_TRY(co_await send_line(tag + " AUTHENTICATE XOAUTH2\r\n"));
  std::string answer = net::base64(text) + "\r\n";
  // A server that keeps asking gets the same answer a few times, then a cancel; one that asks
  // after the cancel is given up on.
  int answered = 0;
  for (;;) {
    VOREL_CO_ASSIGN(Response r, co_await read_response());
    if (r.kind == Response::Kind::Continuation) {
      if (!valid_base64(text::trim(r.text)))
        co_return std::unexpected(
            drop(Error::imap("the server's XOAUTH2 challenge is not base64")));
      if (answered > 3)
        co_return std::unexpected(
            drop(Error::imap("the server kept asking after XOAUTH2 was cancelled")));
      std::string_view reply = answered++ < 3 ? std::string_view(answer) : "*\r\n";
      VOREL_CO_TRY(co_await write(reply));
      continue;
    }
    if (r.kind != Response::Kind::Tagged) continue;
    // The parser gives every tagged response a status.
    if (*r.status != Status::Ok) co_return std::unexpected(refusal("AUTHENTICATE", r));
    co_return Result<void>{};
  }
}

asio::awaitable<Result<Capabilities>> Client::capability() {
  VOREL_CO_ASSIGN(Reply reply, co_await command(Command("CAPABILITY")));
  co_return capabilities_of(reply).value_or(Capabilities{});
}

namespace {

// Takes what one untagged response of SELECT or EXAMINE reports into `s`.
void note_selected(Selected& s, const Response& r) {
  auto number_after = [](std::string_view code, std::string_view word) -> std::optional<uint64_t> {
    if (!text::ascii_iequals(done_code_word(code), word)) return std::nullopt;
    auto rest = text::trim(code.substr(word.size()));
    auto n = text::parse_i64(rest);
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
  };
  if (r.keyword == "EXISTS" && r.number) s.exists = *r.number;
  if (!r.status) return;
  if (auto v = number_after(r.code, "UIDVALIDITY"); v && *v <= UINT32_MAX)
    s.uidvalidity = static_cast<uint32_t>(*v);
  if (auto v = number_after(r.code, "HIGHESTMODSEQ"); v && *v <= INT64_MAX)
    s.highest_modseq = static_cast<int64_t>(*v);
}

}  // namespace

asio::awaitable<Result<Selected>> Client::select(std::string_view mailbox, bool condstore) {
  Command c("SELECT");
  c.string(mailbox);
  if (condstore) c.raw("(CONDSTORE)");
  co_return co_await open_mailbox(c, mailbox);
}

asio::awaitable<Result<Selected>> Client::examine(std::string_view mailbox) {
  Command c("EXAMINE");
  c.string(mailbox);
  co_return co_await open_mailbox(c, mailbox);
}

asio::awaitable<Result<Selected>> Client::open_mailbox(const Command& c, std::string_view mailbox) {
  // A refused SELECT leaves no mailbox selected.
  selected_.reset();
  selection_.reset();
  // Folded in as read: a server may send any number of responses, and none is kept.
  Selected s;
  KeepResponse keep = [&](Response& r) -> Result<size_t> {
    note_selected(s, r);
    return 0;
  };
  VOREL_CO_ASSIGN(Reply reply, co_await command(c, &keep));
  s.read_only = text::ascii_iequals(done_code_word(reply.done.code), "READ-ONLY");
  selected_ = std::string(mailbox);
  selection_ = s;
  co_return *selection_;
}

asio::awaitable<Result<std::vector<ListItem>>> Client::list() {
  Command c("LIST");
  c.string("").string("*");
  std::vector<ListItem> items;
  KeepResponse keep = [&](Response& r) -> Result<size_t> {
    auto item = list_item_of(r);
    if (!item) return 0;
    size_t n = sizeof(ListItem) + item->name.capacity() + item->attributes.size() * 32;
    for (const auto& a : item->attributes) n += a.capacity();
    items.push_back(std::move(*item));
    return n;
  };
  VOREL_CO_TRY(co_await command(c, &keep));
  co_return items;
}

asio::awaitable<Result<std::vector<uint32_t>>> Client::uid_search(const Command& search) {
  std::vector<uint32_t> uids;
  size_t search_held = 0;  // what `uids` holds, as counted so far
  bool unreadable = false;
  KeepResponse keep = [&](Response& r) -> Result<size_t> {
    if (r.keyword != "SEARCH" || unreadable) return 0;
    if (!r.uids) {
      unreadable = true;
      uids = {};
      return 0;
    }
    if (uids.empty())
      uids = std::move(*r.uids);
    else
      uids.insert(uids.end(), r.uids->begin(), r.uids->end());
    // Counted at the most the numbers ever held, growth included.
    const size_t now = std::max(search_held, uids.capacity() * sizeof(uint32_t));
    const size_t grown = now - search_held;
    search_held = now;
    return grown;
  };
  VOREL_CO_TRY(co_await command(search, &keep));
  // Read in part or not at all, an answer would say that mail is gone which is not.
  if (unreadable)
    co_return std::unexpected(
        Error::imap("the server's SEARCH answer is not a list of UIDs, so it was not used"));
  co_return uids;
}

FetchCommand fetch_command(const UidSet& set, FetchItems items,
                           std::optional<int64_t> changed_since) {
  // Of FLAGS only the system flags are read (flags_of), and of X-GM-LABELS no more than
  // fetch_of reads: the Keep defaults, which unsolicited answers get too.
  FetchCommand fetch{set, Command("UID FETCH"), Keep{.fetch = items | FetchItem::Uid}};
  fetch.command.raw(set.text()).raw(items.text());
  if (changed_since) {
    fetch.command.raw(fmt::format("(CHANGEDSINCE {})", *changed_since));
    fetch.keep.fetch = fetch.keep.fetch | FetchItem::Modseq;
  }
  return fetch;
}

asio::awaitable<Result<Fetched>> Client::exchange_fetch(const FetchCommand& fetch) {
  const UidSet& set = fetch.set;
  Fetched out;
  // Answers for other mail, and what nobody asked for of the mail asked for, are dropped as they
  // are read (the parser keeps only the items asked for): a server may add any amount of either.
  KeepResponse keep = [&](Response& r) -> Result<size_t> {
    auto f = fetch_of(std::move(r));
    if (!f) return 0;
    note_unreadable(*f, set);
    if (!f->uid || !set.contains(*f->uid)) return 0;
    f->unreadable = {};
    size_t n = parsed_size(*f);
    out.answers.push_back(std::move(*f));
    return n;
  };
  VOREL_CO_ASSIGN(Reply reply, co_await command_raw(fetch.command, &keep, fetch.keep));
  out.done = std::move(reply.done);
  co_return out;
}

asio::awaitable<Result<Fetched>> Client::uid_fetch(const UidSet& set, FetchItems items,
                                                   std::optional<int64_t> changed_since) {
  VOREL_CO_ASSIGN(Fetched fetched,
                  co_await exchange_fetch(fetch_command(set, items, changed_since)));
  if (*fetched.done.status != Status::Ok)
    co_return std::unexpected(refusal("UID FETCH", fetched.done));
  co_return fetched;
}

asio::awaitable<Result<void>> Client::uid_store(std::string_view set, std::string_view item) {
  Command c("UID STORE");
  c.raw(set).raw(item);
  VOREL_CO_TRY(co_await command(c));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::uid_move(std::string_view set, std::string_view mailbox) {
  Command c("UID MOVE");
  c.raw(set).string(mailbox);
  VOREL_CO_TRY(co_await command(c));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::uid_copy(std::string_view set, std::string_view mailbox) {
  Command c("UID COPY");
  c.raw(set).string(mailbox);
  VOREL_CO_TRY(co_await command(c));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::uid_expunge(std::string_view set) {
  Command c("UID EXPUNGE");
  c.raw(set);
  VOREL_CO_TRY(co_await command(c));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::expunge() {
  VOREL_CO_TRY(co_await command(Command("EXPUNGE")));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::create(std::string_view mailbox) {
  Command c("CREATE");
  c.string(mailbox);
  VOREL_CO_TRY(co_await command(c));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::append(std::string_view mailbox, std::string_view flags,
                                             std::string_view message) {
  Command c("APPEND");
  c.string(mailbox).raw(flags).literal(message);
  VOREL_CO_TRY(co_await command(c));
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> Client::idle(std::chrono::milliseconds limit,
                                           std::shared_ptr<runtime::Clock> clock) {
  std::string tag = begin("IDLE");
  VOREL_CO_TRY(co_await send_line(tag + " IDLE\r\n"));
  bool news = false;
  auto is_news = [](const Response& r) {
    return r.keyword == "EXISTS" || r.keyword == "EXPUNGE" || r.keyword == "FETCH" ||
           r.keyword == "RECENT" || r.keyword == "VANISHED";
  };
  for (;;) {
    VOREL_CO_ASSIGN(Response r, co_await read_response());
    if (r.kind == Response::Kind::Continuation) break;
    if (r.kind == Response::Kind::Tagged) {
      if (r.status && *r.status != Status::Ok) co_return std::unexpected(refusal("IDLE", r));
      co_return std::unexpected(Error::imap("the server ended IDLE before it began"));
    }
    news = news || is_news(r);
  }
  // Wait for news or the end of the limit; the server's keep-alive lines do not count.
  auto until = clock->steady_now() + limit;
  while (!news) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock->steady_now());
    if (left.count() <= 0) break;
    VOREL_CO_ASSIGN(auto r, co_await read_response_within(left, clock));
    if (!r) break;
    if (r->kind == Response::Kind::Tagged)
      co_return std::unexpected(Error::imap("the server ended IDLE on its own"));
    news = is_news(*r);
  }
  // What the server sent meanwhile is IDLE's own reply, read line by line below: draining it
  // unread first would hold a flood of it whole.
  VOREL_CO_TRY(co_await write("DONE\r\n", false));
  for (;;) {
    VOREL_CO_ASSIGN(Response r, co_await read_response());
    if (r.kind == Response::Kind::Tagged) {
      if (!r.status || *r.status != Status::Ok) co_return std::unexpected(refusal("IDLE", r));
      co_return news;
    }
    news = news || is_news(r);
  }
}

asio::awaitable<Result<void>> Client::logout() {
  auto r = co_await command_raw(Command("LOGOUT"));
  alive_ = false;
  io_->close();
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::unique_ptr<Client>>> greeted_client(const Endpoint& ep) {
  VOREL_CO_ASSIGN(Opened opened, co_await open_stream(ep));
  auto client = std::make_unique<Client>(std::move(opened.io), ep);
  if (!opened.greeted) VOREL_CO_TRY(co_await client->read_greeting());
  co_return client;
}

asio::awaitable<Result<Login>> connect(const Endpoint& ep, std::string_view user,
                                       std::string_view password) {
  // Refused before connecting: nothing of the password reaches the server.
  Command probe("LOGIN");
  probe.string(user).string(password);
  if (auto pieces = probe.pieces(); !pieces)
    co_return std::unexpected(
        Error::imap("the user name or password contains a line break, which IMAP cannot send"));
  VOREL_CO_ASSIGN(auto client, co_await greeted_client(ep));
  auto caps = co_await client->login(user, password);
  if (!caps) {
    const Error& e = caps.error();
    // BAD says the command was not understood or not allowed here, which no password mends.
    if (e.cause() == Error::Cause::Rejected)
      co_return std::unexpected(
          Error::imap(fmt::format("{} rejected the LOGIN command ({})", ep.host, e.said())));
    if (e.cause() == Error::Cause::Refused)
      co_return std::unexpected(
          Error::sign_in_failed(fmt::format("{} refused the password ({})", ep.host, e.said())));
    co_return std::unexpected(std::move(caps).error());
  }
  co_return Login{std::move(client), std::move(*caps)};
}

asio::awaitable<Result<Login>> connect_xoauth2(const Endpoint& ep, std::string_view user,
                                               std::string_view token) {
  VOREL_CO_ASSIGN(auto client, co_await greeted_client(ep));
  const std::string text = oauth::xoauth2(user, token);
  auto done = co_await client->authenticate_xoauth2(text);
  if (!done) {
    const Error& e = done.error();
    if (refused_by_server(e))
      co_return std::unexpected(Error::sign_in_failed(fmt::format(
          "Gmail refused {} ({}). Vorel may not have access to this mailbox: use Sign In Again "
          "in Settings › Accounts and allow Vorel to read, compose and send your email.",
          user, e.said())));
    co_return std::unexpected(std::move(done).error());
  }
  co_return Login{std::move(client), std::nullopt};
}

Result<std::string> login_secret(const model::Account& account, const context::Context& context) {
  // Gmail takes no password: a current OAuth access token, from the cache or redeemed from the
  // refresh token the sign-in left in the keychain, logs in through XOAUTH2.
  if (account.kind == model::AccountKind::Gmail)
    return oauth::access_token(account, *context.tokens, context.clients, *context.secrets,
                               context.ca_file);
  auto password = secrets::lookup(*context.secrets, account.secret_ref);
  if (!password) return std::unexpected(secrets::to_error(password.error()));
  return std::move(*password);
}

asio::awaitable<Result<Login>> connect_account(const model::Account& account,
                                               asio::thread_pool& pool,
                                               const context::Context& context) {
  auto fetch = [account, context = &context] { return login_secret(account, *context); };
  VOREL_CO_ASSIGN(std::string secret, co_await runtime::run_blocking(pool, std::move(fetch)));
  Endpoint endpoint = Endpoint::imap(account);
  endpoint.ca_file = context.ca_file;
  endpoint.response_timeout = context.imap_response_timeout;
  if (account.kind == model::AccountKind::Gmail)
    co_return co_await connect_xoauth2(endpoint, account.username, secret);
  co_return co_await connect(endpoint, account.username, secret);
}

}  // namespace vorel::imap
