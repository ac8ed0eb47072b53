// The replay's reading of a refusal: which answers ask for the target folder to be created.
#include "core/protocols/imap/replay.h"

#include <gtest/gtest.h>

#include <string>

#include "core/protocols/imap/client.h"

namespace vorel::imap {
namespace {

// Builds tagged server answers by hand, with no session, turns each into an Error through refused,
// and checks both the fields that Error exposes and the verdict asks_to_create reaches on it.
Response completion(Status status, std::string code, std::string text) {
  Response r;
  r.kind = Response::Kind::Tagged;
  r.tag = "a1";
  r.status = status;
  r.code = std::move(code);
  r.text = std::move(text);
  return r;
}

TEST(ImapReplay, RefusalsCarryTheirCodeAndNamingTrycreateAsksToCreate) {
  struct Case {
    Response done;
    Error::Cause cause;
    std::string code;
    std::string said;
    bool create;
  };
  // The expected code is the first word in upper case: "nonexistent" becomes NONEXISTENT, and
  // "UIDVALIDITY 3857529045" loses its number.
  const Case cases[] = {
      {completion(Status::No, "TRYCREATE", "no such mailbox"), Error::Cause::Refused, "TRYCREATE",
       "no such mailbox", true},
      {completion(Status::No, "nonexistent", "Mailbox doesn't exist: Foo"), Error::Cause::Refused,
       "NONEXISTENT", "Mailbox doesn't exist: Foo", true},
      {completion(Status::No, "OVERQUOTA", "Quota exceeded"), Error::Cause::Refused, "OVERQUOTA",
       "Quota exceeded", false},
      {completion(Status::Bad, "", "Error in IMAP command"), Error::Cause::Rejected, "",
       "Error in IMAP command", false},
      // Servers that leave out the brackets still name what they want.
      {completion(Status::No, "", "Mailbox does not exist (TryCreate)"), Error::Cause::Refused, "",
       "Mailbox does not exist (TryCreate)", true},
      {completion(Status::No, "UIDVALIDITY 3857529045", "x"), Error::Cause::Refused, "UIDVALIDITY",
       "x", false},
  };
  for (const Case& c : cases) {
    Error e = refused(Command("UID MOVE"), c.done);
    // The EXPECT checks let the loop run on after a failure, so the trace tells which row failed.
    SCOPED_TRACE(e.text());
    EXPECT_EQ(e.kind(), Error::Kind::Imap);
    EXPECT_EQ(e.cause(), c.cause);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.said(), c.said);
    // asks_to_create searches only e.text(), so the first row, whose human text lacks the word,
    // holds only while text() includes the code as well.
    EXPECT_EQ(asks_to_create(e), c.create);
  }
  // These errors are made from plain text, not a Response; the brackets around TRYCREATE don't
  // matter to the substring search.
  EXPECT_TRUE(asks_to_create(Error::imap("APPEND failed: NO [TRYCREATE] x")));
  EXPECT_FALSE(asks_to_create(Error::io("Connection reset by peer")));
}

}  // namespace
}  // namespace vorel::imap
