// The IMAP client: a connection over plain TCP or TLS (implicit or after STARTTLS), the greeting,
// login with a password or XOAUTH2, and the commands the sync, the replay and the message source
// send. Every network step has a time limit and every reply a bound on its size, so a stalled or
// flooding server ends in a clear error rather than a task that waits for ever or fills memory.
//
// A client is used by one task at a time and from one strand (or a single-threaded context):
// its socket and its timer share the executor of the coroutine that created it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/runtime/clock.h"
#include "core/protocols/context/context.h"
#include "core/protocols/imap/response.h"

namespace vorel::imap {

// What one command's reply may hold: the untagged responses and the bytes of all its responses
// together. Generous for real servers (a flag listing of a mailbox with a million messages, a
// SEARCH of a million UIDs, one message of the largest literal); past them a server is flooding.
inline constexpr size_t kMaxReplyResponses = 1'000'000;
inline constexpr uint64_t kMaxReplyBytes = kMaxLiteralBytes + kMaxLineBytes;
// The largest single response to a command that asks for no message bytes (IDLE, SELECT, NOOP,
// a flag fetch) or that comes before any: its longest line and a little more. Only BODY[] and
// its kin are answered with big literals, so a big one here is mail nobody asked for.
inline constexpr size_t kMaxUnaskedResponseBytes = kMaxLineBytes + (1u << 20);

// The server to reach and how.
struct Endpoint {
  std::string host;
  uint16_t port = 993;
  model::Security security = model::Security::Tls;
  bool verify_certs = true;
  std::string ca_file;  // empty: the system's trust store; tests name their own CA
  std::chrono::milliseconds connect_timeout{30'000};  // resolving, connecting, TLS handshake
  // The time a response may take from the moment we wait for it, however its bytes are spread;
  // a large one earns more at the slowest transfer rate we put up with.
  std::chrono::milliseconds response_timeout{60'000};
  size_t reply_responses = kMaxReplyResponses;
  uint64_t reply_bytes = kMaxReplyBytes;

  // The endpoint of an account's IMAP server: host, port, security, certificate checking.
  static Endpoint imap(const model::Account& account);
};

// Capability names as the server announced them, upper-cased.
using Capabilities = std::set<std::string>;

// A completed command: its untagged responses in order and the tagged completion.
struct Reply {
  std::vector<Response> untagged;
  Response done;
};

// The answers of a UID FETCH: only those for UIDs of the set asked for, each with only the items
// asked for (none of a header or a body nobody asked for), in answer order; and the completion.
struct Fetched {
  std::vector<Fetch> answers;  // their unreadable items are the session's (take_unreadable)
  Response done;
};

// What SELECT or EXAMINE reported.
struct Selected {
  uint32_t exists = 0;
  std::optional<uint32_t> uidvalidity;
  std::optional<int64_t> highest_modseq;
  bool read_only = false;  // the server gave only read access (EXAMINE, or a folder it locks)
  bool operator==(const Selected&) const = default;
};

// A command line after its tag: verb and arguments. Strings go out quoted when they can, and as
// literals when they hold 8-bit bytes or quotes cannot carry them; a NUL, CR or LF in a string is
// refused when the command is sent.
class Command {
 public:
  explicit Command(std::string_view verb) : text_(verb) {}
  // Appends a space and `raw` exactly (a sequence set, an item list, a search key).
  Command& raw(std::string_view raw);
  // Appends a space and `s` as an IMAP string.
  Command& string(std::string_view s);
  // Appends a space and `bytes` as a synchronising literal, line breaks and all (a message for
  // APPEND). A NUL is refused when the command is sent: only literal8 could carry it.
  Command& literal(std::string_view bytes);

  struct Piece {
    std::string text;                    // sent as is
    std::optional<std::string> literal;  // then sent as a synchronising literal
  };
  // The command split where each literal starts; an error names the refused string.
  Result<std::vector<Piece>> pieces() const;
  // The text for logs and errors: literals are shown as "{n}".
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::pair<size_t, std::string>> literals_;  // position in text_, bytes
  std::optional<std::string> refused_;
};

class Io;

// A UID FETCH as it goes out with what the parser keeps of its answers (the items asked for, the
// UID a UID FETCH is always answered with, the MODSEQ that CHANGEDSINCE brings), made together by
// fetch_command so that the two cannot disagree.
struct FetchCommand {
  UidSet set;
  Command command;
  Keep keep;
};

class Client {
 public:
  Client(std::shared_ptr<Io> io, Endpoint endpoint);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the first response (the greeting) and drops it. A BYE greeting fails with Other
  // "{host} closed the connection: {text}", cause Closed.
  asio::awaitable<Result<void>> read_greeting();

  // Takes one untagged response of a command as it is read and keeps what it needs of it;
  // returns about how many bytes it kept, which count against the reply's size as parsed. A
  // failure drops the connection.
  using KeepResponse = std::function<Result<size_t>(Response&)>;

  // Sends the command and collects responses up to its tagged completion. A NO or BAD completion
  // fails with Imap "{verb} failed: NO [CODE] text", whose cause is Refused (NO) or Rejected
  // (BAD), whose code is CODE's first word upper-cased and whose said() is server_text(). Any
  // read that finds the connection closed by the server fails with cause Closed. The untagged
  // responses go to `keep` when given, else into the reply.
  asio::awaitable<Result<Reply>> command(const Command& c, const KeepResponse* keep = nullptr);
  // The same without judging the completion: a NO or BAD comes back in `done` for the caller.
  asio::awaitable<Result<Reply>> exchange(const Command& c);
  // Takes one untagged response of a streamed command (by reference: GCC 12 destroys a coroutine
  // argument passed by value twice); a failure ends the command.
  using EachResponse = std::function<asio::awaitable<Result<void>>(Response&)>;
  // Sends a UID FETCH and hands each untagged response to `each` as soon as it is complete,
  // keeping none, so that memory holds one response at a time; returns the tagged completion
  // unjudged. A response that grows past `cap` bytes before it is complete, or a failure of
  // `each`, drops the connection and fails the call; after a cut the bytes that came of the
  // response stay readable in unread().
  asio::awaitable<Result<Response>> stream(const FetchCommand& fetch, size_t cap,
                                           const EachResponse& each);

  // LOGIN; the capabilities of a CAPABILITY response code on the OK, when there is one.
  asio::awaitable<Result<std::optional<Capabilities>>> login(std::string_view user,
                                                             std::string_view password);
  // AUTHENTICATE XOAUTH2, answering each continuation with the base64 of `text`, at most a few
  // times; the tagged completion decides.
  asio::awaitable<Result<void>> authenticate_xoauth2(std::string_view text);
  asio::awaitable<Result<Capabilities>> capability();

  asio::awaitable<Result<Selected>> select(std::string_view mailbox, bool condstore);
  asio::awaitable<Result<Selected>> examine(std::string_view mailbox);
  // LIST "" "*".
  asio::awaitable<Result<std::vector<ListItem>>> list();
  // A search built by the caller as Command("UID SEARCH") with its keys, so that texts from mail
  // go out quoted or as literals; the UIDs of its SEARCH responses.
  asio::awaitable<Result<std::vector<uint32_t>>> uid_search(const Command& search);
  // UID FETCH set items, as Fetched holds them (see fetch_command).
  asio::awaitable<Result<Fetched>> uid_fetch(const UidSet& set, FetchItems items,
                                             std::optional<int64_t> changed_since = std::nullopt);
  // The same without judging the completion.
  asio::awaitable<Result<Fetched>> exchange_fetch(const FetchCommand& fetch);
  asio::awaitable<Result<void>> uid_store(std::string_view set, std::string_view item);
  asio::awaitable<Result<void>> uid_move(std::string_view set, std::string_view mailbox);
  asio::awaitable<Result<void>> uid_copy(std::string_view set, std::string_view mailbox);
  asio::awaitable<Result<void>> uid_expunge(std::string_view set);
  asio::awaitable<Result<void>> expunge();
  asio::awaitable<Result<void>> create(std::string_view mailbox);
  // APPEND mailbox (flags) {n} with the message as a literal; `flags` is the parenthesised list
  // as sent, e.g. "(\\Seen)". No internal date is given, so the server uses the time of arrival.
  asio::awaitable<Result<void>> append(std::string_view mailbox, std::string_view flags,
                                       std::string_view message);
  // IDLE until the server reports a change (new, expunged or changed mail) or `limit` passes on
  // `clock`, then DONE; true when a change came. Keep-alive lines are not changes.
  asio::awaitable<Result<bool>> idle(std::chrono::milliseconds limit,
                                     std::shared_ptr<runtime::Clock> clock);
  // LOGOUT; the connection is closed afterwards whatever the answer.
  asio::awaitable<Result<void>> logout();

  // The mailbox the last successful SELECT or EXAMINE chose, as sent.
  const std::optional<std::string>& selected_mailbox() const { return selected_; }
  // What that SELECT or EXAMINE reported.
  const std::optional<Selected>& selection() const { return selection_; }
  // Received bytes of a response left incomplete (see stream()), but a big literal's, which the
  // parser holds apart; unread_bytes() counts them too.
  std::string_view unread() const { return parser_.unparsed(); }
  size_t unread_bytes() const { return parser_.buffered(); }
  // The one count of what the session could not read of FETCH answers: items that were taken as
  // absent, and answers without a readable UID, which were not used. The first few as the
  // server sent them (made safe to log) with the message they came in, and how many in all.
  struct Unreadable {
    std::vector<std::string> shown;
    size_t count = 0;
  };
  // Notes what `f` could not read when it answers for a message of `asked` or names none; every
  // reader of FETCH answers does so for each answer it reads.
  void note_unreadable(const Fetch& f, const UidSet& asked);
  // What was noted since the last take.
  Unreadable take_unreadable();
  // Whether the connection is still usable: no read or write has failed.
  bool alive() const { return alive_; }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  // The command whose reply is being read.
  struct Flight {
    std::string tag;
    std::string verb;
    std::optional<uint64_t> sent_at;  // bytes received when its line went out
    size_t untagged = 0;
    bool asks_messages = false;  // it fetches message bytes, which come as big literals
    Keep keep;                   // what the parser keeps of its untagged data
  };

  // Sends the command and reads its reply; the untagged responses go to `keep` when given, else
  // into the reply. What is kept counts against the reply's size by its parsed size.
  // `fetching`: for a UID FETCH, what the parser keeps of its answers (FetchCommand::keep).
  asio::awaitable<Result<Reply>> command_raw(const Command& c, const KeepResponse* keep = nullptr,
                                             std::optional<Keep> fetching = std::nullopt);
  // Sends SELECT or EXAMINE of `mailbox` and takes its answer as the selection; a refusal leaves
  // no mailbox selected.
  asio::awaitable<Result<Selected>> open_mailbox(const Command& c, std::string_view mailbox);
  // Takes one untagged response of the reply being read into `reply` or `keep`.
  Result<void> kept(Response& r, Reply& reply, const KeepResponse* keep);
  // Starts the reply of a new command: a fresh tag, its allowance, nothing sent yet.
  // `fetching`: what a UID FETCH keeps of its answers; with BODY[] they may hold big literals.
  std::string begin(std::string verb, std::optional<Keep> fetching = std::nullopt);
  // Sends the command line of the command begun; from here on its completion may come.
  asio::awaitable<Result<void>> send_line(std::string_view line);
  asio::awaitable<Result<Response>> read_response();
  // None when `quiet` passes (on `clock` when given) without a complete response; the
  // connection stays usable.
  asio::awaitable<Result<std::optional<Response>>> read_response_within(
      std::optional<std::chrono::milliseconds> quiet,
      std::shared_ptr<runtime::Clock> clock = nullptr);
  // Takes in what the server sent before we write, so that none of it passes for an answer to
  // what we write now.
  asio::awaitable<Result<void>> drain();
  // Reads what is waiting first (see drain), unless `drain_first` is false.
  asio::awaitable<Result<void>> write(std::string_view bytes, bool drain_first = true);
  // Hands received bytes to the parser, within the reply's allowance.
  Result<void> take(std::string_view bytes);
  // Checks a response against the command in flight: `start` is where its bytes began.
  Result<void> check(const Response& r, uint64_t start);
  // Imap "the server's reply to {verb} is larger than {limit}".
  Error too_large() const;
  // Ends the connection: after this error its dialogue is out of step or over.
  Error drop(Error e);
  // A read that failed: a server that hung up, after a BYE or not, says it closed the connection.
  Error read_failure(std::error_code ec);
  // Whether the server said BYE, in a response read or one still waiting in the parser.
  bool said_bye();
  // Imap "{host} closed the connection", with ": {text}" when a BYE gave a reason; cause Closed.
  Error closed_by_server() const;
  std::string next_tag();

  // Shared only with the weak references of the watches on it.
  std::shared_ptr<Io> io_;
  Endpoint endpoint_;
  Parser parser_;
  std::vector<char> inbox_;
  uint64_t received_ = 0;    // bytes read from the stream
  uint64_t reply_from_ = 0;  // where the reply being read began in them
  std::optional<Flight> flight_;
  uint32_t tag_ = 0;
  bool alive_ = true;
  std::optional<std::string> farewell_;  // the text of the server's BYE, once one came
  std::optional<std::string> selected_;
  std::optional<Selected> selection_;
  size_t response_cap_ = 0;  // 0: only the parser's own bounds
  uint64_t kept_bytes_ = 0;  // of the reply being read, as parsed
  static constexpr size_t kUnreadableShown = 8;
  Unreadable unreadable_;
};

using Session = Client;

// "UID FETCH set items", with " (CHANGEDSINCE n)" when given: then only mail whose mod-sequence
// passed n is answered, each answer with its MODSEQ. See FetchCommand.
FetchCommand fetch_command(const UidSet& set, FetchItems items,
                           std::optional<int64_t> changed_since = std::nullopt);

// The error command() gives for a NO or BAD completion of `c`, for callers that judge it later.
Error refused(const Command& c, const Response& done);

// Whether `e` is the server's NO to one command on a connection still good for others.
bool refused_only(const Error& e, const Client& client);

// A logged-in session and the capabilities the login announced (none when it announced none).
struct Login {
  std::unique_ptr<Session> session;
  std::optional<Capabilities> capabilities;
};

// Opens the connection (TCP, then TLS or STARTTLS as the endpoint says) and reads the greeting;
// returns a client ready to log in.
asio::awaitable<Result<std::unique_ptr<Client>>> greeted_client(const Endpoint& endpoint);

// greeted_client, then LOGIN. A NO is SignInFailed "{host} refused the password ({text})"; a BAD
// is Imap "{host} rejected the LOGIN command ({text})".
asio::awaitable<Result<Login>> connect(const Endpoint& endpoint, std::string_view user,
                                       std::string_view password);

// greeted_client, then AUTHENTICATE XOAUTH2 with an access token. A refusal is SignInFailed.
asio::awaitable<Result<Login>> connect_xoauth2(const Endpoint& endpoint, std::string_view user,
                                               std::string_view token);

// What the account logs in with: for Gmail a current OAuth access token, else its password from
// the context's secret store. Blocks on the keychain and, when the token needs refreshing, on
// the provider.
Result<std::string> login_secret(const model::Account& account, const context::Context& context);

// The session an account's worker and the message source use: the password from the keychain
// (LOGIN), or for Gmail an OAuth access token (XOAUTH2), trusting the context's CA file when it
// names one. The secret is fetched on `pool`, so the caller's thread never waits for the keychain
// or the token endpoint.
asio::awaitable<Result<Login>> connect_account(const model::Account& account,
                                               asio::thread_pool& pool,
                                               const context::Context& context);

}  // namespace vorel::imap
