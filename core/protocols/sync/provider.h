// The one face every mail provider (IMAP, Gmail, Microsoft Graph) shows the engine: a round's
// sync, the replay of queued operations, sending, the server's copies of drafts and the filing
// of sent mail. One provider is one account's cached connection; the engine's worker keeps it
// between rounds and drops it on any failure.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/content/compose/build.h"
#include "core/data/store/mail/ops.h"
#include "core/data/store/mail/outbox.h"
#include "core/protocols/sync/sync.h"

namespace vorel::sync {

class Provider {
 public:
  virtual ~Provider() = default;

  // Brings the account's mailboxes (those of the scope, or all with the folder list) in line with
  // the server, then downloads missing bodies. The first failure ends the sync; what earlier
  // steps stored stays.
  virtual asio::awaitable<Result<SessionReport>> sync(const std::optional<Scope>& scope,
                                                      const ProgressFn& progress) = 0;

  // Carries a claimed operation out on the server: the mailboxes whose server contents changed,
  // or the first failure (earlier messages of the operation stay changed).
  virtual asio::awaitable<Result<std::vector<model::MailboxId>>> apply_op(
      const store::ops::Op& op) = 0;

  // Sends a queued message with the item's envelope.
  virtual asio::awaitable<Result<void>> send(const store::outbox::OutboxItem& item,
                                             const std::string& raw) = 0;

  // Whether the server files what was sent in Sent itself; otherwise the engine files a copy of
  // each sent message with append_sent.
  virtual bool files_sent_mail() const = 0;
  // Appends a copy of sent mail, marked seen, to the Sent mailbox. Never asked of a provider
  // whose server files sent mail itself.
  virtual asio::awaitable<Result<void>> append_sent(const model::Mailbox& sent,
                                                    const std::string& raw) = 0;

  // The draft's message as it goes to the server.
  using BuildDraft =
      std::function<asio::awaitable<Result<compose::Built>>(const store::outbox::DirtyDraft&)>;
  // Records the draft as in step with the server, with the Message-ID of its server copy (none
  // when it has none any more).
  using SettleDraft = std::function<asio::awaitable<Result<void>>(const store::outbox::DirtyDraft&,
                                                                  std::optional<std::string>)>;
  // Replaces the server's copy of each changed draft by the local text, or removes it when the
  // draft was discarded or sent. The old copy always goes before the new one is stored, so a
  // failure between the two never leaves two copies.
  virtual asio::awaitable<Result<void>> sync_drafts(
      const std::vector<store::outbox::DirtyDraft>& drafts, const BuildDraft& build,
      const SettleDraft& settle) = 0;
};

}  // namespace vorel::sync
