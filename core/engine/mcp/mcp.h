// The agent server: outside AI agents reach the user's mail through the Model Context Protocol,
// JSON-RPC 2.0 with one message per line on a Unix socket that only the user's own processes may
// use. Each agent waits for the user's approval, acts only within its grants per account, and
// every tool call lands in the audit log. The agents start `vorel-mcp`, which joins their
// standard input and output to the socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error/error.h"
#include "core/data/root/vorel.h"
#include "core/data/store/agents/agents.h"
#include "core/engine/engine/engine.h"

namespace vorel::mcp {

using Json = nlohmann::json;

// Threads of the agents' own pool. Agents' blocking work (store reads and writes, thread
// actions, drafts) runs there and nowhere else, so agents together never hold more than this
// many of the store's four readers, nor any thread of the engine's pool: however many agents
// search at once, the window and the engine still read.
inline constexpr std::size_t kAgentThreads = 2;
std::shared_ptr<asio::thread_pool> make_pool();

// What every session shares, read-only; each call gets a copy with its own stop.
struct Ctx {
  root::Vorel vorel;
  std::shared_ptr<engine::Engine> engine;
  engine::Listener sink;  // AgentRequest, AgentDraft and AgentActivity go out through it
  // The agents' pool; serve makes one when it is empty.
  std::shared_ptr<asio::thread_pool> pool;
  // Set once the connection whose call this is has closed: the call's store work stops, and
  // what it had not begun never begins.
  store::Stop stop;
};

// Connections served at once; more are refused with kTooManyConnections. Far below any
// open-file limit, and lower still when that limit is low (a quarter of it).
inline constexpr std::size_t kMaxConnections = 64;
std::size_t connection_cap();

// One connection's state: the agent that initialize bound it to, if any.
struct Session {
  std::optional<int64_t> agent;
};

// A line longer than this is answered with a parse error and skipped; its bytes are never kept.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;
// Deeper nesting of arrays and objects than this is a parse error, read or written.
inline constexpr int kMaxDepth = 64;

inline constexpr std::string_view kFallbackVersion = "2025-11-25";

// Binds the socket at path (a stale file there is removed first; the socket gets mode 0600) and
// serves every connection from the user's own uid, at most max_connections at once (0:
// connection_cap()). A passing
// failure to accept (no file descriptors left, no memory) is waited out; any other ends the
// server, which then removes its socket so that clients are refused at once rather than left
// waiting. Returns that failure; never success.
asio::awaitable<Error> serve(std::string path, Ctx ctx, std::size_t max_connections = 0);

// Serves one accepted connection until it ends.
asio::awaitable<void> session(asio::local::stream_protocol::socket socket,
                              std::shared_ptr<const Ctx> ctx);

// What the call of a connection that closed while it ran comes to (audited as refused).
inline constexpr std::string_view kStopped =
    "The agent closed its connection, so Vorel stopped the call.";

// The response to one parsed message, or none (notifications, batches, non-objects).
asio::awaitable<std::optional<Json>> handle(Json message, Session& session,
                                            std::shared_ptr<const Ctx> ctx);

// The initialize result; records the agent and may bind the session to it.
asio::awaitable<Json> initialize(std::shared_ptr<const Ctx> ctx, Session& session,
                                 const Json& params);

// The seven tools as tools/list gives them.
const Json& tools();
Json tool_result(std::string_view text, bool error);

// One tool call through the gate, with its audit row and AgentActivity.
asio::awaitable<Json> call(std::shared_ptr<const Ctx> ctx, std::optional<int64_t> agent,
                           std::string tool, Json arguments);

// The arguments as compact JSON, cut to at most 300 bytes on a character boundary plus "…".
std::string summarize(const Json& arguments);

// Compact JSON, keys in ascending byte order, UTF-8 escaping only what JSON requires.
std::string write(const Json& value);

// The agents' offset from UTC in seconds east, used to read time phrases and quote replies.
void set_local_offset(int32_t offset);
int32_t local_offset();

// The parse of one line: the value, or the parser's description of the fault.
Result<Json> parse_line(std::string_view line);

}  // namespace vorel::mcp
