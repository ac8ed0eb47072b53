// The body download and the message source against a scripted server that holds folders of
// messages under a UIDVALIDITY, and can be told to lie about sizes, renumber a folder, lose a
// folder or a message, or refuse a fetch.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/sync/sync.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"
#include "tests/support/context.h"
#include "tests/support/fakes/fake_imap.h"
#include "tests/support/log_capture.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace vorel::imap {
namespace {

std::string mail(std::string_view folder, uint32_t uid) {
  return fmt::format(
      "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: {0} {1}\r\n"
      "Message-ID: <{1}.{0}@example.com>\r\n\r\nThis is {0} number {1}.\r\n",
      folder, uid);
}

struct Folder {
  uint32_t uidvalidity = 1;
  std::map<uint32_t, std::string> messages;  // UID → raw message
};

// How the stand-in misbehaves.
struct Quirks {
  std::map<uint32_t, size_t> huge;     // UID → length of the literal sent as its body, all "x"
  std::string fetch_done = "OK done";  // the completion of UID FETCH
  std::set<std::string> locked;        // folders listed but refused to SELECT and EXAMINE
  std::string before_body;             // items sent before BODY[] in every answer
};

// Serves one connection: LOGIN, SELECT and EXAMINE, LIST of one name, UID FETCH of bodies and
// LOGOUT. A huge body goes out in pieces while the client takes them.
class StandIn {
 public:
  explicit StandIn(std::map<std::string, Folder> folders, Quirks quirks = {})
      : folders_(std::move(folders)),
        quirks_(std::move(quirks)),
        server_([this](testing::Peer& peer) { serve(peer); }) {}
  ~StandIn() { server_.hang_up(); }

  uint16_t port() const { return server_.endpoint().port; }
  Endpoint endpoint() const { return server_.endpoint(); }
  // The commands so far, without tags.
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  size_t huge_bytes_sent() {
    std::lock_guard lock(mutex_);
    return huge_sent_;
  }

 private:
  static bool in_set(std::string_view set, uint32_t uid) {
    auto number = [](std::string_view s) {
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
      if (uid >= lo && uid <= hi) return true;
    }
    return false;
  }

  static std::string quoted_arg(const std::string& command) {
    auto open = command.rfind('"', command.size() - 2);
    return command.substr(open + 1, command.size() - open - 2);
  }

  void fetch(testing::Peer& peer, const std::string& tag, const std::string& set) {
    auto it = folders_.find(selected_);
    uint32_t seq = 0;
    for (const auto& [uid, raw] : it->second.messages) {
      ++seq;
      if (!in_set(set, uid)) continue;
      if (auto big = quirks_.huge.find(uid); big != quirks_.huge.end()) {
        peer.send(fmt::format("* {} FETCH (UID {} BODY[] {{{}}}\r\n", seq, uid, big->second));
        std::string piece(1 << 20, 'x');
        for (size_t sent = 0; sent < big->second; sent += piece.size()) {
          piece.resize(std::min(piece.size(), big->second - sent));
          if (!peer.send(piece)) return;  // the client hung up
          std::lock_guard lock(mutex_);
          huge_sent_ += piece.size();
        }
        peer.line(")");
        continue;
      }
      peer.send(fmt::format("* {} FETCH (UID {} {}BODY[] {{{}}}\r\n{})\r\n", seq, uid,
                            quirks_.before_body, raw.size(), raw));
    }
    peer.line(tag + " " + quirks_.fetch_done);
  }

  void serve(testing::Peer& peer) {
    peer.line("* OK stand-in ready");
    peer.serve([&](const std::string& tag, const std::string& command) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
      }
      if (command.starts_with("SELECT ") || command.starts_with("EXAMINE ")) {
        std::string name = quoted_arg(command);
        auto it = folders_.find(name);
        selected_.clear();
        if (it == folders_.end()) {
          peer.line(tag + " NO [NONEXISTENT] Mailbox doesn't exist: " + name);
          return true;
        }
        if (quirks_.locked.contains(name)) {
          peer.line(tag + " NO [INUSE] Mailbox is locked");
          return true;
        }
        selected_ = name;
        peer.line(fmt::format("* {} EXISTS", it->second.messages.size()));
        peer.line(fmt::format("* OK [UIDVALIDITY {}] UIDs valid", it->second.uidvalidity));
        peer.line(tag + " OK [READ-ONLY] done");
      } else if (command.starts_with("LIST ")) {
        std::string name = quoted_arg(command);
        if (folders_.contains(name)) peer.line(fmt::format(R"(* LIST () "/" "{}")", name));
        peer.line(tag + " OK done");
      } else if (command.starts_with("UID FETCH ")) {
        std::string rest = command.substr(10);
        fetch(peer, tag, rest.substr(0, rest.find(' ')));
      } else if (command == "LOGOUT") {
        peer.line("* BYE");
        peer.line(tag + " OK done");
        return false;
      } else {
        peer.line(tag + " OK done");
      }
      return true;
    });
  }

  std::map<std::string, Folder> folders_;
  Quirks quirks_;
  std::string selected_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  size_t huge_sent_ = 0;
  testing::FakeServer server_;  // last: its thread uses the members above
};

// The store's side of a folder: its UIDVALIDITY as last synced and its messages' headers
// (UID → announced size), stored newest UID newest.
struct Stored {
  std::string name;
  std::optional<uint32_t> uidvalidity;
  std::map<uint32_t, uint32_t> sizes;
};

class ImapBodies : public ::testing::Test {
 protected:
  std::shared_ptr<context::Context> context_ = testing::test_context();
  void SetUp() override { fresh("data"); }
  // An empty data folder, for each case of a table.
  void fresh(std::string_view name) {
    vorel_.reset();
    vorel_.emplace(root::Vorel::open(dir_ / name).value());
  }

  // The account, pointed at `port`, with the folders and their messages' headers.
  void seed(uint16_t port, const std::vector<Stored>& folders) {
    store::accounts::NewAccount n;
    n.address = "me@example.com";
    n.username = "me";
    n.imap_host = "127.0.0.1";
    n.imap_port = port;
    n.smtp_host = "127.0.0.1";
    account_ =
        vorel_->store()
            .write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
            .value();
    ASSERT_TRUE(secrets::set_password(*context_->secrets, account_.secret_ref, "secret"));
    ASSERT_TRUE(vorel_->store().write([&](store::Connection& c) -> Result<void> {
      int64_t date = 1'700'000'000;
      for (const auto& f : folders) {
        VOREL_TRY(
            c.execute("INSERT INTO mailbox (account_id, remote_id, name, uidvalidity) "
                      "VALUES (?1, ?2, ?2, ?3)",
                      account_.id.value, f.name, f.uidvalidity));
        model::MailboxId mailbox{c.last_insert_rowid()};
        for (const auto& [uid, size] : f.sizes) {
          model::NewMessage m;
          m.account_id = account_.id;
          m.mailbox_id = mailbox;
          m.uid = uid;
          m.remote_id = fmt::format("{}/{}/{}", mailbox.value, f.uidvalidity.value_or(0), uid);
          m.date = ++date;
          m.size = size;
          m.envelope.subject = fmt::format("{} {}", f.name, uid);
          VOREL_TRY(store::messages::insert_messages(c, std::span(&m, 1)));
        }
      }
      return {};
    }));
  }

  void connect(StandIn& server) {
    auto login = run(imap::connect(server.endpoint(), "me", "secret"));
    ASSERT_TRUE(login) << login.error().text();
    session_ = std::move(login->session);
  }

  Result<size_t> fetch() {
    events_.clear();
    return run(fetch_bodies(*vorel_, pool_, *session_, account_, [this](SyncEvent e) {
      events_.push_back(std::get<SyncEvent::Bodies>(e.event).stored);
    }));
  }

  model::MessageId id_of(std::string_view folder, uint32_t uid) {
    return model::MessageId{scalar(fmt::format(
        "SELECT mm.message_id FROM message_mailbox mm JOIN mailbox b ON b.id = mm.mailbox_id "
        "WHERE b.remote_id = '{}' AND mm.uid = {}",
        folder, uid))};
  }
  // The stored raw message, or "" when it has none.
  std::string body_of(model::MessageId id) {
    auto blob =
        vorel_->store()
            .read([&](store::Connection& c) { return store::messages::message_blob(c, id); })
            .value();
    return blob ? vorel_->blobs().get(*blob).value() : "";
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
  std::optional<root::Vorel> vorel_;
  model::Account account_;
  asio::thread_pool pool_{2};
  std::unique_ptr<Session> session_;
  std::vector<size_t> events_;
};

Folder folder_of(std::string_view name, uint32_t uidvalidity, uint32_t count) {
  Folder f{uidvalidity, {}};
  for (uint32_t uid = 1; uid <= count; ++uid) f.messages[uid] = mail(name, uid);
  return f;
}

std::map<uint32_t, uint32_t> sizes_of(uint32_t count, uint32_t size = 100) {
  std::map<uint32_t, uint32_t> out;
  for (uint32_t uid = 1; uid <= count; ++uid) out[uid] = size;
  return out;
}

// Each batch of 25 is reported, with what the store holds at that moment: bodies are fetched
// and stored in growing windows of whole batches, but a report never counts one that is not
// stored yet.
TEST_F(ImapBodies, BatchesOfTwentyFiveNewestFirstEachReported) {
  StandIn server({{"INBOX", folder_of("INBOX", 7, 160)}});
  seed(server.port(), {{"INBOX", 7, sizes_of(160)}});
  connect(server);
  std::vector<std::pair<size_t, int64_t>> reports;  // (reported, stored in the store)
  auto stored = run(fetch_bodies(*vorel_, pool_, *session_, account_, [&](SyncEvent e) {
    reports.emplace_back(std::get<SyncEvent::Bodies>(e.event).stored,
                         scalar("SELECT count(*) FROM message WHERE blob IS NOT NULL"));
  }));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, 160u);
  std::vector<size_t> counts;
  for (const auto& [reported, in_store] : reports) {
    counts.push_back(reported);
    EXPECT_LE(static_cast<int64_t>(reported), in_store);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{25, 50, 75, 100, 125, 150, 160}));
  std::vector<std::string> fetches;
  for (const auto& c : server.commands())
    if (c.starts_with("UID FETCH")) fetches.push_back(c);
  EXPECT_EQ(fetches,
            (std::vector<std::string>{
                "UID FETCH 136:160 (UID BODY.PEEK[])", "UID FETCH 111:135 (UID BODY.PEEK[])",
                "UID FETCH 61:110 (UID BODY.PEEK[])", "UID FETCH 1:60 (UID BODY.PEEK[])"}));
  EXPECT_EQ(body_of(id_of("INBOX", 160)), mail("INBOX", 160));
  EXPECT_EQ(body_of(id_of("INBOX", 1)), mail("INBOX", 1));

  // Everything has its body: nothing is asked and nothing reported.
  size_t commands = server.commands().size();
  auto again = fetch();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 0u);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server.commands().size(), commands);
}

// A folder deleted and made again on the server, or renumbered, holds other mail under the UIDs
// we know: nothing of it may be attached until its sync has started it again.
TEST_F(ImapBodies, ARenumberedFolderGivesNoBodies) {
  std::map<std::string, Folder> folders = {{"INBOX", folder_of("INBOX", 8, 2)},
                                           {"Work", folder_of("Work", 3, 2)}};
  StandIn for_source(folders);
  seed(for_source.port(), {{"INBOX", 7, sizes_of(2)}, {"Work", 3, sizes_of(2)}});
  model::MessageId id = id_of("INBOX", 2);
  auto raw = run(fetch_source(*vorel_, pool_, account_, id, *context_));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), fmt::format("INBOX has changed on the server and must be synced "
                                            "again before message {} can be read",
                                            id.value));
  EXPECT_EQ(for_source.commands(),
            (std::vector<std::string>{"LOGIN \"me\" \"secret\"", R"(EXAMINE "INBOX")", "LOGOUT"}));

  StandIn server(folders);
  connect(server);
  auto stored = fetch();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, 2u);
  EXPECT_EQ(events_, std::vector<size_t>{2});
  EXPECT_EQ(body_of(id_of("Work", 2)), mail("Work", 2));
  EXPECT_EQ(body_of(id_of("INBOX", 1)), "");
  EXPECT_EQ(body_of(id), "");
  EXPECT_EQ(server.commands(),
            (std::vector<std::string>{"LOGIN \"me\" \"secret\"", R"(EXAMINE "Work")",
                                      "UID FETCH 1:2 (UID BODY.PEEK[])", R"(EXAMINE "INBOX")"}));
}

TEST_F(ImapBodies, AFolderAlreadySelectedIsCheckedToo) {
  StandIn server({{"INBOX", folder_of("INBOX", 8, 2)}});
  seed(server.port(), {{"INBOX", 7, sizes_of(2)}});
  connect(server);
  ASSERT_TRUE(run(session_->select("INBOX", false)));
  auto stored = fetch();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, 0u);
  EXPECT_EQ(server.commands().back(), R"(SELECT "INBOX")");
}

// The server announced a small message and sends far more: the download stops at the limit
// instead of taking all of it, what came before stays stored, and the message is no longer
// asked for in the background.
TEST_F(ImapBodies, AMessageLargerThanAnnouncedIsCutOffAtTheLimit) {
  constexpr size_t kSent = 50u << 20;
  {
    StandIn server({{"INBOX", folder_of("INBOX", 7, 3)}}, {.huge = {{2, kSent}}});
    seed(server.port(), {{"INBOX", 7, sizes_of(3, 1000)}});
    connect(server);
    auto stored = fetch();
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), Error::Kind::Imap);
    EXPECT_EQ(stored.error().detail(),
              "127.0.0.1 sent more than 10 MiB for message UID 2 of INBOX, which it announced "
              "as 1000 bytes");
    EXPECT_FALSE(session_->alive());
    EXPECT_LT(server.huge_bytes_sent(), size_t{24} << 20);
    EXPECT_EQ(body_of(id_of("INBOX", 1)), mail("INBOX", 1));
    EXPECT_EQ(body_of(id_of("INBOX", 2)), "");
    EXPECT_EQ(
        scalar(fmt::format("SELECT size FROM message WHERE id = {}", id_of("INBOX", 2).value)),
        static_cast<int64_t>(kSent));
  }
  StandIn again({{"INBOX", folder_of("INBOX", 7, 3)}});
  connect(again);
  auto stored = fetch();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, 1u);
  EXPECT_EQ(again.commands().back(), "UID FETCH 3 (UID BODY.PEEK[])");
  EXPECT_EQ(body_of(id_of("INBOX", 3)), mail("INBOX", 3));
}

TEST_F(ImapBodies, TheLimitCountsTheBytesThatCame) {
  struct Case {
    size_t sent;
    uint32_t announced;
    bool stored;
  };
  for (const Case& c : {Case{kMaxBodySize, 0, true}, Case{kMaxBodySize, 1000, true},
                        Case{kMaxBodySize + 1, 1000, false}}) {
    SCOPED_TRACE(c.sent);
    fresh(std::to_string(c.sent) + "-" + std::to_string(c.announced));
    StandIn server({{"INBOX", folder_of("INBOX", 7, 1)}}, {.huge = {{1, c.sent}}});
    seed(server.port(), {{"INBOX", 7, sizes_of(1, c.announced)}});
    connect(server);
    auto stored = fetch();
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, c.stored ? 1u : 0u);
    EXPECT_EQ(body_of(id_of("INBOX", 1)).size(), c.stored ? c.sent : 0u);
    EXPECT_EQ(scalar("SELECT size FROM message"),
              static_cast<int64_t>(c.stored ? c.announced : c.sent));
  }
}

// Only an OK answer without the message says it is gone; a refused EXAMINE or UID FETCH is the
// server's own word, passed on.
TEST_F(ImapBodies, MessageSourceTellsAGoneMessageFromARefusal) {
  struct Case {
    std::string name;
    std::map<std::string, Folder> folders;
    Quirks quirks;
    std::string error;
  };
  Folder other_uid{7, {{9, mail("INBOX", 9)}}};
  const std::string gone = "not found: message {} is no longer on the server";
  const std::vector<Case> cases = {
      {"expunged", {{"INBOX", Folder{7, {}}}}, {}, gone},
      {"another UID answers", {{"INBOX", other_uid}}, {}, gone},
      {"fetch refused",
       {{"INBOX", Folder{7, {}}}},
       {.fetch_done = "NO no such message"},
       "IMAP: UID FETCH failed: NO no such message"},
      {"fetch rejected",
       {{"INBOX", folder_of("INBOX", 7, 1)}},
       {.fetch_done = "BAD [CLIENTBUG] bad set"},
       "IMAP: UID FETCH failed: BAD [CLIENTBUG] bad set"},
      {"folder gone",
       {{"Work", folder_of("Work", 7, 1)}},
       {},
       "IMAP: EXAMINE failed: NO [NONEXISTENT] Mailbox doesn't exist: INBOX"},
      {"folder locked",
       {{"INBOX", folder_of("INBOX", 7, 1)}},
       {.locked = {"INBOX"}},
       "IMAP: EXAMINE failed: NO [INUSE] Mailbox is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.name);
    StandIn server(c.folders, c.quirks);
    seed(server.port(), {{"INBOX", 7, sizes_of(1)}});
    model::MessageId id = id_of("INBOX", 1);
    auto raw = run(fetch_source(*vorel_, pool_, account_, id, *context_));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().text(), fmt::format(fmt::runtime(c.error), id.value));
    EXPECT_EQ(body_of(id), "");
    for (const auto& command : server.commands()) EXPECT_FALSE(command.starts_with("LIST"));
  }
}

// The message source reads an answer as a sync does: an item it cannot read is taken as absent,
// the rest still counts, and what it could not read is logged once before its session ends.
TEST_F(ImapBodies, MessageSourceLogsWhatItCouldNotRead) {
  StandIn server({{"INBOX", folder_of("INBOX", 7, 1)}}, {.before_body = "BODY[] (odd) "});
  seed(server.port(), {{"INBOX", 7, sizes_of(1)}});
  const model::MessageId id = id_of("INBOX", 1);
  testing::LogCapture log;
  auto raw = run(fetch_source(*vorel_, pool_, account_, id, *context_));
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*raw, mail("INBOX", 1));
  const std::string logged = log.text();
  EXPECT_NE(logged.find("127.0.0.1 sent FETCH items that could not be read, each taken as absent "
                        "(an answer without a UID is not used): BODY[] (...) (UID 1)"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("could not be read"), logged.rfind("could not be read")) << logged;
}

}  // namespace
}  // namespace vorel::imap
