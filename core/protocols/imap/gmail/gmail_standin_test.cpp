// The Gmail replay against a stand-in: a scripted IMAP responder on loopback that records each
// command and answers OK, or with a refusal the test sets up. Gmail itself cannot run here, so
// the exact command lines are what is checked.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/data/store/mail/ops.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/gmail/gmail.h"
#include "core/protocols/imap/replay.h"
#include "tests/support/fakes/fake_imap.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::imap {
namespace {

using model::MailboxId;
using model::MessageId;
using store::ops::Op;
using store::ops::OpKind;
using Touched = std::vector<MailboxId>;

// Greets, then answers every tagged command until the client closes: SELECT with a small
// mailbox, LOGOUT with BYE, a search listed in `found` with its UIDs, anything else with OK,
// except that a command listed in `refusals` gets that completion once. `commands` records each
// command as sent, without its tag.
class GmailStandIn {
 public:
  explicit GmailStandIn(std::map<std::string, std::string> refusals,
                        std::map<std::string, std::string> found = {})
      : refusals_(std::move(refusals)),
        found_(std::move(found)),
        server_([this](testing::Peer& peer) { serve(peer); }) {}

  const std::vector<std::string>& commands() {
    server_.received();  // the session is over
    return commands_;
  }
  Endpoint endpoint() const { return server_.endpoint(); }

 private:
  void serve(testing::Peer& peer) {
    peer.line("* OK stand-in ready");
    peer.serve([&](const std::string& tag, const std::string& command) {
      commands_.push_back(command);
      if (auto it = refusals_.find(command); it != refusals_.end()) {
        peer.line(tag + " " + it->second);
        refusals_.erase(it);
      } else if (command.starts_with("SELECT ")) {
        peer.line("* 2 EXISTS");
        peer.line("* OK [UIDVALIDITY 7] ok");
        peer.line(tag + " OK [READ-WRITE] selected");
      } else if (auto hit = found_.find(command); hit != found_.end()) {
        peer.line("* SEARCH " + hit->second);
        peer.line(tag + " OK searched");
      } else if (command == "LOGOUT") {
        peer.line("* BYE");
        peer.line(tag + " OK bye");
      } else {
        peer.line(tag + " OK done");
      }
      return true;
    });
  }

  std::map<std::string, std::string> refusals_;
  std::map<std::string, std::string> found_;
  std::vector<std::string> commands_;
  testing::FakeServer server_;  // last: its thread uses the members above
};

// A Gmail account: INBOX (10), All Mail (11), Trash (12), label Work (13). Messages 101 and 102
// sit in INBOX and All Mail; 103 only in Work; 104 in Trash; Spam (14) is empty.
class ImapGmailStandIn : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql(R"(
      INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES
        (1, 'gmail', 'me@gmail.test', 'me', 'r1', 0), (2, 'gmail', 'no@gmail.test', 'no', 'r2', 0);
      INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES
        (10, 1, 'INBOX', 'INBOX', 'inbox'), (11, 1, '[Gmail]/All Mail', 'All Mail', 'all'),
        (14, 1, '[Gmail]/Spam', 'Spam', 'spam'),
        (12, 1, '[Gmail]/Trash', 'Trash', 'trash'), (13, 1, 'Work', 'Work', NULL),
        (20, 2, 'INBOX', 'INBOX', 'inbox');
      INSERT INTO thread (id, account_id) VALUES (1, 1), (2, 2);
      INSERT INTO message (id, account_id, remote_id, thread_id, date, flags) VALUES
        (101, 1, 'r101', 1, 0, 0), (102, 1, 'r102', 1, 0, 0), (103, 1, 'r103', 1, 0, 0),
        (104, 1, 'r104', 1, 0, 0), (201, 2, 'r201', 2, 0, 0);
      INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES
        (10, 101, 5), (11, 101, 41), (10, 102, 6), (11, 102, 42), (13, 103, 3), (12, 104, 9),
        (20, 201, 1);
    )");
  }

  // Replays the op through the IMAP dispatch on a session to `server`, then logs out.
  Result<Touched> replay(GmailStandIn& server, const Op& op) {
    return testing::run_sync([&]() -> asio::awaitable<Result<Touched>> {
      VOREL_CO_ASSIGN(auto session, co_await greeted_client(server.endpoint()));
      auto touched = co_await apply_op(store_, pool_, *session, true, true, op);
      (void)co_await session->logout();
      co_return touched;
    }());
  }

  static Op op(OpKind kind, std::vector<store::ops::OpMessage> messages, int64_t account = 1) {
    Op o;
    o.id = 1;
    o.account_id = model::AccountId{account};
    o.kind = kind;
    o.messages = std::move(messages);
    return o;
  }

  asio::thread_pool pool_{1};
};

const MailboxId kInbox{10}, kAllMail{11}, kTrash{12}, kWork{13}, kSpam{14};
const MessageId k101{101}, k102{102}, k103{103}, k104{104};

TEST_F(ImapGmailStandIn, CommandsOfEachOperation) {
  struct Case {
    std::string name;
    Op op;
    std::map<std::string, std::string> refusals;
    std::vector<std::string> commands;  // before LOGOUT
    Touched touched;
  };
  const Case cases[] = {
      {"archive from Inbox",
       op(OpKind::Move{kInbox, kAllMail}, {{k101, 5}, {k102, 6}}),
       {},
       {R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41:42 -X-GM-LABELS (\Inbox))"},
       {kAllMail}},
      {"label from All Mail uses the carried UIDs",
       op(OpKind::Move{kAllMail, kWork}, {{k101, 41}, {k103, std::nullopt}}),
       {},
       {R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41 +X-GM-LABELS ("Work"))"},
       {kAllMail}},
      {"Inbox to label",
       op(OpKind::Move{kInbox, kWork}, {{k102, 6}}),
       {},
       {R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 42 +X-GM-LABELS ("Work"))",
        R"(UID STORE 42 -X-GM-LABELS (\Inbox))"},
       {kAllMail}},
      {"to Trash",
       op(OpKind::Move{kInbox, kTrash}, {{k101, 5}, {k102, 6}}),
       {},
       {R"(SELECT "[Gmail]/All Mail")", R"(UID MOVE 41:42 "[Gmail]/Trash")"},
       {}},
      {"label the server does not know yet",
       op(OpKind::Move{kInbox, kWork}, {{k101, 5}}),
       {{R"(UID STORE 41 +X-GM-LABELS ("Work"))", "NO [TRYCREATE] no such label"}},
       {R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41 +X-GM-LABELS ("Work"))", R"(CREATE "Work")",
        R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41 +X-GM-LABELS ("Work"))",
        R"(UID STORE 41 -X-GM-LABELS (\Inbox))"},
       {kAllMail}},
      {"flags",
       op(OpKind::Flags{model::flag::kSeen | model::flag::kFlagged, model::flag::kAnswered},
          {{k101, std::nullopt}, {k102, 6}}),
       {},
       {R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41:42 +FLAGS.SILENT (\Seen \Flagged))",
        R"(UID STORE 41:42 -FLAGS.SILENT (\Answered))"},
       {}},
      {"no message in All Mail", op(OpKind::Flags{model::flag::kSeen, 0}, {{k103, 3}}), {}, {}, {}},
      // Trash and Spam are outside All Mail: their mail is changed where it is.
      {"restored from Trash",
       op(OpKind::Move{kTrash, kInbox}, {{k104, 9}}),
       {},
       {R"(SELECT "[Gmail]/Trash")", R"(UID MOVE 9 "INBOX")"},
       {kTrash, kAllMail}},
      {"not spam after all",
       op(OpKind::Move{kSpam, kWork}, {{k104, 9}}),
       {},
       {R"(SELECT "[Gmail]/Spam")", R"(UID MOVE 9 "Work")"},
       {kSpam, kAllMail}},
      {"flags of mail in Trash and All Mail",
       op(OpKind::Flags{model::flag::kSeen, 0}, {{k104, 9}, {k101, 5}}),
       {},
       {R"(SELECT "[Gmail]/Trash")", R"(UID STORE 9 +FLAGS.SILENT (\Seen))",
        R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41 +FLAGS.SILENT (\Seen))"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GmailStandIn server(c.refusals);
    auto touched = replay(server, c.op);
    ASSERT_TRUE(touched) << touched.error().text();
    EXPECT_EQ(*touched, c.touched);
    auto expected = c.commands;
    expected.push_back("LOGOUT");
    EXPECT_EQ(server.commands(), expected);
  }
}

TEST_F(ImapGmailStandIn, Failures) {
  struct Case {
    std::string name;
    Op op;
    std::map<std::string, std::string> refusals;
    std::string error;
    std::vector<std::string> commands;  // before LOGOUT
  };
  const Case cases[] = {
      {"no All Mail folder",
       op(OpKind::Flags{model::flag::kSeen, 0}, {{MessageId{201}, 1}}, 2),
       {},
       "no All Mail folder",
       {}},
      {"a refusal without TRYCREATE is not retried",
       op(OpKind::Move{kInbox, kWork}, {{k101, 5}}),
       {{R"(UID STORE 41 +X-GM-LABELS ("Work"))", "NO [LIMIT] too many labels"}},
       "LIMIT",
       {R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41 +X-GM-LABELS ("Work"))"}},
      {"a read-only All Mail takes no stores",
       op(OpKind::Move{kInbox, kTrash}, {{k101, 5}}),
       {{R"(SELECT "[Gmail]/All Mail")", "OK [READ-ONLY] selected"}},
       "only read the folder [Gmail]/All Mail",
       {R"(SELECT "[Gmail]/All Mail")"}},
      {"the retry is made once",
       op(OpKind::Move{kInbox, kWork}, {{k101, 5}}),
       {{R"(UID STORE 41 +X-GM-LABELS ("Work"))", "NO [NONEXISTENT] no such label"},
        {R"(CREATE "Work")", "NO [ALREADYEXISTS] exists"}},
       "ALREADYEXISTS",
       {R"(SELECT "[Gmail]/All Mail")", R"(UID STORE 41 +X-GM-LABELS ("Work"))",
        R"(CREATE "Work")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GmailStandIn server(c.refusals);
    auto touched = replay(server, c.op);
    ASSERT_FALSE(touched);
    EXPECT_NE(touched.error().text().find(c.error), std::string::npos) << touched.error().text();
    auto expected = c.commands;
    expected.push_back("LOGOUT");
    EXPECT_EQ(server.commands(), expected);
  }
}

// UIDs recorded under another UIDVALIDITY name other mail: the messages are found again by
// their Message-IDs, and one without any is left where it is.
TEST_F(ImapGmailStandIn, AStaleFolderIsSearchedByMessageId) {
  sql("UPDATE mailbox SET uidvalidity = 6 WHERE id IN (11, 12)");
  sql("UPDATE message SET message_id = 'a@gmail.test' WHERE id = 101");
  sql("UPDATE message SET message_id = 'd@gmail.test' WHERE id = 104");
  const std::string search_a = R"(UID SEARCH HEADER Message-ID "<a@gmail.test>")";
  const std::string search_d = R"(UID SEARCH HEADER Message-ID "<d@gmail.test>")";
  struct Case {
    std::string name;
    Op op;
    std::vector<std::string> commands;  // before LOGOUT
    Touched touched;
  };
  const Case cases[] = {
      {"to Trash",
       op(OpKind::Move{kInbox, kTrash}, {{k101, 5}, {k102, 6}}),
       {R"(SELECT "[Gmail]/All Mail")", search_a, R"(UID MOVE 77 "[Gmail]/Trash")"},
       {}},
      {"archive",
       op(OpKind::Move{kInbox, kAllMail}, {{k101, 5}}),
       {R"(SELECT "[Gmail]/All Mail")", search_a, R"(UID STORE 77 -X-GM-LABELS (\Inbox))"},
       {kAllMail}},
      {"flags",
       op(OpKind::Flags{model::flag::kSeen, 0}, {{k101, std::nullopt}}),
       {R"(SELECT "[Gmail]/All Mail")", search_a, R"(UID STORE 77 +FLAGS.SILENT (\Seen))"},
       {}},
      {"restored from Trash",
       op(OpKind::Move{kTrash, kInbox}, {{k104, 9}}),
       {R"(SELECT "[Gmail]/Trash")", search_d, R"(UID MOVE 12 "INBOX")"},
       {kTrash, kAllMail}},
      {"nothing to search by",
       op(OpKind::Move{kInbox, kTrash}, {{k102, 6}}),
       {R"(SELECT "[Gmail]/All Mail")"},
       {kAllMail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GmailStandIn server({}, {{search_a, "77"}, {search_d, "12"}});
    auto touched = replay(server, c.op);
    ASSERT_TRUE(touched) << touched.error().text();
    EXPECT_EQ(*touched, c.touched);
    auto expected = c.commands;
    expected.push_back("LOGOUT");
    EXPECT_EQ(server.commands(), expected);
  }
}

}  // namespace
}  // namespace vorel::imap
