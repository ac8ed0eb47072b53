// The Gmail sync session: All Mail with labels, and a look at Trash and Spam for mail that left
// All Mail without being deleted.
#include "core/protocols/imap/gmail/gmail_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/content/mime/mime.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"
#include "core/protocols/imap/names.h"
#include "core/protocols/imap/sync/mailbox_sync.h"

namespace vorel::imap::gmail {
namespace {

namespace accounts = store::accounts;
namespace messages = store::messages;
using model::MailboxRole;
using store::Connection;
using store::gmail::Held;

constexpr model::Flags kGmailFlags =
    model::flag::kSeen | model::flag::kAnswered | model::flag::kFlagged | model::flag::kDraft;
constexpr FetchItems kHeldItems = FetchItem::Uid | FetchItem::GmMsgid;

std::string gm(uint64_t id) { return fmt::format("gm:{}", id); }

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
      VOREL_CO_ASSIGN(auto replies, co_await fetch(session, UidSet::all(), kHeldItems));
      for (const GmFetch& r : replies)
        if (r.msgid != 0) h.uids.emplace(gm(r.msgid), r.uid);
    }
    held.push_back(std::move(h));
  }
  co_return held;
}

// Gmail's All Mail: mail that left it may sit in Trash or Spam, a message is stored once with
// its labels as links, and the server's flags and labels are taken without comparing.
struct AllMail {
  using Answer = GmFetch;
  using Prepared = std::vector<store::gmail::NewGmail>;
  static constexpr FetchItems kNewItems =
      FetchItem::Uid | FetchItem::Flags | FetchItem::InternalDate | FetchItem::Size |
      FetchItem::GmMsgid | FetchItem::GmThrid | FetchItem::GmLabels | FetchItem::Header;
  static constexpr FetchItems kFlagItems = FetchItem::Uid | FetchItem::Flags | FetchItem::GmLabels;
  // All Mail is the whole account: not being let in is the sync's failure.
  static constexpr bool kSkipsRefusedMailbox = false;
  // "gm:" ids name Gmail's message, not a UID.
  static constexpr bool kRemoteIdsNumbered = false;

  const store::Store& store;
  asio::thread_pool& pool;
  Session& session;
  const model::Account& account;
  const model::Mailbox& all_mail;
  const LabelMap& labels;
  const std::vector<model::Mailbox>& held_folders;
  bool condstore = false;

  // Whether Trash or Spam held mail when the sync began; whether they were looked at, and what
  // they hold now.
  bool held_in_use = false;
  bool look_held = false;
  std::vector<Held> held;

  static std::optional<uint32_t> uid_of(const GmFetch& r) { return r.uid; }
  static bool new_complete(const GmFetch& r) { return r.header && r.flags && r.labels; }
  static bool flags_complete(const GmFetch& r) { return r.flags && r.labels; }

  asio::awaitable<Result<std::vector<GmFetch>>> fetch(const UidSet& set, FetchItems items,
                                                      std::optional<int64_t> changed_since) {
    co_return co_await gmail::fetch(session, set, items, changed_since);
  }

  asio::awaitable<Result<KnownUids>> read_known() {
    struct Known {
      KnownUids uids;
      bool held_in_use = false;
    };
    std::vector<model::MailboxId> held_ids;
    for (const auto& m : held_folders) held_ids.push_back(m.id);
    auto read = [id = all_mail.id, held_ids](Connection& c) -> Result<Known> {
      VOREL_ASSIGN(auto uids, messages::mailbox_uids(c, id));
      VOREL_ASSIGN(bool in_use, store::gmail::holds_mail(c, held_ids));
      return Known{std::move(uids), in_use};
    };
    VOREL_CO_ASSIGN(Known known, co_await store.read_async(pool, std::move(read)));
    held_in_use = known.held_in_use;
    co_return std::move(known.uids);
  }

  asio::awaitable<Result<size_t>> remove(const std::vector<model::MessageId>& gone,
                                         const Selected& sel) {
    // Gmail takes trashed and spam mail out of All Mail: asking Trash and Spam (after All Mail's
    // list, so mail moved in between is seen in one of them) tells it from deleted mail. Needed
    // only when something left All Mail or mail already sits there.
    look_held = !held_folders.empty() && (!gone.empty() || held_in_use);
    if (look_held) {
      VOREL_CO_ASSIGN(held, co_await read_held(session, held_folders));
      VOREL_CO_ASSIGN(Selected again, co_await session.select(all_mail.remote_id, condstore));
      if (again.uidvalidity != sel.uidvalidity)
        co_return std::unexpected(Error::other(
            "Gmail renumbered All Mail during the sync; the next sync reads it again"));
    }

    size_t removed = 0;
    if (!gone.empty()) {
      auto remove_gone = [account_id = account.id, all_id = all_mail.id, gone,
                          held = held](Connection& c) {
        return store::gmail::remove_vanished(c, account_id, all_id, gone, held);
      };
      VOREL_CO_ASSIGN(removed, co_await store.write_async(pool, std::move(remove_gone)));
    }
    auto sweep = [account_id = account.id](Connection& c) {
      return store::gmail::sweep_orphans(c, account_id);
    };
    VOREL_CO_ASSIGN(size_t swept, co_await store.write_async(pool, std::move(sweep)));
    co_return removed + swept;
  }

  asio::awaitable<Result<Prepared>> prepare(std::vector<GmFetch>& replies, const Selected&) {
    Prepared records;
    records.reserve(replies.size());
    for (const GmFetch& r : replies) {
      // Without X-GM-MSGID the message has no identity here: "gm:0" would merge it with others.
      if (r.msgid == 0) continue;
      records.push_back(new_message(r, account.id, all_mail.id, labels));
    }
    replies.clear();
    co_return records;
  }

  asio::awaitable<Result<std::vector<model::MessageId>>> store_new(Prepared& records,
                                                                   const Selected&) {
    auto insert = [all_id = all_mail.id, records = std::exchange(records, {})](Connection& c) {
      return store::gmail::store_new(c, all_id, records);
    };
    co_return co_await store.write_async(pool, std::move(insert));
  }

  asio::awaitable<Result<MailboxFinish>> finish(std::vector<GmFetch>& replies,
                                                const KnownUids& known, const Selected& sel) {
    // The server's word is taken without comparing.
    std::vector<store::gmail::LabelUpdate> updates;
    for (const GmFetch& r : replies) {
      // What a reply lacks stays as stored: no FLAGS is not "no flags", no labels not "none".
      std::optional<std::vector<model::MailboxId>> linked;
      if (r.labels) linked = label_mailboxes(*r.labels, labels);
      updates.push_back({known.at(r.uid).id, r.flags, std::move(linked)});
    }
    const size_t changed = updates.size();
    auto relabel = [account_id = account.id, all_id = all_mail.id,
                    updates = std::move(updates)](Connection& c) {
      return store::gmail::update_labels(c, account_id, all_id, updates);
    };
    VOREL_CO_TRY(co_await store.write_async(pool, std::move(relabel)));

    // After the new mail, so that mail restored from Trash is back in All Mail before its Trash
    // link is judged.
    size_t unlinked = 0;
    if (look_held) {
      auto settle = [held = std::move(held)](Connection& c) {
        return store::gmail::settle_held(c, held);
      };
      VOREL_CO_ASSIGN(unlinked, co_await store.write_async(pool, std::move(settle)));
    }

    // The cursor last, so that a sync that stops early asks for the same changes next time.
    auto cursor = [id = all_mail.id, sel](Connection& c) {
      return accounts::set_mailbox_cursor(c, id, sel.uidvalidity, sel.highest_modseq);
    };
    VOREL_CO_TRY(co_await store.write_async(pool, std::move(cursor)));
    co_return MailboxFinish{changed, unlinked};
  }
};
static_assert(MailboxHooks<AllMail>);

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

std::optional<GmFetch> gm_fetch_of(Fetch f) {
  if (!f.uid || *f.uid == 0) return std::nullopt;
  GmFetch g;
  g.uid = *f.uid;
  if (f.flags) g.flags = flags_of(*f.flags) & kGmailFlags;
  g.date = f.internal_date;
  g.size = f.size.value_or(0);
  g.msgid = f.gm_msgid.value_or(0);
  g.thrid = f.gm_thrid.value_or(0);
  if (f.gm_labels) g.labels = std::move(*f.gm_labels);
  if (f.header) g.header = std::move(*f.header);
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

asio::awaitable<Result<std::vector<GmFetch>>> fetch(Session& session, const UidSet& set,
                                                    FetchItems items,
                                                    std::optional<int64_t> changed_since) {
  auto reply = co_await session.exchange_fetch(fetch_command(set, items, changed_since));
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
  out.reserve(reply->answers.size());
  for (Fetch& f : reply->answers)
    if (auto g = gm_fetch_of(std::move(f))) out.push_back(std::move(*g));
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
  for (const auto& m : mailboxes) {
    if (m.selectable && (m.role == MailboxRole::Trash || m.role == MailboxRole::Spam))
      held_folders.push_back(m);
  }
  const LabelMap labels = label_map(mailboxes, important);

  AllMail hooks{store, pool, session, account, all_mail, labels, held_folders, condstore};
  SortIndexHold bulk(store, pool);
  auto synced =
      co_await sync_mailbox_with(hooks, store, pool, session, all_mail, condstore, progress, &bulk);
  auto released = co_await bulk.let_go();
  VOREL_CO_ASSIGN(MailboxResult done, std::move(synced));
  VOREL_CO_TRY(std::move(released));
  out.new_ids = std::move(done.new_ids);
  out.new_count = out.new_ids.size();
  out.removed = done.removed;
  out.changed = done.changed;
  report(progress, SyncEvent::MailboxDone{all_mail.name, out.new_count, out.removed, out.changed});

  if (fetch_bodies_too) {
    VOREL_CO_ASSIGN(out.bodies, co_await fetch_bodies(vorel, pool, session, account, progress));
  }
  co_return out;
}

}  // namespace vorel::imap::gmail
