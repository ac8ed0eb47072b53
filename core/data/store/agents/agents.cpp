// Queries over agent, agent_grant, audit and the "agents_paused" setting. The agent server
// checks the pause switch, the state and the grant before each tool call, then audits it.
#include "core/data/store/agents/agents.h"

#include <array>
#include <tuple>

#include "core/data/store/db/sql_model.h"

namespace vorel::store::agents {
namespace {

constexpr std::array<std::string_view, 3> kStateTexts = {"pending", "approved", "denied"};
constexpr std::array<std::string_view, 3> kGrantTexts = {"read", "organize", "draft"};

constexpr std::string_view kAuditLog =
    "SELECT coalesce(a.name, '?'), u.tool, u.summary, u.outcome, u.at FROM audit u\n"
    "LEFT JOIN agent a ON a.id = u.agent_id ORDER BY u.id DESC LIMIT ?1";

// The agent's grant classes; rows that cannot be read or name no class are skipped.
Result<std::vector<Grant>> grants_of(Connection& conn, int64_t agent) {
  VOREL_ASSIGN(auto rows, conn.query_map(
                              "SELECT DISTINCT class FROM agent_grant WHERE agent_id = ?1",
                              [](const Row& r) -> Result<std::optional<Grant>> {
                                auto text = r.get<std::string>(0);
                                if (!text) return std::nullopt;
                                return parse_grant(*text);
                              },
                              agent));
  std::vector<Grant> grants;
  for (const auto& g : rows)
    if (g) grants.push_back(*g);
  return grants;
}

// The addresses of the accounts the agent holds any grant in, oldest account first.
Result<std::vector<std::string>> granted_accounts(Connection& conn, int64_t agent) {
  return conn.query_map(
      "SELECT address FROM account WHERE id IN (SELECT account_id FROM agent_grant WHERE agent_id "
      "= ?1) ORDER BY id",
      [](const Row& r) { return r.get<std::string>(0); }, agent);
}

}  // namespace

std::string_view agent_state_text(AgentState state) {
  return kStateTexts[static_cast<std::size_t>(state)];
}

AgentState parse_agent_state(std::string_view text) {
  if (text == "approved") return AgentState::Approved;
  if (text == "denied") return AgentState::Denied;
  return AgentState::Pending;
}

std::string_view grant_text(Grant grant) { return kGrantTexts[static_cast<std::size_t>(grant)]; }

std::optional<Grant> parse_grant(std::string_view text) {
  for (std::size_t i = 0; i < kGrantTexts.size(); ++i)
    if (kGrantTexts[i] == text) return static_cast<Grant>(i);
  return std::nullopt;
}

Result<std::pair<int64_t, bool>> agent_seen(Connection& conn, std::string_view name, int64_t now) {
  VOREL_ASSIGN(auto found, conn.query_row<int64_t>("SELECT id FROM agent WHERE name = ?1", name));
  if (found) {
    VOREL_TRY(conn.execute("UPDATE agent SET last_seen = ?2 WHERE id = ?1", *found, now));
    return std::pair{*found, false};
  }
  VOREL_TRY(conn.execute("INSERT INTO agent (name, first_seen, last_seen) VALUES (?1, ?2, ?2)",
                         name, now));
  return std::pair{conn.last_insert_rowid(), true};
}

Result<AgentState> agent_state(Connection& conn, int64_t agent) {
  VOREL_ASSIGN(auto text,
               conn.query_one<std::string>("SELECT state FROM agent WHERE id = ?1", agent));
  return parse_agent_state(text);
}

Result<std::string> agent_name(Connection& conn, int64_t agent) {
  return conn.query_one<std::string>("SELECT name FROM agent WHERE id = ?1", agent);
}

Result<void> decide_agent(Connection& conn, int64_t agent, bool approve,
                          std::span<const Grant> grants) {
  auto state = approve ? AgentState::Approved : AgentState::Denied;
  VOREL_TRY(
      conn.execute("UPDATE agent SET state = ?2 WHERE id = ?1", agent, agent_state_text(state)));
  VOREL_TRY(conn.execute("DELETE FROM agent_grant WHERE agent_id = ?1", agent));
  if (!approve) return {};
  VOREL_ASSIGN(auto accounts, conn.query_all<model::AccountId>("SELECT id FROM account"));
  for (auto account : accounts) {
    for (auto grant : grants) {
      VOREL_TRY(
          conn.execute("INSERT INTO agent_grant (agent_id, account_id, class) VALUES (?1, ?2, ?3)",
                       agent, account, grant_text(grant)));
    }
  }
  return {};
}

Result<bool> has_grant(Connection& conn, int64_t agent, model::AccountId account, Grant grant) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM agent_grant WHERE agent_id = ?1 AND account_id = ?2 AND "
      "class = ?3)",
      agent, account, grant_text(grant));
}

Result<bool> agents_paused(Connection& conn) {
  VOREL_ASSIGN(auto st, conn.prepare("SELECT value FROM setting WHERE key = 'agents_paused'"));
  VOREL_TRY(st.bind());
  VOREL_ASSIGN(bool has, st.step());
  if (!has) return false;
  // Anything but the text "1", even a value that cannot be read as text, means not paused.
  auto value = st.row().get<std::string>(0);
  return value && *value == "1";
}

Result<void> set_agents_paused(Connection& conn, bool paused) {
  VOREL_TRY(conn.execute(
      "INSERT INTO setting (key, value) VALUES ('agents_paused', ?1) ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value",
      std::string_view(paused ? "1" : "0")));
  return {};
}

Result<std::vector<Agent>> agents(Connection& conn) {
  using AgentRow = std::tuple<int64_t, std::string, std::string, int64_t>;
  VOREL_ASSIGN(auto rows,
               conn.query_all<AgentRow>(
                   "SELECT id, name, state, last_seen FROM agent ORDER BY last_seen DESC"));
  std::vector<Agent> out;
  out.reserve(rows.size());
  for (auto& [id, name, state, last_seen] : rows) {
    VOREL_ASSIGN(auto grants, grants_of(conn, id));
    VOREL_ASSIGN(auto accounts, granted_accounts(conn, id));
    out.push_back(Agent{id, std::move(name), parse_agent_state(state), std::move(grants), last_seen,
                        std::move(accounts)});
  }
  return out;
}

Result<void> record_audit(Connection& conn, std::optional<int64_t> agent, std::string_view tool,
                          std::string_view summary, std::string_view outcome, int64_t now) {
  VOREL_TRY(conn.execute(
      "INSERT INTO audit (agent_id, tool, summary, outcome, at) VALUES (?1, ?2, ?3, ?4, ?5)", agent,
      tool, summary, outcome, now));
  // An agent calling in a loop writes hundreds of rows a second: the log is trimmed now and
  // then, not at every call. A trim that fails keeps this row, and the next one tries again.
  if (conn.last_insert_rowid() % kAuditTrimEvery == 0) (void)trim_audit(conn, now);
  return {};
}

Result<void> trim_audit(Connection& conn, int64_t now) {
  // The newest id is the table's last rowid, found without a scan.
  VOREL_TRY(
      conn.execute("DELETE FROM audit WHERE id <= (SELECT max(id) FROM audit) - ?1 OR at < ?2",
                   kAuditKeptRows, now - kAuditKeptSeconds));
  return {};
}

Result<std::vector<AuditEntry>> audit_log(Connection& conn, int64_t limit) {
  return conn.query_map(
      kAuditLog,
      [](const Row& r) -> Result<AuditEntry> {
        AuditEntry e;
        VOREL_ASSIGN(e.agent, r.get<std::string>(0));
        VOREL_ASSIGN(e.tool, r.get<std::string>(1));
        VOREL_ASSIGN(e.summary, r.get<std::string>(2));
        VOREL_ASSIGN(e.outcome, r.get<std::string>(3));
        VOREL_ASSIGN(e.at, r.get<int64_t>(4));
        return e;
      },
      limit);
}

}  // namespace vorel::store::agents
