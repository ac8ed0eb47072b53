// Attachments, inline images, Save all and unsubscribing on a Core over a data folder of the
// test's own; the one-click request goes to tests/peers/servers/https-echo, on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/testing/test_core.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"

namespace vorel::bridge {
namespace {

namespace fs = std::filesystem;

// One base64 attachment part. It opens with the delimiter --b, so the message around it has to
// declare boundary=b and write the closing --b-- itself. The body must arrive already encoded,
// because it is pasted in as it stands.
std::string part(std::string_view type, std::string_view name, std::string_view body) {
  return fmt::format(
      "--b\r\nContent-Type: {}\r\nContent-Disposition: attachment; filename=\"{}\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n{}\r\n",
      type, name, body);
}

// Attachments 0 to 3, then a logo the text shows.
const std::string kWithFiles =
    "From: Ann <ann@x.test>\r\nTo: me@example.org\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See</p><img src=\"cid:logo@x\">\r\n" +
    part("application/pdf", "report.pdf", "UERGMQ==") +  // "PDF1"
    part("application/pdf", "report.pdf", "UERGMg==") +  // "PDF2"
    part("text/plain", "../../evil.txt", "ZXZpbA==") +   // "evil"
    part("text/plain", "/etc/cron.d/x", "eA==") +        // "x"
    "--b\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n--b--\r\n";

// Message 100 in thread 7 carries every file these tests ask for: attachment calls go by the
// message id, so the thread id plays no part here.
class BridgeAttachments : public fixture::CoreFixture {
 protected:
  void SetUp() override {
    sql(fixture::kAccounts);
    add_message(100, 7, "Ann", "ann@x.test", "me@example.org", 1, kWithFiles);
  }
};

// The index counts attachments, not MIME parts: the HTML text is the first part of the mail, yet
// index 0 is the first report.pdf.
TEST_F(BridgeAttachments, ByIndexAndContentId) {
  auto first = wait(core_->attachment(100, 0));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (AttachmentData{"report.pdf", "application/pdf", {'P', 'D', 'F', '1'}}));

  struct Miss {
    int64_t message;
    uint32_t index;
    std::string message_text;
  };
  // Index 7 lies just past the files, while 4000000000 is above the signed 32-bit maximum, so a
  // narrowing conversion would show up as a negative number in the text. For message 555 the error
  // has to name the message, not the index.
  for (const Miss& m : {Miss{100, 7, "not found: attachment 7"},
                        Miss{100, 4000000000u, "not found: attachment 4000000000"},
                        Miss{555, 0, "not found: message 555"}}) {
    auto got = wait(core_->attachment(m.message, m.index));
    ASSERT_FALSE(got) << m.index;
    EXPECT_TRUE(std::holds_alternative<CoreError::NotFound>(got.error().value));
    EXPECT_EQ(got.error().message(), m.message_text);
  }

  // The header says <logo@x>, but the look-up takes the id without angle brackets, as the cid:
  // link in the HTML has it. The part declares no file name, hence the empty name below.
  auto logo = wait(core_->inline_image(100, "logo@x"));
  ASSERT_TRUE(logo) << logo.error().message();
  EXPECT_EQ(logo->name, "");
  EXPECT_EQ(logo->mime_type, "image/png");
  auto none = wait(core_->inline_image(100, "other@x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not found: inline image other@x");
}

TEST_F(BridgeAttachments, SaveAllNeverOverwritesNorLeavesTheFolder) {
  const fs::path folder = dir_ / "Downloads";
  fs::create_directories(folder);
  // Taking the name report.pdf beforehand forces both attachments of that name to be renumbered,
  // and the content "mine" shows afterwards whether the file was touched.
  vorel::testing::write_file(folder / "report.pdf", "mine");

  auto saved = wait(core_->save_attachments(100, folder.string()));
  ASSERT_TRUE(saved) << saved.error().message();
  // Paths come back in attachment order. The two report.pdf files take the next free numbers, 2
  // and 3; the third attachment, whose name climbs with ../, is saved under a neutral name with
  // its number; the slashes of /etc/cron.d/x become dashes.
  const std::vector<std::string> want{
      (folder / "report 2.pdf").string(), (folder / "report 3.pdf").string(),
      (folder / "attachment 3").string(), (folder / "-etc-cron.d-x").string()};
  EXPECT_EQ(*saved, want);
  EXPECT_EQ(vorel::testing::read_file(folder / "report.pdf"), "mine");
  EXPECT_EQ(vorel::testing::read_file(folder / "report 3.pdf"), "PDF2");
  EXPECT_EQ(vorel::testing::read_file(folder / "attachment 3"), "evil");
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  // Nothing but the five files in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 5);

  // Neither level of this path exists: saving reports an error instead of creating the folder.
  // Only the prefix is compared, which leaves the wording after it free.
  auto missing = wait(core_->save_attachments(100, (dir_ / "no" / "such").string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("I/O: ")) << missing.error().message();
}

// The headers land between Subject and Content-Type, so each one passed in must end with \r\n. An
// empty string gives a mail without list headers.
std::string list_mail(std::string_view headers) {
  return fmt::format(
      "From: News <news@lists.test>\r\nTo: me@example.org\r\nSubject: Weekly\r\n{}"
      "Content-Type: text/plain\r\n\r\nHello\r\n",
      headers);
}

// The second header is what makes the address one-click; with List-Unsubscribe alone the same kind
// of link comes back as a page to open.
std::string one_click(std::string_view url) {
  return list_mail(fmt::format(
      "List-Unsubscribe: <{}>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n", url));
}

// The core is left unstarted on purpose, since one test checks what unsubscribing answers before
// start(); the others call it themselves.
class BridgeUnsubscribe : public fixture::CoreFixture {
 protected:
  void SetUp() override { sql(fixture::kAccounts); }
};

TEST_F(BridgeUnsubscribe, OneClickIsRefusedForThisComputerAndPrivateNetworks) {
  add_message(100, 7, "News", "news@lists.test", "me@example.org", 1,
              one_click("https://127.0.0.1/u"));
  auto early = wait(core_->unsubscribe(7));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), (CoreError{CoreError::Failed{"the core has not been started"}}));
  ASSERT_TRUE(core_->start());

  const std::string_view hosts[] = {
      "127.0.0.1",
      "127.8.9.10",
      "localhost",
      "[::1]",
      "10.0.0.1",
      "172.16.5.4",
      "172.31.0.1",
      "192.168.1.1",
      "169.254.169.254",
      "0.0.0.0",
      "[fe80::1]",
      "[fd00::1]",
      "[::ffff:192.168.0.1]",
      "100.64.0.1",
  };
  int64_t thread = 10;
  // Each host gets a thread of its own, from thread 11 with message 1100 on, so an answer can only
  // come from the address under test.
  for (std::string_view host : hosts) {
    ++thread;
    add_message(thread * 100, thread, "News", "news@lists.test", "me@example.org", 1,
                one_click(fmt::format("https://{}/unsubscribe?u=1", host)));
    auto got = wait(core_->unsubscribe(thread));
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error(),
              (CoreError{CoreError::Failed{"cannot unsubscribe: the unsubscribe address leads to "
                                           "this computer or a private network"}}))
        << host;
  }
}

TEST_F(BridgeUnsubscribe, PagesMailAndNoList) {
  ASSERT_TRUE(core_->start());
  // The sender has no display name, so the result is expected to fall back to the address.
  add_message(100, 7, "", "news@lists.test", "me@example.org", 1,
              list_mail("List-Unsubscribe: <https://lists.test/leave?id=3>\r\n"));
  add_message(200, 8, "Plain", "bo@x.test", "me@example.org", 1, list_mail(""));
  add_message(300, 9, "News", "news@lists.test", "me@example.org", 1,
              list_mail("List-Unsubscribe: <mailto:leave@lists.test>\r\n"));

  auto page = wait(core_->unsubscribe(7));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page, (UnsubscribeResult{UnsubscribeResult::OpenPage{
                       "news@lists.test", "https://lists.test/leave?id=3"}}));
  // A mail without the header and a thread that does not exist give the same plain answer, not an
  // error.
  EXPECT_EQ(wait(core_->unsubscribe(8)), (UnsubscribeResult{UnsubscribeResult::NotAList{}}));
  EXPECT_EQ(wait(core_->unsubscribe(99)), (UnsubscribeResult{UnsubscribeResult::NotAList{}}));

  // A mailto: address is answered by queueing a mail, which the single outbox row confirms.
  auto mailed = wait(core_->unsubscribe(9));
  ASSERT_TRUE(mailed) << mailed.error().message();
  EXPECT_EQ(*mailed, (UnsubscribeResult{UnsubscribeResult::Emailed{"News", "leave@lists.test"}}));
  auto queued = root_.store().read(
      [](store::Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM outbox"); });
  EXPECT_EQ(queued, 1);
}

// The one test that lets the request reach loopback, where the echo listens.
TEST_F(BridgeUnsubscribe, OneClickPostsToTheLoopbackEchoOnlyWhenAllowed) {
  vorel::testing::StandIn echo;
  if (auto failure = echo.start("https-echo"); !failure.empty()) VOREL_PEER_MISSING(failure);
  ASSERT_TRUE(core_->start());
  const std::string url = fmt::format("https://127.0.0.1:{}/u/abc", echo.port);
  add_message(100, 7, "News", "news@lists.test", "me@example.org", 1, one_click(url));
  // The echo's record of requests; as long as the file is absent, no request has been recorded.
  const fs::path requests = echo.dir / "requests.jsonl";

  // With the default options even a listening loopback server is refused, and the missing file
  // shows that the refusal came before any request was recorded.
  auto refused = wait(core_->unsubscribe(7));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(requests));

  // The echo's own certificate serves as the CA file for the HTTPS connection. The message stays
  // the same, so the options alone turn the refusal into a success.
  core_->set_one_click_options(
      {.ca_file = (echo.dir / "cert.pem").string(), .timeout_seconds = 10, .allow_loopback = true});
  auto done = wait(core_->unsubscribe(7));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (UnsubscribeResult{UnsubscribeResult::Unsubscribed{"News"}}));
  std::istringstream lines(vorel::testing::read_file(requests));
  std::string line;
  // One JSON object per line: the first is checked field by field, and the failing second getline
  // proves that exactly one request was made.
  ASSERT_TRUE(std::getline(lines, line));
  const auto got = nlohmann::json::parse(line);
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["path"], "/u/abc");
  EXPECT_EQ(got["body"], "List-Unsubscribe=One-Click");
  EXPECT_FALSE(std::getline(lines, line));
  // Nothing went to the outbox.
  auto queued = root_.store().read(
      [](store::Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM outbox"); });
  EXPECT_EQ(queued, 0);
}

}  // namespace
}  // namespace vorel::bridge
