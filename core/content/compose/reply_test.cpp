/*
 * Checks the drafts that reply() builds from raw mail text. The fixture stores one account and one
 * message row, and run() hands reply() a raw message next to that row's id, so the account's
 * address and signature and the date come from the store while the recipients, subject, references
 * and quoted text come from the raw bytes. The main test walks a table of cases and compares the
 * draft's fields with the expected ones. Two shorter tests cover the round trip of escaped text
 * and the two ways a call fails.
 */
#include "core/content/compose/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/content/rich/rich.h"
#include "tests/support/store_fixture.h"

namespace vorel::compose {
namespace {

using model::Compose;

// 5 Dec 2026, 08:05 UTC; shown at UTC+1.
constexpr int64_t kDate = 1796457900;
constexpr int64_t kOffset = 3600;
// The signature as a draft carries it: two line feeds ahead of it, and the two that end the stored
// value dropped.
const std::string kSigned = "\n\nCheers,\nMe";

class ComposeReply : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created, signature) VALUES "
        "(1, 'imap', 'Me@Example.org', 'me', 'r1', 0, 'Cheers,\nMe\n\n');"
        "INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES "
        "(7, 1, 'r7', 1, 1796457900);");
  }

  // The default id is the row made in SetUp; another id reaches the path where the row is not
  // found.
  Result<Compose> run(std::string_view raw, ReplyMode mode, int64_t id = 7) {
    return read(
        [&](store::Connection& c) { return reply(c, model::MessageId{id}, raw, mode, kOffset); });
  }
};

// The Cc line repeats addresses on purpose: the own one in capitals, Bob again from To in another
// case, and Carol twice. The body holds markup characters and ends in a blank line, which the
// quoted text is expected to lose.
const std::string kPlans =
    "From: Ann Lee <ann@x.org>\r\n"
    "To: Me <me@example.org>, Bob <bob@y.org>\r\n"
    "Cc: carol@z.org, ME@example.org, Bob <BOB@y.org>, Carol <Carol@Z.org>, dave@w.org\r\n"
    "Subject: Plans\r\n"
    "Message-ID: <m1@x.org>\r\n"
    "References: <r0@x.org>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Line *one*\r\n"
    "\r\n"
    "[two]\r\n\r\n";

TEST_F(ComposeReply, Prefill) {
  // An empty line is quoted as a bare ">" with no blank after it. The quote mark itself stays
  // unescaped, while the stars and brackets of the message get a backslash.
  const std::string quoted_plans =
      "On 5 Dec 2026, 09:05, Ann Lee wrote:\n> Line \\*one\\*\n>\n> \\[two\\]";
  struct Case {
    std::string name;
    std::string raw;
    ReplyMode mode;
    std::string to, cc, subject;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::string body;
  };
  // A reply's references are the message's own list plus its id, so r0 then m1; a forward starts
  // from m1 alone. Without a Message-ID both fields stay empty.
  const std::vector<Case> cases = {
      {"reply",
       kPlans,
       ReplyMode::Reply,
       "Ann Lee <ann@x.org>",
       "",
       "Re: Plans",
       "m1@x.org",
       {"r0@x.org", "m1@x.org"},
       kSigned + "\n\n" + quoted_plans},
      {"reply all: no own address, no repeat of to, first of case variants",
       kPlans,
       ReplyMode::ReplyAll,
       "Ann Lee <ann@x.org>",
       "Bob <bob@y.org>, carol@z.org, dave@w.org",
       "Re: Plans",
       "m1@x.org",
       {"r0@x.org", "m1@x.org"},
       kSigned + "\n\n" + quoted_plans},
      {"forward",
       kPlans,
       ReplyMode::Forward,
       "",
       "",
       "Fwd: Plans",
       std::nullopt,
       {"m1@x.org"},
       kSigned + "\n\n" +
           rich::escape("---------- Forwarded message ----------\nFrom: Ann Lee <ann@x.org>\n"
                        "Date: 5 Dec 2026, 09:05\nSubject: Plans\n"
                        "To: Me <me@example.org>, Bob <bob@y.org>\n\nLine *one*\n\n[two]")},
      {"reply-to wins over from; lowercase re: kept",
       "From: \"Lee, Ann\" <ann@x.org>\r\nReply-To: List <list@x.org>\r\nTo: me@example.org\r\n"
       "Subject: re: Hi\r\n\r\nyo\r\n",
       ReplyMode::Reply,
       "List <list@x.org>",
       "",
       "re: Hi",
       std::nullopt,
       {},
       kSigned + "\n\nOn 5 Dec 2026, 09:05, Lee, Ann wrote:\n> yo"},
      {"own sent message goes to its other recipients",
       "From: Me <ME@example.org>\r\nTo: Bob <bob@y.org>, me@example.org\r\nCc: c@z.org\r\n"
       "Subject: Fwd: thing\r\n\r\nx\r\n",
       ReplyMode::ReplyAll,
       "Bob <bob@y.org>",
       "c@z.org",
       "Re: Fwd: thing",
       std::nullopt,
       {},
       kSigned + "\n\nOn 5 Dec 2026, 09:05, Me wrote:\n> x"},
      {"own message to oneself only goes back to oneself; empty subject and body",
       "From: me@example.org\r\nTo: me@example.org\r\n\r\n",
       ReplyMode::Reply,
       "me@example.org",
       "",
       "",
       std::nullopt,
       {},
       kSigned + "\n\nOn 5 Dec 2026, 09:05, me@example.org wrote:\n"},
      {"forward of an empty body ends with the To line and two line feeds",
       "From: a@x.org\r\nTo: Bob <bob@y.org>\r\nSubject: Empty\r\n\r\n",
       ReplyMode::Forward,
       "",
       "",
       "Fwd: Empty",
       std::nullopt,
       {},
       kSigned + "\n\n---------- Forwarded message ----------\nFrom: a@x.org\n"
                 "Date: 5 Dec 2026, 09:05\nSubject: Empty\nTo: Bob <bob@y.org>\n\n"},
  };
  for (const auto& c : cases) {
    auto draft = run(c.raw, c.mode);
    // Stops the test at the first failed draft, since the checks below read through it.
    ASSERT_TRUE(draft) << c.name << ": " << draft.error().text();
    EXPECT_EQ(draft->account_id, model::AccountId{1}) << c.name;
    EXPECT_EQ(draft->to, c.to) << c.name;
    EXPECT_EQ(draft->cc, c.cc) << c.name;
    EXPECT_EQ(draft->bcc, "") << c.name;
    EXPECT_EQ(draft->subject, c.subject) << c.name;
    EXPECT_EQ(draft->in_reply_to, c.in_reply_to) << c.name;
    EXPECT_EQ(draft->references, c.references) << c.name;
    EXPECT_EQ(draft->body, c.body) << c.name;
    bool forward = c.mode == ReplyMode::Forward;
    // A forward does not answer the stored message, so the link to it must be unset.
    EXPECT_EQ(draft->replying_to, forward ? std::nullopt : std::optional(model::MessageId{7}))
        << c.name;
    EXPECT_TRUE(draft->attachments.empty());
    EXPECT_FALSE(draft->draft_id);
  }
}

TEST_F(ComposeReply, QuotedMarkupComesBackLiterally) {
  auto draft = run(kPlans, ReplyMode::Reply);
  ASSERT_TRUE(draft);
  std::string text = rich::to_text(draft->body);
  // Escaping has to be undone in full: "\*one\*" in the body reads as "*one*" again, both as text
  // and as HTML.
  EXPECT_NE(text.find("> Line *one*\n>\n> [two]"), std::string::npos) << text;
  EXPECT_NE(rich::to_html(draft->body).find("Line *one*"), std::string::npos);
}

TEST_F(ComposeReply, Failures) {
  auto missing = run(kPlans, ReplyMode::Reply, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Database);
  // The row exists here, so the failure can come only from the empty bytes.
  auto unreadable = run("", ReplyMode::Reply);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "could not read the message");
}

}  // namespace
}  // namespace vorel::compose
