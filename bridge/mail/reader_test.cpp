// The reader's methods on a Core over a data folder of the test's own: a stored conversation
// opened into its view, trusting its image sender, and bodies as styled runs and back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/mail/reader.h"
#include "bridge/testing/test_core.h"

namespace vorel::bridge {
namespace {

std::string mail(std::string_view from, std::string_view headers, std::string_view html) {
  return fmt::format(
      "From: {}\r\nTo: me@example.org\r\nSubject: Lunch\r\n{}MIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n{}\r\n",
      from, headers, html);
}

class BridgeReader : public fixture::CoreFixture {
 protected:
  void SetUp() override {
    sql(fixture::kAccounts);
    // Oldest first: unread from a list with a remote image, read, and the newest, read.
    add_message(100, 7, "Ann", "ann@x.test", "me@example.org", 0,
                mail("Ann <ann@x.test>", "List-Unsubscribe: <https://lists.x.test/u>\r\n",
                     R"(<p>Hi</p><img src="https://i.x.test/a.png">)"));
    add_message(200, 7, "", "bo@x.test", "me@example.org", 1, mail("bo@x.test", "", "<p>No</p>"));
    add_message(300, 7, "Cy", "cy@x.test", "me@example.org", 1, mail("Cy <cy@x.test>", "", "ok"));
  }
};

TEST_F(BridgeReader, OpensAStoredConversation) {
  auto view = wait(core_->open_thread(7, "body{}", 3600));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->thread_id, 7);
  EXPECT_EQ(view->subject, "Lunch");
  EXPECT_EQ(view->message_count, 3u);
  EXPECT_EQ(view->remote_images, 1u);
  EXPECT_EQ(view->image_sender, "ann@x.test");
  EXPECT_FALSE(view->images_trusted);
  EXPECT_TRUE(view->mailing_list);
  EXPECT_EQ(view->files_message_id, std::nullopt);
  EXPECT_TRUE(view->invitations.empty());
  EXPECT_TRUE(view->proposals.empty());
  EXPECT_NE(view->html.find("<style>body{}</style>"), std::string::npos);
  // The first (unread) and the last start open, the middle one closed.
  EXPECT_NE(view->html.find(R"(<details class="vorel-message" open><summary><span )"
                            R"(class="vorel-from">Ann</span>)"),
            std::string::npos);
  EXPECT_NE(view->html.find(R"(<details class="vorel-message"><summary><span )"
                            R"(class="vorel-from">bo@x.test</span>)"),
            std::string::npos);

  // Trusting the sender (blanks trimmed) changes the flag, not the document.
  ASSERT_TRUE(core_->set_sender_trusted("  ann@x.test ", true));
  ASSERT_TRUE(core_->set_sender_trusted("ann@x.test", true));
  ASSERT_TRUE(core_->set_sender_trusted("never@x.test", false));
  auto again = wait(core_->open_thread(7, "body{}", 3600));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->images_trusted);
  EXPECT_EQ(again->html, view->html);
  auto rows = root_.store().read([](store::Connection& c) {
    return c.query_one<int64_t>("SELECT count(*) FROM trusted_sender");
  });
  EXPECT_EQ(rows, 1);

  // Opening marks nothing read.
  auto unread = root_.store().read([](store::Connection& c) {
    return c.query_one<int64_t>("SELECT count(*) FROM message WHERE flags & 1 = 0");
  });
  EXPECT_EQ(unread, 1);
}

TEST_F(BridgeReader, AThreadWithoutMessagesOpensEmpty) {
  auto view = wait(core_->open_thread(99, "", 0));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->message_count, 0u);
  EXPECT_FALSE(view->mailing_list);
  EXPECT_EQ(view->image_sender, "");
}

TEST_F(BridgeReader, BodiesAsRunsAndBack) {
  const std::vector<TextSpan> runs{{"plain ", false, false, false, std::nullopt},
                                   {"bold", true, false, false, std::nullopt},
                                   {" and ", false, false, false, std::nullopt},
                                   {"a link", false, false, false, "https://x.test/"}};
  const std::string body = core_->body_markdown(runs);
  EXPECT_EQ(body, "plain **bold** and [a link](https://x.test/)");
  EXPECT_EQ(core_->body_spans(body), runs);
}

TEST(BridgeInvitationInfo, ANewTimeOnlyWhereTheCardOffersOne) {
  struct Case {
    const char* what;
    std::optional<calendar::card::Proposals> card;
    std::optional<TimeSlot> new_time;
  };
  const Case cases[] = {
      {"no proposals taken", calendar::card::Proposals{false, 100, 200}, std::nullopt},
      {"all-day, no slot", std::nullopt, std::nullopt},
      {"proposals taken", calendar::card::Proposals{true, 100, 200}, TimeSlot{100, 200}},
  };
  for (const Case& c : cases) {
    reader::OpenInvitation open;
    open.message_id = model::MessageId{5};
    open.organizer = "Vur";
    open.new_time = c.card;
    const InvitationInfo info = invitation_info(open);
    EXPECT_EQ(info.new_time, c.new_time) << c.what;
    EXPECT_EQ(info.message_id, 5) << c.what;
    EXPECT_EQ(info.organizer, "Vur") << c.what;
  }
}

// A series' card carries the date's answer and the series' own apart.
TEST(BridgeInvitationInfo, TheSeriesAnswerGoesBesideTheDatesAnswer) {
  reader::OpenInvitation open;
  open.message_id = model::MessageId{5};
  open.occurrence_day = "Tue 5 Jan";
  open.answer = calendar::card::Answer::Accepted;
  EXPECT_EQ(invitation_info(open).answer, EventResponse::Accepted);
  EXPECT_EQ(invitation_info(open).series_answer, std::nullopt);
  open.series_answer = calendar::card::Answer::Declined;
  EXPECT_EQ(invitation_info(open).series_answer, EventResponse::Declined);
}

}  // namespace
}  // namespace vorel::bridge
