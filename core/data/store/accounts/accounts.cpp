// The accounts and mailboxes store: row reading, account writes and the folder-list merge.
#include "core/data/store/accounts/accounts.h"

#include <charconv>
#include <string>
#include <unordered_set>

#include "core/base/model/secret_ref.h"
#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"

namespace vorel::store::accounts {

// Both lists are spliced into statements below by string literal concatenation.
#define VOREL_ACCOUNT_COLUMNS                                                               \
  "id, kind, address, display_name, username, imap_host, imap_port, smtp_host, smtp_port, " \
  "secret_ref,\n"                                                                           \
  "     imap_security, smtp_security, smtp_auth, smtp_username, verify_certs, signature, calendar"
// A mailbox is synced once it has a cursor or delta link, on Gmail once All Mail has one. The
// local Snoozed row made for an account without such a folder (no delimiter: no server listed
// it) has nothing on a server to download, and counts as synced; once a server lists it, it
// waits for its first sync like any other.
#define VOREL_MAILBOX_COLUMNS                                                                   \
  "id, account_id, remote_id, name, role, delimiter, selectable, uidvalidity, highest_modseq, " \
  "hidden,\n"                                                                                   \
  "uidvalidity IS NOT NULL OR delta_link IS NOT NULL\n"                                         \
  "OR (role = 'snoozed' AND remote_id = 'Snoozed' AND delimiter IS NULL)\n"                     \
  "OR EXISTS (SELECT 1 FROM mailbox a JOIN account c ON c.id = a.account_id\n"                  \
  "WHERE a.account_id = mailbox.account_id AND c.kind = 'gmail' AND a.role = 'all' AND "        \
  "a.uidvalidity IS NOT NULL)"

// account_row reads these columns by position, so adding or moving one means changing its indexes
// too.
const std::string_view kAccountColumns = VOREL_ACCOUNT_COLUMNS;
// The synced expression names the outer table as mailbox, so a statement that uses this list must
// select from mailbox without an alias. mailbox_row reads the columns by position.
const std::string_view kMailboxColumns = VOREL_MAILBOX_COLUMNS;

namespace {

using model::AccountId;
using model::MailboxId;

constexpr std::string_view kAccountById =
    "SELECT " VOREL_ACCOUNT_COLUMNS " FROM account WHERE id = ?1";
// NOCASE makes "Me@X" find "me@x". SQLite folds only ASCII letters this way.
constexpr std::string_view kAccountByAddress =
    "SELECT " VOREL_ACCOUNT_COLUMNS " FROM account WHERE address = ?1 COLLATE NOCASE";
constexpr std::string_view kAllAccounts =
    "SELECT " VOREL_ACCOUNT_COLUMNS " FROM account ORDER BY id";
constexpr std::string_view kMailboxById =
    "SELECT " VOREL_MAILBOX_COLUMNS " FROM mailbox WHERE id = ?1";
// A mailbox with no role, or one not listed here such as snoozed, gets 5 and so sorts after all
// mail and before spam. Names break ties within a rank.
constexpr std::string_view kMailboxesOf =
    "SELECT " VOREL_MAILBOX_COLUMNS
    " FROM mailbox WHERE account_id = ?1 ORDER BY\n"
    "CASE role WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2\n"
    "WHEN 'archive' THEN 3 WHEN 'all' THEN 4 WHEN 'spam' THEN 6\n"
    "WHEN 'trash' THEN 7 ELSE 5 END, name";

// The columns left out, among them smtp_auth, verify_certs and signature, take the table's
// defaults.
constexpr std::string_view kInsertAccount =
    "INSERT INTO account (kind, address, display_name, username, imap_host, imap_port,\n"
    "smtp_host, smtp_port, secret_ref, imap_security, smtp_security, created)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, unixepoch())";
// Kind, secret_ref, signature and calendar are not touched. The id is ?1 although it comes last in
// the statement, so it is bound first.
constexpr std::string_view kUpdateAccount =
    "UPDATE account SET display_name = ?2, address = ?3, username = ?4, imap_host = ?5, "
    "imap_port = ?6,\n"
    "imap_security = ?7, smtp_host = ?8, smtp_port = ?9, smtp_security = ?10, smtp_auth = ?11,\n"
    "smtp_username = ?12, verify_certs = ?13\n"
    "WHERE id = ?1";

// The order matters: the search index and mailbox links are found through the account's message
// rows, so they must go before the messages do. The account row goes last. Each statement takes
// the account id as its one parameter.
constexpr std::string_view kDeleteAccount[] = {
    "DELETE FROM message_fts WHERE rowid IN (SELECT id FROM message WHERE account_id = ?1)",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement, wrapped
    "DELETE FROM message_mailbox WHERE message_id IN (SELECT id FROM message WHERE account_id = "
    "?1)",
    "DELETE FROM message WHERE account_id = ?1",
    "DELETE FROM thread_key WHERE account_id = ?1",
    "DELETE FROM thread WHERE account_id = ?1",
    "DELETE FROM mailbox WHERE account_id = ?1",
    "DELETE FROM account WHERE id = ?1",
};

// A conflict updates the row in place, so its id, sync cursor and hidden flag survive a new folder
// list. Overwriting the delimiter is also what ends the special case of a local Snoozed row once a
// server lists it.
constexpr std::string_view kUpsertMailbox =
    "INSERT INTO mailbox (account_id, remote_id, name, role, delimiter, selectable)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT (account_id, remote_id) DO UPDATE SET\n"
    "name = excluded.name, role = excluded.role,\n"
    "delimiter = excluded.delimiter, selectable = excluded.selectable";

#undef VOREL_ACCOUNT_COLUMNS
#undef VOREL_MAILBOX_COLUMNS

// Shared by the lookups by id and by address, so both word the error alike, such as "account 7".
Error account_not_found(std::string_view what) {
  return Error::not_found("account " + std::string(what));
}

// The first row of `sql` read by `reader`; none when the statement yields no row. Rows after
// the first are never read.
template <class Reader, class... A>
auto first_row(Connection& conn, std::string_view sql, Reader reader, const A&... args)
    -> Result<std::optional<typename std::invoke_result_t<Reader&, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const Row&>::value_type;
  VOREL_ASSIGN(auto st, conn.prepare(sql));
  VOREL_TRY(st.bind(args...));
  VOREL_ASSIGN(bool has, st.step());
  // No row is an empty result and not an error; the callers decide whether that means not found.
  if (!has) return std::optional<T>();
  // The value is read while the statement still stands on the row, and is then moved out before
  // the statement goes away.
  VOREL_ASSIGN(T value, reader(st.row()));
  return std::optional<T>(std::move(value));
}

// An exact text comparison with no name lookup; any other spelling counts as a remote host in
// default_security.
bool is_loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

// The indexes follow the order of VOREL_ACCOUNT_COLUMNS. The first column that does not convert
// ends the read with its error, so no half-filled account is returned.
Result<model::Account> account_row(const Row& row) {
  model::Account a;
  VOREL_ASSIGN(a.id, row.get<AccountId>(0));
  VOREL_ASSIGN(a.kind, row.get<model::AccountKind>(1));
  VOREL_ASSIGN(a.address, row.get<std::string>(2));
  VOREL_ASSIGN(a.display_name, row.get<std::string>(3));
  VOREL_ASSIGN(a.username, row.get<std::string>(4));
  VOREL_ASSIGN(a.imap_host, row.get<std::string>(5));
  VOREL_ASSIGN(a.imap_port, row.get<uint16_t>(6));
  VOREL_ASSIGN(a.smtp_host, row.get<std::string>(7));
  VOREL_ASSIGN(a.smtp_port, row.get<uint16_t>(8));
  VOREL_ASSIGN(a.secret_ref, row.get<std::string>(9));
  VOREL_ASSIGN(a.imap_security, row.get<model::Security>(10));
  VOREL_ASSIGN(a.smtp_security, row.get<model::Security>(11));
  VOREL_ASSIGN(a.smtp_auth, row.get<model::SmtpAuth>(12));
  VOREL_ASSIGN(a.smtp_username, row.get<std::string>(13));
  VOREL_ASSIGN(a.verify_certs, row.get<bool>(14));
  VOREL_ASSIGN(a.signature, row.get<std::string>(15));
  VOREL_ASSIGN(a.calendar, row.get<bool>(16));
  return a;
}

// Positions follow VOREL_MAILBOX_COLUMNS. The optional fields are the columns that may be NULL: a
// mailbox without a role, a delimiter or a sync cursor is a normal row.
Result<model::Mailbox> mailbox_row(const Row& row) {
  model::Mailbox m;
  VOREL_ASSIGN(m.id, row.get<MailboxId>(0));
  VOREL_ASSIGN(m.account_id, row.get<AccountId>(1));
  VOREL_ASSIGN(m.remote_id, row.get<std::string>(2));
  VOREL_ASSIGN(m.name, row.get<std::string>(3));
  VOREL_ASSIGN(m.role, row.get<std::optional<model::MailboxRole>>(4));
  VOREL_ASSIGN(m.delimiter, row.get<std::optional<std::string>>(5));
  VOREL_ASSIGN(m.selectable, row.get<bool>(6));
  VOREL_ASSIGN(m.uidvalidity, row.get<std::optional<uint32_t>>(7));
  VOREL_ASSIGN(m.highest_modseq, row.get<std::optional<int64_t>>(8));
  VOREL_ASSIGN(m.hidden, row.get<bool>(9));
  // Computed by the query and not stored, so it has no column to update.
  VOREL_ASSIGN(m.synced, row.get<bool>(10));
  return m;
}

Result<model::Account> account(Connection& conn, AccountId id) {
  VOREL_ASSIGN(auto found, first_row(conn, kAccountById, account_row, id));
  if (!found) return std::unexpected(account_not_found(id.to_string()));
  return std::move(*found);
}

Result<model::Mailbox> mailbox(Connection& conn, MailboxId id) {
  VOREL_ASSIGN(auto found, first_row(conn, kMailboxById, mailbox_row, id));
  if (!found) return std::unexpected(Error::not_found("mailbox " + id.to_string()));
  return std::move(*found);
}

Result<std::vector<model::Account>> accounts(Connection& conn) {
  return conn.query_map(kAllAccounts, account_row);
}

Result<std::vector<model::Mailbox>> mailboxes(Connection& conn, AccountId account) {
  return conn.query_map(kMailboxesOf, mailbox_row, account);
}

// Goes through the ordered list, so when several mailboxes share a role the first by name wins. An
// account without that role gives an empty result, not an error.
Result<std::optional<model::Mailbox>> role_mailbox(Connection& conn, AccountId account,
                                                   model::MailboxRole role) {
  VOREL_ASSIGN(auto all, mailboxes(conn, account));
  for (auto& m : all)
    if (m.role == role) return std::optional<model::Mailbox>(std::move(m));
  return std::optional<model::Mailbox>();
}

Result<model::Account> find_account(Connection& conn, std::string_view text) {
  // Text that parses as a number is taken as an id only: "12" looks up account 12, and there is no
  // second try by address when that id does not exist.
  if (auto id = text::parse_i64(text)) return account(conn, AccountId{*id});
  VOREL_ASSIGN(auto found, first_row(conn, kAccountByAddress, account_row, text));
  if (!found) return std::unexpected(account_not_found(text));
  return std::move(*found);
}

Result<model::Account> insert_account(Connection& conn, const NewAccount& n) {
  // Made before the insert because the row stores it; the returned account carries it in
  // secret_ref.
  const std::string ref = secrets::new_ref(n.address);
  // Security is worked out from host and port here, since the new account brings none of its own.
  // The last argument selects the SMTP rules.
  const model::Security imap = default_security(n.imap_host, n.imap_port, false);
  const model::Security smtp = default_security(n.smtp_host, n.smtp_port, true);
  VOREL_TRY(conn.execute(kInsertAccount, n.kind, n.address, n.display_name, n.username, n.imap_host,
                         n.imap_port, n.smtp_host, n.smtp_port, ref, imap, smtp));
  // Must directly follow the insert on the same connection, as another insert would change the
  // last row id. Reading the row back also fills in the columns the table set by default.
  return account(conn, AccountId{conn.last_insert_rowid()});
}

Result<model::Account> update_account(Connection& conn, AccountId id,
                                      const model::AccountSettings& s) {
  VOREL_TRY(conn.execute(kUpdateAccount, id, s.display_name, s.address, s.username, s.imap_host,
                         s.imap_port, s.imap_security, s.smtp_host, s.smtp_port, s.smtp_security,
                         s.smtp_auth, s.smtp_username, s.verify_certs));
  // An UPDATE that matches no row is not an error in SQL, so this read is what turns an unknown id
  // into a not-found error.
  return account(conn, id);
}

Result<void> set_signature(Connection& conn, AccountId id, std::string_view signature) {
  // Only the end is trimmed; leading space and inner line breaks stay as written. An unknown id
  // changes nothing and still succeeds.
  std::string_view kept = text::trim_end(signature);
  // A null view would bind NULL into a NOT NULL column.
  if (kept.data() == nullptr) kept = "";
  VOREL_TRY(conn.execute("UPDATE account SET signature = ?2 WHERE id = ?1", id, kept));
  return {};
}

Result<void> delete_account(Connection& conn, AccountId id) {
  // Stops at the first statement that fails. No transaction is opened here, so the deletes are all
  // or nothing only inside one held by the caller.
  for (std::string_view sql : kDeleteAccount) VOREL_TRY(conn.execute(sql, id));
  return {};
}

model::Security default_security(std::string_view host, uint16_t port, bool smtp) {
  // The port is checked before the host, so localhost on 993 still gets Tls, while localhost on
  // 143 gets None.
  if (port == (smtp ? 465 : 993)) return model::Security::Tls;
  if (is_loopback(host)) return model::Security::None;
  // For a remote host, SMTP on 587 gets Starttls, and IMAP on 143 gets Tls.
  return smtp ? model::Security::Starttls : model::Security::Tls;
}

// Makes the stored mailboxes match the server's list in three steps: write every listed folder,
// work out which unlisted ones are still needed, then remove the rest. With INBOX, Old and Snoozed
// stored, only INBOX listed and a move into Snoozed queued, Old is removed and Snoozed stays. An
// empty list removes every mailbox that no queued move or empty operation names.
Result<std::vector<model::Mailbox>> sync_mailbox_list(Connection& conn, AccountId account,
                                                      std::span<const RemoteMailbox> listed) {
  // The views point into listed, which the caller keeps alive for the whole call, so no ids are
  // copied.
  std::unordered_set<std::string_view> listed_ids;
  listed_ids.reserve(listed.size());
  for (const RemoteMailbox& r : listed) {
    VOREL_TRY(conn.execute(kUpsertMailbox, account, r.remote_id, r.name, r.role, r.delimiter,
                           r.selectable));
    listed_ids.insert(r.remote_id);
  }
  // A folder that queued operations still name stays until they have run: a Snoozed folder the
  // user just made locally is created on the server by the move that fills it, and removing it
  // first would delete the mail being moved there.
  VOREL_ASSIGN(auto queued, ops::pending_ops(conn, account));
  std::unordered_set<model::MailboxId> needed;
  for (const ops::Op& op : queued) {
    if (const auto* move = std::get_if<ops::OpKind::Move>(&op.kind.value)) {
      // Both ends of a move are kept, since the operation refers to each by its local id.
      needed.insert(move->from);
      needed.insert(move->to);
    } else if (const auto* empty = std::get_if<ops::OpKind::Empty>(&op.kind.value)) {
      needed.insert(empty->mailbox);
    }
  }
  // Read after the upserts, so that new folders are in it too; they pass the check below because
  // their remote ids are listed.
  VOREL_ASSIGN(auto stored, mailboxes(conn, account));
  for (const model::Mailbox& m : stored) {
    // Two different keys: the server's list is matched by remote id, the queued operations by
    // local id.
    if (listed_ids.contains(m.remote_id) || needed.contains(m.id)) continue;
    // The mailbox is cleared while its row still exists, and only then is the row deleted.
    VOREL_TRY(messages::clear_mailbox(conn, m.id));
    VOREL_TRY(conn.execute("DELETE FROM mailbox WHERE id = ?1", m.id));
  }
  // Read again because rows were removed since the last read; the result comes in display order.
  return mailboxes(conn, account);
}

// Writes both values together, and an empty one is stored as NULL. Without a uidvalidity the
// mailbox counts as not synced, unless it has a delta link or meets one of the other conditions in
// the column list.
Result<void> set_mailbox_cursor(Connection& conn, MailboxId id, std::optional<uint32_t> uidvalidity,
                                std::optional<int64_t> highest_modseq) {
  VOREL_TRY(conn.execute("UPDATE mailbox SET uidvalidity = ?2, highest_modseq = ?3 WHERE id = ?1",
                         id, uidvalidity, highest_modseq));
  return {};
}

// The folder-list merge does not write this column, so the choice holds across syncs.
Result<void> set_mailbox_hidden(Connection& conn, MailboxId id, bool hidden) {
  VOREL_TRY(conn.execute("UPDATE mailbox SET hidden = ?2 WHERE id = ?1", id, hidden));
  return {};
}

// A message counts when the lowest bit of its flags is clear: flags 0 and 2 are counted, 1 and 3
// are not. INDEXED BY makes SQLite refuse the statement if message_list is missing or unusable, so
// changing that index means changing this query.
Result<int64_t> unread_count(Connection& conn, MailboxId id) {
  // From the narrow index: every badge is counted again after each change.
  return conn.query_one<int64_t>(
      "SELECT count(*) FROM message_mailbox mm JOIN message m INDEXED BY message_list ON m.id = "
      "mm.message_id WHERE mm.mailbox_id = ?1 AND (m.flags & 1) = 0",
      id);
}

// Ids come in ascending order, and an account without calendars gives an empty list.
Result<std::vector<int64_t>> calendar_ids(Connection& conn, AccountId account) {
  return conn.query_all<int64_t>("SELECT id FROM calendar WHERE account_id = ?1 ORDER BY id",
                                 account);
}

}  // namespace vorel::store::accounts
