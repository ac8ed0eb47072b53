// The loop that brings one mailbox in line with the server, written once for a plain IMAP
// mailbox and for Gmail's All Mail; hooks supply what differs (the items asked for, how answers
// are stored, how vanished mail goes). Internal to imap/.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/messages.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/names.h"
#include "core/protocols/imap/sync/sync.h"

namespace vorel::imap {

// New UIDs in one mailbox from which its new mail is stored with the list's sort indexes held off,
// as in a first sync: below it, making the indexes again afterwards writes more than the batches
// would have.
inline constexpr size_t kBulkNew = 2000;

// A session's hold on the list's sort indexes (store::Store::hold_sort_indexes): taken by the
// first mailbox with kBulkNew new messages or more, let go once the session's mailboxes are
// synced. Dropped while held, as by a session that failed, it lets go waiting on its thread.
class SortIndexHold {
 public:
  SortIndexHold(const store::Store& store, asio::thread_pool& pool) : store_(store), pool_(pool) {}
  SortIndexHold(const SortIndexHold&) = delete;
  SortIndexHold& operator=(const SortIndexHold&) = delete;
  ~SortIndexHold() {
    if (held_) (void)store_.release_sort_indexes();
  }

  asio::awaitable<Result<void>> take() {
    if (held_) co_return Result<void>{};
    auto hold = [store = store_] { return store.hold_sort_indexes(); };
    VOREL_CO_TRY(co_await runtime::run_blocking(pool_, std::move(hold)));
    held_ = true;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> let_go() {
    if (!held_) co_return Result<void>{};
    auto release = [store = store_] { return store.release_sort_indexes(); };
    VOREL_CO_TRY(co_await runtime::run_blocking(pool_, std::move(release)));
    held_ = false;
    co_return Result<void>{};
  }

 private:
  store::Store store_;
  asio::thread_pool& pool_;
  bool held_ = false;
};

// The mailbox's stored messages by UID.
using KnownUids = std::unordered_map<uint32_t, store::messages::UidEntry>;

struct MailboxResult {
  std::vector<model::MessageId> new_ids;  // in the order stored
  size_t removed = 0;
  size_t changed = 0;
};

// What the last step of a mailbox sync counted: messages whose flags (or labels) it took from
// the server, and messages it took away besides the vanished ones.
struct MailboxFinish {
  size_t changed = 0;
  size_t removed = 0;
};

// What a mailbox sync asks of its hooks. Each hook that touches the store does so in the one
// transaction the loop's step stands for; `answers` are the hook's to consume.
template <class H>
concept MailboxHooks =
    requires(H& h, const typename H::Answer& answer, std::vector<typename H::Answer>& answers,
             typename H::Prepared& prepared, const KnownUids& known,
             const std::vector<model::MessageId>& gone, const Selected& sel, const UidSet& set,
             std::optional<int64_t> changed_since) {
      // The answer's UID, and whether it has all a new message or a flag refresh needs.
      { H::uid_of(answer) } -> std::same_as<std::optional<uint32_t>>;
      { H::new_complete(answer) } -> std::same_as<bool>;
      { H::flags_complete(answer) } -> std::same_as<bool>;
      // The FETCH items of new mail and of the flag refresh.
      { H::kNewItems } -> std::convertible_to<FetchItems>;
      { H::kFlagItems } -> std::convertible_to<FetchItems>;
      // Whether a mailbox the server refuses to open is left for the round (true) or fails the
      // sync.
      { H::kSkipsRefusedMailbox } -> std::convertible_to<bool>;
      // Whether stored remote ids name the UIDVALIDITY they were numbered under ("{}/{}/{}").
      { H::kRemoteIdsNumbered } -> std::convertible_to<bool>;
      // UID FETCH set items (CHANGEDSINCE changed_since), as answers in reply order.
      {
        h.fetch(set, H::kNewItems, changed_since)
      } -> std::same_as<asio::awaitable<Result<std::vector<typename H::Answer>>>>;
      // The stored messages of the mailbox, read in one transaction.
      { h.read_known() } -> std::same_as<asio::awaitable<Result<KnownUids>>>;
      // Takes away the stored messages the server no longer has; how many went.
      { h.remove(gone, sel) } -> std::same_as<asio::awaitable<Result<size_t>>>;
      // Turns one batch of new mail into what store_new takes, touching nothing stored; runs while
      // the batch before is stored.
      { h.prepare(answers, sel) } -> std::same_as<asio::awaitable<Result<typename H::Prepared>>>;
      // Stores one prepared batch of new mail in one transaction; the ids of the messages it
      // created.
      {
        h.store_new(prepared, sel)
      } -> std::same_as<asio::awaitable<Result<std::vector<model::MessageId>>>>;
      // Takes the flag answers for the kept mail and writes the mailbox's cursor, last.
      { h.finish(answers, known, sel) } -> std::same_as<asio::awaitable<Result<MailboxFinish>>>;
    };

// Syncs one mailbox over the session: selects it (with CONDSTORE when `condstore`), starts it
// again when its UIDVALIDITY changed, takes away vanished mail, fetches new mail newest first in
// batches of kHeaderBatch (a Progress event and a transaction each), refreshes the flags of the
// mail it had (changes since the stored mod-sequence with CONDSTORE, else the newest
// kFlagRefreshLimit) and finishes. The first failure ends it; earlier steps stay stored, and the
// mod-sequence, written last, makes the next sync ask for the same changes. The UIDVALIDITY is
// written before the first UID stored under it, so a change is seen even after a first sync that
// stopped early. A UID listing that would take away every stored message while the folder's
// EXISTS says it holds more than listed is not believed: the mailbox is left as it is. With
// `bulk`, kBulkNew new messages or more take the session's hold on the sort indexes first.
template <MailboxHooks H>
asio::awaitable<Result<MailboxResult>> sync_mailbox_with(H& hooks, const store::Store& store,
                                                         asio::thread_pool& pool, Session& session,
                                                         const model::Mailbox& mailbox,
                                                         bool condstore, const ProgressFn& progress,
                                                         SortIndexHold* bulk = nullptr) {
  MailboxResult result;
  auto selected = co_await session.select(mailbox.remote_id, condstore);
  if (!selected) {
    // A folder the server will not open (no right to it, gone since the list) need not keep the
    // others from syncing; a broken connection ends the sync.
    const Error& refusal = selected.error();
    if (H::kSkipsRefusedMailbox && refused_only(refusal, session)) {
      spdlog::warn("the folder {} is left out of this sync: {}",
                   vorel::text::peer_words(mailbox.name), refusal.text());
      co_return result;
    }
    co_return std::unexpected(std::move(selected).error());
  }
  const Selected sel = std::move(*selected);

  VOREL_CO_ASSIGN(KnownUids known, co_await hooks.read_known());

  // Writes the UIDVALIDITY the UIDs stored from now on were given under, with no mod-sequence
  // yet; `clear` takes away what the mailbox held first.
  auto start = [&](bool clear) {
    auto write = [id = mailbox.id, clear,
                  uidvalidity = sel.uidvalidity](store::Connection& c) -> Result<void> {
      if (clear) VOREL_TRY(store::messages::clear_mailbox(c, id));
      return store::accounts::set_mailbox_cursor(c, id, uidvalidity, std::nullopt);
    };
    return store.write_async(pool, std::move(write));
  };
  // A new UIDVALIDITY means every UID we hold names nothing: start the mailbox again. A mailbox
  // without one is only read again (a reverted "empty" leaves it so, with mail moved in since),
  // unless its UIDs came from a first sync of an older version, which wrote the UIDVALIDITY only
  // at the end, that stopped early under another UIDVALIDITY. Their remote ids tell, where they
  // carry it; elsewhere any UID held counts as such.
  std::optional<int64_t> stored_modseq = mailbox.highest_modseq;
  bool renumbered = false;
  if (mailbox.uidvalidity) {
    renumbered = sel.uidvalidity != mailbox.uidvalidity;
  } else if (sel.uidvalidity && !known.empty()) {
    renumbered = true;
    if constexpr (H::kRemoteIdsNumbered) {
      auto check = [id = mailbox.id, uidvalidity = *sel.uidvalidity](store::Connection& c) {
        return store::messages::numbered_under_other(c, id, uidvalidity);
      };
      VOREL_CO_ASSIGN(renumbered, co_await store.read_async(pool, std::move(check)));
    }
  }
  if (renumbered) {
    VOREL_CO_TRY(co_await start(true));
    known.clear();
    stored_modseq.reset();
  }

  VOREL_CO_ASSIGN(auto on_server, co_await uids_on_server(session, sel));

  std::vector<model::MessageId> gone;
  for (const auto& [uid, entry] : known)
    if (!on_server.contains(uid)) gone.push_back(entry.id);
  if (!gone.empty() && gone.size() == known.size() && on_server.size() < sel.exists) {
    spdlog::warn(
        "the server listed {} UIDs for {}, which holds {} messages, and none of the {} stored: "
        "the listing was not used and the folder stays as it was",
        on_server.size(), mailbox.name, sel.exists, known.size());
    co_return result;
  }
  VOREL_CO_ASSIGN(result.removed, co_await hooks.remove(gone, sel));

  // New mail, newest first, in batches that each land in one transaction. Three batches are in
  // hand at once: one is stored while the next is prepared and the one after is fetched, so the
  // server's work, the parsing and the store's overlap. A batch is reported only once it is
  // stored; a failure to fetch or prepare one ends the sync once the batches before it are stored.
  std::vector<uint32_t> fresh;
  for (uint32_t uid : on_server)
    if (!known.contains(uid)) fresh.push_back(uid);
  std::sort(fresh.begin(), fresh.end(), std::greater<>());
  if (!fresh.empty() && !renumbered && !mailbox.uidvalidity && sel.uidvalidity)
    VOREL_CO_TRY(co_await start(false));
  if (bulk && fresh.size() >= kBulkNew) VOREL_CO_TRY(co_await bulk->take());
  using Answers = std::vector<typename H::Answer>;
  using Prepared = typename H::Prepared;
  // Named awaitables, not temporaries inside a co_await: GCC 12 may destroy those early. Past the
  // last batch each step has nothing to do.
  auto fetch_batch = [&](const size_t& at) -> asio::awaitable<Result<Answers>> {
    if (at >= fresh.size()) co_return Answers{};
    std::span<const uint32_t> batch(fresh.data() + at, std::min(kHeaderBatch, fresh.size() - at));
    const UidSet set = UidSet::of(batch);
    VOREL_CO_ASSIGN(auto answers, co_await hooks.fetch(set, H::kNewItems, std::nullopt));
    co_return one_answer_each(std::move(answers),
                              std::unordered_set<uint32_t>(batch.begin(), batch.end()), H::uid_of,
                              H::new_complete);
  };
  auto prepare_batch = [&](Result<Answers>& answers) -> asio::awaitable<Result<Prepared>> {
    if (!answers) co_return std::unexpected(std::move(answers).error());
    if (answers->empty()) co_return Prepared{};
    co_return co_await hooks.prepare(*answers, sel);
  };
  auto store_batch =
      [&](Prepared& prepared) -> asio::awaitable<Result<std::vector<model::MessageId>>> {
    if (prepared.empty()) co_return std::vector<model::MessageId>{};
    co_return co_await hooks.store_new(prepared, sel);
  };
  Result<Prepared> prepared{};
  Result<Answers> fetched{};
  if (!fresh.empty()) {
    using namespace asio::experimental::awaitable_operators;
    const size_t first = 0;
    const size_t second = kHeaderBatch;
    Result<Answers> answers = co_await fetch_batch(first);
    if (!answers) co_return std::unexpected(std::move(answers).error());
    auto fetch_second = fetch_batch(second);
    auto prepare_first = prepare_batch(answers);
    std::tie(fetched, prepared) = co_await (std::move(fetch_second) && std::move(prepare_first));
  }
  for (size_t at = 0; at < fresh.size(); at += kHeaderBatch) {
    using namespace asio::experimental::awaitable_operators;
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    // Nothing more is asked of a session whose last fetch failed.
    const size_t after_next = fetched ? at + 2 * kHeaderBatch : fresh.size();
    auto fetch_after = fetch_batch(after_next);
    auto prepare_next = prepare_batch(fetched);
    auto store_this = store_batch(*prepared);
    auto [got, made, ids] =
        co_await (std::move(fetch_after) && std::move(prepare_next) && std::move(store_this));
    if (!ids) co_return std::unexpected(std::move(ids).error());
    result.new_ids.insert(result.new_ids.end(), ids->begin(), ids->end());
    const size_t next_at = at + kHeaderBatch;
    if (progress)
      progress(SyncEvent{
          SyncEvent::Progress{mailbox.name, std::min(fresh.size(), next_at), fresh.size()}});
    if (next_at >= fresh.size()) break;
    prepared = std::move(made);
    fetched = std::move(got);
  }

  // Flags of the messages we already had.
  std::vector<uint32_t> kept;
  for (const auto& [uid, entry] : known)
    if (on_server.contains(uid)) kept.push_back(uid);
  std::vector<typename H::Answer> answers;
  if (!kept.empty()) {
    if (condstore && stored_modseq) {
      VOREL_CO_ASSIGN(answers, co_await hooks.fetch(UidSet::all(), H::kFlagItems, stored_modseq));
    } else {
      std::sort(kept.begin(), kept.end(), std::greater<>());
      if (kept.size() > kFlagRefreshLimit) kept.resize(kFlagRefreshLimit);
      const UidSet set = UidSet::of(kept);
      VOREL_CO_ASSIGN(answers, co_await hooks.fetch(set, H::kFlagItems, std::nullopt));
    }
    answers =
        one_answer_each(std::move(answers), std::unordered_set<uint32_t>(kept.begin(), kept.end()),
                        H::uid_of, H::flags_complete);
  }
  VOREL_CO_ASSIGN(MailboxFinish finished, co_await hooks.finish(answers, known, sel));
  result.changed = finished.changed;
  result.removed += finished.removed;
  co_return result;
}

}  // namespace vorel::imap
