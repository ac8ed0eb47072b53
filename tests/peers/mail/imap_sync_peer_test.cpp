// The mailbox sync, the body download and the message source against a real Dovecot on loopback,
// seeded and inspected with doveadm.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/runtime/runtime.h"
#include "core/content/mime/mime.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/schema.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"
#include "core/engine/engine/rescan.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/sync/mailbox_sync.h"
#include "core/protocols/imap/sync/sync.h"
#include "core/protocols/providers/providers.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::imap {
namespace {

namespace fs = std::filesystem;

// Threads alive in this process now.
size_t live_threads() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

std::string mail(int n, std::string_view subject = "") {
  return fmt::format(
      "From: Sender {0} <sender{0}@example.com>\r\nTo: alice@example.com\r\n"
      "Subject: {1}\r\nMessage-ID: <m{0}@example.com>\r\n"
      "Date: Mon, 7 Dec 2026 10:{2:02}:00 +0000\r\n\r\nBody number {0}.\r\n",
      n, subject.empty() ? fmt::format("Message {}", n) : std::string(subject), n % 60);
}

// The list's sort indexes as the schema of the store at `vorel` holds them, by name.
std::map<std::string, std::string> sort_indexes(const root::Vorel& vorel) {
  std::map<std::string, std::string> out;
  for (const auto& index : store::schema::sort_indexes()) {
    auto sql = vorel.store().read([&](store::Connection& c) {
      return c.query_row<std::string>("SELECT sql FROM sqlite_schema WHERE name = ?1", index.name);
    });
    EXPECT_TRUE(sql) << sql.error().text();
    if (sql && *sql) out.emplace(index.name, **sql);
  }
  return out;
}

// The data folder and the Dovecot port of a first sync that the helper test below runs in a
// process of its own and kills once three batches are stored.
constexpr const char* kKilledData = "VOREL_KILLED_SYNC_DATA";
constexpr const char* kKilledPort = "VOREL_KILLED_SYNC_PORT";
constexpr int kKilledAfterBatches = 3;

class ImapSyncPeer : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }

  void start(bool plain_caps) {
    dovecot_ = testing::Dovecot::start(plain_caps);
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    vorel_.emplace(root::Vorel::open(dir_ / "data").value());
    store::accounts::NewAccount n;
    n.address = "alice@example.com";
    n.username = "alice";
    n.imap_host = "127.0.0.1";
    n.imap_port = dovecot_->imap_port();
    n.smtp_host = "127.0.0.1";
    account_ =
        vorel_->store()
            .write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
            .value();
    ASSERT_EQ(account_.imap_security, model::Security::None);  // loopback default
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account_.secret_ref, "wonderland"));
  }

  // Drops Maildir files straight into one of alice's folders, which must exist: far quicker than
  // one doveadm per message. The messages get UIDs in their order.
  void seed(std::string_view folder, const std::vector<std::string>& messages) {
    ASSERT_TRUE(dovecot_->count("alice", folder));  // makes the Maildir
    fs::path fresh = dovecot_->dir() / "mail" / "alice";
    if (folder != "INBOX") fresh /= fmt::format(".{}", folder);
    fresh /= "new";
    ASSERT_TRUE(fs::is_directory(fresh)) << fresh;
    for (size_t i = 1; i <= messages.size(); ++i) {
      fs::path file = fresh / fmt::format("{}.M{}P{}.seed", 1765000000 + i, i, getpid());
      std::ofstream(file, std::ios::binary) << messages[i - 1];
      // Run by root, Dovecot reads the mail as nobody; else as whoever runs the tests.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      }
    }
  }
  void seed_inbox(int count) {
    std::vector<std::string> messages;
    for (int i = 1; i <= count; ++i) messages.push_back(mail(i));
    seed("INBOX", messages);
  }

  Result<Login> login() { return run(connect_account(account_, pool_, *context_)); }

  Result<SessionReport> sync(Session& session, bool condstore, bool bodies = true,
                             std::optional<Scope> scope = std::nullopt) {
    return run(sync_session(*vorel_, pool_, session, account_, std::move(scope), condstore, bodies,
                            [this](SyncEvent e) { events_.push_back(std::move(e)); }));
  }

  std::vector<model::Mailbox> mailboxes() {
    return vorel_->store()
        .read([&](store::Connection& c) { return store::accounts::mailboxes(c, account_.id); })
        .value();
  }
  model::Mailbox mailbox(std::string_view name) {
    for (auto& m : mailboxes())
      if (m.remote_id == name) return m;
    ADD_FAILURE() << "no mailbox " << name;
    return {};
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

  asio::io_context io_;
  testing::TempDir dir_;
  std::unique_ptr<testing::Dovecot> dovecot_;
  std::optional<root::Vorel> vorel_;
  model::Account account_;
  asio::thread_pool pool_{2};
  std::shared_ptr<context::Context> context_ = testing::test_context();
  std::vector<SyncEvent> events_;
};

TEST_F(ImapSyncPeer, FirstSyncStoresHeadersInBatchesNewestFirstThenBodies) {
  seed_inbox(600);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto caps = run(login->session->capability());
  ASSERT_TRUE(caps && caps->contains("CONDSTORE"));

  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 600u);
  EXPECT_EQ(report->new_ids.size(), 600u);
  EXPECT_EQ(report->bodies, 600u);

  // Batches of 250 with progress for the inbox, newest (highest UID) first.
  std::vector<std::pair<size_t, size_t>> progress;
  size_t listed = 0;
  for (const auto& e : events_) {
    if (auto* p = std::get_if<SyncEvent::Progress>(&e.event)) {
      EXPECT_EQ(p->name, "Inbox");
      progress.emplace_back(p->done, p->total);
    }
    if (auto* l = std::get_if<SyncEvent::Listed>(&e.event)) listed = l->mailboxes;
  }
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{250, 600}, {500, 600}, {600, 600}}));
  EXPECT_EQ(listed, report->mailboxes);
  auto first_batch_uids = vorel_->store().read([&](store::Connection& c) {
    return c.query_all<int64_t>(
        "SELECT mm.uid FROM message_mailbox mm WHERE mm.message_id IN (" +
        fmt::format("{}", fmt::join(std::vector<int64_t>{report->new_ids[0].value,
                                                         report->new_ids[249].value},
                                    ",")) +
        ") ORDER BY mm.uid");
  });
  ASSERT_TRUE(first_batch_uids);
  EXPECT_EQ(*first_batch_uids, (std::vector<int64_t>{351, 600}));

  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 600);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NULL"), 0);
  auto inbox = mailbox("INBOX");
  EXPECT_EQ(inbox.role, model::MailboxRole::Inbox);
  EXPECT_TRUE(inbox.uidvalidity.has_value());
  EXPECT_TRUE(inbox.highest_modseq.has_value());
  // A stored body is the server's bytes, searchable by its text.
  model::MessageId first{scalar("SELECT message_id FROM message_mailbox WHERE uid = 1")};
  auto raw = run(providers::message_source(*vorel_, pool_, first, context_));
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*raw, mail(1));
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'number'"), 600);

  // A second round finds nothing new.
  events_.clear();
  report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count + report->removed + report->changed + report->bodies, 0u);
}

TEST_F(ImapSyncPeer, ALongDownloadIndexesTheNewestAtOnceAndTheRestAsTheWriterAllows) {
  // Windows grow to 500 bodies: the one starting at 1,300 is past the first 1,000.
  const int count = static_cast<int>(kBodyTextNow) + 1000;
  seed_inbox(count);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  // The helper threads are made on first use and kept: a download of many windows, each parsed
  // and written by several threads, starts none, and every body is parsed once.
  ASSERT_TRUE(runtime::for_each_on(2, 2, [](size_t) -> Result<void> { return {}; }));
  const size_t started = runtime::threads_started();
  const size_t live = live_threads();
  const uint64_t parses = mime::full_parses();
  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->bodies, static_cast<size_t>(count));
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NULL"), 0);
  EXPECT_EQ(runtime::threads_started(), started);
  EXPECT_EQ(live_threads(), live);
  EXPECT_EQ(mime::full_parses() - parses, static_cast<uint64_t>(count));
  // The headers went in with the list's sort indexes held off; they are back.
  EXPECT_EQ(sort_indexes(*vorel_).size(), 4u);

  auto matches = [&](std::string_view words) {
    return vorel_->store()
        .read([&](store::Connection& c) {
          return c.query_one<int64_t>("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1",
                                      words);
        })
        .value();
  };
  // The newest mail is searchable at once. Each later window's words go in with it unless
  // someone else waits for the writer, and then wait for the indexer: the download's own windows
  // waiting for their turn do not count, so with no one else here every body's words went in.
  const int64_t waiting = scalar("SELECT count(*) FROM text_pending");
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(matches("number"), count - waiting);
  EXPECT_EQ(scalar("SELECT count(*) FROM text_pending WHERE message_id IN (SELECT id FROM "
                   "message ORDER BY id DESC LIMIT " +
                   std::to_string(kBodyTextNow) + ")"),
            0);
  EXPECT_EQ(scalar("SELECT count(*) FROM text_pending t JOIN message_fts_docsize d ON d.id = "
                   "t.message_id"),
            0);

  // The indexer takes the text the download read out of each body; it parses none again.
  auto indexed = engine::index_pending_text(*vorel_);
  ASSERT_TRUE(indexed) << indexed.error().text();
  EXPECT_EQ(*indexed, static_cast<size_t>(waiting));
  EXPECT_EQ(mime::full_parses() - parses, static_cast<uint64_t>(count));
  EXPECT_EQ(runtime::threads_started(), started);
  EXPECT_EQ(scalar("SELECT count(*) FROM text_pending"), 0);
  EXPECT_EQ(matches("number"), count);
  EXPECT_EQ(matches("number 1 message sender1"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_fts_docsize"), count);
}

TEST_F(ImapSyncPeer, FoldersGetRolesAndDecodedNames) {
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Entwürfe"));
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects/2026"));
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto report = sync(*login->session, false);
  ASSERT_TRUE(report) << report.error().text();

  std::map<std::string, model::Mailbox> by_name;
  for (auto& m : mailboxes()) by_name[m.name] = m;
  ASSERT_TRUE(by_name.contains("Entwürfe"));
  EXPECT_EQ(by_name["Entwürfe"].remote_id, "Entw&APw-rfe");
  EXPECT_EQ(by_name["Entwürfe"].role, std::nullopt);
  EXPECT_EQ(by_name["Inbox"].role, model::MailboxRole::Inbox);
  EXPECT_EQ(by_name["Sent"].role, model::MailboxRole::Sent);
  EXPECT_EQ(by_name["Drafts"].role, model::MailboxRole::Drafts);
  EXPECT_EQ(by_name["Trash"].role, model::MailboxRole::Trash);
  EXPECT_EQ(by_name["Junk"].role, model::MailboxRole::Spam);
  EXPECT_EQ(by_name["Archive"].role, model::MailboxRole::Archive);
  ASSERT_TRUE(by_name.contains("Projects/2026"));
  EXPECT_EQ(by_name["Projects/2026"].delimiter, "/");

  // A folder removed on the server goes from the store at the next full round.
  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "delete", "-u", "alice", "Projects/2026"}));
  ASSERT_TRUE(sync(*login->session, false));
  for (auto& m : mailboxes()) EXPECT_NE(m.name, "Projects/2026");
}

TEST_F(ImapSyncPeer, FlagChangesAndExpungesArePickedUpWithCondstore) {
  seed_inbox(3);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  ASSERT_TRUE(sync(*login->session, true));
  ASSERT_TRUE(dovecot_->add_flags("alice", "INBOX", 2, "\\Flagged \\Seen"));
  ASSERT_TRUE(dovecot_->doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "uid", "3"}));

  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->changed, 1u);
  EXPECT_EQ(report->removed, 1u);
  EXPECT_EQ(scalar("SELECT flags FROM message m JOIN message_mailbox mm ON mm.message_id = m.id "
                   "WHERE mm.uid = 2"),
            model::flag::kSeen | model::flag::kFlagged);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 2);
}

TEST_F(ImapSyncPeer, WithoutCondstoreTheHighestUidsAreRefreshed) {
  dovecot_.reset();
  ASSERT_NO_FATAL_FAILURE(start(true));
  if (IsSkipped()) return;
  seed_inbox(3);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto caps = run(login->session->capability());
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->contains("CONDSTORE"));
  ASSERT_TRUE(sync(*login->session, false));
  EXPECT_FALSE(mailbox("INBOX").highest_modseq.has_value());
  ASSERT_TRUE(dovecot_->add_flags("alice", "INBOX", 1, "\\Answered"));
  auto report = sync(*login->session, false);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->changed, 1u);
  EXPECT_EQ(scalar("SELECT flags FROM message m JOIN message_mailbox mm ON mm.message_id = m.id "
                   "WHERE mm.uid = 1"),
            model::flag::kAnswered);
}

TEST_F(ImapSyncPeer, LocalStateWinsWhileAnOperationIsQueued) {
  seed_inbox(2);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  ASSERT_TRUE(sync(*login->session, true));
  int64_t id = scalar("SELECT message_id FROM message_mailbox WHERE uid = 1");
  // The user stars the message; the server meanwhile marks it read.
  ASSERT_TRUE(vorel_->store().write([&](store::Connection& c) {
    return store::ops::queue(c, account_.id, store::ops::OpKind::Flags{model::flag::kFlagged, 0},
                             std::vector{model::MessageId{id}});
  }));
  ASSERT_TRUE(dovecot_->add_flags("alice", "INBOX", 1, "\\Seen"));
  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->changed, 1u);
  EXPECT_EQ(scalar(fmt::format("SELECT flags FROM message WHERE id = {}", id)),
            model::flag::kFlagged);
}

TEST_F(ImapSyncPeer, UidvalidityChangeClearsAndRefetches) {
  seed_inbox(4);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  ASSERT_TRUE(sync(*login->session, true));
  auto before = mailbox("INBOX").uidvalidity;
  ASSERT_TRUE(before);
  // Dovecot disconnects sessions that have the mailbox selected when its UIDVALIDITY changes.
  login->session.reset();
  ASSERT_TRUE(dovecot_->set_uidvalidity("alice", "INBOX", *before + 7));
  login = this->login();
  ASSERT_TRUE(login) << login.error().text();

  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 4u);
  EXPECT_EQ(mailbox("INBOX").uidvalidity, *before + 7);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 4);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM message WHERE remote_id LIKE '%/{}/%'",
                               *before + 7)),
            4);
}

// An "empty" that never reached the server is reverted by forgetting the folder's UIDVALIDITY:
// the next sync reads the folder again and keeps the messages it holds, rows and all.
TEST_F(ImapSyncPeer, AFolderWhoseEmptyWasRevertedIsReadAgainNotCleared) {
  seed_inbox(3);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  ASSERT_TRUE(sync(*login->session, true));
  const model::MailboxId inbox = mailbox("INBOX").id;
  auto ids = [&] {
    return vorel_->store()
        .read([](store::Connection& c) {
          return c.query_all<int64_t>("SELECT id FROM message ORDER BY id");
        })
        .value();
  };
  const auto before = ids();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(vorel_->store().write([&](store::Connection& c) -> Result<void> {
    store::ops::Op empty;
    empty.account_id = account_.id;
    empty.kind = store::ops::OpKind::Empty{inbox};
    return store::ops::revert_local(c, empty);
  }));
  ASSERT_FALSE(mailbox("INBOX").uidvalidity);

  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 0u);
  EXPECT_EQ(ids(), before);
  EXPECT_TRUE(mailbox("INBOX").uidvalidity);
}

// A folder deleted and made again holds other mail under the same UIDs: nothing of it is
// attached, and nothing read, until the sync has started the folder again.
TEST_F(ImapSyncPeer, AFolderMadeAgainGivesNoBodiesUntilItIsSynced) {
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));
  ASSERT_TRUE(dovecot_->save("alice", "Projects", mail(1)));
  ASSERT_TRUE(dovecot_->save("alice", "Projects", mail(2)));
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  ASSERT_TRUE(sync(*login->session, true, false));
  login->session.reset();
  auto before = mailbox("Projects").uidvalidity;
  ASSERT_TRUE(before);
  model::MessageId old_second{scalar("SELECT message_id FROM message_mailbox WHERE uid = 2")};

  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "delete", "-u", "alice", "Projects"}));
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));
  ASSERT_TRUE(dovecot_->save("alice", "Projects", mail(3)));
  ASSERT_TRUE(dovecot_->save("alice", "Projects", mail(4)));
  ASSERT_TRUE(dovecot_->set_uidvalidity("alice", "Projects", *before + 7));
  ASSERT_EQ(dovecot_->uids("alice", "Projects").value(), (std::vector<uint32_t>{1, 2}));

  auto raw = run(providers::message_source(*vorel_, pool_, old_second, context_));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), fmt::format("Projects has changed on the server and must be "
                                            "synced again before message {} can be read",
                                            old_second.value));
  login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto stored = run(fetch_bodies(*vorel_, pool_, *login->session, account_, nullptr));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE blob IS NOT NULL"), 0);

  // The sync starts the folder again; then its new mail gets its own bodies.
  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->bodies, 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 2);
  model::MessageId second{scalar("SELECT message_id FROM message_mailbox WHERE uid = 2")};
  raw = run(providers::message_source(*vorel_, pool_, second, context_));
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*raw, mail(4));
}

// A first sync that stops early, then the folder made again under a new UIDVALIDITY with other
// mail under the same UIDs: no header of the first sync keeps its UID, so no body of the new mail
// lands on one.
TEST_F(ImapSyncPeer, AFirstSyncCutShortThenANewUidvalidityPutsEveryBodyOnItsOwnHeader) {
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));
  // UID 1 comes last, alone, with a header larger than the session takes in one reply: the sync
  // stops after the two batches before it.
  std::string padding;
  for (int line = 0; line < 6000; ++line) padding += "\r\n " + std::string(70, 'x');
  std::vector<std::string> messages = {"X-Padding:" + padding + "\r\n" + mail(1)};
  for (int i = 2; i <= 501; ++i) messages.push_back(mail(i));
  seed("Projects", messages);
  Endpoint limited = Endpoint::imap(account_);
  limited.reply_bytes = 256u << 10;
  auto cut = run(connect(limited, "alice", "wonderland"));
  ASSERT_TRUE(cut) << cut.error().text();
  ASSERT_FALSE(sync(*cut->session, true));
  cut->session.reset();
  ASSERT_EQ(scalar("SELECT count(*) FROM message"), 500);
  EXPECT_TRUE(mailbox("Projects").uidvalidity.has_value());

  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "delete", "-u", "alice", "Projects"}));
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));
  seed("Projects", {mail(1001), mail(1002), mail(1003)});
  ASSERT_TRUE(dovecot_->set_uidvalidity("alice", "Projects", 12345));
  ASSERT_EQ(dovecot_->uids("alice", "Projects").value(), (std::vector<uint32_t>{1, 2, 3}));

  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto report = sync(*login->session, true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->bodies, 3u);
  auto stored = vorel_->store().read([&](store::Connection& c) {
    return c.query_all<std::tuple<int64_t, std::string>>(
        "SELECT id, subject FROM message ORDER BY subject");
  });
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 3u);
  for (const auto& [id, subject] : *stored) {
    SCOPED_TRACE(subject);
    auto raw = run(providers::message_source(*vorel_, pool_, model::MessageId{id}, context_));
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_NE(raw->find("Subject: " + subject + "\r\n"), std::string::npos);
  }
}

TEST_F(ImapSyncPeer, AFolderTheServerRefusesIsLeftAndTheOthersSync) {
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  ASSERT_TRUE(sync(*login->session, true, false));
  // Gone from the server since the list: its SELECT is refused.
  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "delete", "-u", "alice", "Projects"}));
  ASSERT_TRUE(dovecot_->save("alice", "INBOX", mail(1)));
  auto report =
      sync(*login->session, true, true, Scope{{mailbox("Projects").id, mailbox("INBOX").id}});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->new_count, 1u);
  EXPECT_EQ(report->bodies, 1u);
}

TEST_F(ImapSyncPeer, AScopedRoundSyncsOnlyItsMailboxes) {
  seed_inbox(1);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  ASSERT_TRUE(sync(*login->session, true, false));
  ASSERT_TRUE(dovecot_->save("alice", "Archive", mail(50)));
  ASSERT_TRUE(dovecot_->save("alice", "INBOX", mail(51)));
  events_.clear();
  auto report = sync(*login->session, true, false, Scope{{mailbox("Archive").id}});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->mailboxes, 1u);
  EXPECT_EQ(report->new_count, 1u);  // the inbox's new message waits for its own round
}

TEST_F(ImapSyncPeer, MessageSourceFetchesOnDemandAndKeepsTheBody) {
  seed_inbox(2);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto report = sync(*login->session, true, false);
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->new_ids.size(), 2u);
  model::MessageId newest{scalar("SELECT message_id FROM message_mailbox WHERE uid = 2")};

  auto raw = run(providers::message_source(*vorel_, pool_, newest, context_));
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*raw, mail(2));
  auto blob = vorel_->store().read(
      [&](store::Connection& c) { return store::messages::message_blob(c, newest); });
  ASSERT_TRUE(blob && *blob);
  // The second call reads the blob: it works with the server gone.
  dovecot_.reset();
  raw = run(providers::message_source(*vorel_, pool_, newest, context_));
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*raw, mail(2));
}

TEST_F(ImapSyncPeer, MessageSourceReportsMailGoneFromTheServer) {
  seed_inbox(1);
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto report = sync(*login->session, true, false);
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_TRUE(dovecot_->doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "all"}));
  model::MessageId id = report->new_ids.at(0);
  auto raw = run(providers::message_source(*vorel_, pool_, id, context_));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(),
            fmt::format("not found: message {} is no longer on the server", id.value));
  // An id no message has is a message that does not exist, told apart from one the server lost.
  auto none = run(providers::message_source(*vorel_, pool_, model::MessageId{12345}, context_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not found: message 12345");
}

// Run by the test below in a process of its own, never on its own: a first sync of alice's
// mail into a fresh data folder that kills its process once three batches of headers are
// stored, with the list's sort indexes held off; it exits otherwise.
TEST(ImapSyncPeerChild, DISABLED_FirstSyncKilledMidway) {
  const char* data = std::getenv(kKilledData);
  const char* port = std::getenv(kKilledPort);
  ASSERT_TRUE(data && port);
  auto vorel = root::Vorel::open(data);
  ASSERT_TRUE(vorel) << vorel.error().text();
  store::accounts::NewAccount n;
  n.address = "alice@example.com";
  n.username = "alice";
  n.imap_host = "127.0.0.1";
  n.imap_port = static_cast<uint16_t>(std::atoi(port));
  n.smtp_host = "127.0.0.1";
  auto account = vorel->store().write(
      [&](store::Connection& c) { return store::accounts::insert_account(c, n); });
  ASSERT_TRUE(account) << account.error().text();
  auto context = testing::test_context();
  ASSERT_TRUE(secrets::set_password(*context->secrets, account->secret_ref, "wonderland"));
  asio::io_context io;
  asio::thread_pool pool{2};
  auto login = testing::run_sync(io, connect_account(*account, pool, *context));
  ASSERT_TRUE(login) << login.error().text();
  int batches = 0;
  auto progress = [&](SyncEvent e) {
    if (!std::holds_alternative<SyncEvent::Progress>(e.event)) return;
    if (++batches < kKilledAfterBatches) return;
    if (!sort_indexes(*vorel).empty()) std::_Exit(3);  // they were not held off
    ::raise(SIGKILL);
  };
  (void)testing::run_sync(io, sync_session(*vorel, pool, *login->session, *account, std::nullopt,
                                           true, false, progress));
  std::_Exit(2);  // the sync ended without being killed
}

TEST_F(ImapSyncPeer, AFirstSyncKilledMidwayReopensWholeWithTheListIndexesBack) {
  const int count = static_cast<int>(kBulkNew);
  seed_inbox(count);
  const auto made = sort_indexes(*vorel_);
  ASSERT_EQ(made.size(), 4u);

  // The first sync runs in a process of its own, killed after its third batch while the next
  // may be half written.
  const fs::path data = dir_ / "killed";
  const std::string data_env = fmt::format("{}={}", kKilledData, data.string());
  const std::string port_env = fmt::format("{}={}", kKilledPort, dovecot_->imap_port());
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(data_env);
  env_text.push_back(port_env);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ImapSyncPeerChild.DISABLED_FirstSyncKilledMidway";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), filter.data(), disabled.data(),
                             nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child exited with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  // Reopened, the store is whole, holds every batch stored before the one in flight, and has
  // its sort indexes again, as the migration made them.
  vorel_.reset();
  vorel_.emplace(root::Vorel::open(data).value());
  EXPECT_EQ(sort_indexes(*vorel_), made);
  EXPECT_EQ(vorel_->store()
                .read([](store::Connection& c) {
                  return c.query_one<std::string>("PRAGMA integrity_check");
                })
                .value(),
            "ok");
  const int64_t stored = scalar("SELECT count(*) FROM message");
  EXPECT_GE(stored, kKilledAfterBatches * static_cast<int64_t>(kHeaderBatch));
  EXPECT_LE(stored, (kKilledAfterBatches + 1) * static_cast<int64_t>(kHeaderBatch));
  EXPECT_EQ(stored % static_cast<int64_t>(kHeaderBatch), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_thread"), stored);

  // The next sync brings the rest, and a list sorted by sender reads its order from the index.
  account_ = vorel_->store()
                 .read([](store::Connection& c) { return store::accounts::accounts(c); })
                 .value()
                 .at(0);
  ASSERT_TRUE(secrets::set_password(*context_->secrets, account_.secret_ref, "wonderland"));
  auto login = this->login();
  ASSERT_TRUE(login) << login.error().text();
  auto report = sync(*login->session, true, false);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), count);
  EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_thread"), count);
  EXPECT_EQ(sort_indexes(*vorel_), made);
}

}  // namespace
}  // namespace vorel::imap
