// Tests of the draft and outbox store against a real, migrated database: the draft row mapping,
// attachment lines, draft and outbox state changes, due and scheduled rows.
#include "core/data/store/mail/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "tests/support/temp_dir.h"

namespace vorel::store::outbox {
namespace {

using model::AccountId;
using model::AttachmentFile;
using model::Compose;
using model::MessageId;

// These ids are also written as plain 1 and 2 in the raw SQL that seeds mailboxes and messages
// further down, so changing them here means changing that SQL too.
constexpr AccountId kAccount{1};
constexpr AccountId kOther{2};
// One fixed moment is passed as `now` throughout, so times can be compared exactly, such as kNow +
// 30 for a retry, without reading a clock.
constexpr int64_t kNow = 1'750'000'000;

// A draft with its fields filled in but draft_id left unset, so saving it inserts a new row. A
// test that compares it with what is read back has to set draft_id first. The joined reference and
// attachment text expected in DraftRoundTripsFieldByField is derived from these values and must
// change with them.
Compose full_compose() {
  Compose c;
  c.account_id = kAccount;
  c.to = "Ann <ann@example.com>, bob@example.com";
  c.cc = "carol@example.com";
  c.bcc = "dave@example.com";
  c.subject = "Lunch";
  c.body = "{\"ops\":[{\"insert\":\"Hi\\n\"}]}";
  c.in_reply_to = "<m1@example.com>";
  c.references = {"<m0@example.com>", "<m1@example.com>"};
  c.replying_to = MessageId{77};
  c.attachments = {{"menu.pdf", "application/pdf", "/home/me/menu.pdf"},
                   {"map.png", "image/png", "/tmp/map.png"}};
  return c;
}

class OutboxTest : public ::testing::Test {
 protected:
  // The store is opened first because it creates and migrates the file. The second connection asks
  // for READWRITE without CREATE, so SQLite would refuse to open a file that did not exist yet.
  void SetUp() override {
    store_.emplace(Store::open(dir_ / "vorel.sqlite").value());
    conn_.emplace(Connection::open(dir_ / "vorel.sqlite", SQLITE_OPEN_READWRITE).value());
    ASSERT_TRUE(configure(*conn_, 2048));
    // Both accounts must exist before a test stores rows that name them. The one text bound as ?2
    // fills address, username and secret_ref, since the tests here do not look at those columns.
    for (AccountId a : {kAccount, kOther})
      ASSERT_TRUE(
          c().execute("INSERT INTO account (id, kind, address, username, secret_ref, "
                      "created) VALUES (?1, 'imap', ?2, ?2, ?2, 0)",
                      a, "a" + a.to_string()));
  }

  Connection& c() { return *conn_; }

  // The draft's state and dirty mark; none when the row is gone.
  std::optional<std::tuple<std::string, bool>> draft_state(int64_t id) {
    // The outer value() unwraps the database result and would throw on a failed query; a missing
    // row is not a failure but an empty optional, which tests use to check that a draft is gone.
    return c()
        .query_row<std::tuple<std::string, bool>>("SELECT state, dirty FROM draft WHERE id = ?1",
                                                  id)
        .value();
  }
  // The draft as a sync reads it now.
  DirtyDraft as_read(int64_t id) {
    // Takes a snapshot of the row, so when it is called matters: taken before a save or discard,
    // it plays a sync that started earlier and is now out of date. The row must exist, because the
    // optional draft is dereferenced without a check.
    auto state = draft_state(id);
    return DirtyDraft{id, *draft(c(), id).value(), server_id(id),
                      state && std::get<0>(*state) == "deleted"};
  }
  // None here means the column is null, that is, no server copy is recorded for the draft.
  std::optional<std::string> server_id(int64_t id) {
    return c()
        .query_one<std::optional<std::string>>("SELECT server_message_id FROM draft WHERE id = ?1",
                                               id)
        .value();
  }
  using OutboxState = std::tuple<std::string, int64_t, int64_t, std::optional<std::string>>;
  // The row's state, attempts, send_after and error.
  std::optional<OutboxState> outbox_state(int64_t id) {
    // Tests pick these columns by position (0 state, 2 send_after, 3 error), so the order in the
    // SELECT, the tuple type and those std::get calls have to change together.
    return c()
        .query_row<OutboxState>(
            "SELECT state, attempts, send_after, error FROM outbox WHERE id = ?1", id)
        .value();
  }
  // Queues a message whose content does not matter. A negative delay gives a row that is already
  // overdue: -50 stores send_after as kNow - 50. The rows share one Message-ID, so a test that
  // tells messages apart by it must set its own.
  int64_t queue(std::optional<int64_t> draft, int64_t delay, AccountId account = kAccount,
                int64_t now = kNow) {
    std::vector<std::string> to = {"ann@example.com"};
    return queue_outbox(c(), account, draft, "blob", "id@example.com", "me@example.com", to,
                        std::nullopt, delay, now)
        .value();
  }

  // Members are destroyed in reverse order, so the connection closes first, then the store, and
  // the directory holding the database file goes last.
  testing::TempDir dir_;
  std::optional<Store> store_;
  std::optional<Connection> conn_;
};

// Checks the raw columns as well as the value read back. A round trip alone would still pass if
// writing and reading changed their format in the same way, and rows already stored would then no
// longer be readable.
TEST_F(OutboxTest, DraftRoundTripsFieldByField) {
  Compose full = full_compose();
  int64_t id = save_draft(c(), full, kNow).value();
  using Stored = std::tuple<std::string, std::string, std::string, bool, int64_t>;
  EXPECT_EQ(
      c().query_one<Stored>("SELECT refs, attachments, state, dirty, updated FROM draft "
                            "WHERE id = ?1",
                            id)
          .value(),
      (Stored{"<m0@example.com> <m1@example.com>",
              "menu.pdf\tapplication/pdf\t/home/me/menu.pdf\nmap.png\timage/png\t/tmp/map.png",
              "editing", true, kNow}));
  // Reading fills draft_id from the row's id, so the expected value needs it before the two can be
  // equal.
  full.draft_id = id;
  EXPECT_EQ(draft(c(), id).value(), full);

  // A draft with nothing set must come back with its optional fields still absent, not turned into
  // zero ids or empty entries.
  Compose bare;
  int64_t bare_id = save_draft(c(), bare, kNow).value();
  bare.draft_id = bare_id;
  EXPECT_EQ(draft(c(), bare_id).value(), bare);
  // An unknown id is a successful answer holding nothing, not an error.
  EXPECT_EQ(draft(c(), 9999).value(), std::nullopt);
}

TEST_F(OutboxTest, ReferencesReadBackSplitOnWhitespace) {
  struct Case {
    const char* stored;
    std::vector<std::string> want;
  };
  // Runs of spaces, tabs and newlines count as one separator, and leading or trailing ones add no
  // empty entries. The texts are written straight into the column because save_draft joins
  // references with single spaces and would not produce them.
  const Case cases[] = {
      {"<a@x> <b@y>", {"<a@x>", "<b@y>"}},
      {"   ", {}},
      {"", {}},
      {" <a@x>\t\n <b@y> ", {"<a@x>", "<b@y>"}},
  };
  int64_t id = save_draft(c(), Compose{}, kNow).value();
  for (const auto& k : cases) {
    ASSERT_TRUE(c().execute("UPDATE draft SET refs = ?2 WHERE id = ?1", id, k.stored));
    EXPECT_EQ(draft(c(), id).value()->references, k.want) << k.stored;
  }

  // References are joined by spaces without escaping, so one that contains a space is stored as
  // "<a b@x>" and comes back as the two entries "<a" and "b@x>".
  Compose spaced;
  spaced.references = {"<a b@x>"};
  int64_t spaced_id = save_draft(c(), spaced, kNow).value();
  EXPECT_EQ(draft(c(), spaced_id).value()->references, (std::vector<std::string>{"<a", "b@x>"}));
}

TEST(OutboxAttachments, DecodeCutsLinesAtTheirFirstTwoTabs) {
  struct Case {
    const char* text;
    std::vector<AttachmentFile> want;
  };
  // Two tabs are what makes a line count. A blank line has none and is dropped, a line with one
  // tab is dropped without affecting its neighbours, and a line of just two tabs is kept as an
  // attachment with three empty fields.
  const Case cases[] = {
      {"", {}},
      {"a.pdf\tapplication/pdf\t/p/a.pdf", {{"a.pdf", "application/pdf", "/p/a.pdf"}}},
      {"a\ttext/plain\t/p/with\ttab\tinside", {{"a", "text/plain", "/p/with\ttab\tinside"}}},
      {"only\tone tab", {}},
      {"no tabs at all\na\tt\tp", {{"a", "t", "p"}}},
      {"a\tt\tp\r\nb\tu\tq\r\n", {{"a", "t", "p"}, {"b", "u", "q"}}},
      {"a\tt\tp\n\n", {{"a", "t", "p"}}},
      {"\t\t", {{"", "", ""}}},
  };
  for (const auto& k : cases) EXPECT_EQ(decode_attachments(k.text), k.want) << k.text;
}

TEST(OutboxAttachments, RoundTripKeepsTabsOnlyInThePath) {
  struct Case {
    std::vector<AttachmentFile> files;
    std::vector<AttachmentFile> want;
  };
  // An attachment with empty type and path still encodes to "b" and two tabs, so it survives. A
  // tab in the name shifts the fields: the line becomes tab, name, text/plain, /p, and cutting at
  // the first two tabs gives name "tab", type "name" and the rest as the path.
  const Case cases[] = {
      {{}, {}},
      {{{"a", "t", "p"}, {"b", "", ""}}, {{"a", "t", "p"}, {"b", "", ""}}},
      {{{"a", "t", "/dir\twith tab/f"}}, {{"a", "t", "/dir\twith tab/f"}}},
      {{{"tab\tname", "text/plain", "/p"}}, {{"tab", "name", "text/plain\t/p"}}},
  };
  for (const auto& k : cases) EXPECT_EQ(decode_attachments(encode_attachments(k.files)), k.want);
}

TEST_F(OutboxTest, SavingAnExistingDraftBringsItBackToEditing) {
  struct Case {
    const char* state;
    bool dirty;
  };
  // The states are forced by SQL so that the save is tested from each starting point on its own.
  // Two cases start with the dirty mark cleared, which shows that the save sets it again.
  const Case cases[] = {{"editing", false}, {"sending", false}, {"deleted", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    int64_t id = save_draft(c(), Compose{}, kNow).value();
    ASSERT_TRUE(
        c().execute("UPDATE draft SET state = ?2, dirty = ?3 WHERE id = ?1", id, k.state, k.dirty));
    Compose edited = full_compose();
    edited.draft_id = id;
    EXPECT_EQ(save_draft(c(), edited, kNow + 5).value(), id);
    EXPECT_EQ(draft_state(id), (std::tuple<std::string, bool>{"editing", true}));
    EXPECT_EQ(draft(c(), id).value(), edited);
    // The saved time has to move with the save, since the list of drafts is ordered by it.
    EXPECT_EQ(c().query_one<int64_t>("SELECT updated FROM draft WHERE id = ?1", id).value(),
              kNow + 5);
  }
}

// A window still editing a draft whose row was removed (its discard synced meanwhile) must not
// lose the text it saves.
TEST_F(OutboxTest, SavingADraftWhoseRowIsGoneKeepsTheText) {
  int64_t id = save_draft(c(), Compose{}, kNow).value();
  ASSERT_TRUE(discard_draft(c(), id));
  // The snapshot is taken after the discard, so it says deleted and matches the row; that is the
  // case in which draft_synced removes the row.
  ASSERT_TRUE(draft_synced(c(), as_read(id), std::nullopt));
  ASSERT_EQ(draft(c(), id).value(), std::nullopt);

  Compose edited = full_compose();
  edited.draft_id = id;
  // The row is inserted again under the id the caller already holds, so an open window can go on
  // saving with the same draft_id.
  EXPECT_EQ(save_draft(c(), edited, kNow).value(), id);
  EXPECT_EQ(draft(c(), id).value(), edited);
  EXPECT_EQ(draft_state(id), (std::tuple<std::string, bool>{"editing", true}));
}

TEST_F(OutboxTest, DraftsListsOnlyDraftsBeingEditedLastSavedFirst) {
  int64_t old = save_draft(c(), Compose{}, kNow - 20).value();
  int64_t recent = save_draft(c(), Compose{}, kNow).value();
  // The two drafts that must be left out are saved later than the others. If the state filter
  // failed, they would show up at the head of the list.
  int64_t sending = save_draft(c(), Compose{}, kNow + 1).value();
  int64_t gone = save_draft(c(), Compose{}, kNow + 2).value();
  // Queuing is what moves this draft from "editing" to "sending".
  queue(sending, 10);
  ASSERT_TRUE(discard_draft(c(), gone));
  std::vector<std::optional<int64_t>> listed;
  auto editing = drafts(c()).value();
  for (const auto& d : editing) listed.push_back(d.draft_id);
  EXPECT_EQ(listed, (std::vector<std::optional<int64_t>>{recent, old}));
}

TEST_F(OutboxTest, DirtyDraftsAndTheirSync) {
  Compose mine = full_compose();
  int64_t edited = save_draft(c(), mine, kNow).value();
  int64_t discarded = save_draft(c(), mine, kNow).value();
  int64_t clean = save_draft(c(), mine, kNow).value();
  Compose theirs;
  theirs.account_id = kOther;
  save_draft(c(), theirs, kNow).value();
  int64_t no_account = save_draft(c(), Compose{}, kNow).value();
  ASSERT_TRUE(draft_synced(c(), as_read(clean), "<srv@x>"));
  // This draft is first synced while still being edited, to give it a server copy, and discarded
  // afterwards. The discard sets the dirty mark again and keeps the copy's id, which the sync
  // needs to remove that copy.
  ASSERT_TRUE(draft_synced(c(), as_read(discarded), "<old@x>"));
  ASSERT_TRUE(discard_draft(c(), discarded));
  ASSERT_TRUE(discard_draft(c(), no_account));

  auto dirty = dirty_drafts(c(), kAccount).value();
  // dirty_drafts promises no order, so the result is sorted by id before comparing.
  std::sort(dirty.begin(), dirty.end(), [](auto& a, auto& b) { return a.id < b.id; });
  mine.draft_id = edited;
  Compose mine_discarded = full_compose();
  mine_discarded.draft_id = discarded;
  // Of the five drafts, three are left out: the clean one, the other account's, and the one
  // without an account, even though that one is dirty.
  EXPECT_EQ(dirty, (std::vector<DirtyDraft>{{edited, mine, std::nullopt, false},
                                            {discarded, mine_discarded, "<old@x>", true}}));

  ASSERT_TRUE(draft_synced(c(), as_read(edited), "<new@x>"));
  EXPECT_EQ(draft_state(edited), (std::tuple<std::string, bool>{"editing", false}));
  EXPECT_EQ(c().query_one<std::optional<std::string>>(
                   "SELECT server_message_id FROM draft WHERE id = ?1", edited)
                .value(),
            "<new@x>");
  // A sync that reports no server copy clears the stored id; the old one is not kept.
  ASSERT_TRUE(draft_synced(c(), as_read(edited), std::nullopt));
  EXPECT_EQ(c().query_one<std::optional<std::string>>(
                   "SELECT server_message_id FROM draft WHERE id = ?1", edited)
                .value(),
            std::nullopt);
  // The same call that clears the mark of a live draft deletes the row of a discarded one, because
  // the snapshot says deleted.
  ASSERT_TRUE(draft_synced(c(), as_read(discarded), std::nullopt));
  EXPECT_EQ(draft_state(discarded), std::nullopt);
  EXPECT_EQ(draft_state(no_account), (std::tuple<std::string, bool>{"deleted", true}));
}

// The user saves or discards a draft while its sync is at the server: what they did last wins,
// and the copy the sync left behind is what the next round replaces or removes.
TEST_F(OutboxTest, ADraftChangedDuringItsSyncStaysDirty) {
  using State = std::tuple<std::string, bool>;
  Compose mine = full_compose();
  int64_t saved = save_draft(c(), mine, kNow).value();
  // Read before the save below, so the snapshot holds the old subject while the row gets the new
  // one. That difference is how draft_synced can tell that the draft changed in between.
  DirtyDraft read = as_read(saved);
  mine.draft_id = saved;
  mine.subject = "Second thoughts";
  ASSERT_TRUE(save_draft(c(), mine, kNow + 1));
  ASSERT_TRUE(draft_synced(c(), read, "copy-1@x"));
  EXPECT_EQ(draft_state(saved), (State{"editing", true}));
  // The id is recorded although the draft stays dirty. Without it the next round would not know
  // which server copy to replace.
  EXPECT_EQ(server_id(saved), "copy-1@x");
  EXPECT_EQ(draft(c(), saved).value()->subject, "Second thoughts");

  // Discarded while the copy of its last text went up: the row stays to remove that copy.
  read = as_read(saved);
  // The text is the same as in the snapshot here; what changed is the state, and that too has to
  // keep the row and its mark.
  ASSERT_TRUE(discard_draft(c(), saved));
  ASSERT_TRUE(draft_synced(c(), read, "copy-2@x"));
  EXPECT_EQ(draft_state(saved), (State{"deleted", true}));
  EXPECT_EQ(server_id(saved), "copy-2@x");

  // Saved again while its removal ran: the text stays, with no server copy left.
  read = as_read(saved);
  // The snapshot says deleted, but the row is back in "editing" by the time the sync reports.
  // Going by the snapshot alone would delete text the user has just saved.
  ASSERT_TRUE(save_draft(c(), mine, kNow + 2));
  ASSERT_TRUE(draft_synced(c(), read, std::nullopt));
  EXPECT_EQ(draft_state(saved), (State{"editing", true}));
  EXPECT_EQ(server_id(saved), std::nullopt);

  // Nothing changed meanwhile: settled.
  ASSERT_TRUE(draft_synced(c(), as_read(saved), "copy-3@x"));
  EXPECT_EQ(draft_state(saved), (State{"editing", false}));
}

TEST_F(OutboxTest, QueuedMessageLifecycle) {
  using DraftState = std::optional<std::tuple<std::string, bool>>;
  struct Case {
    const char* name;
    std::function<void(int64_t outbox, int64_t draft)> steps;
    DraftState want_draft;
    std::optional<std::string> want_outbox;  // state, none when the row is gone
  };
  // outbox_sent finds the draft through the item's draft_id, so that is read from the row; the
  // fields not given keep their defaults.
  auto item_of = [&](int64_t outbox) {
    return OutboxItem{
        outbox, kAccount,
        c().query_one<std::optional<int64_t>>("SELECT draft_id FROM outbox WHERE id = ?1", outbox)
            .value()};
  };
  // Steps run on a queued row whose draft is "sending" and clean. A cancel removes the outbox row,
  // while sent and failed rows stay. After a final failure the draft remains "sending", because
  // cancel_send does not touch it; handing it back is the work of reopen_draft.
  const std::vector<Case> cases = {
      {"queued", [](int64_t, int64_t) {}, std::tuple{"sending", false}, "queued"},
      {"cancelled",
       [&](int64_t outbox, int64_t draft) { EXPECT_EQ(cancel_send(c(), outbox).value(), draft); },
       std::tuple{"editing", false}, std::nullopt},
      {"sent", [&](int64_t outbox, int64_t) { ASSERT_TRUE(outbox_sent(c(), item_of(outbox))); },
       std::tuple{"deleted", true}, "sent"},
      {"cancelled after it was sent",
       [&](int64_t outbox, int64_t) {
         ASSERT_TRUE(outbox_sent(c(), item_of(outbox)));
         EXPECT_EQ(cancel_send(c(), outbox).value(), std::nullopt);
       },
       std::tuple{"deleted", true}, "sent"},
      {"cancelled after it failed for good",
       [&](int64_t outbox, int64_t) {
         ASSERT_TRUE(outbox_failed(c(), outbox, "550", true, kNow));
         EXPECT_EQ(cancel_send(c(), outbox).value(), std::nullopt);
       },
       std::tuple{"sending", false}, "failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int64_t draft_id = save_draft(c(), full_compose(), kNow).value();
    // As the engine's send does: a draft on its way out is not uploaded as a draft.
    ASSERT_TRUE(c().execute("UPDATE draft SET dirty = 0 WHERE id = ?1", draft_id));
    // The mark was cleared just before, so a dirty draft at the end of a case was marked by the
    // steps and not left over from the save.
    int64_t outbox_id = queue(draft_id, 10);
    k.steps(outbox_id, draft_id);
    EXPECT_EQ(draft_state(draft_id), k.want_draft);
    auto row = outbox_state(outbox_id);
    EXPECT_EQ(row ? std::optional(std::get<0>(*row)) : std::nullopt, k.want_outbox);
  }
}

TEST_F(OutboxTest, CancelWithoutDraftAndOfUnknownRows) {
  // With no draft to return, cancel_send answers none even though it did delete the row. The
  // answer is the same for an unknown id, so the row itself has to be checked.
  int64_t answer = queue(std::nullopt, 0);
  EXPECT_EQ(cancel_send(c(), answer).value(), std::nullopt);
  EXPECT_EQ(outbox_state(answer), std::nullopt);
  EXPECT_EQ(cancel_send(c(), 4242).value(), std::nullopt);
}

// A send claims its row first, so a cancel cannot take back mail that is on its way out.
TEST_F(OutboxTest, ARowBeingSentCannotBeCancelledOrClaimedTwice) {
  int64_t draft_id = save_draft(c(), full_compose(), kNow).value();
  int64_t id = queue(draft_id, 0);
  EXPECT_EQ(claim_outbox(c(), id).value(), true);
  // The claim works only from "queued", so the second one finds "sending" and gets false. This is
  // what keeps one row from being sent twice.
  EXPECT_EQ(claim_outbox(c(), id).value(), false);

  auto cancelled = cancel_send(c(), id);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "The message is already being sent.");
  EXPECT_EQ(std::get<0>(*outbox_state(id)), "sending");
  // The draft is still dirty because this test never clears the mark, and neither queuing nor
  // claiming does so.
  EXPECT_EQ(draft_state(draft_id), (std::tuple<std::string, bool>{"sending", true}));
  // Neither due nor counted as waiting: the worker must not send it again by itself.
  EXPECT_EQ(due_outbox(c(), kAccount, kNow + 3600).value(), std::vector<OutboxItem>{});
  EXPECT_EQ(next_send_in(c(), kAccount, kNow).value(), std::nullopt);

  int64_t sent = queue(std::nullopt, 0);
  ASSERT_TRUE(outbox_sent(c(), OutboxItem{sent, kAccount}));
  int64_t failed = queue(std::nullopt, 0);
  ASSERT_TRUE(outbox_failed(c(), failed, "550", true, kNow));
  for (int64_t other : {sent, failed, int64_t{4242}})
    EXPECT_EQ(claim_outbox(c(), other).value(), false) << other;
  EXPECT_EQ(std::get<0>(*outbox_state(sent)), "sent");
  EXPECT_EQ(std::get<0>(*outbox_state(failed)), "failed");
}

TEST_F(OutboxTest, AFailedSendOfAClaimedRowQueuesItAgainOrGivesUp) {
  struct Case {
    bool give_up;
    OutboxState want;
  };
  // The row starts at zero attempts and due at kNow. A retry goes back to "queued", due at kNow +
  // 30; giving up counts the attempt too but leaves send_after as it was.
  const Case cases[] = {
      {false, {"queued", 1, kNow + 30, "421 busy"}},
      {true, {"failed", 1, kNow, "421 busy"}},
  };
  for (const auto& k : cases) {
    int64_t id = queue(std::nullopt, 0);
    ASSERT_TRUE(claim_outbox(c(), id).value());
    ASSERT_TRUE(outbox_failed(c(), id, "421 busy", k.give_up, kNow));
    EXPECT_EQ(outbox_state(id), k.want) << k.give_up;
  }
}

TEST_F(OutboxTest, ReleaseSendingFailsOnlyTheAccountsClaimedRows) {
  int64_t mine_draft = save_draft(c(), full_compose(), kNow).value();
  int64_t filed_draft = save_draft(c(), full_compose(), kNow).value();
  // With both drafts clean, the dirty marks checked at the end can be put down to release_sending:
  // none for the draft given back, one for the draft whose message turned out to be sent.
  for (int64_t d : {mine_draft, filed_draft}) ASSERT_TRUE(set_draft_clean(c(), d));
  int64_t mine = queue(mine_draft, 0);
  // This row gets a Message-ID of its own below. Rows from the helper share one, so filing that
  // shared id in Sent would make the first row count as sent as well.
  int64_t filed = queue(filed_draft, 0);
  int64_t theirs = queue(std::nullopt, 0, kOther);
  int64_t waiting = queue(std::nullopt, 60);
  int64_t sent = queue(std::nullopt, 0);
  // The waiting row is deliberately not claimed: release_sending must leave queued rows alone, as
  // they have not started to go out.
  for (int64_t id : {mine, filed, theirs, sent}) ASSERT_TRUE(claim_outbox(c(), id).value());
  ASSERT_TRUE(outbox_sent(c(), OutboxItem{sent, kAccount}));
  // The server filed this one in Sent before the restart, and a sync saw it there.
  ASSERT_TRUE(c().execute_batch(
      "UPDATE outbox SET message_id = 'filed@x' WHERE id = " + std::to_string(filed) +
      ";"
      "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
      "(30, 1, 'Sent', 'Sent', 'sent');"
      "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date) VALUES "
      "(1, 1, 'r1', 1, 'filed@x', 0);"
      "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (30, 1, 1);"));

  // Whether a claimed row went out is unknown after a restart, unless Sent holds it: it is never
  // sent again by itself, and its failure claims no copy in Sent.
  EXPECT_EQ(release_sending(c(), kAccount), 1u);
  EXPECT_EQ(std::get<0>(*outbox_state(mine)), "failed");
  EXPECT_EQ(std::get<3>(*outbox_state(mine)), std::string(kInterruptedSend));
  EXPECT_NE(kInterruptedSend.find("no copy of it in Sent"), std::string_view::npos);
  EXPECT_EQ(draft_state(mine_draft), (std::tuple{std::string("editing"), false}));
  EXPECT_EQ(std::get<0>(*outbox_state(filed)), "sent");
  EXPECT_EQ(std::get<3>(*outbox_state(filed)), std::nullopt);
  EXPECT_EQ(draft_state(filed_draft), (std::tuple{std::string("deleted"), true}));
  EXPECT_EQ(std::get<0>(*outbox_state(theirs)), "sending");
  EXPECT_EQ(std::get<0>(*outbox_state(waiting)), "queued");
  EXPECT_EQ(std::get<0>(*outbox_state(sent)), "sent");
  // A second run finds no row of this account in "sending", so it fails nothing more.
  EXPECT_EQ(release_sending(c(), kAccount), 0u);
}

// A send that failed for good hands its draft back, so the text is not lost with the row.
TEST_F(OutboxTest, ReopenDraftAfterAFinalFailure) {
  using DraftState = std::optional<std::tuple<std::string, bool>>;
  struct Case {
    const char* name;
    bool with_draft;
    std::function<void(int64_t draft)> before;
    bool want;
    DraftState want_draft;
  };
  // The draft is given back from "sending", and a draft already in "editing" also counts as given
  // back. A discarded draft must not come back to life, so that case answers false and leaves it
  // deleted.
  const std::vector<Case> cases = {
      {"sending draft", true, [](int64_t) {}, true, std::tuple{"editing", false}},
      {"saved again meanwhile", true,
       [&](int64_t d) {
         ASSERT_TRUE(c().execute("UPDATE draft SET state = 'editing' WHERE id = ?1", d));
       },
       true, std::tuple{"editing", false}},
      {"discarded meanwhile", true, [&](int64_t d) { ASSERT_TRUE(discard_draft(c(), d)); }, false,
       std::tuple{"deleted", true}},
      {"draft row gone", true,
       [&](int64_t d) { ASSERT_TRUE(c().execute("DELETE FROM draft WHERE id = ?1", d)); }, false,
       std::nullopt},
      {"no draft", false, [](int64_t) {}, false, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<int64_t> draft_id;
    if (k.with_draft) {
      draft_id = save_draft(c(), full_compose(), kNow).value();
      ASSERT_TRUE(c().execute("UPDATE draft SET dirty = 0 WHERE id = ?1", *draft_id));
    }
    int64_t id = queue(draft_id, 0);
    ASSERT_TRUE(claim_outbox(c(), id).value());
    ASSERT_TRUE(outbox_failed(c(), id, "550", true, kNow));
    // Runs between the final failure and the reopening, which is the gap in which a user could
    // save or discard the draft.
    if (draft_id) k.before(*draft_id);
    EXPECT_EQ(reopen_draft(c(), id).value(), k.want);
    EXPECT_EQ(draft_id ? draft_state(*draft_id) : std::nullopt, k.want_draft);
    // Reopening changes the draft alone; the outbox row keeps its failed state.
    EXPECT_EQ(std::get<0>(*outbox_state(id)), "failed");
  }
}

TEST_F(OutboxTest, QueueStoresTheRowAndDueOutboxReadsIt) {
  std::vector<std::string> to = {"ann@example.com", "bob@example.com"};
  int64_t id =
      queue_outbox(c(), kAccount, std::nullopt, "b1", "m1@x", "me@x", to, MessageId{77}, 0, kNow)
          .value();
  using Stored = std::tuple<std::string, int64_t, int64_t, std::string, int64_t>;
  // Recipients are stored in one column joined by commas. With no delay, send_after equals the
  // time of creation.
  EXPECT_EQ(c().query_one<Stored>("SELECT recipients, send_after, created, state, attempts FROM "
                                  "outbox WHERE id = ?1",
                                  id)
                .value(),
            (Stored{"ann@example.com,bob@example.com", kNow, kNow, "queued", 0}));
  int64_t later = queue(std::nullopt, 10);
  queue(std::nullopt, 0, kOther);

  // Due within the same second it was queued with no delay.
  auto due = due_outbox(c(), kAccount, kNow).value();
  EXPECT_EQ(due, (std::vector<OutboxItem>{
                     {id, kAccount, std::nullopt, "b1", "m1@x", "me@x", to, MessageId{77}, 0}}));
  // Due includes the exact second, so the row delayed by 10 appears at kNow + 10. The other
  // account's row is due as well but must not be counted.
  due = due_outbox(c(), kAccount, kNow + 10).value();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[1].id, later);
}

TEST_F(OutboxTest, RecipientsReadBackWithoutEmptyEntries) {
  struct Case {
    const char* stored;
    std::vector<std::string> want;
  };
  // The list is split at commas and empty pieces are dropped, but nothing is trimmed: spaces
  // around an address are kept, unlike with the references of a draft.
  const Case cases[] = {
      {"a@x,b@y", {"a@x", "b@y"}},       {"a@x,,b@y,", {"a@x", "b@y"}}, {",", {}}, {"", {}},
      {" a@x , b@y", {" a@x ", " b@y"}},
  };
  int64_t id = queue(std::nullopt, 0);
  for (const auto& k : cases) {
    ASSERT_TRUE(c().execute("UPDATE outbox SET recipients = ?2 WHERE id = ?1", id, k.stored));
    auto due = due_outbox(c(), kAccount, kNow).value();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].recipients, k.want) << k.stored;
  }
}

TEST_F(OutboxTest, NextSendIn) {
  EXPECT_EQ(next_send_in(c(), kAccount, kNow).value(), std::nullopt);
  // An overdue row that has failed for good. If the state were not checked, it would give 0 and
  // the account would seem to have mail to send at once.
  int64_t failed = queue(std::nullopt, -100);
  ASSERT_TRUE(outbox_failed(c(), failed, "x", true, kNow));
  EXPECT_EQ(next_send_in(c(), kAccount, kNow).value(), std::nullopt);
  queue(std::nullopt, 30);
  queue(std::nullopt, 12);
  queue(std::nullopt, 1, kOther);
  // The smallest wait wins, not the first row queued: 12 out of 30 and 12. The other account's 1
  // second does not count.
  EXPECT_EQ(next_send_in(c(), kAccount, kNow).value(), 12u);
  queue(std::nullopt, -5);
  // The row is 5 seconds overdue, but the answer is unsigned, so it has to stop at 0 instead of
  // wrapping round to a huge wait.
  EXPECT_EQ(next_send_in(c(), kAccount, kNow).value(), 0u);
}

TEST_F(OutboxTest, SendNowMakesOnlyQueuedRowsDue) {
  int64_t later = queue(std::nullopt, 600);
  int64_t overdue = queue(std::nullopt, -50);
  int64_t sent = queue(std::nullopt, 600);
  ASSERT_TRUE(outbox_sent(c(), OutboxItem{sent, kAccount}));
  // The call succeeds for the sent row too, and just changes nothing there.
  for (int64_t id : {later, overdue, sent}) ASSERT_TRUE(send_now(c(), id, kNow));
  EXPECT_EQ(std::get<2>(*outbox_state(later)), kNow);
  // A row that is already due keeps its earlier time; send_now brings a row forward and never
  // pushes it back.
  EXPECT_EQ(std::get<2>(*outbox_state(overdue)), kNow - 50);
  EXPECT_EQ(std::get<2>(*outbox_state(sent)), kNow + 600);
}

TEST_F(OutboxTest, FailedAttemptsRetryOrGiveUp) {
  struct Case {
    bool give_up;
    OutboxState want;
  };
  // The retry time counts from the failure, not from when the row was due: kNow + 100 + 30, while
  // the row was due at kNow + 10. Giving up leaves that time in place. In both cases the two
  // earlier attempts become three.
  const Case cases[] = {
      {false, {"queued", 3, kNow + 100 + 30, "421 try later"}},
      {true, {"failed", 3, kNow + 10, "421 try later"}},
  };
  for (const auto& k : cases) {
    int64_t id = queue(std::nullopt, 10);
    ASSERT_TRUE(c().execute("UPDATE outbox SET attempts = 2 WHERE id = ?1", id));
    ASSERT_TRUE(outbox_failed(c(), id, "421 try later", k.give_up, kNow + 100));
    EXPECT_EQ(outbox_state(id), k.want) << k.give_up;
  }
}

TEST_F(OutboxTest, ScheduledListsQueuedRowsAfterTheMomentSoonestFirst) {
  Compose with_subject;
  with_subject.subject = "Weekly report";
  int64_t draft_id = save_draft(c(), with_subject, kNow).value();
  int64_t gone_draft = save_draft(c(), with_subject, kNow).value();
  queue(std::nullopt, 0);  // exactly at the moment: left out
  int64_t late = queue(draft_id, 3600);
  int64_t soon = queue(std::nullopt, 1, kOther);
  int64_t orphan = queue(gone_draft, 60);
  // The queued message outlives its draft. It must still be listed, with an empty subject, so the
  // lookup of the subject may not drop rows without a match.
  ASSERT_TRUE(c().execute("DELETE FROM draft WHERE id = ?1", gone_draft));
  int64_t sent = queue(std::nullopt, 120);
  ASSERT_TRUE(outbox_sent(c(), OutboxItem{sent, kAccount}));

  // The list covers both accounts and goes by due time, not by queuing order: the row queued for
  // an hour later comes last although it was added before the other two.
  EXPECT_EQ(scheduled(c(), kNow).value(),
            (std::vector<Scheduled>{{soon, kOther, "", kNow + 1},
                                    {orphan, kAccount, "", kNow + 60},
                                    {late, kAccount, "Weekly report", kNow + 3600}}));
}

TEST_F(OutboxTest, InSentLooksOnlyAtTheAccountsSentMailbox) {
  ASSERT_TRUE(c().execute_batch(
      "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
      "(30, 1, 'Sent', 'Sent', 'sent'), (31, 1, 'INBOX', 'Inbox', 'inbox'), "
      "(40, 2, 'Sent', 'Sent', 'sent');"
      "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date) VALUES "
      "(1, 1, 'r1', 1, 'sent@x', 0), (2, 1, 'r2', 1, 'inbox@x', 0), (3, 2, 'r3', 1, 'other@x', 0);"
      "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (30, 1, 1), (31, 2, 2), "
      "(40, 3, 3);"));
  struct Case {
    const char* message_id;
    bool want;
  };
  // The first id is in this account's Sent. The second is in the same account but in its inbox,
  // and the third is in a Sent mailbox that belongs to the other account, so both the role and the
  // account have to be checked.
  const Case cases[] = {{"sent@x", true}, {"inbox@x", false}, {"other@x", false}, {"", false}};
  for (const auto& k : cases)
    EXPECT_EQ(in_sent(c(), kAccount, k.message_id).value(), k.want) << k.message_id;
}

// Copies still to be filed are the account's own, in sending order; failures are counted until
// the caller gives up, and a copy goes with its outbox row or its account.
TEST_F(OutboxTest, SentCopiesWaitUntilFiledOrGivenUp) {
  int64_t first = queue(std::nullopt, 0);
  int64_t second = queue(std::nullopt, 0);
  int64_t theirs = queue(std::nullopt, 0, kOther);
  // Added out of order and once twice, to show that noting a copy again is harmless and leaves one
  // entry, and that the list follows sending order and not the order in which copies were noted.
  for (int64_t id : {second, first, first, theirs}) ASSERT_TRUE(add_sent_copy(c(), id));
  auto copies = [&](AccountId account = kAccount) { return sent_copies(c(), account).value(); };
  EXPECT_EQ(copies(), (std::vector<SentCopy>{{first, "blob", "id@example.com", 0},
                                             {second, "blob", "id@example.com", 0}}));

  ASSERT_TRUE(sent_copy_failed(c(), first, false));
  ASSERT_TRUE(sent_copy_failed(c(), first, false));
  EXPECT_EQ(copies().at(0).attempts, 2u);
  // Giving up removes the copy from the list however many failures were counted before.
  ASSERT_TRUE(sent_copy_failed(c(), first, true));
  ASSERT_TRUE(sent_copy_filed(c(), second));
  EXPECT_TRUE(copies().empty());

  ASSERT_EQ(copies(kOther).size(), 1u);
  // No function of the store is called here, so removing the copy is up to the database itself.
  // The count covers the whole table, so it also shows that the filed copy and the one given up
  // left no row behind.
  ASSERT_TRUE(c().execute("DELETE FROM account WHERE id = ?1", kOther));
  EXPECT_EQ(c().query_one<int64_t>("SELECT count(*) FROM sent_copy").value(), 0);
}

}  // namespace
}  // namespace vorel::store::outbox
