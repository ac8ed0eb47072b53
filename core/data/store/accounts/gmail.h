// The store steps of a Gmail sync. A Gmail account is synced through All Mail alone: each message
// has one link to All Mail with its UID there, and one link without UID to each mailbox its
// labels name. Trash and Spam are not labels: Gmail takes mail there out of All Mail, so a
// message kept in one of them has a link with that folder's UID instead.
// Plain functions over a connection; each step is meant to be one transaction of the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/model/message.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::gmail {

// A folder Gmail keeps outside All Mail (Trash or Spam) as the server shows it now: the remote id
// ("gm:" and the X-GM-MSGID) of each message it holds, with its UID there.
struct Held {
  model::MailboxId folder;
  std::unordered_map<std::string, uint32_t> uids;
  bool operator==(const Held&) const = default;
};

// A message new to All Mail and the mailboxes its labels name; none when the server did not
// send its labels.
struct NewGmail {
  model::NewMessage message;
  std::optional<std::vector<model::MailboxId>> labels;
};

// A stored message's flags and label mailboxes as the server reports them; what the server's
// answer lacked is none and stays as stored.
struct LabelUpdate {
  model::MessageId id;
  std::optional<model::Flags> flags;
  std::optional<std::vector<model::MailboxId>> labels;
  bool operator==(const LabelUpdate&) const = default;
};

// Whether any of the folders has a link with a UID: mail a Gmail sync placed there.
Result<bool> holds_mail(Connection& conn, std::span<const model::MailboxId> folders);

// Messages whose All Mail UID the server no longer lists. One that a held folder still has moves
// there: its All Mail link goes, it is linked to the folder with that UID and, unless a queued
// operation names it, loses its label links. Any other is deleted outright with its links and
// full-text row. Returns how many left All Mail (moved or deleted).
Result<std::size_t> remove_vanished(Connection& conn, model::AccountId account,
                                    model::MailboxId all_mail,
                                    std::span<const model::MessageId> gone,
                                    std::span<const Held> held);

// Deletes the account's messages that have no link to All Mail, Trash or Spam, unless operations
// are queued for the account (then nothing). Returns how many it deleted.
Result<std::size_t> sweep_orphans(Connection& conn, model::AccountId account);

// Stores each message (or recognises it by its remote id) and makes its label links those given
// (a message given no labels keeps the links it has); returns the ids of the rows it created, in
// order.
Result<std::vector<model::MessageId>> store_new(Connection& conn, model::MailboxId all_mail,
                                                std::span<const NewGmail> batch);

// Writes the server's flags and label links of each message that no queued operation of the
// account names, each only when the update has it; the All Mail link is left as it is.
Result<void> update_labels(Connection& conn, model::AccountId account, model::MailboxId all_mail,
                           std::span<const LabelUpdate> updates);

// Brings the UID links of the held folders in line with the server: a link gets the UID the
// folder now has for the message, and a message the folder no longer holds is unlinked from it
// (and deleted when that was its last link). Returns how many were unlinked.
Result<std::size_t> settle_held(Connection& conn, std::span<const Held> held);

}  // namespace vorel::store::gmail
