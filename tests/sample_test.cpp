// The sample mailbox: a folder it fills opens with the core as the app opens it, lists a full
// inbox and renders its bodies; a second run, or a run on a folder with a real account, writes
// nothing.
#include "core/content/synth/sample.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/core.h"
#include "bridge/testing/test_core.h"
#include "core/content/mime/mime.h"
#include "core/data/store/accounts/accounts.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::synth {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1'800'000'000;
constexpr bridge::ListSort kByDate{bridge::SortKey::Date, false};

// What a second run must leave exactly as it was: every message's identity, place and flags,
// the accounts, mailboxes and VIPs, and the blob files.
using Fingerprint = std::tuple<std::vector<std::string>, std::set<fs::path>>;

Fingerprint fingerprint(const root::Vorel& core) {
  auto rows = core.store().read([](store::Connection& c) {
    return c.query_all<std::string>(
        "SELECT m.id || ' ' || m.thread_id || ' ' || m.flags || ' ' || coalesce(m.blob, '') || ' ' "
        "|| m.subject || ' ' || m.from_addr || ' ' || group_concat(mm.mailbox_id) FROM message m "
        "JOIN message_mailbox mm ON mm.message_id = m.id GROUP BY m.id "
        "UNION ALL SELECT 'a ' || id || ' ' || address || ' ' || imap_host FROM account "
        "UNION ALL SELECT 'b ' || id || ' ' || name || ' ' || coalesce(uidvalidity, '') FROM "
        "mailbox "
        "UNION ALL SELECT 'v ' || address FROM vip");
  });
  EXPECT_TRUE(rows) << rows.error().text();
  std::set<fs::path> files;
  if (fs::exists(core.blobs().dir()))
    for (const auto& e : fs::recursive_directory_iterator(core.blobs().dir()))
      files.insert(e.path());
  return {rows.value_or(std::vector<std::string>{}), files};
}

class SampleMail : public ::testing::Test {
 protected:
  // One sample for the suite: filling it is the slow part.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    auto core = root::Vorel::open(*dir_ / "Sample").value();
    auto made = fill_sample(core, {.now = kNow});
    ASSERT_TRUE(made) << made.error().text();
    first_ = *made;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  template <class T>
  T wait(const std::shared_ptr<bridge::Core>& core, asio::awaitable<T> call) {
    std::promise<T> promise;
    auto done = promise.get_future();
    asio::co_spawn(
        core->executor(),
        [&promise, call = std::move(call)]() mutable -> asio::awaitable<void> {
          promise.set_value(co_await std::move(call));
        },
        asio::detached);
    return done.get();
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline SampleReport first_;
};

TEST_F(SampleMail, OpensWithTheCoreAsAFullInboxWithBodiesThatRender) {
  EXPECT_TRUE(first_.created);
  EXPECT_GE(first_.messages, 3 * first_.threads);

  auto core = bridge::Core::open((*dir_ / "Sample").string(),
                                 std::make_shared<bridge::fixture::QuietListener>());
  ASSERT_TRUE(core) << core.error().message();
  auto accounts = (*core)->accounts().value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].provider, bridge::AccountProvider::Synthetic);
  EXPECT_EQ(accounts[0].address, kSampleAddress);

  const uint32_t inbox = (*core)->list_count("in:inbox", kByDate).value();
  EXPECT_GE(inbox, 2000u);
  EXPECT_LE(inbox, first_.threads);
  auto rows = (*core)->query_page("in:inbox", kByDate, 0, inbox).value();
  ASSERT_EQ(rows.size(), inbox);
  std::size_t unread = 0, flagged = 0, vip = 0, files = 0, long_threads = 0, senders = 0;
  std::set<std::string> from;
  uint32_t longest = 0;
  for (const auto& r : rows) {
    unread += r.unread_count > 0;
    flagged += r.flagged;
    vip += r.vip;
    files += r.has_attachments;
    long_threads += r.message_count >= 9;
    longest = std::max(longest, r.message_count);
    from.insert(r.from_addr);
    EXPECT_FALSE(r.snippet.empty()) << r.subject;
  }
  senders = from.size();
  EXPECT_GT(unread, 10u);
  EXPECT_LT(unread, inbox / 5);
  EXPECT_GT(flagged, 10u);
  EXPECT_GT(vip, 100u);
  EXPECT_GT(files, 10u);
  EXPECT_GT(long_threads, 10u);
  EXPECT_LE(longest, 20u);
  EXPECT_GT(senders, 30u);
  // The newest conversation is today's.
  EXPECT_GT(rows.front().date, kNow - 86'400);

  // Open conversations until each kind of body has shown up rendered: synthetic text, HTML, a
  // quoted reply and an attachment.
  bool synthetic = false, html = false, quoted = false, attached = false;
  for (std::size_t i = 0; i < rows.size() && i < 400; ++i) {
    if (synthetic && html && quoted && attached) break;
    auto view = wait(*core, (*core)->open_thread(rows[i].thread_id, "", 0));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->message_count, rows[i].message_count);
    EXPECT_NE(view->html.find("vorel-body"), std::string::npos);
    synthetic = synthetic || view->html.find(" lo ") != std::string::npos;
    html = html || view->html.find("<table") != std::string::npos;
    quoted = quoted || view->html.find("vorel-quote") != std::string::npos ||
             view->html.find("<blockquote") != std::string::npos;
    attached = attached || view->files_message_id.has_value();
  }
  EXPECT_TRUE(synthetic);
  EXPECT_TRUE(html);
  EXPECT_TRUE(quoted);
  EXPECT_TRUE(attached);
}

// The sample shows what an invitation looks like: a series to answer, a meeting moved since its
// first version and a cancellation, each a card in its conversation.
TEST_F(SampleMail, InvitationsShowAsCards) {
  auto core = bridge::Core::open((*dir_ / "Sample").string(),
                                 std::make_shared<bridge::fixture::QuietListener>());
  ASSERT_TRUE(core) << core.error().message();
  const uint32_t inbox = (*core)->list_count("in:inbox", kByDate).value();
  auto rows = (*core)->query_page("in:inbox", kByDate, 0, inbox).value();
  struct Case {
    std::string subject;
    uint32_t messages;
    std::string shown;  // a piece of the card
  };
  const std::vector<Case> cases = {
      {"Invitation: Design review", 1, "vorel-rsvp"},
      {"Updated invitation: Lisbon trip planning", 2, "vorel-rsvp"},
      {"Cancelled: Budget check-in", 1, "vorel-invite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const auto& r) { return r.subject == c.subject; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->message_count, c.messages);
    EXPECT_GT(row->unread_count, 0u);
    EXPECT_GT(row->date, kNow - 2 * 86'400);
    auto view = wait(*core, (*core)->open_thread(row->thread_id, "", 0));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_NE(view->html.find(c.shown), std::string::npos);
  }
}

TEST_F(SampleMail, ASecondRunChangesNothing) {
  auto core = root::Vorel::open(*dir_ / "Sample").value();
  const Fingerprint before = fingerprint(core);
  auto again = fill_sample(core, {.now = kNow + 86'400});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(fingerprint(core), before);
}

TEST(SampleMailRuns, TheSameOptionsGiveTheSameMail) {
  testing::TempDir a, b;
  auto one = root::Vorel::open(a.path()).value();
  auto two = root::Vorel::open(b.path()).value();
  ASSERT_TRUE(fill_sample(one, {.now = kNow, .threads = 150}));
  ASSERT_TRUE(fill_sample(two, {.now = kNow, .threads = 150}));
  auto [rows_one, files_one] = fingerprint(one);
  auto [rows_two, files_two] = fingerprint(two);
  EXPECT_EQ(rows_one, rows_two);
  EXPECT_GT(rows_one.size(), 300u);
  EXPECT_EQ(files_one.size(), files_two.size());
}

// The benchmarks' corpus: the same options write the same files, byte for byte, each one a
// message that reads back as the entry that names it, in the folder the entry names.
TEST(SampleMailRuns, TheMaildirIsTheSameEveryRunAndReadsBackAsWritten) {
  testing::TempDir a, b;
  const SampleOptions options{.now = kNow, .threads = 100};
  auto one = write_maildir(a / "mail", options, 120);
  auto two = write_maildir(b / "mail", options, 120);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(one->size(), 120u);
  ASSERT_EQ(two->size(), 120u);
  std::set<std::string> folders;
  for (std::size_t i = 0; i < one->size(); ++i) {
    const MaildirEntry& e = (*one)[i];
    SCOPED_TRACE(e.file.string());
    folders.insert(e.folder);
    EXPECT_EQ(fs::relative(e.file, a / "mail"), fs::relative((*two)[i].file, b / "mail"));
    const std::string raw = testing::read_file(e.file);
    EXPECT_EQ(raw, testing::read_file((*two)[i].file));
    EXPECT_EQ(e.file.parent_path(),
              (e.folder == "INBOX" ? a / "mail" : a / "mail" / ("." + e.folder)) / "cur");
    const auto [envelope, body] = mime::parse_full(raw, "blob");
    EXPECT_EQ(envelope.subject, e.subject);
    EXPECT_EQ(envelope.from_addr, e.from);
    EXPECT_EQ(envelope.has_attachments, e.attachment);
    EXPECT_NE(body.text.find(e.text.substr(0, e.text.find_first_of(" \n"))), std::string::npos);
  }
  EXPECT_EQ(folders, (std::set<std::string>{"Archive", "INBOX", "Sent"}));
  // A folder already there is never written into.
  auto again = write_maildir(a / "mail", options, 10);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), (a / "mail").string() + " is there already");
}

TEST(SampleMailRuns, RefusesAFolderWithAnotherAccount) {
  struct Case {
    const char* what;
    store::accounts::NewAccount account;
  };
  const Case cases[] = {
      {"an IMAP account", {.address = "ann@example.com", .imap_host = "imap.example.com"}},
      {"a Microsoft 365 account",
       {.kind = model::AccountKind::Graph, .address = "ann@example.com"}},
      {"another synthetic account", {.address = "ann@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto core = root::Vorel::open(dir.path()).value();
    ASSERT_TRUE(core.store().write(
        [&](store::Connection& conn) { return store::accounts::insert_account(conn, c.account); }));
    const Fingerprint before = fingerprint(core);
    auto made = fill_sample(core, {.now = kNow, .threads = 20});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              "this folder holds the account ann@example.com; the sample goes only into a folder "
              "without accounts");
    EXPECT_EQ(fingerprint(core), before);
  }
}

}  // namespace
}  // namespace vorel::synth
