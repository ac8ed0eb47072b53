// Import of raw messages: blob first, then one write transaction per call. The store's rules for
// messages it already holds apply, except that an import, which carries no server state, never
// resets the flags of a stored message.
#include "core/import/import.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/mime/mime.h"
#include "core/store/accounts.h"
#include "core/store/lookups.h"
#include "core/store/messages.h"

namespace vorel::import {

namespace {

using model::AccountId;
using model::MailboxId;
using model::MessageId;

constexpr std::string_view kRemotePrefix = "import/";
constexpr std::size_t kRemoteDigits = 16;

using FlagMap = std::unordered_map<MessageId, model::Flags>;

Error empty_message() { return Error::other("cannot import an empty message"); }

// A mailbox of another account would link the message across accounts.
Result<void> check_mailbox(store::Connection& conn, AccountId account, MailboxId mailbox) {
  VOREL_ASSIGN(auto box, store::accounts::mailbox(conn, mailbox));
  if (box.account_id != account)
    return std::unexpected(
        Error::not_found(fmt::format("mailbox {} of account {}", mailbox.value, account.value)));
  return {};
}

// The flags of the stored rows m could be recognised as, read before the insert overwrites them.
Result<void> remember_flags(store::Connection& conn, const model::NewMessage& m, FlagMap& flags) {
  VOREL_ASSIGN(auto rows, store::lookups::recognisable(conn, m));
  for (const auto& [id, f] : rows) flags.emplace(id, f);
  return {};
}

// Puts back the flags of stored messages the insert recognised; new rows keep their zero flags.
Result<void> restore_flags(store::Connection& conn, const store::messages::Inserted& r,
                           const FlagMap& before) {
  if (!r.known) return {};
  auto it = before.find(r.id);
  if (it == before.end()) return {};
  return store::messages::set_flags(conn, r.id, it->second);
}

// Stores raw in the blob store and builds its record.
Result<model::NewMessage> prepare(const root::Vorel& core, AccountId account, MailboxId mailbox,
                                  std::string_view raw) {
  VOREL_ASSIGN(std::string blob, core.blobs().put(raw));
  return new_message(account, mailbox, raw, std::move(blob));
}

}  // namespace

std::string remote_id(std::string_view raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Cannot fail for SHA-256 short of the library being unusable.
  [[maybe_unused]] int ok = EVP_Digest(raw.data(), raw.size(), digest, &len, EVP_sha256(), nullptr);
  assert(ok == 1 && len == 32);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kRemotePrefix);
  for (std::size_t i = 0; i < kRemoteDigits / 2; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

model::NewMessage new_message(AccountId account, MailboxId mailbox, std::string_view raw,
                              std::string blob) {
  auto [envelope, body] = mime::parse_full(raw, blob);
  model::NewMessage m;
  m.account_id = account;
  m.mailbox_id = mailbox;
  m.remote_id = remote_id(raw);
  m.date = mime::header_date(raw).value_or(0);
  m.flags = 0;
  // A wrapped count would store a plainly wrong size; the largest value is the honest one.
  m.size =
      static_cast<uint32_t>(std::min<uint64_t>(raw.size(), std::numeric_limits<uint32_t>::max()));
  m.envelope = std::move(envelope);
  m.body = std::move(body);
  return m;
}

Result<MessageId> import_raw(const root::Vorel& core, AccountId account, MailboxId mailbox,
                             std::string_view raw) {
  if (raw.empty()) return std::unexpected(empty_message());
  VOREL_ASSIGN(model::NewMessage m, prepare(core, account, mailbox, raw));
  return core.store().write([&](store::Connection& conn) -> Result<MessageId> {
    VOREL_TRY(check_mailbox(conn, account, mailbox));
    FlagMap before;
    VOREL_TRY(remember_flags(conn, m, before));
    VOREL_ASSIGN(auto inserted, store::messages::insert_message(conn, m));
    VOREL_TRY(restore_flags(conn, inserted, before));
    return inserted.id;
  });
}

Result<std::vector<MessageId>> import_batch(const root::Vorel& core, AccountId account,
                                            MailboxId mailbox, std::span<const std::string> raws) {
  // Checked up front so that a bad entry leaves no blobs behind from the good ones.
  for (std::size_t i = 0; i < raws.size(); ++i) {
    if (raws[i].empty())
      return std::unexpected(Error::other(
          fmt::format("cannot import an empty message (number {} of {})", i + 1, raws.size())));
  }
  if (raws.empty()) return std::vector<MessageId>{};
  // One flush of the file system for the whole batch rather than one per message.
  std::vector<std::string_view> bytes(raws.begin(), raws.end());
  VOREL_ASSIGN(auto blobs, core.blobs().put_many(bytes));
  std::vector<model::NewMessage> batch;
  batch.reserve(raws.size());
  for (std::size_t i = 0; i < raws.size(); ++i)
    batch.push_back(new_message(account, mailbox, raws[i], std::move(blobs[i])));
  return core.store().write([&](store::Connection& conn) -> Result<std::vector<MessageId>> {
    VOREL_TRY(check_mailbox(conn, account, mailbox));
    FlagMap before;
    for (const auto& m : batch) VOREL_TRY(remember_flags(conn, m, before));
    VOREL_ASSIGN(auto inserted, store::messages::insert_messages(conn, batch));
    std::vector<MessageId> ids;
    ids.reserve(inserted.size());
    for (const auto& r : inserted) {
      VOREL_TRY(restore_flags(conn, r, before));
      ids.push_back(r.id);
    }
    return ids;
  });
}

}  // namespace vorel::import
