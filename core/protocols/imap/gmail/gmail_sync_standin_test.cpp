// The Gmail sync against a stand-in: a small scripted Gmail on loopback that keeps messages with
// X-GM-MSGID, X-GM-THRID and X-GM-LABELS in All Mail, Trash and Spam, answers the commands the
// sync sends, and records them. Gmail itself cannot run here.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/sql_model.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/gmail/gmail_sync.h"
#include "core/protocols/imap/sync/sync.h"
#include "tests/support/fakes/fake_imap.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::imap {
namespace {

// One message on the stand-in: where it is ("all", "trash", "spam"), its UID there, and its
// labels as sent on the wire.
struct GmMessage {
  uint64_t msgid = 0;
  uint64_t thrid = 0;
  std::string subject;
  // Held exactly as sent, quotes and escapes included, because answer() joins them with spaces and
  // adds nothing. A system label is therefore a quoted string with a doubled backslash, and a
  // label containing a space would have to bring its own quotes.
  std::vector<std::string> labels;
  // Space-separated text that goes between the parentheses of FLAGS; empty gives "FLAGS ()", which
  // says the message has no flags.
  std::string flags;
  std::string folder = "all";
  // Assigned by add() and move(); a value set by the caller is overwritten.
  uint32_t uid = 0;

  // There is no In-Reply-To or References, so nothing in the headers ties two messages together; a
  // shared thread has to come from X-GM-THRID. The closing blank line ends the header block, so
  // raw() can append the body directly.
  std::string header() const {
    return fmt::format(
        "From: Ann <ann@example.com>\r\nTo: me@gmail.test\r\nSubject: {}\r\n"
        "Message-ID: <{}@example.com>\r\nDate: Tue, 1 Jul 2025 10:00:00 +0000\r\n\r\n",
        subject, msgid);
  }
  std::string raw() const { return header() + "Hello from " + subject + ".\r\n"; }
};

// Accepts one connection on 127.0.0.1 and serves it until the client closes. Folders other than
// All Mail, Trash and Spam select as empty. `refusals` answers a command once with the given
// completion; a command starting with `hang_up` gets half a reply and the connection closes.
class StandInGmail {
 public:
  explicit StandInGmail(bool all_mail = true, std::map<std::string, std::string> refusals = {},
                        std::string hang_up = {})
      : all_mail_(all_mail),
        refusals_(std::move(refusals)),
        hang_up_(std::move(hang_up)),
        server_([this](testing::Peer& peer) { serve(peer); }) {}
  ~StandInGmail() { server_.hang_up(); }  // a session the test left open

  Endpoint endpoint() const { return server_.endpoint(); }

  void add(GmMessage m) {
    std::lock_guard lock(mutex_);
    // A folder missing from the map starts at 0, so its first message gets UID 1. Messages added
    // to All Mail are numbered in the order they are added.
    m.uid = ++next_uid_[m.folder];
    messages_.push_back(std::move(m));
  }
  // Replaces both labels and flags outright. A flag that should survive has to be given again, as
  // \Seen is when Plans gets starred.
  void relabel(uint64_t msgid, std::vector<std::string> labels, std::string flags) {
    std::lock_guard lock(mutex_);
    GmMessage& m = find(msgid);
    m.labels = std::move(labels);
    m.flags = std::move(flags);
  }
  // Gmail gives a message a new UID in each folder it enters.
  void move(uint64_t msgid, const std::string& folder) {
    std::lock_guard lock(mutex_);
    GmMessage& m = find(msgid);
    m.folder = folder;
    // The counter only grows, so a UID is not handed out twice in a folder. Receipt is 3 in All
    // Mail, 1 in Trash, 4 once back in All Mail and 2 on its second visit to Trash.
    m.uid = ++next_uid_[folder];
  }
  // Leaves next_uid_ alone, so the UID of a purged message stays unused, as IMAP requires while
  // UIDVALIDITY is unchanged.
  void purge(uint64_t msgid) {
    std::lock_guard lock(mutex_);
    std::erase_if(messages_, [&](const GmMessage& m) { return m.msgid == msgid; });
  }
  // The commands since the last call, without tags.
  std::vector<std::string> take_commands() {
    std::lock_guard lock(mutex_);
    // Empties the log as it returns it, so a test can discard the commands of its setup and
    // compare just those of the next sync.
    return std::exchange(commands_, {});
  }

 private:
  // The caller must hold mutex_ and keep holding it while it uses the reference, which points into
  // messages_.
  GmMessage& find(uint64_t msgid) {
    auto it = std::find_if(messages_.begin(), messages_.end(),
                           [&](const GmMessage& m) { return m.msgid == msgid; });
    EXPECT_NE(it, messages_.end()) << msgid;
    return *it;
  }

  static std::string folder_of(std::string_view name) {
    if (name == "[Gmail]/All Mail") return "all";
    if (name == "[Gmail]/Trash") return "trash";
    if (name == "[Gmail]/Spam") return "spam";
    return "";
  }

  // Tests a UID against an IMAP set by cutting off one comma-separated piece at a time. For UID 7
  // in "1:3,7", the piece "1:3" gives 1 to 3 and misses, then "7" gives lo = hi = 7 and matches.
  static bool in_set(std::string_view set, uint32_t uid) {
    auto number = [](std::string_view s) -> uint32_t {
      // As the upper end of "1:*" this lets every UID from 1 up match.
      if (s == "*") return UINT32_MAX;
      uint32_t n = 0;
      std::from_chars(s.data(), s.data() + s.size(), n);
      return n;
    };
    while (!set.empty()) {
      auto comma = set.find(',');
      std::string_view piece = set.substr(0, comma);
      set = comma == std::string_view::npos ? "" : set.substr(comma + 1);
      auto colon = piece.find(':');
      uint32_t lo = number(piece.substr(0, colon));
      uint32_t hi = colon == std::string_view::npos ? lo : number(piece.substr(colon + 1));
      // IMAP lets a range be written in either order, so "5:2" means the same as "2:5".
      if (lo > hi) std::swap(lo, hi);
      if (uid >= lo && uid <= hi) return true;
    }
    return false;
  }

  // The pointers lead into messages_, so they hold only while the caller keeps mutex_ locked.
  std::vector<const GmMessage*> selected() const {
    std::vector<const GmMessage*> out;
    for (const auto& m : messages_)
      if (!selected_.empty() && m.folder == selected_) out.push_back(&m);
    // The vector keeps the order of adding, but a moved message gets a new UID in place. Sorting
    // restores ascending UIDs, which the sequence numbers of the FETCH replies rely on.
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->uid < b->uid; });
    return out;
  }

  // The reply lines of one command, CRLFs included; empty for an unknown command.
  std::string answer(const std::string& tag, const std::string& command) {
    std::string out;
    auto line = [&](const std::string& text) { out += text + "\r\n"; };
    // Eight folders, or seven without All Mail; the tests' mailbox counts depend on this. The
    // \Noselect parent "[Gmail]" is counted too.
    if (command.starts_with("LIST ")) {
      line(R"(* LIST (\HasNoChildren) "/" "INBOX")");
      line(R"(* LIST (\HasChildren \Noselect) "/" "[Gmail]")");
      if (all_mail_) line(R"(* LIST (\All \HasNoChildren) "/" "[Gmail]/All Mail")");
      line(R"(* LIST (\HasNoChildren \Important) "/" "[Gmail]/Important")");
      line(R"(* LIST (\HasNoChildren \Sent) "/" "[Gmail]/Sent Mail")");
      line(R"(* LIST (\HasNoChildren \Junk) "/" "[Gmail]/Spam")");
      line(R"(* LIST (\HasNoChildren \Trash) "/" "[Gmail]/Trash")");
      line(R"(* LIST (\HasNoChildren) "/" "Work")");
    } else if (command.starts_with("SELECT ") || command.starts_with("EXAMINE ")) {
      // The name is cut out between its quotes because it can contain spaces and be followed by
      // "(CONDSTORE)". In SELECT "[Gmail]/All Mail" the quotes are at 7 and 24, which leaves 16
      // characters.
      auto open = command.find('"'), end = command.find('"', open + 1);
      // Later SEARCH and FETCH commands work on this folder until the next SELECT or EXAMINE, so
      // looking into Trash takes the session away from All Mail.
      selected_ = folder_of(command.substr(open + 1, end - open - 1));
      line(fmt::format("* {} EXISTS", selected().size()));
      // UIDVALIDITY is the same on each select, so UIDs stored by an earlier sync remain valid.
      // The mod-sequence below is fixed as well and is the 100 the second sync sends back as
      // CHANGEDSINCE.
      line("* OK [UIDVALIDITY 7] ok");
      line("* OK [HIGHESTMODSEQ 100] ok");
    } else if (command == "UID SEARCH ALL") {
      // An empty folder answers with a bare "* SEARCH", which is a valid result without numbers.
      std::string found = "* SEARCH";
      for (const auto* m : selected()) found += fmt::format(" {}", m->uid);
      line(found);
    } else if (command.starts_with("UID FETCH ")) {
      // Skips the 10 characters of "UID FETCH ", then splits at the first space: "1:3 (UID FLAGS)"
      // gives the set "1:3" and leaves the rest as items. CHANGEDSINCE is left in the items and
      // not evaluated, so messages in the set are answered whether or not they changed.
      std::string rest = command.substr(10);
      std::string set = rest.substr(0, rest.find(' '));
      std::string items = rest.substr(set.size());
      // A plain substring test is enough to keep the two body items apart: "BODY.PEEK[]" does not
      // occur inside "BODY.PEEK[HEADER]".
      auto wants = [&](std::string_view item) { return items.find(item) != std::string::npos; };
      size_t seq = 0;
      for (const auto* m : selected()) {
        // Counted before the set is checked, since a sequence number is the position in the
        // folder. Asking for UID 3 alone out of three messages still answers "* 3 FETCH".
        ++seq;
        if (!in_set(set, m->uid)) continue;
        std::string data = fmt::format("* {} FETCH (UID {}", seq, m->uid);
        if (wants("FLAGS")) data += fmt::format(" FLAGS ({})", m->flags);
        // The same instant as the Date header, written with another offset, so a test on the
        // stored date also covers the offset conversion.
        if (wants("INTERNALDATE")) data += R"( INTERNALDATE "01-Jul-2025 12:00:00 +0200")";
        if (wants("RFC822.SIZE")) data += fmt::format(" RFC822.SIZE {}", m->raw().size());
        if (wants("X-GM-MSGID")) data += fmt::format(" X-GM-MSGID {}", m->msgid);
        if (wants("X-GM-THRID")) data += fmt::format(" X-GM-THRID {}", m->thrid);
        if (wants("X-GM-LABELS"))
          data += fmt::format(" X-GM-LABELS ({})", fmt::join(m->labels, " "));
        // The tripled braces make fmt print a literal's length in braces, such as {120}. The
        // length must equal the bytes that follow the CRLF, or the client would look for the rest
        // of the reply in the wrong place. The reply names the item without PEEK, as IMAP does.
        if (wants("BODY.PEEK[HEADER]"))
          data += fmt::format(" BODY[HEADER] {{{}}}\r\n{}", m->header().size(), m->header());
        if (wants("BODY.PEEK[]"))
          data += fmt::format(" BODY[] {{{}}}\r\n{}", m->raw().size(), m->raw());
        line(data + ")");
      }
    } else if (command == "LOGOUT") {
      line("* BYE");
    }
    // The tagged completion ends every answer, including that of a command no branch recognizes,
    // so the client is not left waiting.
    line(tag + " OK done");
    return out;
  }

  // Runs on the server's thread. The greeting goes first because an IMAP client waits for it
  // before sending commands.
  void serve(testing::Peer& peer) {
    peer.send("* OK stand-in Gmail ready\r\n");
    peer.serve([&](const std::string& tag, const std::string& command) {
      // Held for the whole command, so a test changing messages from its own thread cannot alter
      // the mailbox halfway through a reply.
      std::lock_guard lock(mutex_);
      // Logged before the hang-up and refusal checks, so commands that fail are recorded as well.
      commands_.push_back(command);
      if (!hang_up_.empty() && command.starts_with(hang_up_)) {
        // Stops inside the parentheses, with neither a line end nor a tagged completion, so the
        // client can only see a reply cut short.
        peer.send("* 1 FETCH (UID 1");
        return false;
      }
      // Looks up the complete command text, unlike the prefix match of hang_up_. The entry is
      // erased once used, so the same command sent again gets its normal answer.
      if (auto it = refusals_.find(command); it != refusals_.end()) {
        peer.line(tag + " " + it->second);
        refusals_.erase(it);
        return true;
      }
      peer.send(answer(tag, command));
      return true;
    });
  }

  bool all_mail_;
  std::map<std::string, std::string> refusals_;
  std::string hang_up_;
  // Guards the messages, UID counters, selected folder, command log and refusals, which the test's
  // thread and the server's thread share.
  std::mutex mutex_;
  std::vector<GmMessage> messages_;
  // The last UID given out in each folder, by folder key.
  std::map<std::string, uint32_t> next_uid_;
  std::string selected_;
  std::vector<std::string> commands_;
  testing::FakeServer server_;  // last: its thread uses the members above
};

// (mailbox remote id, UID) of each link of a message, by remote id.
using GmailLinks = std::vector<std::tuple<std::string, std::optional<int64_t>>>;

// The sync's command is compared as text, so the order and spelling of the items matter here.
const std::string kNewItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE X-GM-MSGID X-GM-THRID X-GM-LABELS BODY.PEEK[HEADER])";

// Gives each test its own database with one Gmail account. A test calls connect() first and can
// then call sync() repeatedly over the same session, which is how it observes the changes between
// two rounds.
class ImapGmailSyncStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    account_ = vorel_->store()
                   .write([](store::Connection& c) -> Result<model::Account> {
                     // Inserted by hand and read back through the store, so account_ holds what a
                     // sync would load from the database.
                     VOREL_TRY(c.execute(
                         "INSERT INTO account (id, kind, address, username, secret_ref, created) "
                         "VALUES (1, 'gmail', 'me@gmail.test', 'me', 'r1', 0)"));
                     return store::accounts::account(c, model::AccountId{1});
                   })
                   .value();
  }

  void connect(StandInGmail& server) {
    auto client = run(greeted_client(server.endpoint()));
    // A failed assertion leaves only this function, not the test that called it, and session_ is
    // then not replaced.
    ASSERT_TRUE(client) << client.error().text();
    session_ = std::move(*client);
  }

  Result<SessionReport> sync(bool condstore = false, bool bodies = false) {
    // Keeps events_ limited to the latest run, so tests can index it from 0.
    events_.clear();
    // A scope plays no part for Gmail: All Mail is synced whole.
    return run(sync_session(*vorel_, pool_, *session_, account_, Scope{{model::MailboxId{999}}},
                            condstore, bodies,
                            [this](SyncEvent e) { events_.push_back(std::move(e)); }));
  }

  int64_t id_of(uint64_t msgid) {
    return scalar(fmt::format("SELECT id FROM message WHERE remote_id = 'gm:{}'", msgid));
  }
  // A link made by a label has no UID and reads as none; All Mail and Trash links carry theirs.
  // Sorting is by byte value, so "INBOX" and "Work" come before "[Gmail]/...", as '[' follows the
  // capital letters.
  GmailLinks links(uint64_t msgid) {
    return vorel_->store()
        .read([&](store::Connection& c) {
          return c.query_all<std::tuple<std::string, std::optional<int64_t>>>(
              "SELECT b.remote_id, mm.uid FROM message_mailbox mm JOIN mailbox b ON b.id = "
              "mm.mailbox_id JOIN message m ON m.id = mm.message_id WHERE m.remote_id = ?1 "
              "ORDER BY 1",
              fmt::format("gm:{}", msgid));
        })
        .value();
  }
  int64_t scalar(std::string_view sql) {
    return vorel_->store()
        .read([&](store::Connection& c) { return c.query_one<int64_t>(sql); })
        .value();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_sync(io_, std::move(task));
  }

  // Destruction runs from the bottom up, so the order matters: the session goes before the
  // io_context it runs on, and the database before the directory that holds its files.
  asio::io_context io_;
  testing::TempDir dir_;
  std::optional<root::Vorel> vorel_;
  model::Account account_;
  asio::thread_pool pool_{2};
  std::unique_ptr<Session> session_;
  std::vector<SyncEvent> events_;
};

// Three messages: two of one Gmail thread (without headers that would join them) and one alone.
void seed(StandInGmail& server) {
  // The three get UIDs 1, 2 and 3 in All Mail, in this order. On the wire the first label is
  // "\\Inbox" in quotes, which IMAP unescapes to \Inbox, while Work is sent as a bare atom.
  server.add({.msgid = 1001,
              .thrid = 500,
              .subject = "Plans",
              .labels = {R"("\\Inbox")", R"("\\Important")", "Work", R"("\\Starred")"},
              .flags = "\\Seen"});
  server.add({.msgid = 1002, .thrid = 500, .subject = "Tickets", .labels = {R"("\\Sent")"}});
  // Without labels the message is linked to All Mail alone.
  server.add({.msgid = 1003, .thrid = 600, .subject = "Receipt"});
}

TEST_F(ImapGmailSyncStandIn, FirstSyncStoresAllMailWithLabelsThreadsAndBodies) {
  StandInGmail server;
  seed(server);
  connect(server);
  auto report = sync(false, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 3u);
  EXPECT_EQ(report->new_ids.size(), 3u);
  EXPECT_EQ(report->mailboxes, 8u);
  EXPECT_EQ(report->removed + report->changed, 0u);
  EXPECT_EQ(report->bodies, 3u);

  // Trash and Spam hold nothing of ours yet, so they are not asked.
  EXPECT_EQ(
      server.take_commands(),
      (std::vector<std::string>{R"(LIST "" "*")", R"(SELECT "[Gmail]/All Mail")", "UID SEARCH ALL",
                                "UID FETCH 1:3 " + kNewItems, "UID FETCH 1:3 (UID BODY.PEEK[])"}));
  // Stops the test here if events are missing, since the lines below index into the vector.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(std::get<SyncEvent::Listed>(events_[0].event).mailboxes, 8u);
  auto progress = std::get<SyncEvent::Progress>(events_[1].event);
  EXPECT_EQ(std::tie(progress.done, progress.total), std::tuple(3u, 3u));
  auto done = std::get<SyncEvent::MailboxDone>(events_[2].event);
  EXPECT_EQ(done.name, progress.name);
  EXPECT_EQ(done.new_count, 3u);
  EXPECT_EQ(std::get<SyncEvent::Bodies>(events_[3].event).stored, 3u);

  // \Starred names no mailbox and is dropped; \Important is the folder LIST marked so.
  EXPECT_EQ(links(1001), (GmailLinks{{"INBOX", std::nullopt},
                                     {"Work", std::nullopt},
                                     {"[Gmail]/All Mail", 1},
                                     {"[Gmail]/Important", std::nullopt}}));
  EXPECT_EQ(links(1002),
            (GmailLinks{{"[Gmail]/All Mail", 2}, {"[Gmail]/Sent Mail", std::nullopt}}));
  EXPECT_EQ(links(1003), (GmailLinks{{"[Gmail]/All Mail", 3}}));
  // The headers of the two do not refer to each other, so the single thread shows that X-GM-THRID
  // was used.
  EXPECT_EQ(scalar("SELECT count(DISTINCT thread_id) FROM message WHERE remote_id IN "
                   "('gm:1001', 'gm:1002')"),
            1);
  EXPECT_EQ(scalar("SELECT count(DISTINCT thread_id) FROM message"), 2);
  EXPECT_EQ(scalar("SELECT flags FROM message WHERE remote_id = 'gm:1001'"), model::flag::kSeen);
  // INTERNALDATE 12:00 +0200 is 10:00 UTC.
  EXPECT_EQ(scalar("SELECT min(date) FROM message"), 1751364000);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NULL"), 0);
}

// Takes one message through its whole life on a single server and session. Each step builds on the
// state and the UID counters left by the one before, so the steps cannot be reordered.
TEST_F(ImapGmailSyncStandIn, LaterSyncsFollowLabelsTrashRestoreAndDeletion) {
  StandInGmail server;
  seed(server);
  connect(server);
  ASSERT_TRUE(sync());
  server.take_commands();
  // The row id is kept to show later that trashing and restoring reuse the row rather than insert
  // a new one.
  const int64_t receipt = id_of(1003);

  // Plans loses \Inbox and is starred; Receipt goes to Trash; Tickets is deleted for good.
  server.relabel(1001, {"Work"}, "\\Seen \\Flagged");
  server.move(1003, "trash");
  server.purge(1002);
  auto second = sync(true);
  ASSERT_TRUE(second) << second.error().text();
  // Removed counts both messages that left All Mail, although only Tickets loses its row; the one
  // changed message is Plans.
  EXPECT_EQ(std::tie(second->new_count, second->removed, second->changed), std::tuple(0u, 2u, 1u));
  // Two UIDs missing from the search send the sync to Spam and Trash. Spam is empty and needs no
  // FETCH, while Trash is asked for its message ids. All Mail must then be selected again before
  // flags and labels are fetched, because EXAMINE changed the selected folder.
  EXPECT_EQ(server.take_commands(),
            (std::vector<std::string>{
                R"(LIST "" "*")", R"(SELECT "[Gmail]/All Mail" (CONDSTORE))", "UID SEARCH ALL",
                R"(EXAMINE "[Gmail]/Spam")", R"(EXAMINE "[Gmail]/Trash")",
                "UID FETCH 1:* (UID X-GM-MSGID)", R"(SELECT "[Gmail]/All Mail" (CONDSTORE))",
                "UID FETCH 1:* (UID FLAGS X-GM-LABELS) (CHANGEDSINCE 100)"}));
  EXPECT_EQ(links(1001), (GmailLinks{{"Work", std::nullopt}, {"[Gmail]/All Mail", 1}}));
  EXPECT_EQ(scalar("SELECT flags FROM message WHERE remote_id = 'gm:1001'"),
            model::flag::kSeen | model::flag::kFlagged);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE remote_id = 'gm:1002'"), 0);
  // The trashed message stays, the same row, now in Trash under its Trash UID.
  EXPECT_EQ(id_of(1003), receipt);
  EXPECT_EQ(links(1003), (GmailLinks{{"[Gmail]/Trash", 1}}));

  // Nothing changed: Trash is asked again (it holds mail of ours), and the message stays.
  auto quiet = sync();
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(quiet->new_count + quiet->removed, 0u);
  EXPECT_EQ(links(1003), (GmailLinks{{"[Gmail]/Trash", 1}}));

  // Restored to the inbox: back in All Mail under a new UID, still the same message.
  server.move(1003, "all");
  // move() keeps the old labels, so the inbox label has to be set separately.
  server.relabel(1003, {R"("\\Inbox")"}, "");
  auto restored = sync();
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->new_count, 0u);
  EXPECT_EQ(id_of(1003), receipt);
  EXPECT_EQ(links(1003), (GmailLinks{{"INBOX", std::nullopt}, {"[Gmail]/All Mail", 4}}));

  // Trashed again and then emptied from Trash: gone from the account.
  server.move(1003, "trash");
  ASSERT_TRUE(sync());
  EXPECT_EQ(links(1003), (GmailLinks{{"[Gmail]/Trash", 2}}));
  server.purge(1003);
  auto emptied = sync();
  ASSERT_TRUE(emptied) << emptied.error().text();
  EXPECT_EQ(emptied->removed, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE remote_id = 'gm:1003'"), 0);
  // Only Plans is left.
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 1);
}

TEST_F(ImapGmailSyncStandIn, WithoutAllMailTheFolderListIsStoredAndTheSyncFails) {
  StandInGmail server(false);
  connect(server);
  auto report = sync();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(),
            "this Gmail account shows no All Mail folder; is it enabled for IMAP?");
  // The seven rows show that the folder list was saved before the missing All Mail ended the sync.
  EXPECT_EQ(scalar("SELECT count(*) FROM mailbox"), 7);
}

// Calls gmail::fetch directly, without a sync around it, so that a failure can come from nothing
// but the FETCH itself.
TEST_F(ImapGmailSyncStandIn, FetchFailures) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> refusals;
    std::string hang_up;
    std::string error;
  };
  // Must match what fetch() sends for the set and items requested below, character for character,
  // or the refusal would not be found and the command would succeed.
  const std::string command = "UID FETCH 1:* (UID X-GM-MSGID)";
  const Case cases[] = {
      {"a refusal without text", {{command, "NO"}}, "", "Gmail FETCH failed: no reason given"},
      {"a refusal with text",
       {{command, "BAD [CLIENTBUG] try again"}},
       "",
       "Gmail FETCH failed: try again"},
      {"a connection closed mid-reply",
       {},
       "UID FETCH",
       "Gmail closed the connection during FETCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInGmail server(true, c.refusals, c.hang_up);
    connect(server);
    auto got = run(gmail::fetch(*session_, UidSet::all(), FetchItem::Uid | FetchItem::GmMsgid));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    // Ends the client's side before this round's server is destroyed; session_ belongs to the
    // fixture and would otherwise outlive it.
    session_.reset();
  }
}

}  // namespace
}  // namespace vorel::imap
