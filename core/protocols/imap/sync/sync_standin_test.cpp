// The mailbox syncs against a scripted server that answers each command from a table, for the
// answers a polite server never gives: folder lists cut short, FETCH answers for UIDs nobody
// asked for or twice for one, answers without FLAGS or labels, folder names no store can hold,
// SEARCH answers that cannot be read or believed, folders it will not open.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/sql_model.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/sync/sync.h"
#include "tests/support/fakes/fake_imap.h"
#include "tests/support/heap_growth.h"
#include "tests/support/log_capture.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::imap {
namespace {

// Command (without its tag) → the untagged lines that answer it; each line gets its CRLF, and
// a line may hold a literal's CRLF and bytes. A key "Work: command" answers the command while
// Work is selected, before the plain key does. Every answer ends with OK, unless its last line
// starts with "$ ": that line is the completion, with the command's tag in place of the "$". A
// command missing from the table gets BAD, which fails the sync with the command's name.
using Script = std::map<std::string, std::vector<std::string>>;

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script)
      : script_(std::move(script)), server_([this](testing::Peer& peer) { serve(peer); }) {}
  ~ScriptedServer() { server_.hang_up(); }  // the session the test left open

  Endpoint endpoint() const { return server_.endpoint(); }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void serve(testing::Peer& peer) {
    peer.line("* OK scripted server ready");
    peer.serve([&](const std::string& tag, const std::string& command) {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      if (command.starts_with("SELECT \"") || command.starts_with("EXAMINE \"")) {
        size_t open = command.find('"');
        selected_ = command.substr(open + 1, command.find('"', open + 1) - open - 1);
      }
      auto it = script_.find(selected_ + ": " + command);
      if (it == script_.end()) it = script_.find(command);
      if (it == script_.end()) {
        peer.line(tag + " BAD not in the script");
        return true;
      }
      // Line by line, so that a big answer is not copied whole on its way out.
      std::string done = tag + " OK done";
      for (const auto& line : it->second) {
        if (line.starts_with("$ "))
          done = tag + line.substr(1);
        else if (!peer.send(line) || !peer.send("\r\n"))
          return false;
      }
      peer.line(done);
      return true;
    });
  }

  Script script_;
  std::string selected_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  testing::FakeServer server_;  // last: its thread uses the members above
};

std::string header(std::string_view subject) {
  return fmt::format("From: Ann <ann@example.com>\r\nSubject: {}\r\n\r\n", subject);
}
// A BODY[HEADER] item with the header as a literal.
std::string header_item(std::string_view subject) {
  std::string h = header(subject);
  return fmt::format("BODY[HEADER] {{{}}}\r\n{}", h.size(), h);
}
// A BODY[] item: the header and a line of text, as a literal.
std::string body_item(std::string_view subject) {
  std::string m = header(subject) + "Some text.\r\n";
  return fmt::format("BODY[] {{{}}}\r\n{}", m.size(), m);
}

// That `r` failed with the text `error`, or succeeded when there is none.
template <class T>
void expect_outcome(const Result<T>& r, const std::optional<std::string>& error) {
  if (error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), *error);
  } else {
    ASSERT_TRUE(r) << r.error().text();
  }
}

const std::string kHeaderItems = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";
const std::string kGmailItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE X-GM-MSGID X-GM-THRID X-GM-LABELS BODY.PEEK[HEADER])";

// (remote id of the mailbox, subject, flags) of each stored message's links with a UID, and
// (mailbox remote id, subject) of every link.
using Rows = std::vector<std::tuple<std::string, std::string, int64_t>>;
using Links = std::vector<std::tuple<std::string, std::string>>;

class ImapSyncScripted : public ::testing::Test {
 protected:
  void SetUp() override { vorel_.emplace(root::Vorel::open(dir_ / "data").value()); }

  void add_account(model::AccountKind kind) {
    account_ = vorel_->store()
                   .write([&](store::Connection& c) -> Result<model::Account> {
                     VOREL_TRY(c.execute(
                         "INSERT INTO account (id, kind, address, username, secret_ref, created) "
                         "VALUES (1, ?1, 'me@example.test', 'me', 'r1', 0)",
                         kind));
                     return store::accounts::account(c, model::AccountId{1});
                   })
                   .value();
  }
  void sql(std::string_view statements) {
    auto done = vorel_->store().write(
        [&](store::Connection& c) -> Result<void> { return c.execute_batch(statements); });
    ASSERT_TRUE(done) << done.error().text();
  }
  template <class T>
  T query(std::string_view sql) {
    return vorel_->store()
        .read([&](store::Connection& c) { return c.query_all<typename T::value_type>(sql); })
        .value();
  }
  Rows rows() {
    return query<Rows>(
        "SELECT b.remote_id, m.subject, m.flags FROM message m JOIN message_mailbox mm ON "
        "mm.message_id = m.id JOIN mailbox b ON b.id = mm.mailbox_id WHERE mm.uid IS NOT NULL "
        "ORDER BY b.remote_id, mm.uid");
  }
  Links links() {
    return query<Links>(
        "SELECT b.remote_id, m.subject FROM message m JOIN message_mailbox mm ON "
        "mm.message_id = m.id JOIN mailbox b ON b.id = mm.mailbox_id ORDER BY 1, 2");
  }
  std::vector<std::string> mailboxes() {
    return query<std::vector<std::string>>("SELECT remote_id FROM mailbox ORDER BY remote_id");
  }

  Result<SessionReport> sync(ScriptedServer& server, bool bodies = false) {
    auto client = run(greeted_client(server.endpoint()));
    if (!client) return std::unexpected(client.error());
    session_ = std::move(*client);
    return run(
        sync_session(*vorel_, pool_, *session_, account_, std::nullopt, false, bodies, nullptr));
  }
  // Replaces the account's mailboxes and mail with `state`.
  void reset(std::string_view state) {
    sql("DELETE FROM message_mailbox; DELETE FROM message; DELETE FROM thread; "
        "DELETE FROM mailbox;");
    sql(state);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_sync(io_, std::move(task));
  }

  asio::io_context io_;
  testing::TempDir dir_;
  std::optional<root::Vorel> vorel_;
  model::Account account_;
  asio::thread_pool pool_{2};
  std::unique_ptr<Session> session_;
};

// An INBOX with two messages, a folder Work with one, as an earlier sync left them.
constexpr std::string_view kSynced = R"(
  INSERT INTO mailbox (id, account_id, remote_id, name, role, uidvalidity) VALUES
    (10, 1, 'INBOX', 'Inbox', 'inbox', 7), (11, 1, 'Work', 'Work', NULL, 7);
  INSERT INTO thread (id, account_id) VALUES (1, 1);
  INSERT INTO message (id, account_id, remote_id, thread_id, date, subject, flags) VALUES
    (101, 1, '10/7/1', 1, 0, 'one', 3), (102, 1, '10/7/2', 1, 0, 'two', 1),
    (103, 1, '11/7/1', 1, 0, 'three', 2);
  INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES
    (10, 101, 1), (10, 102, 2), (11, 103, 1);
)";

TEST_F(ImapSyncScripted, AFolderListThatCannotBeTheWholeListChangesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> list;
    std::string error;
  };
  const std::string no_inbox =
      "IMAP: the server's folder list has no INBOX, so it was not used; the folders stay as they "
      "were";
  const Case cases[] = {
      {"an empty answer", {}, no_inbox},
      {"no INBOX", {R"(* LIST () "/" "Work")"}, no_inbox},
      {"INBOX only as a subfolder", {R"(* LIST () "/" "Work/INBOX")"}, no_inbox},
  };
  add_account(model::AccountKind::Imap);
  sql(kSynced);
  const Links before = links();
  // One store for all cases: each must leave it as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{R"(LIST "" "*")", c.list}});
    auto report = sync(server);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), c.error);
    EXPECT_EQ(mailboxes(), (std::vector<std::string>{"INBOX", "Work"}));
    EXPECT_EQ(links(), before);
    EXPECT_EQ(server.commands(), std::vector<std::string>{R"(LIST "" "*")"});
  }
}

TEST_F(ImapSyncScripted, OnlyAskedUidsAreStoredEachFromOneAnswer) {
  add_account(model::AccountKind::Imap);
  ScriptedServer server({
      {R"(LIST "" "*")", {R"(* LIST () "/" "INBOX")"}},
      {R"(SELECT "INBOX")", {"* 3 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"UID SEARCH ALL", {"* SEARCH 3 4 5 6"}},
      {"UID FETCH 3:6 " + kHeaderItems,
       {
           // Not asked for: never stored.
           "* 9 FETCH (UID 9 FLAGS () " + header_item("stray") + ")",
           // Answered twice: the first whole answer is taken, header and flags alike.
           "* 1 FETCH (UID 3 FLAGS (\\Seen) " + header_item("first") + ")",
           "* 1 FETCH (UID 3 FLAGS (\\Flagged) " + header_item("second") + ")",
           // A bare flag update before the whole answer does not make the message.
           "* 2 FETCH (UID 4 FLAGS (\\Flagged))",
           "* 2 FETCH (UID 4 FLAGS (\\Answered) " + header_item("whole") + ")",
           // Two UIDs in one answer: it is for neither, and the real one for UID 5 is taken.
           "* 3 FETCH (UID 2 UID 5 FLAGS (\\Seen) " + header_item("two UIDs") + ")",
           // Without FLAGS: a new message starts with none.
           "* 3 FETCH (UID 5 " + header_item("flagless") + ")",
           // A control byte in a flag: read without it.
           "* 4 FETCH (UID 6 FLAGS (\\Se\x01"
           "en \x7f \\Flagged\x1b) " +
               header_item("odd") + ")",
       }},
  });
  testing::LogCapture log;
  auto report = sync(server);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 4u);
  EXPECT_NE(log.text().find("two UIDs, 2 and 5 (message 3)"), std::string::npos) << log.text();
  EXPECT_EQ(rows(), (Rows{{"INBOX", "first", model::flag::kSeen},
                          {"INBOX", "whole", model::flag::kAnswered},
                          {"INBOX", "flagless", 0},
                          {"INBOX", "odd", model::flag::kSeen | model::flag::kFlagged}}));
}

TEST_F(ImapSyncScripted, AFailedFetchEndsTheSyncOnceTheBatchesBeforeItAreStored) {
  // Three batches, newest first: 252:501 and 2:251 answered, 1 refused while 2:251 is prepared.
  add_account(model::AccountKind::Imap);
  std::string search = "* SEARCH";
  for (int uid = 1; uid <= 501; ++uid) search += " " + std::to_string(uid);
  auto answers = [](int from, int to) {
    std::vector<std::string> out;
    for (int uid = from; uid <= to; ++uid)
      out.push_back(fmt::format("* {0} FETCH (UID {0} FLAGS () {1})", uid,
                                header_item(fmt::format("mail {}", uid))));
    return out;
  };
  ScriptedServer server({
      {R"(LIST "" "*")", {R"(* LIST () "/" "INBOX")"}},
      {R"(SELECT "INBOX")", {"* 501 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"UID SEARCH ALL", {search}},
      {"UID FETCH 252:501 " + kHeaderItems, answers(252, 501)},
      {"UID FETCH 2:251 " + kHeaderItems, answers(2, 251)},
  });

  auto report = sync(server);

  ASSERT_FALSE(report);
  EXPECT_NE(report.error().text().find("UID FETCH"), std::string::npos) << report.error().text();
  EXPECT_EQ(query<std::vector<int64_t>>("SELECT count(*) FROM message_mailbox WHERE uid >= 2"),
            std::vector<int64_t>{500});
  EXPECT_EQ(query<std::vector<int64_t>>("SELECT count(*) FROM message"), std::vector<int64_t>{500});
  // Nothing is asked after the refused fetch. The folder's UIDVALIDITY came with its first
  // headers, so that the next sync sees a change; its mod-sequence waits for the end.
  EXPECT_EQ(server.commands().back(), "UID FETCH 1 " + kHeaderItems);
  EXPECT_EQ(query<std::vector<int64_t>>("SELECT count(*) FROM mailbox WHERE remote_id = 'INBOX' "
                                        "AND uidvalidity = 7 AND highest_modseq IS NULL"),
            std::vector<int64_t>{1});
}

TEST_F(ImapSyncScripted, UidsGivenUnderAnotherUidvalidityStartTheFolderAgain) {
  struct Case {
    std::string name;
    std::string stored;    // the INBOX row's UIDVALIDITY, as SQL
    std::string answered;  // the status line of the SELECT
    Rows after;
  };
  const Rows refetched = {{"INBOX", "new one", 0}, {"INBOX", "new two", 0}};
  const Case cases[] = {
      {"a new UIDVALIDITY", "7", "* OK [UIDVALIDITY 8] ok", refetched},
      // An older version wrote the UIDVALIDITY only at the end: these UIDs are unconfirmed.
      {"UIDs stored without one", "NULL", "* OK [UIDVALIDITY 8] ok", refetched},
      {"a server that gives none", "NULL", "* OK ok", {{"INBOX", "one", 3}, {"INBOX", "two", 1}}},
      // A reverted "empty" forgets the UIDVALIDITY; UIDs numbered under the one the server
      // still gives are read again, not thrown away.
      {"UIDs under the same one",
       "NULL",
       "* OK [UIDVALIDITY 7] ok",
       {{"INBOX", "one", 3}, {"INBOX", "two", 1}}},
  };
  add_account(model::AccountKind::Imap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(fmt::format(R"(
      INSERT INTO mailbox (id, account_id, remote_id, name, role, uidvalidity) VALUES
        (10, 1, 'INBOX', 'Inbox', 'inbox', {0});
      INSERT INTO thread (id, account_id) VALUES (1, 1);
      INSERT INTO message (id, account_id, remote_id, thread_id, date, subject, flags) VALUES
        (101, 1, '10/7/1', 1, 0, 'one', 3), (102, 1, '10/7/2', 1, 0, 'two', 1);
      INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (10, 101, 1), (10, 102, 2);
    )",
                      c.stored));
    ScriptedServer server({
        {R"(LIST "" "*")", {R"(* LIST () "/" "INBOX")"}},
        {R"(SELECT "INBOX")", {"* 2 EXISTS", c.answered}},
        {"UID SEARCH ALL", {"* SEARCH 1 2"}},
        {"UID FETCH 1:2 " + kHeaderItems,
         {"* 1 FETCH (UID 1 FLAGS () " + header_item("new one") + ")",
          "* 2 FETCH (UID 2 FLAGS () " + header_item("new two") + ")"}},
        {"UID FETCH 1:2 (UID FLAGS)",
         {"* 1 FETCH (UID 1 FLAGS (\\Seen \\Flagged))", "* 2 FETCH (UID 2 FLAGS (\\Seen))"}},
    });
    auto report = sync(server);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(rows(), c.after);
  }
}

TEST_F(ImapSyncScripted, ASearchAnswerThatCannotBeTrustedChangesNothing) {
  struct Case {
    std::string name;
    std::string exists;
    std::vector<std::string> search;
    std::optional<std::string> error;
    Rows after;
  };
  const std::string unread =
      "IMAP: the server's SEARCH answer is not a list of UIDs, so it was not used";
  const Rows kept = {{"INBOX", "one", 3}, {"INBOX", "two", 1}, {"Work", "three", 2}};
  const Case cases[] = {
      {"a word among the UIDs", "* 2 EXISTS", {"* SEARCH 1 2 abc"}, unread, kept},
      {"a UID past 2^32-1", "* 2 EXISTS", {"* SEARCH 1 4294967296"}, unread, kept},
      {"an empty answer for a folder that holds mail", "* 2 EXISTS", {"* SEARCH"}, {}, kept},
      {"no answer at all", "* 2 EXISTS", {}, {}, kept},
      // EXISTS agrees: the stored mail is gone and other mail came.
      {"a listing of other mail",
       "* 1 EXISTS",
       {"* SEARCH 5"},
       {},
       {{"INBOX", "five", 0}, {"Work", "three", 2}}},
  };
  add_account(model::AccountKind::Imap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(kSynced);
    ScriptedServer server({
        {R"(LIST "" "*")", {R"(* LIST () "/" "INBOX")", R"(* LIST () "/" "Work")"}},
        {R"(SELECT "INBOX")", {c.exists, "* OK [UIDVALIDITY 7] ok"}},
        {"INBOX: UID SEARCH ALL", c.search},
        {"UID FETCH 5 " + kHeaderItems, {"* 1 FETCH (UID 5 FLAGS () " + header_item("five") + ")"}},
        {R"(SELECT "Work")", {"* 1 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
        {"Work: UID SEARCH ALL", {"* SEARCH 1"}},
        {"UID FETCH 1 (UID FLAGS)", {"* 1 FETCH (UID 1 FLAGS (\\Flagged))"}},
    });
    expect_outcome(sync(server), c.error);
    EXPECT_EQ(rows(), c.after);
  }
}

TEST_F(ImapSyncScripted, AFolderTheServerWillNotOpenIsLeftAndTheOthersSync) {
  add_account(model::AccountKind::Imap);
  sql(kSynced);
  sql(R"(
    INSERT INTO mailbox (id, account_id, remote_id, name, uidvalidity) VALUES
      (12, 1, 'Private', 'Private', 7);
    INSERT INTO message (id, account_id, remote_id, thread_id, date, subject, flags) VALUES
      (104, 1, '12/7/1', 1, 0, 'secret', 0);
    INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (12, 104, 1);
  )");
  // The refusal's words come with an escape sequence, a byte that is no UTF-8 and a reversing
  // mark: none of them reaches the log as sent.
  const std::string no = "$ NO [NOPERM] no \x1b[31mred\x1b[0m \xff \u202Eyours";
  ScriptedServer server({
      {R"(LIST "" "*")",
       {R"(* LIST () "/" "INBOX")", R"(* LIST () "/" "Private")", R"(* LIST () "/" "Work")"}},
      {R"(SELECT "Private")", {no}},
      {R"(EXAMINE "Private")", {no}},
      {R"(SELECT "INBOX")", {"* 3 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"INBOX: UID SEARCH ALL", {"* SEARCH 1 2 3"}},
      {"UID FETCH 3 " + kHeaderItems, {"* 3 FETCH (UID 3 FLAGS () " + header_item("four") + ")"}},
      {"UID FETCH 1:2 (UID FLAGS)",
       {"* 1 FETCH (UID 1 FLAGS (\\Seen \\Flagged))", "* 2 FETCH (UID 2 FLAGS (\\Seen))"}},
      {R"(SELECT "Work")", {"* 1 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"Work: UID SEARCH ALL", {"* SEARCH 1"}},
      {"UID FETCH 1 (UID FLAGS)", {"* 1 FETCH (UID 1 FLAGS (\\Flagged))"}},
      {R"(EXAMINE "INBOX")", {"* 3 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {R"(EXAMINE "Work")", {"* 1 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"INBOX: UID FETCH 1:3 (UID BODY.PEEK[])",
       {"* 1 FETCH (UID 1 " + body_item("one") + ")", "* 2 FETCH (UID 2 " + body_item("two") + ")",
        "* 3 FETCH (UID 3 " + body_item("four") + ")"}},
      {"Work: UID FETCH 1 (UID BODY.PEEK[])", {"* 1 FETCH (UID 1 " + body_item("three") + ")"}},
  });
  testing::LogCapture log;
  auto report = sync(server, true);
  ASSERT_TRUE(report) << report.error().text();
  const std::string logged = log.text();
  EXPECT_NE(logged.find("the folder Private is left out of this sync: IMAP: SELECT failed: NO "
                        "[NOPERM] no \\u{1b}[31mred\\u{1b}[0m \uFFFD \\u{202e}yours"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  EXPECT_EQ(logged.find("\u202E"), std::string::npos);
  EXPECT_EQ(logged.find('\xff'), std::string::npos);
  EXPECT_EQ(report->new_count, 1u);
  EXPECT_EQ(report->bodies, 4u);
  EXPECT_EQ(rows(), (Rows{{"INBOX", "one", 3},
                          {"INBOX", "two", 1},
                          {"INBOX", "four", 0},
                          {"Private", "secret", 0},
                          {"Work", "three", 2}}));
  EXPECT_EQ(query<std::vector<std::string>>(
                "SELECT subject FROM message WHERE blob IS NULL ORDER BY subject"),
            std::vector<std::string>{"secret"});
}

TEST_F(ImapSyncScripted, AnInboxListedInSeveralSpellingsIsOneFolder) {
  struct Case {
    std::vector<std::string> listed;
    std::string kept;
  };
  const Case cases[] = {
      {{"Inbox", "INBOX", "inbox"}, "INBOX"},
      {{"inbox", "Inbox"}, "inbox"},
  };
  add_account(model::AccountKind::Imap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    reset("");
    std::vector<std::string> list;
    for (const auto& name : c.listed) list.push_back(fmt::format(R"(* LIST () "/" "{}")", name));
    ScriptedServer server({
        {R"(LIST "" "*")", list},
        {fmt::format(R"(SELECT "{}")", c.kept), {"* 0 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
    });
    auto report = sync(server);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(mailboxes(), std::vector<std::string>{c.kept});
  }
}

TEST_F(ImapSyncScripted, AFlagAnswerWithoutFlagsKeepsTheStoredFlags) {
  add_account(model::AccountKind::Imap);
  sql(kSynced);
  ScriptedServer server({
      {R"(LIST "" "*")", {R"(* LIST () "/" "INBOX")", R"(* LIST () "/" "Work")"}},
      {R"(SELECT "INBOX")", {"* 2 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {R"(SELECT "Work")", {"* 1 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"INBOX: UID SEARCH ALL", {"* SEARCH 1 2"}},
      {"Work: UID SEARCH ALL", {"* SEARCH 1"}},
      // One (read and starred) is answered without FLAGS, two (read) with none set; UID 3 was
      // not asked about.
      {"UID FETCH 1:2 (UID FLAGS)",
       {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 2 FLAGS ())", "* 3 FETCH (UID 3 FLAGS (\\Seen))"}},
      {"UID FETCH 1 (UID FLAGS)", {"* 1 FETCH (UID 1 RFC822.SIZE 10)"}},
  });
  auto report = sync(server);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->changed, 1u);
  EXPECT_EQ(rows(), (Rows{{"INBOX", "one", 3}, {"INBOX", "two", 0}, {"Work", "three", 2}}));
}

TEST_F(ImapSyncScripted, AFolderWithAnUnusableNameIsSkippedAndTheRestSyncs) {
  add_account(model::AccountKind::Imap);
  ScriptedServer server({
      {R"(LIST "" "*")",
       {R"(* LIST () "/" "INBOX")", "* LIST () \"/\" {4}\r\nCaf\xe9",
        "* LIST () \"/\" {5}\r\n" + std::string("n\0ul!", 5),
        // A name of 10 MiB: never stored, never selected, named by its start.
        "* LIST () \"/\" {10485760}\r\n" + std::string(10 << 20, 'L'), R"(* LIST () "/" "Work")"}},
      {R"(SELECT "INBOX")", {"* 0 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {R"(SELECT "Work")", {"* 1 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"UID SEARCH ALL", {"* SEARCH 1"}},
      {"UID FETCH 1 " + kHeaderItems, {"* 1 FETCH (UID 1 FLAGS () " + header_item("work") + ")"}},
  });
  testing::LogCapture log;
  auto report = sync(server);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->mailboxes, 2u);
  EXPECT_EQ(mailboxes(), (std::vector<std::string>{"INBOX", "Work"}));
  EXPECT_NE(log.text().find("its name is 10485760 bytes long, more than 1024"), std::string::npos);
  EXPECT_LT(log.text().size(), 4096u);
  EXPECT_EQ(rows(), (Rows{{"Work", "work", 0}}));
}

TEST_F(ImapSyncScripted, AFolderListIsJudgedBeforeItIsStored) {
  add_account(model::AccountKind::Imap);
  auto listed = [](std::vector<std::string> names) {
    std::vector<store::accounts::RemoteMailbox> out;
    for (auto& n : names) out.push_back({.remote_id = n, .name = n});
    return out;
  };
  struct Case {
    std::string name;
    std::string stored;  // mailbox rows of account 1, as SQL values
    std::vector<std::string> listed;
    std::optional<std::string> error;
    std::vector<std::string> after;
  };
  const std::string none_kept =
      "IMAP: the server's folder list has none of the stored folders, so it was not used; the "
      "folders stay as they were";
  const Case cases[] = {
      {"a first list", "", {"INBOX", "Work"}, std::nullopt, {"INBOX", "Work"}},
      {"an INBOX in another case still counts",
       "(10, 1, 'INBOX', 'Inbox')",
       {"inbox"},
       std::nullopt,
       {"inbox"}},
      {"folders gone on the server go",
       "(10, 1, 'INBOX', 'Inbox'), (11, 1, 'Old', 'Old')",
       {"INBOX"},
       std::nullopt,
       {"INBOX"}},
      {"nothing stored would stay",
       "(11, 1, 'Old', 'Old'), (12, 1, 'Older', 'Older')",
       {"INBOX", "New"},
       none_kept,
       {"Old", "Older"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM mailbox");
    if (!c.stored.empty())
      sql("INSERT INTO mailbox (id, account_id, remote_id, name) VALUES " + c.stored);
    expect_outcome(vorel_->store().write([&](store::Connection& conn) {
      return store_mailbox_list(conn, account_.id, listed(c.listed));
    }),
                   c.error);
    EXPECT_EQ(mailboxes(), c.after);
  }
}

#ifdef VOREL_HEAP_HOOKS
// An ENVELOPE item whose From holds `addresses` addresses, about 37 bytes each.
std::string envelope_item(size_t addresses) {
  std::string from = "(";
  for (size_t i = 0; i < addresses; ++i)
    from += fmt::format("(\"Ann {:06}\" NIL \"ann\" \"example.com\")", i);
  from += ")";
  return "ENVELOPE (\"Tue, 1 Jul 2025 10:00:00 +0000\" \"hi\" " + from +
         " NIL NIL NIL NIL NIL NIL \"<id@example.com>\")";
}
#endif

// Answers and items nobody asked for are dropped as they are read, whatever their number and
// size, and what is kept is bounded: a header fetch, or a SELECT, that a server pads with them
// holds little at any time, and the mail asked for is stored.
TEST_F(ImapSyncScripted, UnaskedAnswersAndItemsHoldLittle) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "counting the heap needs the address sanitizer's hooks";
#else
  const std::string megabyte_envelope = envelope_item(28'000);
  auto asked = [](std::string extra, std::string to = "") {
    std::vector<std::string> out;
    for (int uid = 1; uid <= 3; ++uid) {
      std::string h =
          fmt::format("From: Ann <ann@example.com>\r\n{}Subject: mail {}\r\n\r\n", to, uid);
      out.push_back(fmt::format("* {0} FETCH (UID {0} FLAGS () {1}BODY[HEADER] {{{2}}}\r\n{3})",
                                uid, extra, h.size(), h));
    }
    return out;
  };
  std::string to = "To: ";
  for (int i = 0; i < 100'000; ++i) to += fmt::format("b{:06}@example.com, ", i);
  to.resize(to.size() - 2);
  to += "\r\n";
  auto unasked = [&](size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i)
      out.push_back(fmt::format("* {0} FETCH (UID {0} FLAGS () {1} {2})", 100 + i,
                                megabyte_envelope, header_item("stray")));
    return out;
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Half a million keywords, which no flag of ours is: a FETCH's FLAGS keeps only system flags.
  std::string keywords = "(";
  for (int i = 0; i < 500'000; ++i) keywords += fmt::format("$k{:06} ", i);
  keywords.back() = ')';
  auto with_keywords = [&] {
    std::vector<std::string> out = asked("");
    for (std::string& a : out) a.replace(a.find("FLAGS ()"), 8, "FLAGS " + keywords);
    return out;
  };
  const std::vector<std::string> select = {"* 3 EXISTS", "* OK [UIDVALIDITY 7] ok"};
  std::vector<std::string> many_lines = select;
  many_lines.push_back("");
  for (int i = 0; i < 999'000; ++i) many_lines.back() += "* OK [UNSEEN 1] first unseen\r\n";
  many_lines.back().resize(many_lines.back().size() - 2);
  struct Case {
    std::string name;
    std::vector<std::string> select;
    std::vector<std::string> fetch;
  };
  const Case cases[] = {
      {"20 unasked answers of 1 MB in the header fetch", select, with(asked(""), unasked(20))},
      {"60 unasked answers of 1 MB in the header fetch", select, with(asked(""), unasked(60))},
      {"asked answers with 100,000-address ENVELOPEs", select, asked(envelope_item(100'000) + " ")},
      {"asked headers with 100,000 addresses", select, asked("", to)},
      {"20 unasked answers of 1 MB in SELECT's reply", with(select, unasked(20)), asked("")},
      {"999,000 untagged responses to SELECT", many_lines, asked("")},
      {"asked answers with half a million keywords each", select, with_keywords()},
      {"half a million flags offered by SELECT", with(select, {"* FLAGS " + keywords}), asked("")},
  };
  add_account(model::AccountKind::Imap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset("");
    ScriptedServer server({
        {R"(LIST "" "*")", {R"(* LIST () "/" "INBOX")"}},
        {R"(SELECT "INBOX")", c.select},
        {"UID SEARCH ALL", {"* SEARCH 1 2 3"}},
        {"UID FETCH 1:3 " + kHeaderItems, c.fetch},
    });
    std::optional<testing::HeapGrowth> growth(std::in_place);
    auto report = sync(server);
    const int64_t peak = growth->peak();
    growth.reset();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(rows(),
              (Rows{{"INBOX", "mail 1", 0}, {"INBOX", "mail 2", 0}, {"INBOX", "mail 3", 0}}));
    EXPECT_LT(peak, int64_t{64} << 20) << peak << " bytes held at the most";
  }
#endif
}

// A Gmail account: INBOX, All Mail and the label Work.
const std::vector<std::string> kGmailList = {
    R"(* LIST (\HasNoChildren) "/" "INBOX")",
    R"(* LIST (\All \HasNoChildren) "/" "[Gmail]/All Mail")",
    R"(* LIST (\HasNoChildren) "/" "Work")",
};
constexpr std::string_view kGmailMailboxes = R"(
  INSERT INTO mailbox (id, account_id, remote_id, name, role, uidvalidity) VALUES
    (10, 1, 'INBOX', 'Inbox', 'inbox', NULL), (11, 1, '[Gmail]/All Mail', 'All Mail', 'all', 7),
    (12, 1, 'Work', 'Work', NULL, NULL);
)";

// A header block with a Date, for answers whose INTERNALDATE cannot be read.
std::string dated_header_item(std::string_view subject) {
  std::string h = fmt::format(
      "From: Ann <ann@example.com>\r\nSubject: {}\r\nDate: Tue, 1 Jul 2025 10:00:00 +0000\r\n\r\n",
      subject);
  return fmt::format("BODY[HEADER] {{{}}}\r\n{}", h.size(), h);
}
constexpr int64_t kHeaderDate = 1751364000;  // Tue, 1 Jul 2025 10:00:00 +0000
constexpr int64_t kInternalDate = 1751450400;
const std::string kInternalDateText = "\"02-Jul-2025 10:00:00 +0000\"";

// (subject, date, size) of every stored message, by subject.
using Sized = std::vector<std::tuple<std::string, int64_t, int64_t>>;

// A server whose answers hold one item that cannot be read: the message, or its flag change,
// still counts with that item absent, and the round's log names what could not be read, once,
// answers that name no message by a UID among them.
TEST_F(ImapSyncScripted, AnUnreadableItemLosesOnlyItself) {
  struct Case {
    std::string name;
    model::AccountKind kind;
    std::string extra;  // the Gmail items of each answer
  };
  const Case cases[] = {
      {"IMAP", model::AccountKind::Imap, ""},
      {"Gmail", model::AccountKind::Gmail, "X-GM-THRID 1 X-GM-LABELS (\\Inbox) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool gmail = c.kind == model::AccountKind::Gmail;
    sql("DELETE FROM message_mailbox; DELETE FROM message; DELETE FROM thread; "
        "DELETE FROM mailbox; DELETE FROM account;");
    add_account(c.kind);
    const std::string box = gmail ? "[Gmail]/All Mail" : "INBOX";
    const std::string box_id = gmail ? "11" : "10";
    if (gmail) {
      sql(kGmailMailboxes);
    } else {
      sql("INSERT INTO mailbox (id, account_id, remote_id, name, role, uidvalidity) VALUES "
          "(10, 1, 'INBOX', 'Inbox', 'inbox', 7)");
    }
    // Stored and read, the server now says read and starred, with a size it cannot give.
    sql(fmt::format(R"(
      INSERT INTO thread (id, account_id) VALUES (1, 1);
      INSERT INTO message (id, account_id, remote_id, thread_id, date, subject, flags) VALUES
        (101, 1, '{0}', 1, 0, 'old', {1});
      INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES ({2}, 101, 1);
    )",
                    gmail ? "gm:100" : "10/7/1", model::flag::kSeen, box_id));
    auto answer = [&](int uid, std::string items) {
      std::string id = gmail ? fmt::format("X-GM-MSGID {} ", uid * 100) : "";
      return fmt::format("* {0} FETCH (UID {0} {1}{2}{3})", uid, id, c.extra, items);
    };
    const std::vector<std::string> list =
        gmail ? kGmailList : std::vector<std::string>{R"(* LIST () "/" "INBOX")"};
    const std::string new_items = gmail ? kGmailItems : kHeaderItems;
    const std::string flag_items = gmail ? "(UID FLAGS X-GM-LABELS)" : "(UID FLAGS)";
    ScriptedServer server({
        {R"(LIST "" "*")", list},
        {fmt::format(R"(SELECT "{}")", box), {"* 7 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
        {"UID SEARCH ALL", {"* SEARCH 1 2 3 4 5 6 7"}},
        {"UID FETCH 2:7 " + new_items,
         {
             // No message has UID 0, and one without a UID is none we can tell.
             "* 9 FETCH (UID 0 FLAGS () " + dated_header_item("zero") + ")",
             "* 10 FETCH (FLAGS () " + dated_header_item("no UID") + ")",
             answer(7, "FLAGS () INTERNALDATE " + kInternalDateText + " RFC822.SIZE 4294967296 " +
                           dated_header_item("four gigabytes")),
             answer(6, "FLAGS () INTERNALDATE NIL RFC822.SIZE 12 " + dated_header_item("no date")),
             answer(5, "FLAGS () INTERNALDATE " + kInternalDateText +
                           " RFC822.SIZE 9223372036854775808 " + dated_header_item("2^63")),
             answer(4, "FLAGS () INTERNALDATE " + kInternalDateText +
                           " RFC822.SIZE 18446744073709551615 " + dated_header_item("2^64-1")),
             answer(3, "FLAGS () INTERNALDATE " + kInternalDateText + " RFC822.SIZE NIL " +
                           dated_header_item("no size")),
             answer(2, "FLAGS () INTERNALDATE " + kInternalDateText +
                           " RFC822.SIZE 9223372036854775807 " + dated_header_item("largest")),
         }},
        // An item the flag refresh did not ask for is not read, so it cannot be unreadable.
        {"UID FETCH 1 " + flag_items,
         {answer(1, "FLAGS (\\Seen \\Flagged) RFC822.SIZE NIL"), "* 11 FETCH (UID 0 FLAGS ())"}},
    });
    testing::LogCapture log;
    auto report = sync(server);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->new_count, 6u);
    EXPECT_EQ(query<Sized>("SELECT subject, date, size FROM message ORDER BY subject"),
              (Sized{{"2^63", kInternalDate, 0},
                     {"2^64-1", kInternalDate, 0},
                     {"four gigabytes", kInternalDate, 4294967296},
                     {"largest", kInternalDate, INT64_MAX},
                     {"no date", kHeaderDate, 12},
                     {"no size", kInternalDate, 0},
                     {"old", 0, 0}}));
    EXPECT_EQ(query<std::vector<int64_t>>("SELECT flags FROM message WHERE subject = 'old'"),
              std::vector<int64_t>{model::flag::kSeen | model::flag::kFlagged});
    const std::string logged = log.text();
    const std::string line =
        "127.0.0.1 sent FETCH items that could not be read, each taken as absent (an answer "
        "without a UID is not used): UID 0 (message 9); no UID (message 10); INTERNALDATE NIL (UID "
        "6); RFC822.SIZE 9223372036854775808 (UID 5); RFC822.SIZE 18446744073709551615 (UID 4); "
        "RFC822.SIZE NIL (UID 3); UID 0 (message 11)";
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(logged.find("could not be read"), logged.rfind("could not be read")) << logged;
  }
}

TEST_F(ImapSyncScripted, GmailStoresAskedUidsEachFromOneAnswer) {
  add_account(model::AccountKind::Gmail);
  ScriptedServer server({
      {R"(LIST "" "*")", kGmailList},
      {R"(SELECT "[Gmail]/All Mail")", {"* 2 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"UID SEARCH ALL", {"* SEARCH 1 2"}},
      {"UID FETCH 1:2 " + kGmailItems,
       {
           "* 9 FETCH (UID 9 FLAGS () X-GM-MSGID 900 X-GM-THRID 9 X-GM-LABELS () " +
               header_item("stray") + ")",
           "* 1 FETCH (UID 1 FLAGS (\\Seen) X-GM-MSGID 100 X-GM-THRID 1 X-GM-LABELS (\\Inbox) " +
               header_item("first") + ")",
           "* 1 FETCH (UID 1 FLAGS () X-GM-MSGID 100 X-GM-THRID 1 X-GM-LABELS (Work) " +
               header_item("second") + ")",
           // Neither FLAGS nor labels: All Mail only, no flags.
           "* 2 FETCH (UID 2 X-GM-MSGID 200 X-GM-THRID 2 " + header_item("bare") + ")",
       }},
  });
  auto report = sync(server);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 2u);
  EXPECT_EQ(rows(), (Rows{{"[Gmail]/All Mail", "first", model::flag::kSeen},
                          {"[Gmail]/All Mail", "bare", 0}}));
  EXPECT_EQ(
      links(),
      (Links{{"INBOX", "first"}, {"[Gmail]/All Mail", "bare"}, {"[Gmail]/All Mail", "first"}}));
}

TEST_F(ImapSyncScripted, GmailAnswersWithoutFlagsOrLabelsKeepThem) {
  add_account(model::AccountKind::Gmail);
  sql(kGmailMailboxes);
  sql(R"(
    INSERT INTO thread (id, account_id) VALUES (1, 1);
    INSERT INTO message (id, account_id, remote_id, thread_id, date, subject, flags) VALUES
      (101, 1, 'gm:100', 1, 0, 'one', 3), (102, 1, 'gm:200', 1, 0, 'two', 1);
    INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES
      (11, 101, 1), (10, 101, NULL), (12, 101, NULL), (11, 102, 2), (10, 102, NULL);
  )");
  ScriptedServer server({
      {R"(LIST "" "*")", kGmailList},
      {R"(SELECT "[Gmail]/All Mail")", {"* 2 EXISTS", "* OK [UIDVALIDITY 7] ok"}},
      {"UID SEARCH ALL", {"* SEARCH 1 2"}},
      // One keeps its labels and is no longer starred; two keeps its flags and leaves the inbox.
      {"UID FETCH 1:2 (UID FLAGS X-GM-LABELS)",
       {"* 1 FETCH (UID 1 FLAGS (\\Seen))", "* 2 FETCH (UID 2 X-GM-LABELS (Work))"}},
  });
  auto report = sync(server);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(rows(), (Rows{{"[Gmail]/All Mail", "one", model::flag::kSeen},
                          {"[Gmail]/All Mail", "two", model::flag::kSeen}}));
  EXPECT_EQ(links(), (Links{{"INBOX", "one"},
                            {"Work", "one"},
                            {"Work", "two"},
                            {"[Gmail]/All Mail", "one"},
                            {"[Gmail]/All Mail", "two"}}));
}

}  // namespace
}  // namespace vorel::imap
