// The user's side of the agent server: listing agents, approving or denying one with its
// grants, the pause switch and the audit log; and starting the server itself.
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "core/base/text/unicode.h"
#include "core/data/store/agents/agents.h"
#include "core/engine/mcp/mcp.h"

namespace vorel::bridge {

namespace {

asio::awaitable<void> run_server(std::string path, mcp::Ctx ctx) {
  // The settings' Agents page says the server listens until it hears otherwise.
  const engine::Listener sink = ctx.sink;
  Error stopped = co_await mcp::serve(std::move(path), std::move(ctx));
  spdlog::error("MCP server stopped: {}", stopped.text());
  sink(engine::Event{engine::event::AgentServerStopped{stopped.text()}});
}

AgentState state_of(store::agents::AgentState state) {
  switch (state) {
    case store::agents::AgentState::Pending:
      return AgentState::Pending;
    case store::agents::AgentState::Approved:
      return AgentState::Approved;
    case store::agents::AgentState::Denied:
      return AgentState::Denied;
  }
  return AgentState::Pending;
}

AgentGrant grant_of(store::agents::Grant grant) {
  switch (grant) {
    case store::agents::Grant::Read:
      return AgentGrant::Read;
    case store::agents::Grant::Organize:
      return AgentGrant::Organize;
    case store::agents::Grant::Draft:
      return AgentGrant::Draft;
  }
  return AgentGrant::Read;
}

std::optional<store::agents::Grant> store_grant(AgentGrant grant) {
  switch (grant) {
    case AgentGrant::Read:
      return store::agents::Grant::Read;
    case AgentGrant::Organize:
      return store::agents::Grant::Organize;
    case AgentGrant::Draft:
      return store::agents::Grant::Draft;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<AgentInfo>, CoreError> Core::agents() {
  auto stored =
      vorel_->store().read([](store::Connection& conn) { return store::agents::agents(conn); });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  std::vector<AgentInfo> out;
  out.reserve(stored->size());
  for (auto& agent : *stored) {
    std::vector<AgentGrant> grants;
    for (auto grant : agent.grants) grants.push_back(grant_of(grant));
    // An agent names itself: the window shows the name with its line breaks and the marks that
    // reverse text made visible, as it shows a server's words.
    out.push_back(AgentInfo{agent.id, text::peer_words(agent.name), state_of(agent.state),
                            std::move(grants), agent.last_seen, std::move(agent.accounts)});
  }
  return out;
}

std::expected<bool, CoreError> Core::agents_paused() {
  auto paused = vorel_->store().read(
      [](store::Connection& conn) { return store::agents::agents_paused(conn); });
  if (!paused) return std::unexpected(to_core_error(paused.error()));
  return *paused;
}

std::expected<std::vector<AuditInfo>, CoreError> Core::audit_log(uint32_t limit) {
  auto entries = vorel_->store().read(
      [limit](store::Connection& conn) { return store::agents::audit_log(conn, limit); });
  if (!entries) return std::unexpected(to_core_error(entries.error()));
  std::vector<AuditInfo> out;
  out.reserve(entries->size());
  // What an agent wrote (its name, the tool it named, its arguments, and the outcome, which may
  // quote them) shows on one line each, read in the order it was written.
  for (auto& e : *entries)
    out.push_back(AuditInfo{text::peer_words(e.agent), text::peer_words(e.tool),
                            text::peer_words(e.summary), text::peer_words(e.outcome), e.at});
  return out;
}

std::expected<void, CoreError> Core::decide_agent(int64_t agent_id, bool approve,
                                                  std::vector<AgentGrant> grants) {
  // A value of no case (from a newer front end) grants nothing.
  std::vector<store::agents::Grant> classes;
  for (auto grant : grants)
    if (auto grant_class = store_grant(grant)) classes.push_back(*grant_class);
  auto done = vorel_->store().write([&](store::Connection& conn) {
    return store::agents::decide_agent(conn, agent_id, approve, classes);
  });
  if (!done) return std::unexpected(to_core_error(done.error()));
  return {};
}

std::expected<void, CoreError> Core::set_agents_paused(bool paused) {
  auto done = vorel_->store().write(
      [paused](store::Connection& conn) { return store::agents::set_agents_paused(conn, paused); });
  if (!done) return std::unexpected(to_core_error(done.error()));
  return {};
}

std::expected<void, CoreError> Core::start_mcp(std::string socket_path, int32_t utc_offset) {
  auto engine = running_engine();
  if (!engine) return std::unexpected(engine.error());
  mcp::set_local_offset(utc_offset);
  std::shared_ptr<engine::Listener> sink;
  {
    std::lock_guard lock(events_mutex_);
    sink = events_;
  }
  if (!sink) return std::unexpected(not_started());
  mcp::Ctx ctx{*vorel_, std::move(*engine), [sink](const engine::Event& e) { (*sink)(e); }};
  asio::co_spawn(executor(), run_server(std::move(socket_path), std::move(ctx)), asio::detached);
  return {};
}

}  // namespace vorel::bridge
