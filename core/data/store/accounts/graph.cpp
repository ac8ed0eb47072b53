// The store steps of Microsoft 365 mail.
#include "core/data/store/accounts/graph.h"

#include <fmt/format.h>

#include <tuple>

#include "core/base/text/snippet.h"
#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"

namespace vorel::store::graph {
namespace {

using model::MailboxId;
using model::MessageId;

// The account is part of the key, so an equal remote id under another account is not matched. No
// row means the message was never stored or is gone.
constexpr std::string_view kFindMessage =
    "SELECT id FROM message WHERE account_id = ?1 AND remote_id = ?2";
constexpr std::string_view kUnlink =
    "DELETE FROM message_mailbox WHERE mailbox_id = ?1 AND message_id = ?2";
constexpr std::string_view kSetSnippet = "UPDATE message SET snippet = ?2 WHERE id = ?1";

}  // namespace

// Items are applied in page order, and the first failing statement ends the call with its error.
// Writes made for earlier items are then undone only if the caller rolls its transaction back.
Result<Delta> apply_delta(Connection& conn, model::AccountId account, MailboxId mailbox,
                          std::span<const DeltaItem> items) {
  // Read once for the page: nothing in the loop queues an operation, so the set holds for each
  // item.
  VOREL_ASSIGN(auto pending, ops::pending_messages(conn, account));
  Delta delta;
  for (const DeltaItem& item : items) {
    VOREL_ASSIGN(auto stored, conn.query_row<MessageId>(kFindMessage, account, item.remote_id));
    // Tested before the removal branch so that a queued message keeps both its flags and its
    // folder link. A skipped item adds to none of the counts.
    if (stored && pending.contains(*stored)) continue;
    if (item.removed) {
      if (!stored) continue;
      VOREL_TRY(conn.execute(kUnlink, mailbox, *stored));
      delta.removed_ids.push_back(*stored);
      ++delta.removed;
      continue;
    }
    // A known message still passes through here: the insert refreshes its flags and links it to
    // the item's mailbox, which is how the second half of a move lands.
    VOREL_ASSIGN(messages::Inserted inserted, messages::insert_message(conn, item.message));
    if (inserted.known) {
      ++delta.known;
      continue;
    }
    VOREL_TRY(conn.execute(kSetSnippet, inserted.id, text::snippet(item.preview)));
    delta.new_ids.push_back(inserted.id);
    ++delta.new_count;
  }
  return delta;
}

Result<std::optional<std::string>> delta_link(Connection& conn, MailboxId mailbox) {
  VOREL_ASSIGN(auto row, conn.query_row<std::optional<std::string>>(
                             "SELECT delta_link FROM mailbox WHERE id = ?1", mailbox));
  // Two cases end as none: no mailbox row (outer optional empty) and a NULL column (inner optional
  // empty).
  if (!row) return std::optional<std::string>();
  return std::move(*row);
}

Result<void> set_delta_link(Connection& conn, MailboxId mailbox, std::string_view link) {
  VOREL_TRY(conn.execute("UPDATE mailbox SET delta_link = ?2 WHERE id = ?1", mailbox, link));
  return {};
}

Result<std::vector<std::pair<MessageId, std::string>>> bodies_to_download(
    Connection& conn, model::AccountId account) {
  // Newest means highest row id, not latest date. A message drops out of the result once its blob
  // is set, so later calls reach older ones.
  VOREL_ASSIGN(auto rows, (conn.query_all<std::tuple<MessageId, std::string>>(
                              "SELECT id, remote_id FROM message WHERE account_id = ?1 AND blob "
                              "IS NULL ORDER BY id DESC LIMIT 200",
                              account)));
  std::vector<std::pair<MessageId, std::string>> out;
  out.reserve(rows.size());
  for (auto& [id, remote] : rows) out.emplace_back(id, std::move(remote));
  return out;
}

Result<std::vector<std::string>> remote_ids(Connection& conn, std::span<const MessageId> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (MessageId id : ids) {
    VOREL_ASSIGN(auto found, remote_id(conn, id));
    // The result can be shorter than `ids`, so positions need not match: {b, gone, a} gives {"B",
    // "A"}.
    if (found) out.push_back(std::move(*found));
  }
  return out;
}

Result<std::optional<std::string>> remote_id(Connection& conn, MessageId id) {
  return conn.query_row<std::string>("SELECT remote_id FROM message WHERE id = ?1", id);
}

Result<Folder> folder(Connection& conn, MailboxId mailbox) {
  VOREL_ASSIGN(auto row, (conn.query_row<std::tuple<std::string, std::string>>(
                             "SELECT remote_id, name FROM mailbox WHERE id = ?1", mailbox)));
  if (!row) return std::unexpected(Error::not_found(fmt::format("mailbox {}", mailbox.value)));
  return Folder{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
}

Result<void> set_folder_id(Connection& conn, MailboxId mailbox, std::string_view id) {
  VOREL_TRY(conn.execute("UPDATE mailbox SET remote_id = ?2 WHERE id = ?1", mailbox, id));
  return {};
}

// Compares the whole string without regard to ASCII case: "SNOOZED" matches, "Snoozed2" does not.
bool snoozed_placeholder(std::string_view remote_id) {
  return text::ascii_iequals(remote_id, "snoozed");
}

}  // namespace vorel::store::graph
