// The Gmail sync session: All Mail with labels, and a look at Trash and Spam for mail that left
// All Mail without being deleted.
#include "core/imap/gmail_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_set>

#include "core/imap/names.h"
#include "core/mime/mime.h"
#include "core/store/accounts.h"
#include "core/store/messages.h"
#include "core/text/unicode.h"

namespace vorel::imap::gmail {
namespace {

namespace accounts = store::accounts;
namespace messages = store::messages;
using model::MailboxRole;
using store::Connection;
using store::gmail::Held;

constexpr model::Flags kGmailFlags =
    model::flag::kSeen | model::flag::kAnswered | model::flag::kFlagged | model::flag::kDraft;
constexpr std::string_view kNewItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE X-GM-MSGID X-GM-THRID X-GM-LABELS BODY.PEEK[HEADER])";
constexpr std::string_view kLabelItems = "(UID FLAGS X-GM-LABELS)";
constexpr std::string_view kHeldItems = "(UID X-GM-MSGID)";

std::string gm(uint64_t id) { return fmt::format("gm:{}", id); }

std::optional<uint32_t> uid_of(const GmFetch& r) { return r.uid; }

template <class E>
void report(const ProgressFn& progress, E e) {
  if (progress) progress(SyncEvent{std::move(e)});
}

// What Trash and Spam hold now, by remote id. Leaves the last of them selected.
asio::awaitable<Result<std::vector<Held>>> read_held(Session& session,
                                                     const std::vector<model::Mailbox>& folders) {
  std::vector<Held> held;
  for (const model::Mailbox& folder : folders) {
    VOREL_CO_ASSIGN(Selected sel, co_await session.examine(folder.remote_id));
    Held h{folder.id, {}};
    if (sel.exists > 0) {
      VOREL_CO_ASSIGN(auto replies, co_await fetch(session, "1:*", kHeldItems));
      for (const GmFetch& r : replies)
        if (r.msgid != 0) h.uids.emplace(gm(r.msgid), r.uid);
    }
    held.push_back(std::move(h));
  }
  co_return held;
}

}  // namespace

LabelMap label_map(const std::vector<model::Mailbox>& mailboxes,
                   const std::optional<std::string>& important) {
  LabelMap map;
  for (const model::Mailbox& m : mailboxes) {
    map.insert_or_assign(m.remote_id, m.id);
    std::optional<std::string_view> system;
    if (m.role == MailboxRole::Inbox) system = "\\Inbox";
    if (m.role == MailboxRole::Sent) system = "\\Sent";
    if (m.role == MailboxRole::Drafts) system = "\\Draft";
    if (system)
      map.insert_or_assign(std::string(*system), m.id);
    else if (important && *important == m.remote_id)
      map.insert_or_assign("\\Important", m.id);
  }
  return map;
}

std::vector<model::MailboxId> label_mailboxes(const std::vector<std::string>& labels,
                                              const LabelMap& map) {
  std::vector<model::MailboxId> out;
  for (const std::string& label : labels)
    if (auto it = map.find(label); it != map.end()) out.push_back(it->second);
  return out;
}

std::optional<GmFetch> gm_fetch_of(const Fetch& f) {
  if (!f.uid || *f.uid == 0) return std::nullopt;
  GmFetch g;
  g.uid = *f.uid;
  if (f.flags) g.flags = flags_of(*f.flags) & kGmailFlags;
  if (f.internal_date) g.date = internal_date(*f.internal_date);
  g.size = f.size.value_or(0);
  g.msgid = f.gm_msgid.value_or(0);
  g.thrid = f.gm_thrid.value_or(0);
  if (f.gm_labels) g.labels = *f.gm_labels;
  if (f.header) g.header = *f.header;
  return g;
}

store::gmail::NewGmail new_message(const GmFetch& f, model::AccountId account,
                                   model::MailboxId all_mail, const LabelMap& map) {
  store::gmail::NewGmail n;
  model::NewMessage& m = n.message;
  m.account_id = account;
  m.mailbox_id = all_mail;
  m.uid = f.uid;
  m.remote_id = gm(f.msgid);
  // Without a thread id the headers thread the message; "gm:0" would join every such message.
  if (f.thrid != 0) m.provider_thread = gm(f.thrid);
  std::string_view header = f.header ? std::string_view(*f.header) : std::string_view();
  m.envelope = mime::parse_envelope(header);
  m.date = f.date ? *f.date : mime::header_date(header).value_or(0);
  m.flags = f.flags.value_or(0);
  m.flags_known = f.flags.has_value();
  m.size = f.size;
  if (f.labels) n.labels = label_mailboxes(*f.labels, map);
  return n;
}

asio::awaitable<Result<std::vector<GmFetch>>> fetch(Session& session, std::string_view set,
                                                    std::string_view items) {
  Command c("UID FETCH");
  c.raw(set).raw(items);
  auto reply = co_await session.exchange(c);
  if (!reply) {
    const Error& e = reply.error();
    if (e.cause() == Error::Cause::Closed)
      co_return std::unexpected(Error::other("Gmail closed the connection during FETCH")
                                    .with_cause(Error::Cause::Closed));
    co_return std::unexpected(e);
  }
  if (reply->done.status != Status::Ok) {
    std::string why(text::trim(reply->done.text));
    if (why.empty()) why = "no reason given";
    co_return std::unexpected(Error::other(fmt::format("Gmail FETCH failed: {}", why)));
  }
  std::vector<GmFetch> out;
  out.reserve(reply->untagged.size());
  for (const Response& r : reply->untagged) {
    auto f = fetch_of(r);
    if (!f) continue;
    if (auto g = gm_fetch_of(*f)) out.push_back(std::move(*g));
  }
  co_return out;
}

asio::awaitable<Result<SessionReport>> sync(const root::Vorel& vorel, asio::thread_pool& pool,
                                            Session& session, const model::Account& account,
                                            bool condstore, bool fetch_bodies_too,
                                            const ProgressFn& progress) {
  const store::Store& store = vorel.store();
  SessionReport out;

  VOREL_CO_ASSIGN(auto listed, co_await list_mailboxes(session));
  std::optional<std::string> important;
  for (const auto& m : listed) {
    if (m.important) {
      important = m.remote_id;
      break;
    }
  }
  auto merge = [id = account.id, listed = std::move(listed)](Connection& c) {
    return store_mailbox_list(c, id, listed);
  };
  VOREL_CO_ASSIGN(auto mailboxes, co_await store.write_async(pool, std::move(merge)));
  out.mailboxes = mailboxes.size();
  report(progress, SyncEvent::Listed{mailboxes.size()});

  auto all = std::find_if(mailboxes.begin(), mailboxes.end(),
                          [](const model::Mailbox& m) { return m.role == MailboxRole::All; });
  if (all == mailboxes.end())
    co_return std::unexpected(
        Error::other("this Gmail account shows no All Mail folder; is it enabled for IMAP?"));
  const model::Mailbox all_mail = *all;
  std::vector<model::Mailbox> held_folders;
  std::vector<model::MailboxId> held_ids;
  for (const auto& m : mailboxes) {
    if (m.selectable && (m.role == MailboxRole::Trash || m.role == MailboxRole::Spam)) {
      held_folders.push_back(m);
      held_ids.push_back(m.id);
    }
  }
  const LabelMap labels = label_map(mailboxes, important);

  VOREL_CO_ASSIGN(Selected sel, co_await session.select(all_mail.remote_id, condstore));
  std::optional<int64_t> stored_modseq = all_mail.highest_modseq;
  if (all_mail.uidvalidity && sel.uidvalidity != all_mail.uidvalidity) {
    auto clear = [id = all_mail.id](Connection& c) { return messages::clear_mailbox(c, id); };
    VOREL_CO_TRY(co_await store.write_async(pool, std::move(clear)));
    stored_modseq.reset();
  }

  struct Known {
    std::unordered_map<uint32_t, messages::UidEntry> uids;
    bool held_in_use = false;
  };
  auto read_known = [id = all_mail.id, held_ids](Connection& c) -> Result<Known> {
    VOREL_ASSIGN(auto uids, messages::mailbox_uids(c, id));
    VOREL_ASSIGN(bool in_use, store::gmail::holds_mail(c, held_ids));
    return Known{std::move(uids), in_use};
  };
  VOREL_CO_ASSIGN(Known known, co_await store.read_async(pool, std::move(read_known)));

  VOREL_CO_ASSIGN(auto on_server, co_await uids_on_server(session, sel));

  std::vector<model::MessageId> gone;
  for (const auto& [uid, entry] : known.uids)
    if (!on_server.contains(uid)) gone.push_back(entry.id);

  // Gmail takes trashed and spam mail out of All Mail: asking Trash and Spam (after All Mail's
  // list, so mail moved in between is seen in one of them) tells it from deleted mail. Needed
  // only when something left All Mail or mail already sits there.
  std::vector<Held> held;
  const bool look_held = !held_folders.empty() && (!gone.empty() || known.held_in_use);
  if (look_held) {
    VOREL_CO_ASSIGN(held, co_await read_held(session, held_folders));
    VOREL_CO_ASSIGN(Selected again, co_await session.select(all_mail.remote_id, condstore));
    if (again.uidvalidity != sel.uidvalidity)
      co_return std::unexpected(
          Error::other("Gmail renumbered All Mail during the sync; the next sync reads it again"));
  }

  size_t removed = 0;
  if (!gone.empty()) {
    auto remove = [account_id = account.id, all_id = all_mail.id, gone, held](Connection& c) {
      return store::gmail::remove_vanished(c, account_id, all_id, gone, held);
    };
    VOREL_CO_ASSIGN(removed, co_await store.write_async(pool, std::move(remove)));
  }
  auto sweep = [account_id = account.id](Connection& c) {
    return store::gmail::sweep_orphans(c, account_id);
  };
  VOREL_CO_ASSIGN(size_t swept, co_await store.write_async(pool, std::move(sweep)));
  removed += swept;

  // New mail, newest first, in batches that each land in one transaction.
  std::vector<uint32_t> fresh;
  for (uint32_t uid : on_server)
    if (!known.uids.contains(uid)) fresh.push_back(uid);
  std::sort(fresh.begin(), fresh.end(), std::greater<>());
  size_t batches = 0;
  for (size_t at = 0; at < fresh.size(); at += kHeaderBatch) {
    std::span<const uint32_t> batch(fresh.data() + at, std::min(kHeaderBatch, fresh.size() - at));
    VOREL_CO_ASSIGN(auto replies, co_await fetch(session, uid_set(batch), kNewItems));
    replies = one_answer_each(std::move(replies),
                              std::unordered_set<uint32_t>(batch.begin(), batch.end()), uid_of,
                              [](const GmFetch& r) { return r.header && r.flags && r.labels; });
    std::vector<store::gmail::NewGmail> records;
    records.reserve(replies.size());
    for (const GmFetch& r : replies) {
      // Without X-GM-MSGID the message has no identity here: "gm:0" would merge it with others.
      if (r.msgid == 0) continue;
      records.push_back(new_message(r, account.id, all_mail.id, labels));
    }
    replies.clear();
    auto insert = [all_id = all_mail.id, records = std::move(records)](Connection& c) {
      return store::gmail::store_new(c, all_id, records);
    };
    VOREL_CO_ASSIGN(auto ids, co_await store.write_async(pool, std::move(insert)));
    out.new_ids.insert(out.new_ids.end(), ids.begin(), ids.end());
    ++batches;
    report(progress,
           SyncEvent::Progress{all_mail.name, std::min(fresh.size(), kHeaderBatch * batches),
                               fresh.size()});
  }

  // Flags and labels of the mail we had; the server's word is taken without comparing.
  std::vector<uint32_t> kept;
  for (const auto& [uid, entry] : known.uids)
    if (on_server.contains(uid)) kept.push_back(uid);
  std::vector<store::gmail::LabelUpdate> updates;
  if (!kept.empty()) {
    std::vector<GmFetch> replies;
    if (condstore && stored_modseq) {
      std::string items = fmt::format("{} (CHANGEDSINCE {})", kLabelItems, *stored_modseq);
      VOREL_CO_ASSIGN(replies, co_await fetch(session, "1:*", items));
    } else {
      std::sort(kept.begin(), kept.end(), std::greater<>());
      if (kept.size() > kFlagRefreshLimit) kept.resize(kFlagRefreshLimit);
      VOREL_CO_ASSIGN(replies, co_await fetch(session, uid_set(kept), kLabelItems));
    }
    replies =
        one_answer_each(std::move(replies), std::unordered_set<uint32_t>(kept.begin(), kept.end()),
                        uid_of, [](const GmFetch& r) { return r.flags && r.labels; });
    for (const GmFetch& r : replies) {
      // What a reply lacks stays as stored: no FLAGS is not "no flags", no labels not "none".
      std::optional<std::vector<model::MailboxId>> linked;
      if (r.labels) linked = label_mailboxes(*r.labels, labels);
      updates.push_back({known.uids.at(r.uid).id, r.flags, std::move(linked)});
    }
  }
  const size_t changed = updates.size();
  auto relabel = [account_id = account.id, all_id = all_mail.id,
                  updates = std::move(updates)](Connection& c) {
    return store::gmail::update_labels(c, account_id, all_id, updates);
  };
  VOREL_CO_TRY(co_await store.write_async(pool, std::move(relabel)));

  // After the new mail, so that mail restored from Trash is back in All Mail before its Trash
  // link is judged.
  if (look_held) {
    auto settle = [held = std::move(held)](Connection& c) {
      return store::gmail::settle_held(c, held);
    };
    VOREL_CO_ASSIGN(size_t unlinked, co_await store.write_async(pool, std::move(settle)));
    removed += unlinked;
  }

  // The cursor last, so that a sync that stops early asks for the same changes next time.
  auto cursor = [id = all_mail.id, sel](Connection& c) {
    return accounts::set_mailbox_cursor(c, id, sel.uidvalidity, sel.highest_modseq);
  };
  VOREL_CO_TRY(co_await store.write_async(pool, std::move(cursor)));

  out.new_count = out.new_ids.size();
  out.removed = removed;
  out.changed = changed;
  report(progress, SyncEvent::MailboxDone{all_mail.name, out.new_count, removed, changed});

  if (fetch_bodies_too) {
    VOREL_CO_ASSIGN(out.bodies, co_await fetch_bodies(vorel, pool, session, account, progress));
  }
  co_return out;
}

}  // namespace vorel::imap::gmail
