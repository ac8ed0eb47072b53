// The replay of queued operations against a real Dovecot: what each operation leaves on the
// server, read back with doveadm, and which refusals end a replay. Both server configurations
// run: the default one with MOVE and UIDPLUS, and the plain one without them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/replay.h"
#include "core/protocols/imap/sync/sync.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/dovecot_pair.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::testing {
namespace {

namespace ops = store::ops;
using model::MailboxId;
using model::MessageId;
using model::flag::kAnswered;
using model::flag::kFlagged;
using model::flag::kSeen;
using ops::OpKind;
using Touched = std::vector<MailboxId>;
using Uids = std::vector<uint32_t>;

constexpr std::string_view kUser = "alice";

std::string raw_message(std::string_view message_id, std::string_view subject) {
  return fmt::format(
      "From: Sender <sender@replay.test>\r\nTo: alice@replay.test\r\nSubject: {}\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: {}\r\n\r\nbody\r\n",
      subject, message_id);
}

// Creates the mailbox on the server with n messages (Message-IDs "<mailbox.k@replay.test>");
// their UIDs.
Uids seed(const Dovecot& d, const std::string& mailbox, int n) {
  EXPECT_TRUE(d.create_mailbox(kUser, mailbox).has_value()) << mailbox;
  for (int k = 0; k < n; ++k) {
    auto id = fmt::format("<{}.{}@replay.test>", mailbox, k);
    EXPECT_TRUE(d.save(kUser, mailbox, raw_message(id, id)).has_value()) << id;
  }
  return d.uids(kUser, mailbox).value();
}

// A fresh data folder with one account for alice on `server`, and the steps the tests take on
// it. Each replay runs on a session of its own.
class Local {
  // The value of a store step; a failure fails the test and throws out of it.
  template <class F>
  auto read(F&& f) {
    return vorel_.store().read(std::forward<F>(f)).value();
  }
  template <class F>
  auto write(F&& f) {
    return vorel_.store().write(std::forward<F>(f)).value();
  }

 public:
  explicit Local(const Dovecot& server) : server_(server) {
    account_ = vorel_.store()
                   .write([&](store::Connection& c) {
                     store::accounts::NewAccount n;
                     n.address = "alice@replay.test";
                     n.username = std::string(kUser);
                     n.imap_host = "127.0.0.1";
                     n.imap_port = server.imap_port();
                     return store::accounts::insert_account(c, n);
                   })
                   .value();
  }

  // A full sync of every mailbox on the server.
  ::testing::AssertionResult sync() {
    auto synced = run_sync([&]() -> asio::awaitable<Result<imap::SessionReport>> {
      VOREL_CO_ASSIGN(imap::Login login, co_await imap::connect(endpoint(), kUser, "wonderland"));
      auto report = co_await imap::sync_session(vorel_, pool_, *login.session, account_,
                                                std::nullopt, false, false, nullptr);
      (void)co_await login.session->logout();
      co_return report;
    }());
    if (synced) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << synced.error().text();
  }

  Result<Touched> replay(const ops::Op& op, bool has_move = true, bool has_uidplus = true) {
    return run_sync([&]() -> asio::awaitable<Result<Touched>> {
      VOREL_CO_ASSIGN(imap::Login login, co_await imap::connect(endpoint(), kUser, "wonderland"));
      auto touched =
          co_await imap::apply_op(vorel_.store(), pool_, *login.session, has_move, has_uidplus, op);
      (void)co_await login.session->logout();
      co_return touched;
    }());
  }

  MailboxId mailbox(std::string_view remote_id) {
    return read([&](store::Connection& c) {
      return c.query_one<MailboxId>(
          "SELECT id FROM mailbox WHERE account_id = ?1 AND remote_id = ?2", account_.id,
          remote_id);
    });
  }
  // The message the sync stored for a UID of the mailbox.
  MessageId at(MailboxId mailbox, uint32_t uid) {
    return read([&](store::Connection& c) {
      return c.query_one<MessageId>(
          "SELECT message_id FROM message_mailbox WHERE mailbox_id = ?1 AND uid = ?2", mailbox,
          uid);
    });
  }
  std::vector<MessageId> at(MailboxId mailbox, const Uids& uids) {
    std::vector<MessageId> ids;
    for (uint32_t uid : uids) ids.push_back(at(mailbox, uid));
    return ids;
  }

  // Gives the link of the mailbox's message with UID `from` the UID `to`.
  void set_uid(MailboxId mailbox, uint32_t from, uint32_t to) {
    write([&](store::Connection& c) {
      return c.execute("UPDATE message_mailbox SET uid = ?3 WHERE mailbox_id = ?1 AND uid = ?2",
                       mailbox, from, to);
    });
  }
  // A mailbox row the server does not know (yet).
  MailboxId add_mailbox(const std::string& remote_id) {
    return write([&](store::Connection& c) -> Result<MailboxId> {
      VOREL_TRY(c.execute("INSERT INTO mailbox (account_id, remote_id, name) VALUES (?1, ?2, ?2)",
                          account_.id, remote_id));
      return MailboxId{c.last_insert_rowid()};
    });
  }
  // A message placed in the mailbox locally, without a UID, as a copy the server has not
  // confirmed.
  MessageId add_unplaced(MailboxId mailbox, const std::string& message_id) {
    return write([&](store::Connection& c) -> Result<MessageId> {
      model::NewMessage m;
      m.account_id = account_.id;
      m.mailbox_id = mailbox;
      m.remote_id = "local/" + message_id;
      m.date = 1'704'103'200;
      m.envelope.message_id = message_id;
      m.envelope.subject = "unplaced";
      VOREL_ASSIGN(auto inserted, store::messages::insert_message(c, m));
      return inserted.id;
    });
  }

  // Applies the change locally and queues it, as an action does; the one operation queued.
  ops::Op queue(const OpKind& kind, const std::vector<MessageId>& ids) {
    auto queued =
        write([&](store::Connection& c) { return ops::queue(c, account_.id, kind, ids); });
    EXPECT_EQ(queued.size(), 1u);
    return op(queued.empty() ? 0 : queued.front());
  }
  // Queues exactly these messages and UIDs, without a local change.
  ops::Op insert(const OpKind& kind, const std::vector<ops::OpMessage>& messages) {
    return op(write(
        [&](store::Connection& c) { return ops::insert_op(c, account_.id, kind, messages); }));
  }

 private:
  imap::Endpoint endpoint() const {
    return imap::Endpoint{"127.0.0.1", server_.imap_port(), model::Security::None, false};
  }
  ops::Op op(ops::OpId id) {
    auto found = read([&](store::Connection& c) { return ops::op(c, id); });
    EXPECT_TRUE(found.has_value()) << "no op " << id;
    return found ? found->first : ops::Op{};
  }

  const Dovecot& server_;
  TempDir tmp_;
  root::Vorel vorel_ = root::Vorel::open(tmp_ / "data").value();
  asio::thread_pool pool_{2};
  model::Account account_;
};

class ImapReplayPeer : public testing::DovecotPair {};

TEST_F(ImapReplayPeer, FlagsReachEveryMailboxTheMessagesAreIn) {
  const Dovecot& d = *full_;
  Uids a = seed(d, "flags-a", 2);
  Uids b = seed(d, "flags-b", 2);
  Local local(d);
  ASSERT_TRUE(local.sync());
  MailboxId box_a = local.mailbox("flags-a");
  MailboxId box_b = local.mailbox("flags-b");
  std::vector<MessageId> ids{local.at(box_a, a[0]), local.at(box_b, b[0])};

  auto added = local.replay(local.queue(OpKind::Flags{kSeen | kFlagged, 0}, ids));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(*added, (Touched{box_a, box_b}));
  EXPECT_EQ(d.flags(kUser, "flags-a", a[0]).value(), "\\Flagged \\Seen");
  EXPECT_EQ(d.flags(kUser, "flags-b", b[0]).value(), "\\Flagged \\Seen");

  // One operation that adds and removes sends both.
  auto changed = local.replay(local.queue(OpKind::Flags{kAnswered, kSeen}, ids));
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, (Touched{box_a, box_b}));
  EXPECT_EQ(d.flags(kUser, "flags-a", a[0]).value(), "\\Answered \\Flagged");
  EXPECT_EQ(d.flags(kUser, "flags-b", b[0]).value(), "\\Answered \\Flagged");
  EXPECT_EQ(d.flags(kUser, "flags-a", a[1]).value(), "");
  EXPECT_EQ(d.flags(kUser, "flags-b", b[1]).value(), "");

  // A message the server has no UID for is not looked for: nothing to send, nothing touched.
  MessageId unplaced = local.add_unplaced(box_a, "unplaced@replay.test");
  auto none = local.replay(local.queue(OpKind::Flags{kFlagged, 0}, {unplaced}));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, Touched{});
}

TEST_F(ImapReplayPeer, MoveTakesTheMessagesToTheTarget) {
  const Dovecot& d = *full_;
  Uids src = seed(d, "move-src", 3);
  seed(d, "move-dst", 0);
  Local local(d);
  ASSERT_TRUE(local.sync());
  MailboxId from = local.mailbox("move-src");
  MailboxId to = local.mailbox("move-dst");

  auto touched =
      local.replay(local.queue(OpKind::Move{from, to}, local.at(from, Uids{src[0], src[1]})));

  ASSERT_TRUE(touched) << touched.error().text();
  EXPECT_EQ(*touched, (Touched{from, to}));
  EXPECT_EQ(d.uids(kUser, "move-src").value(), Uids{src[2]});
  EXPECT_EQ(d.count(kUser, "move-dst").value(), 2u);
}

TEST_F(ImapReplayPeer, MoveWithoutMoveCopiesThenExpunges) {
  struct Case {
    const char* name;
    bool plain;            // the server hides MOVE and UIDPLUS
    bool has_uidplus;      // UID EXPUNGE of the moved UIDs rather than EXPUNGE
    bool bystander_stays;  // another \Deleted message of the source outlives the move
  };
  const Case cases[] = {
      {"copy-plain", true, false, false},
      {"copy-uidplus", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dovecot& d = c.plain ? *plain_ : *full_;
    std::string src_name = std::string(c.name) + "-src";
    std::string dst_name = std::string(c.name) + "-dst";
    Uids src = seed(d, src_name, 4);
    seed(d, dst_name, 0);
    ASSERT_TRUE(d.add_flags(kUser, src_name, src[2], "\\Deleted"));
    Local local(d);
    ASSERT_TRUE(local.sync());
    MailboxId from = local.mailbox(src_name);
    MailboxId to = local.mailbox(dst_name);

    auto touched =
        local.replay(local.queue(OpKind::Move{from, to}, local.at(from, Uids{src[0], src[1]})),
                     false, c.has_uidplus);

    ASSERT_TRUE(touched) << touched.error().text();
    EXPECT_EQ(*touched, (Touched{from, to}));
    Uids left = c.bystander_stays ? Uids{src[2], src[3]} : Uids{src[3]};
    EXPECT_EQ(d.uids(kUser, src_name).value(), left);
    Uids copies = d.uids(kUser, dst_name).value();
    EXPECT_EQ(copies.size(), 2u);
    for (uint32_t uid : copies) EXPECT_EQ(d.flags(kUser, dst_name, uid).value(), "") << uid;
  }
}

TEST_F(ImapReplayPeer, MoveCreatesATargetTheServerLacks) {
  const Dovecot& d = *full_;
  Uids src = seed(d, "create-src", 3);
  Local local(d);
  ASSERT_TRUE(local.sync());
  MailboxId from = local.mailbox("create-src");
  MailboxId fresh = local.add_mailbox("create-new");

  auto touched =
      local.replay(local.queue(OpKind::Move{from, fresh}, local.at(from, Uids{src[0], src[1]})));

  ASSERT_TRUE(touched) << touched.error().text();
  EXPECT_EQ(*touched, (Touched{from, fresh}));
  auto names = d.mailboxes(kUser).value();
  EXPECT_NE(std::find(names.begin(), names.end(), "create-new"), names.end());
  EXPECT_EQ(d.count(kUser, "create-new").value(), 2u);
  EXPECT_EQ(d.uids(kUser, "create-src").value(), Uids{src[2]});

  // Dovecot asks to create a name it then refuses as too long; that refusal ends the replay.
  MailboxId refused = local.add_mailbox(std::string(300, 'x'));
  auto failed =
      local.replay(local.queue(OpKind::Move{from, refused}, local.at(from, Uids{src[2]})));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("IMAP: CREATE failed: NO"))
      << failed.error().text();
  EXPECT_EQ(d.uids(kUser, "create-src").value(), Uids{src[2]});
}

TEST_F(ImapReplayPeer, MoveFindsMessagesWithoutUidByMessageId) {
  const Dovecot& d = *full_;
  seed(d, "byid-src", 0);
  seed(d, "byid-dst", 0);
  Local local(d);
  ASSERT_TRUE(local.sync());
  MailboxId from = local.mailbox("byid-src");
  MailboxId to = local.mailbox("byid-dst");

  struct Case {
    std::string local_id;   // as the store holds it, without angle brackets
    std::string server_id;  // the header on the server's copy
  };
  const Case cases[] = {
      {"plain@replay.test", "<plain@replay.test>"},
      // A quoted local part is searched for as the header has it.
      {"\"odd\"@replay.test", "<\"odd\"@replay.test>"},
      // 8-bit bytes go out as a literal.
      {"gr\xC3\xBC\xC3\x9F"
       "e@replay.test",
       "<gr\xC3\xBC\xC3\x9F"
       "e@replay.test>"},
  };
  std::vector<MessageId> ids;
  for (const auto& c : cases) {
    ids.push_back(local.add_unplaced(from, c.local_id));
    ASSERT_TRUE(d.save(kUser, "byid-src", raw_message(c.server_id, c.local_id)));
  }
  // No IMAP string carries a line break: that one is not searched for, and the rest still go.
  ids.push_back(local.add_unplaced(from, "line\r\nbreak@replay.test"));
  ASSERT_TRUE(d.save(kUser, "byid-src", raw_message("<other@replay.test>", "other")));
  uint32_t other = d.uids(kUser, "byid-src").value().back();

  auto touched = local.replay(local.queue(OpKind::Move{from, to}, ids));

  ASSERT_TRUE(touched) << touched.error().text();
  EXPECT_EQ(*touched, (Touched{from, to}));
  EXPECT_EQ(d.uids(kUser, "byid-src").value(), Uids{other});
  EXPECT_EQ(d.count(kUser, "byid-dst").value(), std::size(cases));
}

TEST_F(ImapReplayPeer, EmptyClearsTheServerFolder) {
  // Plain EXPUNGE either way: with UIDPLUS too, the whole folder goes.
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "full");
    const Dovecot& d = plain ? *plain_ : *full_;
    Uids seen = seed(d, "empty-box", 3);
    Local local(d);
    ASSERT_TRUE(local.sync());
    MailboxId box = local.mailbox("empty-box");
    ops::Op op = local.queue(OpKind::Empty{box}, local.at(box, seen));
    // Mail that came after the user emptied the folder goes too, and so does a folder the store
    // never held anything of.
    ASSERT_TRUE(d.save(kUser, "empty-box", raw_message("<late@replay.test>", "late")));
    seed(d, "empty-unseen", 2);
    MailboxId unseen = local.add_mailbox("empty-unseen");

    auto touched = local.replay(op, !plain, !plain);
    ASSERT_TRUE(touched) << touched.error().text();
    EXPECT_EQ(*touched, Touched{box});
    EXPECT_EQ(d.count(kUser, "empty-box").value(), 0u);

    auto unseen_touched = local.replay(local.insert(OpKind::Empty{unseen}, {}), !plain, !plain);
    ASSERT_TRUE(unseen_touched) << unseen_touched.error().text();
    EXPECT_EQ(*unseen_touched, Touched{unseen});
    EXPECT_EQ(d.count(kUser, "empty-unseen").value(), 0u);

    // Another client emptied the folder first: nothing is left to delete, and that is success.
    auto again = local.replay(local.insert(OpKind::Empty{box}, {}), !plain, !plain);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, Touched{box});
  }
}

TEST_F(ImapReplayPeer, ARefusedCommandFailsTheReplay) {
  const Dovecot& d = *full_;
  Uids kept = seed(d, "refuse-box", 2);
  Uids gone = seed(d, "refuse-gone", 1);
  Local local(d);
  ASSERT_TRUE(local.sync());
  MailboxId box = local.mailbox("refuse-box");
  MailboxId gone_box = local.mailbox("refuse-gone");
  ASSERT_TRUE(d.doveadm({"mailbox", "delete", "-u", std::string(kUser), "refuse-gone"}));

  // Another client deleted the mailbox: SELECT is refused.
  auto unselected =
      local.replay(local.queue(OpKind::Flags{kFlagged, 0}, {local.at(gone_box, gone[0])}));
  ASSERT_FALSE(unselected);
  EXPECT_EQ(unselected.error().kind(), Error::Kind::Imap);
  EXPECT_TRUE(unselected.error().text().starts_with("IMAP: SELECT failed: NO"))
      << unselected.error().text();

  // UID 0 names no message; the server refuses the UID STORE, and no flag changes.
  local.set_uid(box, kept[0], 0);
  auto unstored = local.replay(
      local.queue(OpKind::Flags{kFlagged, 0}, {local.at(box, 0u), local.at(box, kept[1])}));
  ASSERT_FALSE(unstored);
  EXPECT_TRUE(unstored.error().text().starts_with("IMAP: UID STORE failed: BAD"))
      << unstored.error().text();
  EXPECT_EQ(d.flags(kUser, "refuse-box", kept[1]).value(), "");
}

TEST_F(ImapReplayPeer, AReadOnlyFolderFailsTheReplay) {
  const Dovecot& d = *full_;
  Uids uids = seed(d, "readonly-box", 1);
  Local local(d);
  ASSERT_TRUE(local.sync());
  MailboxId box = local.mailbox("readonly-box");
  // Dovecot opens a folder whose files its user may not change read-only, and then answers
  // STORE with OK while changing nothing.
  std::filesystem::path folder = d.dir() / "mail" / std::string(kUser) / ".readonly-box";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  auto chmod_all = [&](std::filesystem::perms p) {
    std::filesystem::permissions(folder, p);
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.is_directory()) std::filesystem::permissions(e.path(), p);
  };
  chmod_all(std::filesystem::perms(0555));
  auto refused = local.replay(local.queue(OpKind::Flags{kFlagged, 0}, {local.at(box, uids[0])}));
  chmod_all(std::filesystem::perms(0700));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "IMAP: the server lets Vorel only read the folder readonly-box");
  EXPECT_EQ(d.flags(kUser, "readonly-box", uids[0]).value(), "");
}

// The folder was renumbered after the operations were queued: the UIDs they carry name other
// mail now, so the messages are found by their Message-IDs. A message without one stays.
TEST_F(ImapReplayPeer, AfterAUidValidityChangeMessagesAreFoundByMessageId) {
  const Dovecot& d = *full_;
  Uids src = seed(d, "stale-move", 4);
  seed(d, "stale-dst", 0);
  Local local(d);
  ASSERT_TRUE(local.sync());
  MailboxId from = local.mailbox("stale-move");
  MailboxId to = local.mailbox("stale-dst");
  std::vector<MessageId> ids = local.at(from, src);
  // The UIDs recorded are each other's: used as they are, they would take the wrong mail.
  ops::Op move = local.insert(OpKind::Move{from, to}, {{ids[0], src[2]}, {ids[1], src[3]}});
  ops::Op flag = local.insert(OpKind::Flags{kFlagged, 0}, {{ids[2], src[0]}});
  ASSERT_TRUE(d.set_uidvalidity(kUser, "stale-move", 4243));

  auto flagged = local.replay(flag);
  ASSERT_TRUE(flagged) << flagged.error().text();
  EXPECT_EQ(*flagged, Touched{from});
  EXPECT_EQ(d.flags(kUser, "stale-move", src[2]).value(), "\\Flagged");
  EXPECT_EQ(d.flags(kUser, "stale-move", src[0]).value(), "");

  auto moved = local.replay(move);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, (Touched{from, to}));
  EXPECT_EQ(d.uids(kUser, "stale-move").value(), (Uids{src[2], src[3]}));
  EXPECT_EQ(d.count(kUser, "stale-dst").value(), 2u);
}

}  // namespace
}  // namespace vorel::testing
