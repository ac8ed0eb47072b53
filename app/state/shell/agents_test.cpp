// The agent side of the app model: starting the agent server outside test mode, with its status
// line, and the user's answer to an agent waiting for approval.
#include <gtest/gtest.h>

#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using testing::AppFixture;
using testing::QuietCore;

class AgentsCore : public QuietCore {
 public:
  void startMcp(std::string socketPath, int32_t utcOffset) override {
    started.emplace_back(socketPath, utcOffset);
    if (refuse) throw testing::failed("the core has not been started");
  }
  void decideAgent(int64_t agentId, bool approve, std::vector<client::AgentGrant> grants) override {
    decided.push_back({agentId, approve, grants});
    if (refuse) throw testing::failed("database: locked");
  }
  struct Decision {
    int64_t id;
    bool approve;
    std::vector<client::AgentGrant> grants;
    bool operator==(const Decision&) const = default;
  };
  bool refuse = false;
  std::vector<std::pair<std::string, int32_t>> started;
  std::vector<Decision> decided;
};

class AppAgents : public AppFixture {
 protected:
  AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.agentFolder = [this]() -> std::expected<std::string, std::string> {
      if (folder.empty())
        return std::unexpected("no runtime folder (XDG_RUNTIME_DIR) for the socket");
      return folder;
    };
    return env;
  }
  std::string folder = "/run/user/1000/vorel";
};

TEST_F(AppAgents, AgentServerStartsOutsideTestModeWithItsStatus) {
  struct Case {
    std::string name;
    bool testMode;
    std::string folder;
    bool refuse;
    std::string status;
    size_t starts;
  };
  const std::vector<Case> cases = {
      {"listening", false, "/run/user/1000/vorel", false,
       "Listening on /run/user/1000/vorel/vorel.sock", 1},
      {"no runtime folder", false, "", false,
       "MCP is off: no runtime folder (XDG_RUNTIME_DIR) for the socket", 0},
      {"refused by the core", false, "/run/user/1000/vorel", true,
       "MCP is off: the core has not been started", 1},
      {"test mode", true, "/run/user/1000/vorel", false, "MCP server not started", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults = platform::MemoryDefaults(c.testMode ? platform::TextMap{{"VorelTestData", "YES"}}
                                                   : platform::TextMap{});
    folder = c.folder;
    auto core = std::make_shared<AgentsCore>();
    core->refuse = c.refuse;
    start(core);
    EXPECT_EQ(model().mcpStatus.get(), c.status);
    ASSERT_EQ(core->started.size(), c.starts);
    if (c.starts) {
      EXPECT_EQ(core->started[0].second, 3600);
    }
    model_.reset();
  }
}

// A server that stops, or never binds its socket, says so where the Agents page reads its status.
TEST_F(AppAgents, AStoppedServerShowsAsStoppedWithItsReason) {
  auto core = std::make_shared<AgentsCore>();
  start(core);
  ASSERT_EQ(model().mcpStatus.get(), "Listening on /run/user/1000/vorel/vorel.sock");
  core->listener->onEvent({client::CoreEvent::AgentServerStopped{"I/O: Too many open files"}});
  time.runUntilIdle();
  EXPECT_EQ(model().mcpStatus.get(), "MCP server stopped: I/O: Too many open files");
}

TEST_F(AppAgents, DecidingClearsTheRequestAndSaysSo) {
  struct Case {
    std::string name;
    bool approve;
    bool refuse;
    std::string toast;
  };
  const std::vector<Case> cases = {
      {"approved", true, false, "Sorter can use Vorel"},
      {"denied", false, false, "Sorter was turned away"},
      // Nothing was stored: the toast says so rather than that the agent was allowed.
      {"the core fails", true, true, "Couldn't save your answer to Sorter: database: locked"},
      {"the core fails to refuse", false, true,
       "Couldn't save your answer to Sorter: database: locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<AgentsCore>();
    start(core);
    core->refuse = c.refuse;
    // Nothing pending: nothing happens.
    model().decideAgent(4, true, {client::AgentGrant::read});
    EXPECT_TRUE(core->decided.empty());
    EXPECT_FALSE(model().toast.get());

    core->listener->onEvent({client::CoreEvent::AgentRequest{4, "Sorter"}});
    time.runUntilIdle();
    model().decideAgent(4, c.approve, {client::AgentGrant::read, client::AgentGrant::draft});
    EXPECT_EQ(core->decided,
              (std::vector<AgentsCore::Decision>{
                  {4, c.approve, {client::AgentGrant::read, client::AgentGrant::draft}}}));
    EXPECT_FALSE(model().pendingAgent.get());
    EXPECT_EQ(model().agentRevision.get(), 2);
    ASSERT_TRUE(model().toast.get());
    EXPECT_EQ(model().toast.get()->text, c.toast);
    model_.reset();
  }
}

// A card answers only for the agent it names while that agent still waits: once the agent is
// decided elsewhere its card is gone, and an answer left over from it decides nothing.
TEST_F(AppAgents, AnAgentDecidedElsewhereTakesItsCardAwayAndALeftOverAnswerDecidesNothing) {
  using Grant = client::AgentGrant;
  using Decision = AgentsCore::Decision;
  struct Case {
    std::string name;
    int64_t pending;  // the agent whose card is up
    int64_t settled;  // the agent decided on the page
    bool cardStays;
  };
  const std::vector<Case> cases = {
      {"the agent of the card", 4, 4, false},
      {"another agent", 4, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<AgentsCore>();
    start(core);
    core->listener->onEvent({client::CoreEvent::AgentRequest{c.pending, "Sorter"}});
    time.runUntilIdle();
    const auto revision = model().agentRevision.get();
    model().settleAgent(c.settled, true, {Grant::read, Grant::draft});
    model().settleAgent(c.settled, false, {});
    EXPECT_EQ(model().agentRevision.get(), revision + 2);
    EXPECT_EQ(model().pendingAgent.get().has_value(), c.cardStays);
    // What a card left up would send: the revoked agent is not let in again.
    model().decideAgent(c.settled, true, {Grant::read, Grant::organize, Grant::draft});
    std::vector<Decision> expected = {{c.settled, true, {Grant::read, Grant::draft}},
                                      {c.settled, false, {}}};
    if (c.cardStays) {
      EXPECT_EQ(core->decided, expected);
      // The card still up answers for its own agent.
      model().decideAgent(c.pending, false, {});
      expected.push_back({c.pending, false, {}});
      EXPECT_FALSE(model().pendingAgent.get());
    }
    EXPECT_EQ(core->decided, expected);
    model_.reset();
  }
}

// Agents that ask while a card is up get theirs in turn, each once however often it asks, and
// one decided elsewhere (the Agents page) waits no longer.
TEST_F(AppAgents, AgentsWaitingForTheCardGetItInTurn) {
  auto core = std::make_shared<AgentsCore>();
  start(core);
  const auto ask = [&](int64_t id, std::string name) {
    core->listener->onEvent({client::CoreEvent::AgentRequest{id, std::move(name)}});
    time.runUntilIdle();
  };
  int shown = 0;
  auto watch = model().pendingAgent.observe([&] { ++shown; });
  ask(1, "First");
  ask(2, "Second");
  ask(1, "First");
  ask(3, "Third");
  ask(2, "Second");
  ask(4, "Fourth");
  EXPECT_EQ(model().pendingAgent.get(), (PendingAgent{1, "First"}));
  EXPECT_EQ(shown, 1) << "the card up is left as it is";
  EXPECT_EQ(model().agentRevision.get(), 6);

  model().decideAgent(1, true, {client::AgentGrant::read});
  EXPECT_EQ(model().pendingAgent.get(), (PendingAgent{2, "Second"}));
  // A card left over for an agent no longer shown answers nothing.
  model().decideAgent(1, false, {});
  EXPECT_EQ(model().pendingAgent.get(), (PendingAgent{2, "Second"}));
  model().settleAgent(3, true, {client::AgentGrant::read});
  model().decideAgent(2, false, {});
  EXPECT_EQ(model().pendingAgent.get(), (PendingAgent{4, "Fourth"}));
  model().decideAgent(4, false, {});
  EXPECT_FALSE(model().pendingAgent.get());
  EXPECT_EQ(core->decided, (std::vector<AgentsCore::Decision>{{1, true, {client::AgentGrant::read}},
                                                              {3, true, {client::AgentGrant::read}},
                                                              {2, false, {}},
                                                              {4, false, {}}}));
  // Asked for again after its decision (it was still waiting when it called), it comes back.
  ask(2, "Second");
  EXPECT_EQ(model().pendingAgent.get(), (PendingAgent{2, "Second"}));
}

// A page decision the core fails to store leaves the card up: the agent is still waiting.
TEST_F(AppAgents, APageDecisionThatFailsLeavesTheCardUp) {
  auto core = std::make_shared<AgentsCore>();
  start(core);
  core->listener->onEvent({client::CoreEvent::AgentRequest{4, "Sorter"}});
  time.runUntilIdle();
  core->refuse = true;
  model().settleAgent(4, true, {client::AgentGrant::read});
  EXPECT_EQ(model().pendingAgent.get(), (PendingAgent{4, "Sorter"}));
  EXPECT_FALSE(model().toast.get());
}

}  // namespace
}  // namespace vorel::app
