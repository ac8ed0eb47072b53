// The IMAP side of a sync round: bringing an account's mailboxes in line with the server (new
// headers, vanished messages, flag changes, UIDVALIDITY resets), downloading missing bodies, and
// fetching one message's raw source on demand.
//
// The session sends one command at a time, and each store step is one read or one write
// transaction on the blocking pool. New mail and bodies are stored batch by batch while the next
// batch is fetched, at most one batch behind; every other store step is awaited before the next
// command. The first failure ends the session; what earlier steps stored stays.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/sync/sync.h"

namespace vorel::imap {

// The IMAP sync reports in the neutral sync types.
using sync::kMaxBodySize;
using sync::ProgressFn;
using sync::Scope;
using sync::SessionReport;
using sync::SyncEvent;

// The batch sizes of the header and body fetches.
inline constexpr size_t kHeaderBatch = 250;
inline constexpr size_t kBodyBatch = 25;
// What a body fetch asks for; BODY.PEEK leaves \Seen alone.
inline constexpr FetchItems kBodyItems = FetchItem::Uid | FetchItem::Body;
// Largest total of announced sizes fetched with one command.
inline constexpr uint64_t kFetchBytes = 16u << 20;
inline constexpr size_t kFlagRefreshLimit = 5000;
// Bodies are fetched and stored in windows of whole batches that grow to this many; a window's
// bodies are also stored whenever they pass this many bytes. Each window costs one round of
// file flushes and one transaction, so larger windows are faster, at a few MiB each. Up to three
// windows are stored while the next is fetched, so four are held at once.
inline constexpr size_t kBodyStoreCount = 500;
inline constexpr size_t kBodyStoreBytes = 16u << 20;
// The words of a download's first bodies, the newest mail, are indexed as they are stored; those
// of later ones are too while nothing else waits for the writer, and else left to the idle
// indexer, since indexing is most of what storing costs.
inline constexpr size_t kBodyTextNow = 1000;

// Syncs the account over a logged-in session: the mailbox list (full rounds only), then each
// selectable mailbox (the focused one first), then missing bodies when fetch_bodies is set. A
// folder the server refuses to open is left for the round with a warning; the others sync.
// `pool` is the blocking pool the store steps run on. (Arguments of class type are taken by
// reference: GCC 12 destroys a temporary passed by value to a coroutine twice.)
asio::awaitable<Result<SessionReport>> sync_session(const root::Vorel& vorel,
                                                    asio::thread_pool& pool, Session& session,
                                                    const model::Account& account,
                                                    const std::optional<Scope>& scope,
                                                    bool condstore, bool fetch_bodies,
                                                    const ProgressFn& progress);

// Every UID of the selected folder (UID SEARCH ALL; nothing is asked of an empty folder).
asio::awaitable<Result<std::unordered_set<uint32_t>>> uids_on_server(Session& session,
                                                                     const Selected& selected);

// LIST "" "*" as mailbox records, each role kept only on the first mailbox that has it. A folder
// whose name the store cannot hold or a command cannot carry is left out with a warning.
asio::awaitable<Result<std::vector<store::accounts::RemoteMailbox>>> list_mailboxes(
    Session& session);

// Merges a folder list into the account's mailboxes, in the caller's write transaction; the
// mailboxes afterwards. Every IMAP server has an INBOX, so a list without one, or one that would
// remove every stored mailbox, is taken for a broken answer: it fails and changes nothing.
Result<std::vector<model::Mailbox>> store_mailbox_list(
    store::Connection& conn, model::AccountId account,
    std::span<const store::accounts::RemoteMailbox> listed);

// The answers of a UID FETCH worth storing: one per UID that was asked for, in answer order,
// the first one `complete` accepts or else the first. Answers for UIDs nobody asked for are
// dropped, and a UID answered twice is taken from one answer, never a mix of both.
template <class Answer, class UidOf, class Complete>
std::vector<Answer> one_answer_each(std::vector<Answer> answers,
                                    const std::unordered_set<uint32_t>& asked, UidOf uid_of,
                                    Complete complete) {
  std::vector<Answer> out;
  std::unordered_map<uint32_t, size_t> at;
  for (Answer& a : answers) {
    std::optional<uint32_t> uid = uid_of(a);
    if (!uid || !asked.contains(*uid)) continue;
    auto [it, first] = at.try_emplace(*uid, out.size());
    if (first)
      out.push_back(std::move(a));
    else if (!complete(out[it->second]) && complete(a))
      out[it->second] = std::move(a);
  }
  return out;
}

// Downloads the bodies of the account's messages that have none, newest first, at most
// kMaxBodySize each, reporting the count stored so far after each batch; returns that count. A
// mailbox whose UIDVALIDITY is not the stored one is passed over until its sync has started it
// again, and one the server refuses to open is passed over with a warning. A message the server
// sends more than kMaxBodySize of gets the size it really has, so it is not asked for again; one
// whose response outgrows the limit while it arrives ends the download (the connection cannot go on
// mid-response).
asio::awaitable<Result<size_t>> fetch_bodies(const root::Vorel& vorel, asio::thread_pool& pool,
                                             Session& session, const model::Account& account,
                                             const ProgressFn& progress);

// The raw message downloaded over a session of its own and stored on the way, for a message
// of this IMAP or Gmail account without a stored body. NotFound "message N is no longer on the
// server" when the server has no body for its UID or its folder is gone; a folder whose
// UIDVALIDITY is not the stored one is not read until it has synced again.
asio::awaitable<Result<std::string>> fetch_source(const root::Vorel& vorel, asio::thread_pool& pool,
                                                  const model::Account& account,
                                                  model::MessageId id,
                                                  const context::Context& context);

}  // namespace vorel::imap
