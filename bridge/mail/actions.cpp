// The user's triage commands and the pickers around them: thread actions and their undo through
// the engine, which queues the server's part; labels, snooze times, sleeping threads, messages
// set to go out later and VIP senders straight from the store.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/core.h"
#include "core/content/actions/actions.h"
#include "core/data/store/mail/outbox.h"
#include "core/data/store/mail/sections.h"
#include "core/data/store/search/query.h"
#include "core/data/when/when.h"
#include "core/data/when/zone.h"

namespace vorel::bridge {

namespace {

// A message still in its undo window has not been sent for good yet; the list leaves it out.
constexpr int64_t kSendUndoSeconds = 10;

// Each alternative maps to its namesake in the engine's vocabulary. Bare mailbox ids become
// model::MailboxId here, so plain integers go no deeper than the bridge, and a snooze keeps its
// absolute wake time unchanged. Nothing is looked up, so a mailbox id that does not exist passes
// through and is left to the engine.
actions::Action core_action(const ThreadAction& action) {
  using A = actions::Action;
  return std::visit(
      [](const auto& v) -> A {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ThreadAction::Archive>)
          return A::Archive{};
        else if constexpr (std::is_same_v<T, ThreadAction::Trash>)
          return A::Trash{};
        else if constexpr (std::is_same_v<T, ThreadAction::MarkRead>)
          return A::MarkRead{};
        else if constexpr (std::is_same_v<T, ThreadAction::MarkUnread>)
          return A::MarkUnread{};
        else if constexpr (std::is_same_v<T, ThreadAction::Flag>)
          return A::Flag{};
        else if constexpr (std::is_same_v<T, ThreadAction::Unflag>)
          return A::Unflag{};
        else if constexpr (std::is_same_v<T, ThreadAction::MoveTo>)
          return A::MoveTo{model::MailboxId{v.mailbox_id}};
        else if constexpr (std::is_same_v<T, ThreadAction::AddLabel>)
          return A::AddLabel{model::MailboxId{v.mailbox_id}};
        else if constexpr (std::is_same_v<T, ThreadAction::RemoveLabel>)
          return A::RemoveLabel{model::MailboxId{v.mailbox_id}};
        else {
          // An alternative added to ThreadAction without a branch above stops the build here
          // instead of being taken for a snooze.
          static_assert(std::is_same_v<T, ThreadAction::Snooze>);
          return A::Snooze{v.until};
        }
      },
      action.value);
}

// Unlike core_action() this can fail, because a role arrives as text. The names are matched
// exactly: "spam" parses, while "Inbox" comes back as "unknown MailboxRole: Inbox".
Result<actions::Context> core_context(const ListContext& context) {
  using C = actions::Context;
  return std::visit(
      [](const auto& v) -> Result<C> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ListContext::Inbox>) {
          return C{C::Inbox{}};
        } else if constexpr (std::is_same_v<T, ListContext::Role>) {
          // A failed parse leaves the lambda with its error, which perform() hands to the caller
          // before the engine is asked for anything.
          VOREL_ASSIGN(auto role, model::parse<model::MailboxRole>(v.role));
          return C{C::Role{role}};
        } else {
          static_assert(std::is_same_v<T, ListContext::Mailbox>);
          return C{C::Mailbox{model::MailboxId{v.mailbox_id}}};
        }
      },
      context.value);
}

// The tokens the front end holds are the operation ids themselves, in the engine's order, so
// undo() can turn them back without a table kept here.
std::vector<int64_t> tokens_of(const std::vector<store::ops::OpId>& ops) {
  return std::vector<int64_t>(ops.begin(), ops.end());
}

}  // namespace

// All threads succeed or none does: {1, 99} with no thread 99 fails and leaves thread 1 where it
// was. Success may still return no tokens, for an empty list or a thread outside the given
// context, and then there is nothing to undo.
std::expected<std::vector<int64_t>, CoreError> Core::perform(ThreadAction action,
                                                             std::vector<int64_t> thread_ids,
                                                             ListContext context) {
  auto engine = running_engine();
  // running_engine() already fails with a CoreError, so it is passed on as it is; errors from the
  // engine's own calls need to_core_error().
  if (!engine) return std::unexpected(std::move(engine).error());
  auto list = core_context(context);
  if (!list) return std::unexpected(to_core_error(list.error()));
  std::vector<model::ThreadId> threads;
  threads.reserve(thread_ids.size());
  for (int64_t id : thread_ids) threads.push_back(model::ThreadId{id});
  auto ops = (*engine)->perform(threads, core_action(action), *list);
  if (!ops) return std::unexpected(to_core_error(ops.error()));
  return tokens_of(*ops);
}

// Takes the tokens perform() or mark_all_read() returned. Repeating an undo is harmless: the
// operations are gone by then, and the call succeeds without finding them.
std::expected<void, CoreError> Core::undo(std::vector<int64_t> tokens) {
  auto engine = running_engine();
  if (!engine) return std::unexpected(std::move(engine).error());
  std::vector<store::ops::OpId> ops(tokens.begin(), tokens.end());
  if (auto done = (*engine)->undo(ops); !done) return std::unexpected(to_core_error(done.error()));
  return {};
}

std::expected<std::vector<int64_t>, CoreError> Core::mark_all_read(std::string query) {
  // The filter is appended to the caller's text, so "in:inbox" becomes "in:inbox is:unread". The
  // same string is parsed below and given to the engine, so what was checked is what runs.
  const std::string unread = query + " is:unread";
  // A query that does not parse is the caller's to fix, started or not.
  if (auto parsed = search::query::parse(unread); !parsed)
    return std::unexpected(to_core_error(parsed.error()));
  auto engine = running_engine();
  if (!engine) return std::unexpected(std::move(engine).error());
  // The engine makes one operation per account with unread matches: two accounts with one unread
  // inbox message each give two tokens, and a second call gives none.
  auto ops = (*engine)->mark_all_read(unread);
  if (!ops) return std::unexpected(to_core_error(ops.error()));
  return tokens_of(*ops);
}

// Reads the store alone, so it works before the engine is started. A thread of an account that is
// not Gmail is an error rather than an empty list, and an unknown thread is NotFound.
std::expected<std::vector<LabelChoice>, CoreError> Core::thread_labels(int64_t thread_id) {
  auto labels = vorel_->store().read(
      [&](store::Connection& c) { return actions::labels(c, model::ThreadId{thread_id}); });
  if (!labels) return std::unexpected(to_core_error(labels.error()));
  std::vector<LabelChoice> out;
  out.reserve(labels->size());
  for (auto& l : *labels) out.push_back(LabelChoice{l.id.value, std::move(l.name), l.applied});
  return out;
}

// utc_offset is in seconds, positive east of UTC. At 08:00 UTC with 7200 the presets are worked
// out from 10:00 local time, and "Later today" lands three hours on, at 13:00. The times returned
// are Unix seconds.
std::vector<SnoozeChoice> Core::snooze_presets(int32_t utc_offset) {
  std::vector<SnoozeChoice> out;
  for (auto& p : when::presets(now(), when::Zone::fixed(utc_offset)))
    out.push_back(SnoozeChoice{std::move(p.label), p.at});
  return out;
}

// Same clock and offset as snooze_presets(). With 7200 at 08:00 UTC, "tomorrow 9am" means 07:00
// UTC the next day, 23 hours ahead. Text that names no time gives nullopt, not an error.
std::optional<int64_t> Core::parse_time(std::string text, int32_t utc_offset) {
  return when::parse(text, now(), when::Zone::fixed(utc_offset));
}

std::expected<std::vector<SnoozeInfo>, CoreError> Core::snoozed() {
  auto stored =
      vorel_->store().read([](store::Connection& c) { return store::sections::snoozed(c); });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  std::vector<SnoozeInfo> out;
  out.reserve(stored->size());
  // The store may have no subject for a thread; the front end then gets an empty string, never a
  // missing value.
  for (auto& s : *stored)
    out.push_back(SnoozeInfo{s.thread_id.value, s.account_id.value, s.wake_at,
                             std::move(s.subject).value_or("")});
  return out;
}

std::expected<std::vector<ScheduledInfo>, CoreError> Core::scheduled() {
  // The store returns only rows due after this moment. With messages due in 5, 10 and 15 seconds
  // only the last is listed: one exactly at the edge still counts as inside the undo window.
  const int64_t after = now() + kSendUndoSeconds;
  auto rows = vorel_->store().read(
      [&](store::Connection& c) { return store::outbox::scheduled(c, after); });
  if (!rows) return std::unexpected(to_core_error(rows.error()));
  std::vector<ScheduledInfo> out;
  out.reserve(rows->size());
  for (auto& r : *rows)
    out.push_back(ScheduledInfo{r.id, r.account_id.value, std::move(r.subject), r.send_after});
  return out;
}

std::expected<std::vector<std::string>, CoreError> Core::vips() {
  auto stored = vorel_->store().read([](store::Connection& c) { return store::sections::vips(c); });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  return std::move(*stored);
}

std::expected<void, CoreError> Core::set_vips(std::vector<std::string> addresses, bool vip) {
  // One write covers the whole list. The first address that fails, a blank one for instance, ends
  // the loop and rolls back those before it, so the caller never has to work out which were kept.
  auto written = vorel_->store().write([&](store::Connection& c) -> Result<void> {
    for (const auto& address : addresses) VOREL_TRY(store::sections::set_vip(c, address, vip));
    return {};
  });
  if (!written) return std::unexpected(to_core_error(written.error()));
  // Rows carry the VIP mark.
  changed();
  // Reached only after the write has succeeded and changed() has told the listener, on the calling
  // thread; a failed write raises no event.
  return {};
}

std::expected<bool, CoreError> Core::is_vip(std::string address) {
  auto vip = vorel_->store().read(
      [&](store::Connection& c) { return store::sections::is_vip(c, address); });
  if (!vip) return std::unexpected(to_core_error(vip.error()));
  return *vip;
}

}  // namespace vorel::bridge
