/*
 * Pins down what callers can rely on in the core error type: the exact text shown to users, the
 * case reported to the bridge, and the early return of the assignment macro. Two tests walk tables
 * built through the named factories, so the factories are checked together with the text and case
 * lookups. The others build single errors and inspect them directly.
 */
#include "core/base/error/error.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

TEST(Error, TextsCarryTheirKindPrefix) {
  struct Case {
    Error error;
    std::string text;
  };
  // The last two rows are both Kind::Other, whose prefix is empty. The words "background task
  // failed: " belong to the detail, put there by the factory.
  const Case cases[] = {
      {Error::database("disk I/O error"), "database: disk I/O error"},
      {Error::imap("BAD"), "IMAP: BAD"},
      {Error::io("No such file"), "I/O: No such file"},
      {Error::tls("handshake"), "TLS: handshake"},
      {Error::keychain("locked"), "keyring: locked"},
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

// The bridge reports every error under one of four cases, chosen by kind alone.
TEST(Error, CasesFollowTheKind) {
  struct Case {
    Error error;
    Error::Case bridge;
  };
  // The rows with a code or an HTTP status show that those fields have no say: a status of 404 on
  // an Other error still gives Failed, not NotFound.
  const Case cases[] = {
      {Error::invalid_query("mailbox:x needs a mailbox id"), Error::Case::Query},
      {Error::not_found("account 7"), Error::Case::NotFound},
      {Error::sign_in_failed("Google said no"), Error::Case::SignIn},
      {Error::database("disk I/O error"), Error::Case::Failed},
      {Error::imap("APPEND failed: NO [TRYCREATE] x").with_code("TRYCREATE"), Error::Case::Failed},
      {Error::io("No such file"), Error::Case::Failed},
      {Error::tls("handshake"), Error::Case::Failed},
      {Error::keychain("locked"), Error::Case::Failed},
      {Error::other("Microsoft Graph 404: x").with_http_status(404), Error::Case::Failed},
      {Error::background_task("boom"), Error::Case::Failed},
  };
  // The streamed text identifies the failing row, since the loop shares one expectation.
  for (const auto& c : cases) EXPECT_EQ(c.error.case_of(), c.bridge) << c.error.text();
}

// What a peer said travels beside the text without changing it, or what the error equals.
TEST(Error, FieldsLeaveTheTextAndEqualityAlone) {
  using namespace std::chrono_literals;
  const Error plain = Error::other("Microsoft Graph 429: Slow down.");
  const Error full = Error::other("Microsoft Graph 429: Slow down.")
                         .with_cause(Error::Cause::Refused)
                         .with_code("TooManyRequests")
                         .with_said("Slow down.")
                         .with_http_status(429)
                         .with_retry_after(7s);
  EXPECT_EQ(full.text(), plain.text());
  // Equality compares just kind and detail, so a test that cares about the other fields has to
  // check them one by one, as below.
  EXPECT_EQ(full, plain);
  EXPECT_EQ(full.cause(), Error::Cause::Refused);
  EXPECT_EQ(full.code(), "TooManyRequests");
  EXPECT_EQ(full.said(), "Slow down.");
  EXPECT_EQ(full.http_status(), 429);
  EXPECT_EQ(full.retry_after(), 7s);
  // An error built without the with_ calls keeps its defaults, so an absent status is nullopt
  // rather than 0.
  EXPECT_EQ(plain.cause(), Error::Cause::None);
  EXPECT_EQ(plain.code(), "");
  EXPECT_EQ(plain.http_status(), std::nullopt);
  EXPECT_EQ(plain.retry_after(), std::nullopt);
}

TEST(Error, TryPropagatesTheFirstFailure) {
  auto fails = []() -> Result<int> { return std::unexpected(Error::not_found("x")); };
  auto chain = [&]() -> Result<int> {
    // The macro returns the error from the lambda before v is set, so the addition never runs.
    VOREL_ASSIGN(int v, fails());
    return v + 1;
  };
  // This must be an ASSERT, as calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(chain());
  EXPECT_EQ(chain().error().text(), "not found: x");
}

}  // namespace
}  // namespace vorel
