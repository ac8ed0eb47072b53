// The IMAP mailbox sync, the body download and the download of one message's source.
#include "core/protocols/imap/sync/sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/mime/mime.h"
#include "core/data/blobs/blobs.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"
#include "core/protocols/imap/gmail/gmail_sync.h"
#include "core/protocols/imap/names.h"
#include "core/protocols/imap/sync/mailbox_sync.h"

namespace vorel::imap {
namespace {

namespace accounts = store::accounts;
namespace messages = store::messages;
namespace ops = store::ops;
using store::Connection;

template <class E>
void report(const ProgressFn& progress, E e) {
  if (progress) progress(SyncEvent{std::move(e)});
}

model::NewMessage new_message(const Fetch& f, const model::Account& account,
                              const model::Mailbox& mailbox, std::optional<uint32_t> uidvalidity) {
  model::NewMessage m;
  m.account_id = account.id;
  m.mailbox_id = mailbox.id;
  m.uid = f.uid;
  m.remote_id = fmt::format("{}/{}/{}", mailbox.id.value, uidvalidity.value_or(0), *f.uid);
  std::string_view header = f.header ? std::string_view(*f.header) : std::string_view();
  m.envelope = mime::parse_envelope(header);
  std::optional<int64_t> date = f.internal_date;
  if (!date) date = mime::header_date(header);
  m.date = date.value_or(0);
  m.flags = flags_of(f);
  m.flags_known = f.flags.has_value();
  m.size = f.size.value_or(0);
  return m;
}

// Threads that read the header fields of one batch of new mail.
constexpr size_t kHeaderParsers = 4;

// A plain IMAP mailbox: flags are compared with the stored ones, and local links the server has
// not confirmed are dropped in the finish once no operation is queued.
struct ImapMailbox {
  using Answer = Fetch;
  using Prepared = std::vector<model::NewMessage>;
  static constexpr FetchItems kNewItems = FetchItem::Uid | FetchItem::Flags |
                                          FetchItem::InternalDate | FetchItem::Size |
                                          FetchItem::Header;
  static constexpr FetchItems kFlagItems = FetchItem::Uid | FetchItem::Flags;
  // One folder the server will not open must not keep the account's others from syncing.
  static constexpr bool kSkipsRefusedMailbox = true;
  static constexpr bool kRemoteIdsNumbered = true;

  const store::Store& store;
  asio::thread_pool& pool;
  Session& session;
  const model::Account& account;
  const model::Mailbox& mailbox;
  // With bodies to follow, a message's full-text row is written once, with its body.
  bool headers_later = false;

  static std::optional<uint32_t> uid_of(const Fetch& f) { return f.uid; }
  static bool new_complete(const Fetch& f) { return f.header && f.flags; }
  static bool flags_complete(const Fetch& f) { return f.flags.has_value(); }

  asio::awaitable<Result<std::vector<Fetch>>> fetch(const UidSet& set, FetchItems items,
                                                    std::optional<int64_t> changed_since) {
    VOREL_CO_ASSIGN(Fetched fetched, co_await session.uid_fetch(set, items, changed_since));
    co_return std::move(fetched.answers);
  }

  asio::awaitable<Result<KnownUids>> read_known() {
    auto read = [id = mailbox.id](Connection& c) { return messages::mailbox_uids(c, id); };
    return store.read_async(pool, std::move(read));
  }

  asio::awaitable<Result<size_t>> remove(const std::vector<model::MessageId>& gone,
                                         const Selected&) {
    if (!gone.empty()) {
      auto unlink = [id = mailbox.id, gone](Connection& c) {
        return messages::unlink_messages(c, id, gone);
      };
      VOREL_CO_TRY(co_await store.write_async(pool, std::move(unlink)));
    }
    co_return gone.size();
  }

  // Reading the header fields is most of the work outside the database; a few threads share it.
  asio::awaitable<Result<Prepared>> prepare(std::vector<Fetch>& fetched, const Selected& sel) {
    auto job = [account = account, mailbox = mailbox, fetched = std::move(fetched),
                uidvalidity = sel.uidvalidity]() -> Result<Prepared> {
      Prepared records(fetched.size());
      VOREL_TRY(runtime::for_each_on(kHeaderParsers, fetched.size(), [&](size_t i) -> Result<void> {
        records[i] = new_message(fetched[i], account, mailbox, uidvalidity);
        return {};
      }));
      return records;
    };
    fetched.clear();
    co_return co_await runtime::run_blocking(pool, std::move(job));
  }

  asio::awaitable<Result<std::vector<model::MessageId>>> store_new(Prepared& records,
                                                                   const Selected&) {
    auto insert = [account_id = account.id, mailbox_id = mailbox.id,
                   records = std::exchange(records, {}), headers_later = headers_later](
                      Connection& c) mutable -> Result<std::vector<model::MessageId>> {
      // A message a queued move takes out of this mailbox is not brought back.
      VOREL_ASSIGN(auto moving, ops::pending_move_uids(c, account_id, mailbox_id));
      std::vector<model::NewMessage> keep;
      keep.reserve(records.size());
      for (auto& r : records)
        if (!moving.contains(*r.uid)) keep.push_back(std::move(r));
      VOREL_ASSIGN(auto inserted, messages::insert_messages(c, keep, headers_later));
      std::vector<model::MessageId> created;
      for (const auto& i : inserted)
        if (!i.known) created.push_back(i.id);
      return created;
    };
    co_return co_await store.write_async(pool, std::move(insert));
  }

  asio::awaitable<Result<MailboxFinish>> finish(std::vector<Fetch>& fetched, const KnownUids& known,
                                                const Selected& sel) {
    std::vector<std::pair<model::MessageId, model::Flags>> changes;
    for (const auto& f : fetched) {
      // An answer without FLAGS says nothing of them; it must not read as "no flags".
      if (!f.flags) continue;
      const messages::UidEntry& entry = known.at(*f.uid);
      model::Flags server = flags_of(f);
      if (server != entry.flags) changes.emplace_back(entry.id, server);
    }
    const size_t changed = changes.size();

    // Flags, unconfirmed local links and the mailbox's cursor in one transaction, last, so that a
    // session that stops early asks for the same changes next time.
    auto write = [account_id = account.id, mailbox_id = mailbox.id, changes = std::move(changes),
                  sel](Connection& c) -> Result<void> {
      VOREL_ASSIGN(auto busy, ops::pending_messages(c, account_id));
      for (const auto& [id, flags] : changes) {
        // A message with a queued operation keeps its local flags until that reaches the server.
        if (busy.contains(id)) continue;
        VOREL_TRY(messages::set_flags(c, id, flags));
      }
      VOREL_ASSIGN(bool pending, ops::has_pending_ops(c, account_id));
      if (!pending) VOREL_TRY(messages::drop_unconfirmed(c, mailbox_id));
      return accounts::set_mailbox_cursor(c, mailbox_id, sel.uidvalidity, sel.highest_modseq);
    };
    VOREL_CO_TRY(co_await store.write_async(pool, std::move(write)));
    co_return MailboxFinish{changed, 0};
  }
};
static_assert(MailboxHooks<ImapMailbox>);

// Indexes the headers of the account's messages left without a body and without a full-text row.
asio::awaitable<Result<void>> index_headers(const store::Store& store, asio::thread_pool& pool,
                                            model::AccountId account) {
  auto index = [account](Connection& c) -> Result<void> {
    VOREL_TRY(messages::index_headers_left(c, account));
    return {};
  };
  co_return co_await store.write_async(pool, std::move(index));
}

asio::awaitable<Result<MailboxResult>> sync_mailbox(const root::Vorel& vorel,
                                                    asio::thread_pool& pool, Session& session,
                                                    const model::Account& account,
                                                    const model::Mailbox& mailbox, bool condstore,
                                                    bool headers_later, const ProgressFn& progress,
                                                    SortIndexHold* bulk) {
  ImapMailbox hooks{vorel.store(), pool, session, account, mailbox, headers_later};
  co_return co_await sync_mailbox_with(hooks, vorel.store(), pool, session, mailbox, condstore,
                                       progress, bulk);
}

// Stores fetched bodies: their files, and their rows in one transaction. The files are written
// and flushed on threads of their own while the bodies are parsed, and the transaction starts only
// once every file is on disk, so no row names a file a crash could lose and the writer, which
// every window waits for, never waits for the disk. With BodyText::now the bodies' words are
// indexed in that transaction; with BodyText::later they are too until someone else waits for
// the writer, then so are words earlier windows left, and the rest are left to the idle indexer.
Result<void> store_bodies(const root::Vorel& vorel,
                          const std::vector<std::pair<model::MessageId, std::string>>& bodies,
                          messages::BodyText text, std::mutex& turn) {
  std::vector<std::string_view> views;
  views.reserve(bodies.size());
  for (const auto& b : bodies) views.push_back(b.second);
  auto files = runtime::in_background([&] { return vorel.blobs().put_many(views); });
  std::vector<model::MessageId> ids;
  std::vector<model::BodyInfo> infos(bodies.size());
  ids.reserve(bodies.size());
  for (const auto& b : bodies) ids.push_back(b.first);
  // Parsing is most of the work outside the database; a few threads share it.
  constexpr size_t kParsers = 4;
  (void)runtime::for_each_on(kParsers, bodies.size(), [&](size_t i) -> Result<void> {
    infos[i] = mime::parse_full(bodies[i].second, blobs::name_of(bodies[i].second)).second;
    return {};
  });
  VOREL_TRY(files.get());
  // The words are most of what a window costs the writer, and while the download is bound by
  // the network and the disk the writer would otherwise sit idle: it indexes them until someone
  // is waiting for it, and leaves the rest of the window's to the idle indexer, which writes them
  // twice (into its list, then into the index). So a user's action waits for one body's words,
  // not a window's.
  const store::Store& store = vorel.store();
  auto writer_free = [&store] { return !store.writer_wanted(); };
  // The download's own windows take the writer one at a time: one waiting for its turn is not
  // someone else wanting the writer, and leaving words for the indexer whenever the next window
  // was ready wrote most of them twice more (into its list, then out of it).
  std::lock_guard lock(turn);
  return store.write([&](Connection& c) -> Result<void> {
    VOREL_TRY(messages::attach_bodies(c, ids, infos, text, writer_free));
    // Bounded by the window's size, so that the last window does not hold the round's end for
    // all the words left.
    if (text == messages::BodyText::later)
      VOREL_TRY(messages::finish_kept_text(c, ids.size(), writer_free));
    return {};
  });
}

// Bodies fetched, with the message each belongs to.
using Bodies = std::vector<std::pair<model::MessageId, std::string>>;

// Stores chunks of fetched bodies with store_bodies on the blocking pool while the download goes
// on fetching the next: the server's work and the store's overlap. Up to kChunksInFlight chunks
// are stored at once, so that the writer always has a chunk whose files are on disk while the next
// ones are parsed and their files written. A chunk's progress reports go out once it and every
// chunk before it are stored. Past the first kBodyTextNow bodies, a chunk's words are indexed
// with it only until someone else waits for the writer.
class BodyPipe {
 public:
  BodyPipe(const root::Vorel& vorel, asio::thread_pool& pool, const ProgressFn& progress)
      : vorel_(vorel), pool_(pool), progress_(progress) {}

  // The bodies stored so far.
  size_t stored() const { return stored_; }

  // Starts storing `bodies` once fewer than kChunksInFlight chunks are being stored; `reports`
  // are the counts of stored bodies to report once they are. The failure of a chunk before, if
  // any: then nothing more is stored.
  asio::awaitable<Result<void>> hand_off(Bodies bodies, std::vector<size_t> reports) {
    if (bodies.empty() && !busy_.empty()) {
      // Nothing to store: the reports wait for the chunks before.
      auto& last = busy_.back().reports;
      last.insert(last.end(), reports.begin(), reports.end());
      co_return Result<void>{};
    }
    while (busy_.size() >= kChunksInFlight) VOREL_CO_TRY(co_await wait_oldest());
    if (bodies.empty()) {
      send(reports);
      co_return Result<void>{};
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Done>(executor);
    const auto text = handed_ < kBodyTextNow ? messages::BodyText::now : messages::BodyText::later;
    handed_ += bodies.size();
    busy_.push_back(Busy{bodies.size(), std::move(reports), done});
    auto job = [vorel = vorel_, bodies = std::move(bodies), text,
                turn = turn_]() -> asio::awaitable<Result<void>> {
      co_return store_bodies(vorel, bodies, text, *turn);
    };
    // Shared with the job, which may outlive a download that ends while it runs.
    asio::co_spawn(pool_, std::move(job), [done](std::exception_ptr e, Result<void> r) {
      done->result =
          e ? std::unexpected(Error::background_task("storing bodies failed")) : std::move(r);
      (void)done->signal.try_send(std::error_code(), true);
    });
    co_return Result<void>{};
  }

  // Waits for every chunk being stored and reports them; the first failure, if any.
  asio::awaitable<Result<void>> drain() {
    Result<void> out;
    while (!busy_.empty()) {
      auto done = co_await wait_oldest();
      if (!done && out) out = std::move(done);
    }
    co_return out;
  }

 private:
  static constexpr size_t kChunksInFlight = 3;
  // A chunk's outcome, set by its job before the signal.
  struct Done {
    explicit Done(const asio::any_io_executor& ex) : signal(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, bool)> signal;
    Result<void> result;
  };
  struct Busy {
    size_t count = 0;
    std::vector<size_t> reports;
    std::shared_ptr<Done> done;
  };

  // Waits for the oldest chunk and reports it, unless a chunk before it failed: the counts would
  // then say more than is stored.
  asio::awaitable<Result<void>> wait_oldest() {
    std::shared_ptr<Done> done = busy_.front().done;
    auto [ec, signalled] =
        co_await done->signal.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    Busy busy = std::move(busy_.front());
    busy_.pop_front();
    Result<void> stored = std::move(done->result);
    if (ec || !signalled) stored = std::unexpected(Error::background_task(ec.message()));
    if (!stored) failed_ = true;
    if (failed_) co_return stored;
    stored_ += busy.count;
    send(busy.reports);
    co_return Result<void>{};
  }

  void send(const std::vector<size_t>& reports) {
    for (size_t count : reports) report(progress_, SyncEvent::Bodies{count});
  }

  const root::Vorel& vorel_;
  asio::thread_pool& pool_;
  const ProgressFn& progress_;
  std::deque<Busy> busy_;
  bool failed_ = false;
  size_t stored_ = 0;
  size_t handed_ = 0;
  // Shared with the jobs, which may outlive the pipe.
  std::shared_ptr<std::mutex> turn_ = std::make_shared<std::mutex>();
};

// Room for the items around a body in its FETCH response, above the body limit: a response
// longer than both is cut off while it arrives.
constexpr size_t kResponseSlack = 64u << 10;

// What the first line of a cut FETCH response says of it: the UID, when it came before the body,
// and the length of the literal that ends the line, when it does.
struct CutHead {
  std::optional<uint32_t> uid;
  std::optional<uint64_t> length;
};

CutHead cut_head(std::string_view bytes) {
  CutHead head;
  size_t lf = bytes.find('\n');
  // Without a line end there is no literal, and the UID is near the start if anywhere.
  std::string_view line =
      lf == std::string_view::npos ? bytes.substr(0, 4096) : bytes.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (lf != std::string_view::npos && line.ends_with('}')) {
    if (auto open = line.rfind('{'); open != std::string_view::npos) {
      std::string_view digits = line.substr(open + 1, line.size() - open - 2);
      if (digits.ends_with('+')) digits.remove_suffix(1);
      if (auto n = text::parse_i64(digits); n && *n >= 0) head.length = static_cast<uint64_t>(*n);
    }
  }
  auto words = text::split_space(line);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with('(')) w.remove_prefix(1);
    if (!text::ascii_iequals(w, "UID")) continue;
    if (auto n = text::parse_i64(words[i + 1]); n && *n > 0 && *n <= UINT32_MAX)
      head.uid = static_cast<uint32_t>(*n);
    break;
  }
  return head;
}

int64_t clamp_size(uint64_t n) {
  return static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
}

// Whether the UIDs stored under `stored` name other mail in the selected mailbox now. A mailbox
// whose first sync has not finished has none stored: its UIDs were given under the current one.
bool renumbered_since(std::optional<uint32_t> stored, const Selected& now) {
  return stored && now.uidvalidity != stored;
}

// A mailbox the download reads from: its remote id and display name, and the UIDVALIDITY under
// which its stored UIDs were given.
struct Source {
  std::string remote_id;
  std::string name;
  std::optional<uint32_t> uidvalidity;
};

// Bodies are read from the store, fetched and stored in windows of whole batches: each mailbox of
// a window is examined once and fetched with one command, and the window's bodies are stored
// together, the blobs flushed at once and the rows in one transaction. Doing that for each batch
// of 25 alone costs far more, in EXAMINEs and flushes. Windows grow from one batch to
// kBodyStoreCount bodies, so the newest mail is stored first and soon; a window's bodies are also
// handed to the store whenever they pass kBodyStoreBytes. A window is stored while the next one is
// fetched. Each batch is still reported on its own once its window is stored.
class BodyDownload {
 public:
  BodyDownload(const root::Vorel& vorel, asio::thread_pool& pool, Session& session,
               const model::Account& account, const ProgressFn& progress)
      : store_(vorel.store()),
        pool_(pool),
        session_(session),
        account_(account),
        pipe_(vorel, pool, progress) {}

  asio::awaitable<Result<size_t>> run() {
    auto read_mailboxes = [id = account_.id](Connection& c) { return accounts::mailboxes(c, id); };
    VOREL_CO_ASSIGN(auto mailboxes, co_await store_.read_async(pool_, std::move(read_mailboxes)));
    for (auto& m : mailboxes)
      sources_.emplace(m.id, Source{std::move(m.remote_id), std::move(m.name), m.uidvalidity});

    auto first = co_await read_window(model::MessageId{std::numeric_limits<int64_t>::max()});
    if (!first) co_return co_await keep_what_came(std::move(first).error());
    std::vector<messages::BodyToFetch> window = std::move(*first);
    while (!window.empty()) {
      taken_.clear();
      const size_t taken_before = taken_total_;
      auto fetched = co_await fetch_window(window);
      if (!fetched) co_return co_await keep_what_came(std::move(fetched).error());
      // One report per batch of the window, each counting the bodies stored up to its end; they
      // go out once the window's last bodies are stored.
      std::vector<size_t> reports;
      size_t count = taken_before;
      for (size_t at = 0; at < window.size(); ++at) {
        count += taken_.contains(window[at].id) ? 1 : 0;
        if ((at + 1) % kBodyBatch == 0 || at + 1 == window.size()) reports.push_back(count);
      }
      auto handed = co_await hand_off(std::move(reports));
      if (!handed) co_return co_await keep_what_came(std::move(handed).error());
      auto sized = co_await store_sizes();
      if (!sized) co_return co_await keep_what_came(std::move(sized).error());
      auto next = co_await read_window(window.back().id);
      if (!next) co_return co_await keep_what_came(std::move(next).error());
      window = std::move(*next);
    }
    VOREL_CO_TRY(co_await pipe_.drain());
    co_return pipe_.stored();
  }

 private:
  using Rows = std::vector<const messages::BodyToFetch*>;

  // Each window holds only messages older than the last one's, so none comes twice.
  asio::awaitable<Result<std::vector<messages::BodyToFetch>>> read_window(model::MessageId bound) {
    size_t rows = std::clamp(taken_total_ / kBodyBatch * kBodyBatch, kBodyBatch, kBodyStoreCount);
    auto query = [id = account_.id, bound, rows](Connection& c) {
      return messages::messages_without_body(c, id, kMaxBodySize, bound,
                                             static_cast<int64_t>(rows));
    };
    co_return co_await store_.read_async(pool_, std::move(query));
  }

  // Fetches a window's bodies, mailbox by mailbox in the order each first comes, newest first.
  asio::awaitable<Result<void>> fetch_window(const std::vector<messages::BodyToFetch>& window) {
    std::vector<std::pair<model::MailboxId, Rows>> groups;
    for (const auto& row : window) {
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const auto& g) { return g.first == row.mailbox_id; });
      if (group == groups.end()) group = groups.insert(groups.end(), {row.mailbox_id, {}});
      group->second.push_back(&row);
    }
    for (const auto& [mailbox_id, rows] : groups) {
      auto source = sources_.find(mailbox_id);
      if (source == sources_.end()) continue;  // removed since the batch was read
      if (passed_over_.contains(mailbox_id)) continue;
      auto fetched = co_await fetch_mailbox(mailbox_id, source->second, rows);
      if (!fetched) co_return fetched;
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> fetch_mailbox(model::MailboxId mailbox_id, const Source& mailbox,
                                              const Rows& rows) {
    // Read-only is wanted, but a mailbox already selected serves as well: the fetch peeks.
    if (session_.selected_mailbox() != mailbox.remote_id) {
      auto examined = co_await session_.examine(mailbox.remote_id);
      if (!examined && refused_only(examined.error(), session_)) {
        spdlog::warn("the bodies of {} are left for a later sync: {}", mailbox.name,
                     examined.error().text());
        passed_over_.insert(mailbox_id);
        co_return Result<void>{};
      }
      if (!examined) co_return std::unexpected(std::move(examined).error());
    }
    assert(session_.selection());
    if (renumbered_since(mailbox.uidvalidity, *session_.selection())) {
      passed_over_.insert(mailbox_id);
      co_return Result<void>{};
    }
    // One FETCH per group, cut where the announced sizes pass kFetchBytes so that a run of large
    // messages does not all come in one command.
    for (size_t at = 0; at < rows.size();) {
      std::unordered_map<uint32_t, const messages::BodyToFetch*> by_uid;
      std::vector<uint32_t> uids;
      uint64_t bytes = 0;
      for (; at < rows.size() && (uids.empty() || bytes + rows[at]->size <= kFetchBytes); ++at) {
        bytes += rows[at]->size;
        uids.push_back(rows[at]->uid);
        by_uid.emplace(rows[at]->uid, rows[at]);
      }
      auto fetched = co_await fetch_uids(mailbox, uids, by_uid);
      if (!fetched) co_return fetched;
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> fetch_uids(
      const Source& mailbox, const std::vector<uint32_t>& uids,
      std::unordered_map<uint32_t, const messages::BodyToFetch*>& by_uid) {
    const UidSet set = UidSet::of(uids);
    const FetchCommand fetch = fetch_command(set, kBodyItems);
    Session::EachResponse take = [&](Response& r) -> asio::awaitable<Result<void>> {
      auto f = fetch_of(std::move(r));
      if (!f) co_return Result<void>{};
      session_.note_unreadable(*f, set);
      if (!f->uid || !f->body) co_return Result<void>{};
      auto row = by_uid.find(*f->uid);
      if (row == by_uid.end()) co_return Result<void>{};
      const messages::BodyToFetch& wanted = *row->second;
      by_uid.erase(row);  // a second answer for the UID is not taken
      if (f->body->size() > kMaxBodySize) {
        oversized_.emplace_back(wanted.id, clamp_size(f->body->size()));
        co_return Result<void>{};
      }
      pending_bytes_ += f->body->size();
      taken_.insert(wanted.id);
      ++taken_total_;
      pending_.emplace_back(wanted.id, std::move(*f->body));
      if (pending_bytes_ >= kBodyStoreBytes) co_return co_await hand_off({});
      co_return Result<void>{};
    };
    auto done = co_await session_.stream(fetch, kCap, take);
    if (!done) {
      if (session_.unread_bytes() > kCap) co_return std::unexpected(too_large(mailbox, by_uid));
      co_return std::unexpected(std::move(done).error());
    }
    if (done->status != Status::Ok) co_return std::unexpected(refused(fetch.command, *done));
    co_return Result<void>{};
  }

  // The server sent more than the limit in one response: notes the message so that the next
  // download does not ask again, and says which one it was.
  Error too_large(const Source& mailbox,
                  const std::unordered_map<uint32_t, const messages::BodyToFetch*>& by_uid) {
    CutHead head = cut_head(session_.unread());
    const messages::BodyToFetch* cut = nullptr;
    if (head.uid && by_uid.contains(*head.uid))
      cut = by_uid.at(*head.uid);
    else if (by_uid.size() == 1)
      cut = by_uid.begin()->second;
    std::string which = "one message";
    if (cut) {
      oversized_.emplace_back(cut->id, clamp_size(head.length.value_or(session_.unread_bytes())));
      which = fmt::format("message UID {}", cut->uid);
    }
    std::string announced =
        cut && cut->size != 0 ? fmt::format(", which it announced as {} bytes", cut->size) : "";
    return Error::imap(fmt::format("{} sent more than {} MiB for {} of {}{}",
                                   session_.endpoint().host, kMaxBodySize >> 20, which,
                                   mailbox.name, announced));
  }

  asio::awaitable<Result<void>> hand_off(std::vector<size_t> reports) {
    pending_bytes_ = 0;
    co_return co_await pipe_.hand_off(std::exchange(pending_, {}), std::move(reports));
  }

  // Records the size the server really sent for messages it sent more of than the download takes:
  // they are left to be fetched when opened.
  asio::awaitable<Result<void>> store_sizes() {
    if (oversized_.empty()) co_return Result<void>{};
    auto write = [sizes = std::exchange(oversized_, {})](Connection& c) -> Result<void> {
      for (const auto& [id, size] : sizes) VOREL_TRY(messages::set_size(c, id, size));
      return {};
    };
    co_return co_await store_.write_async(pool_, std::move(write));
  }

  // What came before a failure is still stored; the failure is what is reported.
  asio::awaitable<Result<size_t>> keep_what_came(Error failure) {
    // Not `if (co_await …)`: GCC 12 resumes this frame at a bad point when the awaited call sits
    // in the condition.
    auto handed = co_await hand_off({});
    if (handed) (void)co_await pipe_.drain();
    (void)co_await store_sizes();
    co_return std::unexpected(std::move(failure));
  }

  static constexpr size_t kCap = kMaxBodySize + kResponseSlack;

  const store::Store& store_;
  asio::thread_pool& pool_;
  Session& session_;
  const model::Account& account_;
  BodyPipe pipe_;
  std::unordered_map<model::MailboxId, Source> sources_;
  // Mailboxes passed over: those whose UIDVALIDITY is no longer the stored one, as their UIDs
  // name other mail until their sync starts them again, and those the server will not open.
  std::unordered_set<model::MailboxId> passed_over_;
  Bodies pending_;
  size_t pending_bytes_ = 0;
  size_t taken_total_ = 0;                      // bodies handed to the store or about to be
  std::unordered_set<model::MessageId> taken_;  // of this window, kept or stored
  std::vector<std::pair<model::MessageId, int64_t>> oversized_;
};

// Logs once what the session could not read of FETCH answers since the last time, if anything.
void warn_unreadable(Session& session) {
  const Session::Unreadable unreadable = session.take_unreadable();
  if (unreadable.count == 0) return;
  const size_t more = unreadable.count - unreadable.shown.size();
  spdlog::warn(
      "{} sent FETCH items that could not be read, each taken as absent (an answer without a UID "
      "is not used): {}{}",
      text::peer_words(session.endpoint().host), fmt::join(unreadable.shown, "; "),
      more > 0 ? fmt::format(" and {} more", more) : std::string());
}

}  // namespace

asio::awaitable<Result<std::unordered_set<uint32_t>>> uids_on_server(Session& session,
                                                                     const Selected& selected) {
  std::unordered_set<uint32_t> on_server;
  if (selected.exists == 0) co_return on_server;
  Command search("UID SEARCH");
  search.raw("ALL");
  VOREL_CO_ASSIGN(auto uids, co_await session.uid_search(search));
  on_server.insert(uids.begin(), uids.end());
  co_return on_server;
}

asio::awaitable<Result<std::vector<store::accounts::RemoteMailbox>>> list_mailboxes(
    Session& session) {
  VOREL_CO_ASSIGN(auto items, co_await session.list());
  // INBOX is one folder however its name is written (RFC 3501 section 5.1): a server that lists
  // it in several spellings has listed it several times. The spelling "INBOX" is kept when it
  // comes, else the first.
  auto is_inbox = [](const ListItem& item) { return text::ascii_iequals(item.name, "INBOX"); };
  auto inbox = std::ranges::find(items, "INBOX", &ListItem::name);
  if (inbox == items.end()) inbox = std::ranges::find_if(items, is_inbox);
  std::vector<store::accounts::RemoteMailbox> mailboxes;
  mailboxes.reserve(items.size());
  for (auto item = items.begin(); item != items.end(); ++item) {
    if (item != inbox && is_inbox(*item)) {
      spdlog::warn("the server lists its INBOX again as {}; that copy is left out",
                   text::debug_quoted(item->name));
      continue;
    }
    // One odd name must not keep the account's other folders from syncing.
    if (auto why = unusable_folder(*item)) {
      spdlog::warn("{}", *why);
      continue;
    }
    mailboxes.push_back(remote_mailbox(*item));
  }
  unique_roles(mailboxes);
  co_return mailboxes;
}

Result<std::vector<model::Mailbox>> store_mailbox_list(
    Connection& conn, model::AccountId account,
    std::span<const store::accounts::RemoteMailbox> listed) {
  // INBOX is named so in any case; the stored row may differ in case from today's list.
  auto key = [](std::string_view remote_id) {
    return text::ascii_iequals(remote_id, "INBOX") ? std::string_view("INBOX") : remote_id;
  };
  std::unordered_set<std::string_view> names;
  for (const auto& m : listed) names.insert(key(m.remote_id));
  if (!names.contains("INBOX"))
    return std::unexpected(
        Error::imap("the server's folder list has no INBOX, so it was not used; the folders stay "
                    "as they were"));
  VOREL_ASSIGN(auto stored, accounts::mailboxes(conn, account));
  bool keeps_one = stored.empty() || std::ranges::any_of(stored, [&](const model::Mailbox& m) {
                     return names.contains(key(m.remote_id));
                   });
  if (!keeps_one)
    return std::unexpected(
        Error::imap("the server's folder list has none of the stored folders, so it was not "
                    "used; the folders stay as they were"));
  return accounts::sync_mailbox_list(conn, account, listed);
}

namespace {

asio::awaitable<Result<SessionReport>> run_session(const root::Vorel& vorel,
                                                   asio::thread_pool& pool, Session& session,
                                                   const model::Account& account,
                                                   const std::optional<Scope>& scope,
                                                   bool condstore, bool fetch_bodies_too,
                                                   const ProgressFn& progress) {
  if (account.kind == model::AccountKind::Gmail) {
    // Gmail syncs its All Mail folder with labels instead, whatever the scope.
    co_return co_await gmail::sync(vorel, pool, session, account, condstore, fetch_bodies_too,
                                   progress);
  }
  const store::Store& store = vorel.store();
  SessionReport report_;

  std::vector<model::Mailbox> list;
  if (!scope) {
    VOREL_CO_ASSIGN(auto listed, co_await list_mailboxes(session));
    auto merge = [id = account.id, listed = std::move(listed)](Connection& c) {
      return store_mailbox_list(c, id, listed);
    };
    VOREL_CO_ASSIGN(list, co_await store.write_async(pool, std::move(merge)));
  } else {
    auto read_all = [id = account.id](Connection& c) { return accounts::mailboxes(c, id); };
    VOREL_CO_ASSIGN(auto all, co_await store.read_async(pool, std::move(read_all)));
    std::unordered_set<model::MailboxId> wanted(scope->mailboxes.begin(), scope->mailboxes.end());
    for (auto& m : all)
      if (wanted.contains(m.id)) list.push_back(std::move(m));
  }
  report_.mailboxes = list.size();
  report(progress, SyncEvent::Listed{list.size()});

  std::erase_if(list, [](const model::Mailbox& m) { return !m.selectable; });
  SortIndexHold bulk(store, pool);
  while (auto mailbox = vorel.next_mailbox(list)) {
    // With bodies to follow, a message's full-text row is written once, with its body.
    auto synced = co_await sync_mailbox(vorel, pool, session, account, *mailbox, condstore,
                                        fetch_bodies_too, progress, &bulk);
    if (!synced) {
      (void)co_await bulk.let_go();
      (void)co_await index_headers(store, pool, account.id);
      co_return std::unexpected(std::move(synced).error());
    }
    const MailboxResult& done = *synced;
    report_.new_ids.insert(report_.new_ids.end(), done.new_ids.begin(), done.new_ids.end());
    report_.removed += done.removed;
    report_.changed += done.changed;
    report(progress,
           SyncEvent::MailboxDone{mailbox->name, done.new_ids.size(), done.removed, done.changed});
  }
  report_.new_count = report_.new_ids.size();
  VOREL_CO_TRY(co_await bulk.let_go());

  if (fetch_bodies_too) {
    auto bodies = co_await fetch_bodies(vorel, pool, session, account, progress);
    // Whatever stays without a body, now or after a crash in an earlier sync, is found by its
    // headers from here on.
    VOREL_CO_TRY(co_await index_headers(store, pool, account.id));
    VOREL_CO_ASSIGN(report_.bodies, std::move(bodies));
  }
  co_return report_;
}

}  // namespace

asio::awaitable<Result<SessionReport>> sync_session(const root::Vorel& vorel,
                                                    asio::thread_pool& pool, Session& session,
                                                    const model::Account& account,
                                                    const std::optional<Scope>& scope,
                                                    bool condstore, bool fetch_bodies_too,
                                                    const ProgressFn& progress) {
  auto report = co_await run_session(vorel, pool, session, account, scope, condstore,
                                     fetch_bodies_too, progress);
  // One warning a round, whichever way it ended.
  warn_unreadable(session);
  co_return report;
}

asio::awaitable<Result<size_t>> fetch_bodies(const root::Vorel& vorel, asio::thread_pool& pool,
                                             Session& session, const model::Account& account,
                                             const ProgressFn& progress) {
  BodyDownload download(vorel, pool, session, account, progress);
  co_return co_await download.run();
}

asio::awaitable<Result<std::string>> fetch_source(const root::Vorel& vorel, asio::thread_pool& pool,
                                                  const model::Account& account,
                                                  model::MessageId id,
                                                  const context::Context& context) {
  const store::Store& store = vorel.store();
  struct Found {
    messages::Location location;
    model::Mailbox mailbox;
  };
  auto read_location = [id](Connection& c) -> Result<std::optional<Found>> {
    VOREL_ASSIGN(auto location, messages::message_location(c, id));
    if (!location) return std::nullopt;
    VOREL_ASSIGN(auto mailbox, accounts::mailbox(c, location->mailbox_id));
    return Found{std::move(*location), std::move(mailbox)};
  };
  VOREL_CO_ASSIGN(auto found, co_await store.read_async(pool, std::move(read_location)));
  if (!found) co_return std::unexpected(Error::not_found(fmt::format("message {}", id.value)));
  const messages::Location& location = found->location;
  auto gone = [id] {
    return std::unexpected(
        Error::not_found(fmt::format("message {} is no longer on the server", id.value)));
  };

  VOREL_CO_ASSIGN(Login login, co_await connect_account(account, pool, context));
  Session& session = *login.session;
  VOREL_CO_ASSIGN(auto examined, co_await session.examine(location.remote_id));
  if (renumbered_since(found->mailbox.uidvalidity, examined)) {
    // Its UIDs now name other mail: what the UID gives would be another message's bytes.
    (void)co_await session.logout();
    co_return std::unexpected(Error::other(
        fmt::format("{} has changed on the server and must be synced again before message {} "
                    "can be read",
                    found->mailbox.name, id.value)));
  }
  // Only an OK answer without the message says it is gone; a refusal is the server's to explain.
  const FetchCommand fetch = fetch_command(UidSet::one(location.uid), kBodyItems);
  VOREL_CO_ASSIGN(Fetched reply, co_await session.exchange_fetch(fetch));
  // The session ends here: what it could not read is told now, as a sync round tells its own.
  warn_unreadable(session);
  if (reply.done.status != Status::Ok)
    co_return std::unexpected(refused(fetch.command, reply.done));
  (void)co_await session.logout();
  std::optional<std::string> body;
  for (auto& f : reply.answers) {
    if (f.uid == location.uid && f.body) {
      body = std::move(f.body);
      break;
    }
  }
  if (!body) co_return gone();
  VOREL_CO_TRY(co_await sync::store_body(vorel, pool, id, *body));
  co_return std::move(*body);
}

}  // namespace vorel::imap
