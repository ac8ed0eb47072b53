// Recording answers with their reply mails: one mail per answer, and none for an answer that was
// not recorded.
#include "core/protocols/calendar/answer_actions/respond.h"

#include <gtest/gtest.h>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/outbox.h"
#include "tests/support/store_fixture.h"

namespace vorel::calendar::respond {
namespace {

namespace inv = store::invitations;
using model::Response;

class AnswerRecording : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0);");
  }

  // An answer to meeting "m" from account 1 with a freshly built reply mail.
  Recording answer(Response response, std::optional<Response> shown, std::string note = "") {
    Recording r;
    r.uid = "m";
    r.account_id = vorel::model::AccountId{1};
    r.value = inv::GivenAnswer{response, std::move(note), true, std::nullopt};
    compose::Built mail;
    mail.message_id = "r" + std::to_string(++mails_);
    mail.sender = "me@example.com";
    mail.recipients = {"org@example.com"};
    r.mail = mail;
    r.blob = "blob-" + std::to_string(mails_);
    r.shown = shown;
    return r;
  }

  Result<bool> record_now(const Recording& r) {
    return write([&](store::Connection& c) { return record(c, r, 1000); });
  }

  // Outbox rows as "message-id:state", oldest first.
  std::string outbox() {
    return read([](store::Connection& c) {
             return c.query_one<std::string>(
                 "SELECT coalesce(group_concat(message_id || ':' || state, ' '), '') FROM "
                 "(SELECT message_id, state FROM outbox ORDER BY rowid)");
           })
        .value();
  }
  // The Message-ID of the reply the answer points to; "" for none.
  std::string replied() {
    return read([](store::Connection& c) {
             return c.query_one<std::string>(
                 "SELECT coalesce((SELECT o.message_id FROM invitation_answer a JOIN outbox o ON "
                 "o.id = a.reply WHERE a.uid = 'm' AND a.recurrence_id = ''), '')");
           })
        .value();
  }
  void mark_sent(std::string_view message_id) {
    sql("UPDATE outbox SET state = 'sent' WHERE message_id = '" + std::string(message_id) + "'");
  }

  int mails_ = 0;
};

TEST_F(AnswerRecording, TheSameAnswerIsNeverMailedTwice) {
  auto first = record_now(answer(Response::Accepted, std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(outbox(), "r1:queued");
  EXPECT_EQ(replied(), "r1");

  // Again while the first reply waits: no second mail, the first goes now.
  auto again_queued = record_now(answer(Response::Accepted, Response::Accepted));
  ASSERT_TRUE(again_queued) << again_queued.error().text();
  EXPECT_TRUE(*again_queued);
  EXPECT_EQ(outbox(), "r1:queued");
  EXPECT_EQ(replied(), "r1");

  // Again after it went: nothing is queued, the answer keeps pointing at the sent reply.
  mark_sent("r1");
  auto again_sent = record_now(answer(Response::Accepted, Response::Accepted));
  ASSERT_TRUE(again_sent) << again_sent.error().text();
  EXPECT_FALSE(*again_sent);
  EXPECT_EQ(outbox(), "r1:sent");
  EXPECT_EQ(replied(), "r1");
}

TEST_F(AnswerRecording, AChangedAnswerTakesBackTheWaitingReply) {
  ASSERT_TRUE(record_now(answer(Response::Accepted, std::nullopt)));
  auto changed = record_now(answer(Response::Declined, Response::Accepted));
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(outbox(), "r2:queued");
  EXPECT_EQ(replied(), "r2");

  // A different note is a different answer too, and a sent reply stays as it went.
  mark_sent("r2");
  ASSERT_TRUE(record_now(answer(Response::Declined, Response::Declined, "away")));
  EXPECT_EQ(outbox(), "r2:sent r3:queued");
  EXPECT_EQ(replied(), "r3");
}

// Without a shown answer nothing counts as a repeat.
TEST_F(AnswerRecording, AgainNeedsTheShownAnswer) {
  const inv::GivenAnswer accepted{Response::Accepted, "", true, std::nullopt};
  struct Case {
    const char* name;
    std::optional<Response> shown;
    std::optional<inv::GivenAnswer> earlier;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing before", Response::Accepted, std::nullopt, false},
      {"nothing shown", std::nullopt, accepted, false},
      {"shown and given", Response::Accepted, accepted, true},
      {"shown otherwise", Response::NeedsAction, accepted, false},
      {"another note", Response::Accepted, inv::GivenAnswer{Response::Accepted, "x", true, {}},
       false},
      {"not told before", Response::Accepted, inv::GivenAnswer{Response::Accepted, "", false, {}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(again(accepted, c.shown, c.earlier), c.expected);
  }
}

// The answer and its reply go in one transaction: when recording the answer fails, the reply
// queued just before it goes too, so no mail leaves for an answer that was not kept.
TEST_F(AnswerRecording, AFailedAnswerQueuesNoMail) {
  sql("CREATE TRIGGER refuse_answer BEFORE INSERT ON invitation_answer "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto failed = record_now(answer(Response::Accepted, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("disk says no"), std::string::npos);
  EXPECT_EQ(outbox(), "");
  EXPECT_EQ(count("invitation_answer"), 0);
}

TEST_F(AnswerRecording, ASeriesAnswerTakesBackOccurrenceReplies) {
  Recording one = answer(Response::Declined, std::nullopt);
  one.occurrence = model::Moment{*model::Date::from_ymd(2030, 1, 8)};
  ASSERT_TRUE(record_now(one));
  EXPECT_EQ(outbox(), "r1:queued");
  ASSERT_TRUE(record_now(answer(Response::Accepted, std::nullopt)));
  EXPECT_EQ(outbox(), "r2:queued");
  EXPECT_EQ(count("invitation_answer"), 1);
}

}  // namespace
}  // namespace vorel::calendar::respond
