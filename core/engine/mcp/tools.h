// The agent server's tools behind the gate: argument readers, the grant check, and the reading
// and acting tools. A tool gives a text for the agent, or a failure text; both are audited.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <optional>
#include <utility>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/model/ids.h"
#include "core/base/runtime/runtime.h"
#include "core/engine/mcp/mcp.h"

namespace vorel::mcp {

// Whether the connection of the call has closed.
inline bool stopped(const Ctx& ctx) { return ctx.stop && ctx.stop->load(); }

// Store work and other blocking work of a call, on the agents' pool. A read is given up once the
// call is stopped; a write or other job does not begin after that, but once begun it finishes,
// so an action is never left half done.
template <class F>
auto store_read(const Ctx& ctx, F f) {
  return ctx.vorel.store().read_async(*ctx.pool, std::move(f), ctx.stop);
}
template <class F>
auto store_write(const Ctx& ctx, F f) {
  using R = std::invoke_result_t<F&, store::Connection&>;
  auto job = [stop = ctx.stop, f = std::move(f)](store::Connection& conn) mutable -> R {
    if (stop && stop->load()) return R(std::unexpected(Error::other(std::string(kStopped))));
    return f(conn);
  };
  return ctx.vorel.store().write_async(*ctx.pool, std::move(job));
}
template <class F>
auto blocking(const Ctx& ctx, F f) {
  using R = std::invoke_result_t<F&>;
  auto job = [stop = ctx.stop, f = std::move(f)]() mutable -> R {
    if (stop && stop->load()) return R(std::unexpected(Error::other(std::string(kStopped))));
    return f();
  };
  return runtime::run_blocking(*ctx.pool, std::move(job));
}

// The text for the agent, or the failure text.
using Outcome = std::expected<std::string, std::string>;

// Runs the gate (pause, initialize, approval) and then the named tool.
asio::awaitable<Outcome> run_tool(std::shared_ptr<const Ctx> ctx, std::optional<int64_t> agent,
                                  std::string tool, Json arguments);

// The member as a signed 64-bit JSON integer, else "{key} is required and must be a number".
std::expected<int64_t, std::string> arg_i64(const Json& arguments, std::string_view key);
// The member's text when it is a string, else empty.
std::string arg_str(const Json& arguments, std::string_view key);
// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string iso(int64_t at);
// Random bytes of each frame's boundary: 128 bits, written in hex.
inline constexpr std::size_t kBoundaryBytes = 16;
// A fresh boundary, or why none could be made.
std::expected<std::string, std::string> boundary();
// What a frame holds: mail, the names servers give (addresses, mailboxes), or a server's words
// in a failure (its refusal, its error text).
enum class Source { Mail, Servers, Said };
// The text of a framed answer: Vorel's own words and outside text in turn. Only outside text is
// ever rewritten by the frame's second guard; Vorel's own lines stay as they are written.
class Pieces {
 public:
  Pieces& own(std::string_view text);
  Pieces& outside(std::string_view text);
  const std::string& text() const { return text_; }
  // Where outside text stands in the text, [from, to), sorted and apart.
  const std::vector<std::pair<std::size_t, std::size_t>>& outside() const { return outside_; }

 private:
  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> outside_;
};
// Outside text framed as third parties' data between tags that carry the boundary, with a lead
// that tells the agent that only the closing tag with that boundary ends the block. Made new for
// each answer, so no text inside, not even a copy of an earlier answer, can end it.
std::expected<std::string, std::string> untrusted(const Pieces& pieces,
                                                  Source source = Source::Mail);
// All of the text is outside text.
std::expected<std::string, std::string> untrusted(std::string_view text,
                                                  Source source = Source::Mail);
// The text with every stretch that reads as the frame's name after an opening bracket (and a
// slash) that could make it a tag cut off from them: the brackets of outside text are written as
// their code points ("U+003C U+002F "), or, where the bracket is Vorel's own, the name's first
// character. Text without such a stretch comes back as it is.
std::string neutralised(const Pieces& pieces);
std::string neutralised(std::string_view text);

// The thread's account, or "no thread {id}".
asio::awaitable<std::expected<model::AccountId, std::string>> thread_account(const Ctx& ctx,
                                                                             int64_t thread);
// Passes when the agent holds the class on the account; a failed read counts as no.
asio::awaitable<std::expected<void, std::string>> check_grant(const Ctx& ctx, int64_t agent,
                                                              model::AccountId account,
                                                              store::agents::Grant grant);

// The tools, called by run_tool once the agent is approved.
asio::awaitable<Outcome> search_tool(const Ctx& ctx, int64_t agent, const Json& arguments);
asio::awaitable<Outcome> read_thread_tool(const Ctx& ctx, int64_t agent, const Json& arguments);
asio::awaitable<Outcome> list_mailboxes_tool(const Ctx& ctx, int64_t agent);
// archive, label or snooze.
asio::awaitable<Outcome> thread_action_tool(const Ctx& ctx, int64_t agent, std::string_view tool,
                                            const Json& arguments);
asio::awaitable<Outcome> create_draft_tool(const Ctx& ctx, int64_t agent, const Json& arguments);

}  // namespace vorel::mcp
