// Compose, drafts and sending through the Core object on a temporary data folder: the blank
// message's sender, answers to a stored conversation, a forward's files, the drafts, and the
// outbox as far as the engine keeps it without a server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/compose/compose.h"
#include "bridge/testing/core_calls.h"
#include "bridge/wire/runtime.h"
#include "core/data/root/vorel.h"
#include "tests/support/context.h"
#include "tests/support/temp_dir.h"

namespace vorel::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the core reports so that a test can count it later. The lock lets events arrive on
// one thread while the test counts on another.
class Events : public CoreListener {
 public:
  void on_event(const CoreEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  size_t lists_changed() {
    std::lock_guard lock(mutex_);
    // holds_alternative gives a bool, so each ListsChanged adds 1 and every other kind of event
    // adds 0.
    size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<CoreEvent::ListsChanged>(e.value);
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<CoreEvent> events_;
};

// Ann's question to me and Bob, and Bob's answer to all with two attachments, one of them named
// to climb out of any folder it is written to.
const std::string kQuestion =
    "From: Ann Lee <ann@x.org>\r\nTo: Me <me@example.org>, Bob <bob@y.org>\r\n"
    "Subject: Plans\r\nMessage-ID: <q1@x.org>\r\nDate: Sat, 5 Dec 2026 08:05:00 +0000\r\n"
    "\r\nLunch?\r\n";
const std::string kAnswer =
    "From: Bob <bob@y.org>\r\nTo: Ann Lee <ann@x.org>\r\nCc: me@example.org\r\n"
    "Subject: Re: Plans\r\nMessage-ID: <a1@y.org>\r\nIn-Reply-To: <q1@x.org>\r\n"
    "References: <q1@x.org>\r\nDate: Sat, 5 Dec 2026 09:05:00 +0000\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nYes, see the menu.\r\n"
    "--b\r\nContent-Type: text/plain; name=\"menu.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"menu.txt\"\r\n\r\nSoup\r\n"
    "--b\r\nContent-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"../../../escape.sh\"\r\n\r\nrm\r\n"
    "--b--\r\n";
constexpr int64_t kThread = 5;
// 1796457900 is the question's Date header in Unix seconds, shifted to leave the low 20 bits zero.
// The answer's id is one higher. store_message gives both rows date 0, so the date column cannot
// tell which is newer.
constexpr int64_t kQuestionId = int64_t{1796457900} << 20;
constexpr int64_t kAnswerId = kQuestionId + 1;

// Binary mode keeps the bytes as they were written. A file that cannot be opened yields an empty
// string, so a missing copy shows up as a failed comparison with its expected text.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Works on one data folder through two handles: core_ is the object under test, and root_ writes
// accounts and messages straight into the store behind it. A test adds its rows first, and calls
// start() only if it needs the engine.
class BridgeCompose : public ::testing::Test {
 protected:
  void SetUp() override {
    // No AI, no calendar work, and message files kept, so that only compose's own work runs.
    core_ = Core::open_in((dir_ / "data").string(), events_,
                          OpenOptions{.context = testing::test_context(clock_, dir_ / "data"),
                                      .ai = false,
                                      .calendars = false,
                                      .blob_collection_delay = std::chrono::seconds(1'000'000)})
                .value();
    root_.emplace(root::Vorel::open(dir_ / "data").value());
  }

  // Takes several statements in one string. A failed ASSERT returns from this helper alone, so the
  // test is marked as failed but still runs on to its next line.
  void sql(std::string_view statements) {
    auto done =
        root_->store().write([&](store::Connection& c) { return c.execute_batch(statements); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Account 1, me@example.org, signed "Cheers"; with an IMAP host but no SMTP host it can answer
  // but has no worker to start.
  void add_me() {
    // imap_host is empty and smtp_host is set, which new_compose passes over as synthetic. The
    // tests using this account therefore never ask for a blank message; they name account 1
    // themselves or get it from the stored message.
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created, signature, "
        "imap_host, smtp_host) VALUES (1, 'imap', 'me@example.org', 'me', 'r1', 0, "
        "'Cheers', '', 'smtp.example.org')");
  }
  void store_message(int64_t id, const std::string& raw) {
    // The blob goes in first because the row has to carry the key that put returns. The row is
    // tied to account 1, so add_me comes before this in each test.
    std::string blob = root_->blobs().put(raw).value();
    sql(
        fmt::format("INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) "
                    "VALUES ({}, 1, 'r{}', {}, 0, '{}')",
                    id, id, kThread, blob));
  }
  // Needed before saving or discarding a draft, sending or cancelling, which go through the
  // engine. Answers and draft reads work on the store without it.
  void start() {
    auto started = core_->start();
    ASSERT_TRUE(started) << started.error().message();
  }
  std::expected<ComposeData, CoreError> reply(int64_t thread, ReplyMode mode) {
    return fixture::wait(*core_, core_->reply_compose(thread, mode, 3600));
  }
  // Must match the path reply_compose builds: the data folder, "forwards", then the id of the
  // message being forwarded, not of its conversation.
  fs::path forwards() { return dir_ / "data" / "forwards" / std::to_string(kAnswerId); }

  // Declared first so that it is destroyed last, after root_ and core_ have let go of the files in
  // the folder.
  testing::TempDir dir_;
  // Shared with the core through its context, so advancing it here moves the core's time without
  // any real waiting.
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<Core> core_;
  std::optional<root::Vorel> root_;  // the same folder, for the test's own writes
};

TEST(BridgeComposeData, ConvertsFieldForFieldBothWays) {
  ComposeData data{
      3,          "Ann <ann@x.org>",
      "b@y.org",  "c@z.org",
      "Plans",    "**Hi**",
      "q1@x.org", {"r0@x.org", "q1@x.org"},
      kAnswerId,  {{"a.txt", "text/plain", "/tmp/a.txt"}, {"b.pdf", "application/pdf", "/b"}},
      7};
  model::Compose core = to_core_compose(data);
  // The ids and files change type on the way across, so they are checked on the core's side as
  // well as by the round trip.
  EXPECT_EQ(core.account_id, model::AccountId{3});
  EXPECT_EQ(core.replying_to, model::MessageId{kAnswerId});
  EXPECT_EQ(core.attachments.at(1), (model::AttachmentFile{"b.pdf", "application/pdf", "/b"}));
  EXPECT_EQ(to_compose_data(core), data);
  // Unset ids must stay unset: an empty message may not come back with account 0 or draft 0.
  EXPECT_EQ(to_compose_data(to_core_compose(ComposeData{})), ComposeData{});
}

TEST_F(BridgeCompose, ABlankMessageComesFromTheFirstAccountThatCanSend) {
  struct Case {
    std::string name;
    std::string accounts;  // rows of (id, kind, imap_host, smtp_host, signature)
    std::optional<int64_t> account_id;
    std::string body;
  };
  // In the second case each row fails on its own: 1 and 3 have no SMTP host, 2 has no IMAP host.
  // In the third, account 4 is inserted first yet 3 is chosen, so id order counts and not
  // insertion order. A signature follows two newlines with its trailing blanks cut, while one made
  // only of blanks leaves the body empty, without even the newlines.
  const std::vector<Case> cases = {
      {"no account", "", std::nullopt, ""},
      {"no SMTP host, synthetic, Microsoft",
       "(1, 'imap', 'imap.x.org', '', 'S1'), (2, 'imap', '', 'smtp.x.org', 'S2'), "
       "(3, 'graph', '', '', 'S3')",
       std::nullopt, ""},
      {"the lower id of two", "(4, 'imap', 'a', 'b', 'Four'), (3, 'gmail', 'c', 'd', 'Three')", 3,
       "\n\nThree"},
      {"trailing blank lines go",
       "(1, 'imap', 'a', 'b', 'Cheers,' || char(10) || 'Me  ' || "
       "char(10, 10))",
       1, "\n\nCheers,\nMe"},
      {"a signature of blanks", "(1, 'imap', 'a', 'b', '   ')", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so accounts left from the case before would change which one is
    // picked.
    sql("DELETE FROM account");
    // SQL has no empty VALUES list, so the case without accounts skips the insert.
    if (!c.accounts.empty())
      sql("INSERT INTO account (id, kind, imap_host, smtp_host, signature, address, username, "
          "secret_ref, created) SELECT column1, column2, column3, column4, column5, 'a@x.org', "
          "'a', 'r' || column1, 0 FROM (VALUES " +
          c.accounts + ")");
    auto blank = core_->new_compose();
    ASSERT_TRUE(blank) << blank.error().message();
    // Everything not set here keeps its default, so the comparison also proves that recipients,
    // subject and draft id are blank.
    ComposeData expected;
    expected.account_id = c.account_id;
    expected.body = c.body;
    EXPECT_EQ(*blank, expected);
  }
}

TEST_F(BridgeCompose, AnAnswerRepliesToTheNewestMessageOfTheConversation) {
  add_me();
  store_message(kQuestionId, kQuestion);
  store_message(kAnswerId, kAnswer);
  struct Case {
    ReplyMode mode;
    std::string to, cc, subject;
    std::optional<std::string> in_reply_to;
    std::optional<int64_t> replying_to;  // a forward answers nothing
    size_t attachments;
  };
  // "Re: Plans" gets no second "Re:", while a forward puts "Fwd: " in front of it. Only a forward
  // copies files, so the other two modes carry none although the message has two.
  const std::vector<Case> cases = {
      {ReplyMode::Reply, "Bob <bob@y.org>", "", "Re: Plans", "a1@y.org", kAnswerId, 0},
      {ReplyMode::ReplyAll, "Bob <bob@y.org>", "Ann Lee <ann@x.org>", "Re: Plans", "a1@y.org",
       kAnswerId, 0},
      {ReplyMode::Forward, "", "", "Fwd: Re: Plans", std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto answer = reply(kThread, c.mode);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->account_id, 1);
    EXPECT_EQ(
        std::tie(answer->to, answer->cc, answer->subject, answer->in_reply_to, answer->replying_to),
        std::tie(c.to, c.cc, c.subject, c.in_reply_to, c.replying_to));
    EXPECT_EQ(answer->attachments.size(), c.attachments);
    // Two newlines leave room to type above the signature. Only the start is compared; what
    // follows the signature is not checked here.
    EXPECT_TRUE(answer->body.starts_with("\n\nCheers\n\n")) << answer->body;
    EXPECT_EQ(answer->draft_id, std::nullopt);
  }
}

// An empty or unknown conversation has no newest message to answer: the read fails.
TEST_F(BridgeCompose, AnswersToNoMessageFail) {
  add_me();
  // Conversation 9 once had a message and lost it; 404 never had one. Both must end in the same
  // error.
  sql("INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES "
      "(1, 1, 'r1', 9, 0); DELETE FROM message WHERE id = 1");
  for (int64_t thread : {int64_t{9}, int64_t{404}}) {
    auto answer = reply(thread, ReplyMode::Reply);
    ASSERT_FALSE(answer);
    // The text is the one reply_compose puts in place of the store's NotFound, so for 9 it reads
    // "database: thread 9 has no message".
    EXPECT_EQ(
        answer.error(),
        (CoreError{CoreError::Failed{fmt::format("database: thread {} has no message", thread)}}));
  }
}

// The forward's files lie in the message's own folder, whatever their names say; a second
// forward empties the folder and writes them again.
TEST_F(BridgeCompose, AForwardCopiesItsAttachmentsIntoTheMessagesFolder) {
  add_me();
  store_message(kAnswerId, kAnswer);
  auto first = reply(kThread, ReplyMode::Forward);
  ASSERT_TRUE(first) << first.error().message();
  // One file too many and one too few: the second forward has to remove stale.txt and bring
  // menu.txt back, which shows that it empties the folder and does not merely add to it.
  std::ofstream(forwards() / "stale.txt") << "left from before";
  fs::remove(forwards() / "menu.txt");

  auto second = reply(kThread, ReplyMode::Forward);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->attachments, first->attachments);
  // Nothing named after an attachment lies anywhere but in that folder.
  std::map<std::string, std::string> copies;
  // The scan starts at the temporary folder, above the data folder. From data/forwards/<id>,
  // "../../../escape.sh" would land exactly there, so a file that climbed out would be found, with
  // a key beginning "..".
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    std::string name = e.path().filename().string();
    if (name.find("menu") != std::string::npos || name.find("escape") != std::string::npos ||
        name.find("stale") != std::string::npos)
      copies[fs::relative(e.path(), forwards()).string()] = file_text(e.path());
  }
  EXPECT_EQ(copies,
            (std::map<std::string, std::string>{{"menu.txt", "Soup"}, {"_.._.._escape.sh", "rm"}}));
  for (const auto& file : second->attachments)
    EXPECT_EQ(fs::path(file.path).parent_path(), forwards()) << file.path;
  EXPECT_EQ(second->attachments.at(0).mime_type, "text/plain");
}

// Forwards of one message at once share its folder, yet each finds all of its files there.
TEST_F(BridgeCompose, ForwardsAtOnceEachFindTheirFiles) {
  add_me();
  store_message(kAnswerId, kAnswer);
  // All four are started before the first is waited for, so they can overlap and compete for the
  // folder that forwards_mutex_ guards.
  std::vector<std::future<std::expected<ComposeData, CoreError>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(fixture::spawn(*core_, core_->reply_compose(kThread, ReplyMode::Forward, 0)));
  for (auto& call : calls) {
    auto forward = call.get();
    ASSERT_TRUE(forward) << forward.error().message();
    EXPECT_EQ(forward->attachments.size(), 2u);
  }
  // Whichever forward ran last, the folder is left with a whole copy.
  EXPECT_EQ(file_text(forwards() / "menu.txt"), "Soup");
}

TEST_F(BridgeCompose, EngineMethodsBeforeStartFailAndStoreNothing) {
  add_me();
  ComposeData message;
  message.account_id = 1;
  message.to = "ann@x.org";
  const CoreError not_started{CoreError::Failed{"the core has not been started"}};
  EXPECT_EQ(core_->save_draft(message).error(), not_started);
  EXPECT_EQ(core_->discard_draft(1).error(), not_started);
  EXPECT_EQ(core_->send(message, std::nullopt, std::nullopt).error(), not_started);
  EXPECT_EQ(core_->cancel_send(1).error(), not_started);
  // drafts() reads the store without the engine, so it works before start() and can show that the
  // failed save left nothing behind.
  EXPECT_EQ(core_->drafts().value(), std::vector<ComposeData>{});
  EXPECT_EQ(core_->scheduled().value(), std::vector<ScheduledInfo>{});
}

TEST_F(BridgeCompose, DraftsAreSavedReadListedAndDiscarded) {
  add_me();
  start();
  ComposeData message;
  message.account_id = 1;
  message.subject = "First";
  message.attachments = {{"a.txt", "text/plain", "/tmp/a.txt"}};
  int64_t id = core_->save_draft(message).value();
  // The stored draft carries its own id, so the message needs it to compare equal. It also makes
  // the next save replace this draft instead of adding another.
  message.draft_id = id;
  EXPECT_EQ(core_->draft(id).value(), message);
  message.subject = "Second";
  EXPECT_EQ(core_->save_draft(message).value(), id);
  EXPECT_EQ(core_->drafts().value(), std::vector<ComposeData>{message});
  // An unknown id is a success holding nullopt, not an error.
  EXPECT_EQ(core_->draft(id + 100).value(), std::nullopt);

  ASSERT_TRUE(core_->discard_draft(id));
  EXPECT_EQ(core_->drafts().value(), std::vector<ComposeData>{});
  // A discarded draft can still be read by its id.
  EXPECT_EQ(core_->draft(id).value(), message);
}

TEST_F(BridgeCompose, SendingQueuesTheMessageAndCancellingTakesItBack) {
  add_me();
  start();
  ComposeData message;
  message.account_id = 1;
  message.to = "Ann <ann@x.org>";
  message.subject = "Now";
  int64_t now = clock_->unix_now();
  // With no send time the message waits only for its undo window. It is not listed as scheduled
  // and raises no ListsChanged, unlike the two timed sends below, which bring the count to 2.
  int64_t soon = core_->send(message, std::nullopt, std::nullopt).value();
  EXPECT_EQ(events_->lists_changed(), 0u);
  message.subject = "In an hour";
  int64_t later = core_->send(message, now + 3600, now + 7200).value();
  message.subject = "In 15 s";
  int64_t quarter = core_->send(message, now + 15, std::nullopt).value();
  EXPECT_EQ(events_->lists_changed(), 2u);

  // The message in its undo window is left out; the others come soonest first.
  EXPECT_EQ(core_->scheduled().value(),
            (std::vector<ScheduledInfo>{{quarter, 1, "In 15 s", now + 15},
                                        {later, 1, "In an hour", now + 3600}}));
  // The 15 s message now has 9 s left and counts as being in its undo window, so it drops off the
  // list; the one an hour away stays.
  clock_->advance(6s);
  EXPECT_EQ(core_->scheduled().value(),
            (std::vector<ScheduledInfo>{{later, 1, "In an hour", now + 3600}}));

  auto back = core_->cancel_send(soon);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->subject, "Now");
  // Cancelling turns the queued message back into a draft, so the result has a draft id and is the
  // one entry in drafts().
  ASSERT_TRUE((*back)->draft_id);
  EXPECT_EQ(core_->drafts().value(), std::vector<ComposeData>{**back});
  // Once taken back, the message is no longer queued: a second cancel succeeds with nullopt.
  EXPECT_EQ(core_->cancel_send(soon).value(), std::nullopt);
  EXPECT_EQ(core_->cancel_send(later).value().value().subject, "In an hour");

  // Send times at either end of time neither overflow nor wrap: one in the past leaves after
  // the undo window, the farthest waits.
  message.subject = "Never";
  // Adding anything to INT64_MAX would overflow, as would subtracting from INT64_MIN. The list
  // that follows holds only this message: the hour-long one was cancelled, and the others are in
  // their undo window.
  int64_t never = core_->send(message, INT64_MAX, std::nullopt).value();
  ASSERT_TRUE(core_->send(message, INT64_MIN, INT64_MIN));
  EXPECT_EQ(core_->scheduled().value(),
            (std::vector<ScheduledInfo>{{never, 1, "Never", INT64_MAX}}));

  message.account_id.reset();
  EXPECT_EQ(core_->send(message, std::nullopt, std::nullopt).error(),
            (CoreError{CoreError::Failed{"Choose an account to send from."}}));
  // The account is put back so that the missing recipient is the only thing left to refuse.
  message.account_id = 1;
  message.to.clear();
  EXPECT_EQ(core_->send(message, std::nullopt, std::nullopt).error(),
            (CoreError{CoreError::Failed{"Add at least one recipient."}}));
}

}  // namespace
}  // namespace vorel::bridge
