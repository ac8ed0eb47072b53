#include "core/error/error.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

TEST(Error, TextsCarryTheirKindPrefix) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error::database("disk I/O error"), "database: disk I/O error"},
      {Error::imap("BAD"), "IMAP: BAD"},
      {Error::io("No such file"), "I/O: No such file"},
      {Error::tls("handshake"), "TLS: handshake"},
      {Error::keychain("locked"), "keychain: locked"},
      {Error::sign_in_failed("Google said no"), "sign-in failed: Google said no"},
      {Error::not_found("account 7"), "not found: account 7"},
      {Error::invalid_query("mailbox:x needs a mailbox id"),
       "invalid query: mailbox:x needs a mailbox id"},
      {Error::other("Osty is still using its data. Quit Osty, then open Vorel again."),
       "Osty is still using its data. Quit Osty, then open Vorel again."},
      {Error::background_task("boom"), "background task failed: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(Error, TryPropagatesTheFirstFailure) {
  auto fails = []() -> Result<int> { return std::unexpected(Error::not_found("x")); };
  auto chain = [&]() -> Result<int> {
    VOREL_ASSIGN(int v, fails());
    return v + 1;
  };
  ASSERT_FALSE(chain());
  EXPECT_EQ(chain().error().text(), "not found: x");
}

}  // namespace
}  // namespace vorel
