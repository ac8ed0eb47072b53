// The accounts and mailboxes store: reading account and mailbox rows into the model, adding,
// changing and removing accounts, merging a server's folder list into the mailbox table, and
// the calendars an account holds.
// Plain functions over a connection; writers run inside the caller's Store::write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::accounts {

// A new account as sign-in or the add-account form produces it.
struct NewAccount {
  model::AccountKind kind = model::AccountKind::Imap;
  std::string address;
  std::string display_name;
  std::string username;
  std::string imap_host;
  uint16_t imap_port = 993;
  std::string smtp_host;
  uint16_t smtp_port = 465;
  bool operator==(const NewAccount&) const = default;
};

// One mailbox as a server lists it; `remote_id` is its key within the account.
struct RemoteMailbox {
  std::string remote_id;
  std::string name;
  std::optional<model::MailboxRole> role;
  std::optional<std::string> delimiter;
  bool selectable = true;
  bool important = false;  // the server's Important mark; not stored here
  bool operator==(const RemoteMailbox&) const = default;
};

// The result columns that account_row and mailbox_row read, for queries of other modules.
extern const std::string_view kAccountColumns;
extern const std::string_view kMailboxColumns;

// Reads columns 0..16 of a kAccountColumns row; an unknown enumeration text, a port out of range
// or a wrong storage type fails with Database.
Result<model::Account> account_row(const Row& row);
// Reads columns 0..10 of a kMailboxColumns row, with the same strictness.
Result<model::Mailbox> mailbox_row(const Row& row);

// The account; NotFound "account {id}" when there is none.
Result<model::Account> account(Connection& conn, model::AccountId id);
// The mailbox; NotFound "mailbox {id}" when there is none.
Result<model::Mailbox> mailbox(Connection& conn, model::MailboxId id);
// Every account by id.
Result<std::vector<model::Account>> accounts(Connection& conn);
// The account's mailboxes in list order: inbox, drafts, sent, archive, all, the rest, spam, trash;
// by name (binary) within a rank.
Result<std::vector<model::Mailbox>> mailboxes(Connection& conn, model::AccountId account);
// The account's first mailbox in that order with this role, or none.
Result<std::optional<model::Mailbox>> role_mailbox(Connection& conn, model::AccountId account,
                                                   model::MailboxRole role);

// The account named by `text`: a decimal id (optional sign) or, failing that, an address compared
// without case. NotFound "account {text}" when none matches.
Result<model::Account> find_account(Connection& conn, std::string_view text);

// Stores a new account with a fresh keychain name and default securities; returns it as stored.
Result<model::Account> insert_account(Connection& conn, const NewAccount& n);
// Saves new connection settings; returns the account as stored (NotFound when it is missing).
Result<model::Account> update_account(Connection& conn, model::AccountId id,
                                      const model::AccountSettings& s);
// Stores the signature without trailing white space. An unknown id changes nothing.
Result<void> set_signature(Connection& conn, model::AccountId id, std::string_view signature);
// Removes the account with its messages, full-text rows, thread keys, threads and mailboxes;
// everything else of it goes through foreign keys. Keychain items and blobs are left alone.
Result<void> delete_account(Connection& conn, model::AccountId id);

// The security a connection to host:port gets by default: tls on the implicit-TLS ports (993,
// 465), none on a loopback host, otherwise tls for IMAP and starttls for SMTP.
model::Security default_security(std::string_view host, uint16_t port, bool smtp);

// Merges the server's folder list into the account's mailboxes: listed ones are inserted or
// updated (keeping id, hidden flag and sync cursors), unlisted ones are emptied and removed.
// Returns the mailboxes afterwards, in list order.
Result<std::vector<model::Mailbox>> sync_mailbox_list(Connection& conn, model::AccountId account,
                                                      std::span<const RemoteMailbox> listed);

// Stores a mailbox's sync cursor; absent values are written as NULL.
Result<void> set_mailbox_cursor(Connection& conn, model::MailboxId id,
                                std::optional<uint32_t> uidvalidity,
                                std::optional<int64_t> highest_modseq);
Result<void> set_mailbox_hidden(Connection& conn, model::MailboxId id, bool hidden);
// The messages linked to the mailbox without the seen flag, as the sidebar counts them.
Result<int64_t> unread_count(Connection& conn, model::MailboxId id);

// The ids of the account's calendars, ascending.
Result<std::vector<int64_t>> calendar_ids(Connection& conn, model::AccountId account);

}  // namespace vorel::store::accounts
