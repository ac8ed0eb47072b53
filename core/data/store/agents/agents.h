// What the user decided about outside agents reaching mail through the MCP server: each agent's
// approval state, the classes of action it may take per account, the switch that pauses every
// agent, and the audit log of every tool call. Sending is never a grant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::agents {

enum class AgentState { Pending, Approved, Denied };

// "pending", "approved" or "denied".
std::string_view agent_state_text(AgentState state);
// Exactly "approved" and "denied" name their states; anything else is Pending.
AgentState parse_agent_state(std::string_view text);

// A class of actions an approved agent may take in one account; no class implies another.
enum class Grant { Read, Organize, Draft };

// "read", "organize" or "draft".
std::string_view grant_text(Grant grant);
// The class with exactly this text, or none.
std::optional<Grant> parse_grant(std::string_view text);

struct Agent {
  int64_t id = 0;
  std::string name;
  AgentState state = AgentState::Pending;
  std::vector<Grant> grants;  // across all accounts, each once
  int64_t last_seen = 0;
  // The addresses of the accounts it holds a grant in, in account order.
  std::vector<std::string> accounts;
  bool operator==(const Agent&) const = default;
};

struct AuditEntry {
  std::string agent;  // "?" when the call had no agent or the agent is gone
  std::string tool;
  std::string summary;
  std::string outcome;
  int64_t at = 0;
  bool operator==(const AuditEntry&) const = default;
};

// Records that the agent named name (exact match) connected at now: (its id, true) for a new
// pending agent, (its id, false) after moving last_seen of a known one.
Result<std::pair<int64_t, bool>> agent_seen(Connection& conn, std::string_view name, int64_t now);

// The agent's state; an unknown id fails with "query returned no rows".
Result<AgentState> agent_state(Connection& conn, int64_t agent);

// The agent's name; an unknown id fails with "query returned no rows".
Result<std::string> agent_name(Connection& conn, int64_t agent);

// Approves or denies the agent and replaces all its grants: when approving, each given class in
// every account that exists now; when denying, none. Stops at the first failing statement (a
// class listed twice, or an unknown agent approved with classes and accounts); the caller's
// transaction then undoes the whole decision.
Result<void> decide_agent(Connection& conn, int64_t agent, bool approve,
                          std::span<const Grant> grants);

// Whether the agent holds exactly this class in this account; state and pause are not checked.
Result<bool> has_grant(Connection& conn, int64_t agent, model::AccountId account, Grant grant);

// True only when the stored switch is exactly "1".
Result<bool> agents_paused(Connection& conn);
Result<void> set_agents_paused(Connection& conn, bool paused);

// Every agent, most recently seen first. Grant texts that name no class are left out.
Result<std::vector<Agent>> agents(Connection& conn);

// How much of the audit log is kept: the newest kAuditKeptRows rows, none older than
// kAuditKeptSeconds. record_audit trims the log at every kAuditTrimEvery-th row it writes.
inline constexpr int64_t kAuditKeptSeconds = int64_t{90} * 24 * 60 * 60;
inline constexpr int64_t kAuditKeptRows = 100'000;
inline constexpr int64_t kAuditTrimEvery = 1'000;

// Appends one tool call to the audit log at now; agent is absent for a call without one. Every
// kAuditTrimEvery-th row also trims the log.
Result<void> record_audit(Connection& conn, std::optional<int64_t> agent, std::string_view tool,
                          std::string_view summary, std::string_view outcome, int64_t now);

// Removes the audit rows beyond the kept bounds, oldest first: those older than
// kAuditKeptSeconds before now, and those more than kAuditKeptRows behind the newest.
Result<void> trim_audit(Connection& conn, int64_t now);

// At most limit audit entries, newest first; a negative limit means all.
Result<std::vector<AuditEntry>> audit_log(Connection& conn, int64_t limit);

}  // namespace vorel::store::agents
