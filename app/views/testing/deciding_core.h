// A fake core's part that records how the user decided on agents, for the tests of the agent
// approval card in any window: a mixin over the fake core the test already uses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorel::views::testing {

template <class Base>
class DecidingCore : public Base {
 public:
  struct Decision {
    int64_t id;
    bool approve;
    std::vector<client::AgentGrant> grants;
    bool operator==(const Decision&) const = default;
  };

  void decideAgent(int64_t agentId, bool approve, std::vector<client::AgentGrant> grants) override {
    decided.push_back({agentId, approve, std::move(grants)});
  }

  std::vector<Decision> decided;
};

}  // namespace vorel::views::testing
