#include "core/protocols/graph/graph.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <string>

#include "core/protocols/context/context.h"
#include "tests/support/context.h"

namespace vorel::graph {
namespace {

// Each client takes the service root from the context it is made with, so that two contexts in
// one process reach two servers.
TEST(GraphServiceRoot, EachClientTakesTheRootOfItsOwnContext) {
  asio::thread_pool pool(1);
  model::Account account;
  account.kind = model::AccountKind::Graph;
  auto standin = testing::test_context();
  standin->endpoints.graph = "http://127.0.0.1:4001/v1.0";
  auto other = testing::test_context();
  other->endpoints.graph = "http://127.0.0.1:4002/v1.0";
  const auto own = testing::test_context();
  struct Case {
    const char* name;
    std::shared_ptr<const context::Context> context;
    std::string base;  // given in the options
    std::string root;
  };
  const Case cases[] = {
      {"a stand-in", standin, "", "http://127.0.0.1:4001/v1.0"},
      {"another stand-in", other, "", "http://127.0.0.1:4002/v1.0"},
      {"no endpoint named", own, "", "https://graph.microsoft.com/v1.0"},
      {"the options' root first", standin, "https://x.example/v1.0", "https://x.example/v1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.base = c.base;
    auto client = Graph::make(account, pool, c.context, options);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->base(), c.root);
  }
  EXPECT_EQ(service_root(), "https://graph.microsoft.com/v1.0");
}

}  // namespace
}  // namespace vorel::graph
