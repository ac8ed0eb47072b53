// Who may call what: the pause switch, approval, grants per account, the audit row of every
// call and the AgentActivity that tells the front end.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/content/actions/actions.h"
#include "core/engine/mcp/tools.h"

namespace vorel::mcp {

namespace {

constexpr std::size_t kSummaryLimit = 300;

std::string_view verb(store::agents::Grant grant) {
  switch (grant) {
    case store::agents::Grant::Read:
      return "read mail";
    case store::agents::Grant::Organize:
      return "organize mail";
    case store::agents::Grant::Draft:
      return "write drafts";
  }
  return "read mail";
}

}  // namespace

std::string summarize(const Json& arguments) {
  std::string text = write(arguments);
  if (text.size() <= kSummaryLimit) return text;
  std::string cut(text::cut_utf8(text, kSummaryLimit));
  return cut + "\u2026";
}

asio::awaitable<std::expected<model::AccountId, std::string>> thread_account(const Ctx& ctx,
                                                                             int64_t thread) {
  auto job = [thread](store::Connection& conn) {
    return actions::thread_account(conn, model::ThreadId{thread});
  };
  auto account = co_await store_read(ctx, std::move(job));
  if (!account) co_return std::unexpected(fmt::format("no thread {}", thread));
  co_return *account;
}

asio::awaitable<std::expected<void, std::string>> check_grant(const Ctx& ctx, int64_t agent,
                                                              model::AccountId account,
                                                              store::agents::Grant grant) {
  auto job = [agent, account, grant](store::Connection& conn) {
    return store::agents::has_grant(conn, agent, account, grant);
  };
  auto held = co_await store_read(ctx, std::move(job));
  if (held && *held) co_return std::expected<void, std::string>();
  co_return std::unexpected(fmt::format("This agent may not {} in this account.", verb(grant)));
}

asio::awaitable<Outcome> run_tool(std::shared_ptr<const Ctx> ctx, std::optional<int64_t> agent,
                                  std::string tool, Json arguments) {
  auto paused_job = [](store::Connection& conn) { return store::agents::agents_paused(conn); };
  auto paused = co_await store_read(*ctx, std::move(paused_job));
  if (!paused) co_return std::unexpected(paused.error().text());
  if (*paused)
    co_return std::unexpected("Agents are paused in Vorel. Ask the user to resume them.");
  if (!agent) co_return std::unexpected("Call initialize first.");
  const int64_t id = *agent;
  auto state_job = [id](store::Connection& conn) { return store::agents::agent_state(conn, id); };
  auto state = co_await store_read(*ctx, std::move(state_job));
  if (!state) co_return std::unexpected(state.error().text());
  switch (*state) {
    case store::agents::AgentState::Denied:
      co_return std::unexpected("The user has not allowed this agent to use Vorel.");
    case store::agents::AgentState::Pending: {
      // Said only while it is true: each call of a waiting agent asks the user again (the front
      // end shows one card at a time and each agent once).
      auto name_job = [id](store::Connection& conn) { return store::agents::agent_name(conn, id); };
      if (auto name = co_await store_read(*ctx, std::move(name_job)))
        ctx->sink(engine::Event{engine::event::AgentRequest{id, std::move(*name)}});
      co_return std::unexpected(
          "Vorel is asking the user to approve this agent. Try again once they have.");
    }
    case store::agents::AgentState::Approved:
      break;
  }
  // Arguments are named: anything but an object would run the tool with none of them, a
  // search for everything among others. The refusal is the call's own, audited as any other;
  // it comes after the pause and approval, whose words an agent must meet first.
  if (!arguments.is_object()) co_return std::unexpected("The tool's arguments must be an object.");
  if (tool == "search") co_return co_await search_tool(*ctx, id, arguments);
  if (tool == "read_thread") co_return co_await read_thread_tool(*ctx, id, arguments);
  if (tool == "list_mailboxes") co_return co_await list_mailboxes_tool(*ctx, id);
  if (tool == "archive" || tool == "label" || tool == "snooze")
    co_return co_await thread_action_tool(*ctx, id, tool, arguments);
  if (tool == "create_draft") co_return co_await create_draft_tool(*ctx, id, arguments);
  co_return std::unexpected(
      fmt::format("Vorel has no tool called {}. Sending mail is not possible for agents.",
                  text::debug_quoted(tool)));
}

asio::awaitable<Json> call(std::shared_ptr<const Ctx> ctx, std::optional<int64_t> agent,
                           std::string tool, Json arguments) {
  // No tool has a name this long; cut like the summary, it names no tool either, and the audit
  // row and the refusal stay small whatever the agent sent.
  if (tool.size() > kSummaryLimit)
    tool = std::string(text::cut_utf8(tool, kSummaryLimit)) + "\u2026";
  const std::string summary = summarize(arguments);
  Outcome outcome = co_await run_tool(ctx, agent, tool, std::move(arguments));
  // A call that failed once stopped failed by the stop (an interrupted read, one never begun);
  // one that got through stands as done.
  if (!outcome && stopped(*ctx)) outcome = std::unexpected(std::string(kStopped));
  const std::string audited = outcome ? std::string("ok") : "refused: " + outcome.error();
  const int64_t now = ctx->engine->clock().unix_now();
  auto job = [agent, tool, summary, audited, now](store::Connection& conn) {
    return store::agents::record_audit(conn, agent, tool, summary, audited, now);
  };
  // A lost audit row does not change the answer.
  (void)co_await ctx->vorel.store().write_async(*ctx->pool, std::move(job));
  ctx->sink(engine::Event{engine::event::AgentActivity{}});
  co_return outcome ? tool_result(*outcome, false) : tool_result(outcome.error(), true);
}

}  // namespace vorel::mcp
