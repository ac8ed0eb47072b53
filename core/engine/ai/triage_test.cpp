// Reading the model's verdict and what the triage prompt carries.
#include "core/engine/ai/triage.h"

#include <gtest/gtest.h>

namespace vorel::ai::triage {
namespace {

TEST(AiTriage, ReadsTheTwoAnswerLines) {
  struct Case {
    std::string_view answer;
    std::optional<Triage> verdict;
  };
  // "category : work" fails because the label must be directly followed by its colon. The row with
  // CRLF passes because each line is trimmed before it is compared.
  const Case cases[] = {
      {"Category: Work\nNeeds_reply: Yes", Triage{"work", true}},
      {"category: workflow\nneeds_reply: no", Triage{"work", false}},
      {"category: spam\nneeds_reply: yes", std::nullopt},
      {"category: work", std::nullopt},
      {"category: work\ncategory: other\nneeds_reply: no", std::nullopt},
      {"category: finance\nneeds_reply: y", Triage{"finance", false}},
      {"category: finance\nneeds_reply: yes, please", Triage{"finance", true}},
      {"category : work\nneeds_reply: yes", std::nullopt},
      {"category: newsletter\r\nneeds_reply: no\r\n", Triage{"newsletter", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.answer), c.verdict) << c.answer;
}

// The sizes pin both texts, so an edit that changes their length must update these numbers too.
TEST(AiTriage, InstructionsAndGrammarAreExact) {
  EXPECT_EQ(kSystem.size(), 748u);
  EXPECT_EQ(kGrammar.size(), 138u);
}

TEST(AiTriage, PromptIsBoundedAndMarksMailingLists) {
  // After 2999 bytes the two-byte é would end at 3001, over kTextLimit, so it is dropped whole.
  // The body is also over the 6000 bytes of message_text, but the marker added there lies beyond
  // the second cut and does not show.
  const std::string body(2999, 'a');
  const std::string raw =
      "From: x@example.test\r\nList-Unsubscribe: <mailto:u@example.test>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
      body + "\xc3\xa9" + std::string(7000, 'b');
  const std::string p = prompt("Shop", "shop@example.test", "Sale", raw);
  EXPECT_EQ(
      p, "From: Shop <shop@example.test>\nSubject: Sale\n(sent through a mailing list)\n\n" + body);
}

}  // namespace
}  // namespace vorel::ai::triage
