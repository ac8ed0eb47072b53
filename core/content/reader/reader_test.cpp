// Tests of the reader's thread model: reading a conversation from the store (duplicates,
// subjects, VIPs), date texts, which messages start expanded, the invitations and proposals the
// cards offer, and whole opens over stored sources with remote images and a missing source.
#include "core/content/reader/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <string>
#include <vector>

#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/sections.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorel::reader {
namespace {

using calendar::card::Answer;
using calendar::card::Answering;
using calendar::card::Card;
using calendar::card::EventCard;
using calendar::card::Occurrence;
using calendar::card::Proposals;
using calendar::card::Proposed;
using calendar::card::ReplyCard;
using model::MessageId;

// Foreign rows for the messages the tests insert, which belong to account 1. Thread 7 is the one
// being read, and thread 8 gives an unrelated message somewhere to live.
constexpr std::string_view kAccounts =
    "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
    "(1, 'imap', 'me@example.org', 'me', 'me:1', 0);"
    "INSERT INTO thread (id, account_id) VALUES (7, 1), (8, 1);";

class ReaderMessages : public testing::StoreFixture {};

// Rows go in out of id order, with 300 first, so the expected order has to come from the query and
// not from insertion.
TEST_F(ReaderMessages, SkipsRepeatedMessageIdsAndTakesFirstSubject) {
  sql(kAccounts);
  // Row 300 repeats the Message-ID of row 200 and is dropped. Row 100 has an empty subject, so the
  // subject comes from row 200: "Plans", not "Re: Plans". Rows 100 and 400 both have a NULL
  // Message-ID, which must not make them duplicates of each other. Row 500 belongs to thread 8 and
  // must not show up.
  sql("INSERT INTO vip (address) VALUES ('ANN@x.test');"
      "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, from_name, "
      "from_addr, to_addrs, subject, snippet, flags) VALUES "
      "(300, 1, 'c', 7, 'a@x', 30, '', 'bo@x.test', 'me', 'Re: Plans', 'third', 1),"
      "(100, 1, 'a', 7, NULL, 10, 'Ann', 'ann@x.test', 'me', '', 'first', 0),"
      "(200, 1, 'b', 7, 'a@x', 20, 'Bo', 'bo@x.test', 'me, you', 'Plans', 'second', 1),"
      "(400, 1, 'd', 7, NULL, 40, 'Ann', 'ann@x.test', 'me', 'Later', 'fourth', 0),"
      "(500, 1, 'e', 8, 'z@x', 50, 'Cy', 'cy@x.test', 'me', 'Other', 'elsewhere', 0);");
  auto read =
      this->read([](store::Connection& c) { return thread_messages(c, model::ThreadId{7}); });
  ASSERT_TRUE(read) << read.error().text();
  auto& [subject, messages] = *read;
  EXPECT_EQ(subject, "Plans");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (ThreadMessage{MessageId{100}, "Ann", "ann@x.test", "me", "", 10, "first",
                                        0, true, model::AccountId{1}}));
  EXPECT_EQ(messages[1].id, MessageId{200});  // the copy of a@x, kept as its oldest row
  EXPECT_EQ(messages[1].to_addrs, "me, you");
  EXPECT_FALSE(messages[1].vip);
  EXPECT_EQ(messages[2].id, MessageId{400});  // a second message without a Message-ID

  // Thread 9 has no row at all; that is a successful empty read, not an error.
  auto empty =
      this->read([](store::Connection& c) { return thread_messages(c, model::ThreadId{9}); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_TRUE(empty->second.empty());
}

// Index 2 of 3 is the last message and opens although seen. The other cases show that only the
// seen bit counts: a flagged but unseen message still opens, so a test for flags being zero would
// be wrong.
TEST(ReaderExpanded, LastAlwaysOthersWhileUnread) {
  EXPECT_TRUE(expanded(2, 3, model::flag::kSeen));
  EXPECT_TRUE(expanded(0, 3, 0));
  EXPECT_TRUE(expanded(0, 3, model::flag::kFlagged));
  EXPECT_FALSE(expanded(1, 3, model::flag::kSeen | model::flag::kFlagged));
}

TEST(ReaderOpenItems, InvitationsAndProposalsInMessageThenCardOrder) {
  std::vector<ThreadMessage> messages(2);
  // With both messages seen, only position decides expansion: items from the first message are
  // closed, items from the second, being last, are expanded.
  messages[0].flags = model::flag::kSeen;
  messages[1].flags = model::flag::kSeen;

  EventCard series;
  // The occurrence supplies both occurrence_day and one_occurrence. The answer for the date and
  // the one for the series differ, so mixing them up would fail the comparison below.
  series.answering =
      Answering{MessageId{1}, "Ann", Occurrence{"Tue 5 Mar", true}, Proposals{true, 100, 200}};
  series.answer = Answer::Accepted;
  series.series_answer = Answer::Declined;
  EventCard single;
  single.answering = Answering{MessageId{2}, "", std::nullopt, std::nullopt};
  EventCard proposal;
  proposal.proposed = Proposed{"Bo", MessageId{3}, std::nullopt, false};
  EventCard unsent;  // a proposal without a message gives nothing
  unsent.proposed = Proposed{"Cy", std::nullopt, std::nullopt, false};

  // The messages keep default ids, so the ids 1, 2 and 3 in the results can only come from the
  // cards. The reply card sits between two useful cards and must add nothing.
  std::vector<std::vector<Card>> cards = {{series, ReplyCard{"h", "a", {}}, proposal},
                                          {unsent, single}};
  auto [invitations, proposals] = open_items(messages, cards);
  ASSERT_EQ(invitations.size(), 2u);
  EXPECT_EQ(invitations[0],
            (OpenInvitation{MessageId{1}, false, Answer::Accepted, std::string("Tue 5 Mar"), true,
                            "Ann", Proposals{true, 100, 200}, Answer::Declined}));
  EXPECT_EQ(invitations[1], (OpenInvitation{MessageId{2}, true, std::nullopt, std::nullopt, false,
                                            "", std::nullopt, std::nullopt}));
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0], (OpenProposal{"Bo", MessageId{3}, false}));
}

TEST(ReaderImageSenders, AsWrittenUniqueAndOnlyWithAddress) {
  std::vector<ThreadMessage> messages(5);
  messages[0].from_addr = "Bo@X.test";
  messages[1].from_addr = "bo@x.test";
  messages[2].from_addr = "";
  messages[3].from_addr = "ann@x.test";
  messages[4].from_addr = "bo@x.test";
  // Messages 0 and 3 have no remote images, and message 2 has five but no address. Messages 1 and
  // 4 share one spelling, so a single sender is left.
  std::vector<uint32_t> remote = {0, 2, 5, 0, 1};
  EXPECT_EQ(image_senders(messages, remote), std::vector<std::string>{"bo@x.test"});
  // Two spellings are two senders, in plain text order (capitals first).
  remote = {1, 1, 0, 1, 0};
  EXPECT_EQ(image_senders(messages, remote),
            (std::vector<std::string>{"Bo@X.test", "ann@x.test", "bo@x.test"}));
  remote = {1, 0, 0, 0, 0};
  EXPECT_EQ(image_senders(messages, remote), std::vector<std::string>{"Bo@X.test"});
  remote = {0, 0, 3, 0, 0};
  EXPECT_TRUE(image_senders(messages, remote).empty());
}

// Builds a minimal message with CRLF line ends; the empty line after Content-Type is what
// separates the headers from the body.
std::string mail(std::string_view from, std::string_view type, std::string_view body) {
  return fmt::format(
      "From: {}\r\nTo: me@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: {}; charset=utf-8\r\n\r\n{}\r\n",
      from, type, body);
}

class ReaderOpen : public ::testing::Test {
 protected:
  // Stores raw as message id of thread 7 (no blob when raw is empty) and returns the id.
  void add(int64_t id, std::string_view from_addr, std::string_view raw, int flags) {
    // The blob is stored first because the row has to name it. An empty name becomes NULL through
    // nullif below, which is how a message without a source is recorded.
    std::string blob = raw.empty() ? std::string() : core_.blobs().put(raw).value();
    // The id also serves as the remote id and as the date in seconds, so a higher id is a later
    // message. The NULL Message-ID keeps the rows from being merged as duplicates.
    auto done = core_.store().write([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, from_name, "
          "from_addr, subject, flags, blob) VALUES (?1, 1, ?2, 7, NULL, ?3, '', ?4, 'Lunch', ?5, "
          "nullif(?6, ''))",
          id, std::to_string(id), id, std::string(from_addr), flags, blob);
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  Result<ThreadDetail> open() {
    // The stored sources alone: a message without one has none to show.
    SourceFn source = [this](model::MessageId id) -> asio::awaitable<Result<std::string>> {
      auto blob = core_.store().read(
          [id](store::Connection& c) { return store::messages::message_blob(c, id); });
      // Two layers to unwrap: the outer result fails when the store cannot be read, the inner
      // optional is empty when the row has no blob.
      if (!blob) co_return std::unexpected(blob.error());
      if (!*blob) co_return std::unexpected(Error::not_found("no stored source"));
      co_return core_.blobs().get(**blob);
    };
    // The coroutine takes the source, pool and style text by reference, so they must live until it
    // finishes; run_sync hands back the finished result while they are still in scope. Offset 0
    // keeps the date texts in UTC.
    return testing::run_sync(open_thread(core_, pool_, source, model::ThreadId{7}, css_, 0));
  }

  // Member order matters: the core opens its data inside this directory, and since members are
  // destroyed in reverse, the core is gone before the directory is.
  testing::TempDir dir_;
  root::Vorel core_ = root::Vorel::open(dir_ / "data").value();
  asio::thread_pool pool_{2};
  std::string css_ = "body{}";

  void SetUp() override {
    auto done =
        core_.store().write([](store::Connection& c) { return c.execute_batch(kAccounts); });
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(ReaderOpen, RemoteImagesFromOneSenderAndAMissingSource) {
  add(100, "ann@x.test", mail("Ann <ann@x.test>", "text/plain", "> quoted\nHello"), 1);
  add(200, "Bo@X.test", mail("Bo <Bo@X.test>", "text/html", R"(<img src="https://i.test/a.png">)"),
      1);
  add(300, "bo@x.test",
      mail("Bo <bo@x.test>", "text/html",
           R"(<p>x</p><img src="http://i.test/b.png"><img src="https://i.test/c.png">)"),
      0);
  add(400, "cy@x.test", "", 1);  // no blob and no mailbox: its source cannot be fetched

  auto detail = open();
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->subject, "Lunch");
  ASSERT_EQ(detail->messages.size(), 4u);
  // The plain text message and the one without a source count zero. Both http and https images
  // count, so the total is 0 + 1 + 2 + 0 = 3.
  EXPECT_EQ(detail->remote_per_message, (std::vector<uint32_t>{0, 1, 2, 0}));
  EXPECT_EQ(detail->remote_images, 3u);
  // Two spellings of an address are two senders, each trusted or not as written.
  EXPECT_EQ(detail->image_sender, std::nullopt);
  EXPECT_FALSE(detail->images_trusted);
  EXPECT_EQ(detail->files_message_id, std::nullopt);
  EXPECT_TRUE(detail->invitations.empty());
  const std::string& html = detail->html;
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("<style>body{}</style>"), std::string::npos);
  // The stored sender name is empty, so the summary falls back to the address. Without the open
  // attribute the message starts collapsed.
  EXPECT_NE(
      html.find(
          R"(<details class="vorel-message"><summary><span class="vorel-from">ann@x.test</span>)"),
      std::string::npos);
  EXPECT_NE(html.find(R"(<span class="vorel-quote">&gt;&#32;quoted</span><br>Hello<br>)"),
            std::string::npos);
  // Message 300 is open because it is unread, although it is not the last.
  EXPECT_NE(
      html.find(
          R"(<details class="vorel-message" open><summary><span class="vorel-from">bo@x.test</span>)"),
      std::string::npos);
  // The failed source leaves an empty body and does not fail the open.
  EXPECT_NE(html.find(R"(id="m400"><div class="vorel-plain"></div></div></details>)"),
            std::string::npos);
  // Message 100 is dated 100 seconds after the epoch, 00:01:40, shown to the minute.
  EXPECT_NE(html.find("<span class=\"vorel-date\">1&#32;Jan&#32;1970,&#32;00:01</span>"),
            std::string::npos);

  // The store keeps one trust for an address in any case, so both spellings are trusted.
  auto trust = core_.store().write([](store::Connection& c) {
    return store::sections::set_sender_trusted(c, "bo@x.test", true);
  });
  ASSERT_TRUE(trust) << trust.error().text();
  // A detail is a snapshot, so the new trust is seen only by opening again.
  detail = open();
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->images_trusted);
}

TEST_F(ReaderOpen, TwoImageSendersOrNoneAndAnEmptyThread) {
  auto empty = open();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_EQ(empty->subject, "");
  // No images means no senders, and a plain "all senders are trusted" would be true for an empty
  // list; the result must still be false.
  EXPECT_FALSE(empty->images_trusted);

  add(100, "", mail("undisclosed:;", "text/html", R"(<img src="https://i.test/a.png">)"), 1);
  auto anonymous = open();
  ASSERT_TRUE(anonymous);
  // The image is counted even though no sender can be named for it.
  EXPECT_EQ(anonymous->remote_images, 1u);
  EXPECT_EQ(anonymous->image_sender, std::nullopt);
  EXPECT_FALSE(anonymous->images_trusted);

  add(200, "ann@x.test", mail("ann@x.test", "text/html", R"(<img src="https://i.test/b.png">)"), 1);
  add(300, "bo@x.test", mail("bo@x.test", "text/html", R"(<img src="https://i.test/c.png">)"), 1);
  auto store = core_.store().write([](store::Connection& c) -> Result<void> {
    VOREL_TRY(store::sections::set_sender_trusted(c, "ann@x.test", true));
    return store::sections::set_sender_trusted(c, "bo@x.test", true);
  });
  ASSERT_TRUE(store);
  auto both = open();
  ASSERT_TRUE(both);
  // A single sender to offer exists only when there is exactly one, whereas trust can hold for
  // several at once.
  EXPECT_EQ(both->image_sender, std::nullopt);
  EXPECT_TRUE(both->images_trusted);
}

// Trust is saved and looked up with the same capitals, so folding the address on the way to the
// lookup would break this case.
TEST_F(ReaderOpen, ASenderTrustedWithCapitalsIsFound) {
  add(100, "Cy@X.test", mail("Cy@X.test", "text/html", R"(<img src="https://i.test/a.png">)"), 1);
  auto trust = core_.store().write([](store::Connection& c) {
    return store::sections::set_sender_trusted(c, "Cy@X.test", true);
  });
  ASSERT_TRUE(trust) << trust.error().text();
  auto detail = open();
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->image_sender, "Cy@X.test");
  EXPECT_TRUE(detail->images_trusted);
}

}  // namespace
}  // namespace vorel::reader
