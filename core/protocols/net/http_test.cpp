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
      {411, "Length Required"},
      {413, "Content Too Large"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
      {306, ""},
      {419, ""},
      {599, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace vorel::net
