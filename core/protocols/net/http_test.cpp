// Tests of the HTTP helpers that need no server.
#include "core/protocols/net/http.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vorel::net {
namespace {

// One table serves every caller that words an HTTP refusal: the feeds, the model downloads and
// the one-click unsubscribe.
TEST(HttpReason, PhraseByStatus) {
  struct Case {
    long status;
    std::string_view phrase;
  };
  const Case cases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {410, "Gone"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {503, "Service Unavailable"},
      {599, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace vorel::net
