// The schema as a stored format: the whole created schema against its expected text, the data
// statements of migrations on databases that have rows, the rows every older version left
// surviving the later migrations, and the constraints and cascades on a fresh database.
#include "core/data/store/db/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/data/store/db/store.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorel::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// Reading the schema back from SQLite as text.

// Collapses runs of white space and drops it inside parentheses' edges, so that the layout of a
// stored statement does not count.
std::string normalise(std::string_view sql) {
  // White space sets a flag rather than being copied, and the single space goes out just before
  // the next visible character. Leading and trailing runs therefore vanish. For example, "CREATE
  // TABLE a (\n  id   INTEGER\n)" comes out as "CREATE TABLE a (id INTEGER)".
  std::string out;
  bool space = false;
  for (char ch : sql) {
    // The cast matters because std::isspace is undefined for a negative char, which a byte of
    // UTF-8 text can be.
    if (std::isspace(static_cast<unsigned char>(ch))) {
      space = true;
      continue;
    }
    // A space in front of an opening parenthesis is kept, so "ON event(uid)" and "ON event (uid)"
    // stay different texts. The expected schema below holds both forms, as the migrations wrote
    // them.
    if (space && !out.empty() && out.back() != '(' && ch != ')') out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// Works byte by byte, so the result has the same length and offsets as the input. checks_of relies
// on that when it searches the upper-case copy and cuts from the original.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The CHECK constraints of a CREATE TABLE statement, each with its parenthesised expression.
std::vector<std::string> checks_of(const std::string& sql) {
  // Searches a copy in capitals so that the keyword matches in either case, but copies the
  // expression from sql so that names and literals keep their spelling.
  std::vector<std::string> out;
  const std::string caps = upper(sql);
  for (auto at = caps.find("CHECK"); at != std::string::npos; at = caps.find("CHECK", at + 1)) {
    // Tells whether position i holds a character of an identifier. A position past the end counts
    // as no such character, so a keyword at the very end of the text is still handled.
    auto word = [&](std::size_t i) {
      return i < caps.size() &&
             (std::isalnum(static_cast<unsigned char>(caps[i])) || caps[i] == '_');
    };
    // Takes CHECK only as a whole word: a column called check_in or recheck is passed over. The
    // test for at > 0 comes first because at - 1 would wrap round to a huge index at position 0.
    // The 5 is the length of the keyword.
    if ((at > 0 && word(at - 1)) || word(at + 5)) continue;
    auto open = caps.find('(', at);
    if (open == std::string::npos) break;
    // Finds the parenthesis that closes the first one by counting nesting. In "((a) = (b))" the
    // depth runs 1, 2, 1, 2, 1, 0, and the loop stops at the last character with end on it.
    int depth = 0;
    auto end = open;
    for (; end < sql.size(); ++end) {
      if (sql[end] == '(') ++depth;
      if (sql[end] == ')' && --depth == 0) break;
    }
    // The + 1 takes in the closing parenthesis that end stands on.
    out.push_back("CHECK " + sql.substr(open, end - open + 1));
  }
  return out;
}

// The NULL test has to come first: SQLite hands back a null pointer for the text of a NULL column,
// and a std::string cannot be built from one. Callers choose what stands for NULL, the empty
// string by default.
std::string text_or(const Row& row, int col, std::string_view none = "") {
  if (row.is_null(col)) return std::string(none);
  return reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), col));
}

// SQLite reads a NULL column as 0 here, so callers that must tell NULL from zero need text_or
// instead.
int64_t int_of(const Row& row, int col) { return sqlite3_column_int64(row.raw(), col); }

// Every row of a query as text, its columns joined by '|' and NULL written as NULL.
Result<std::vector<std::string>> rows_of(Connection& c, std::string_view sql) {
  // Values pass through SQLite's text conversion, so the integer 5 and the text '5' give the same
  // line, and an empty text leaves nothing between its bars, as in "tls|tls|same||1". Where such a
  // difference matters, the query itself has to show it, as select_lists does with quote().
  return c.query_map(sql, [](const Row& row) -> Result<std::string> {
    std::string line;
    for (int i = 0, n = sqlite3_column_count(row.raw()); i < n; ++i) {
      if (i) line += '|';
      line += text_or(row, i, "NULL");
    }
    return line;
  });
}

// Describes an index in the form describe_table needs: a count of 1 puts the key on its column's
// line, and a larger count makes it a table constraint of its own.
struct Key {
  std::string columns;  // "a, b", each with its collation when not BINARY
  int64_t count = 0;
  // The bare name, without a collation, because it is used to look the column up. It stays empty
  // for a key of several columns.
  std::string single;  // the column when there is one
};

// The columns of an index, as a key of a table constraint.
Result<Key> key_of(Connection& c, const std::string& index) {
  VOREL_ASSIGN(auto cols, c.query_map(
                              "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 "
                              "ORDER BY seqno",
                              [](const Row& r) -> Result<std::pair<std::string, std::string>> {
                                return std::pair(text_or(r, 0), text_or(r, 1));
                              },
                              index));
  Key key;
  for (const auto& [name, coll] : cols) {
    // The old value of count is tested and then raised, so the first column gets no comma in
    // front: two columns give "mailbox_id, thread_id" and a count of 2.
    if (key.count++) key.columns += ", ";
    key.columns += name;
    // BINARY is SQLite's default and is left out, so most keys read as plain names. describe_table
    // later searches for this " COLLATE " text, so the spacing and capitals here must match it.
    if (coll != "BINARY") key.columns += " COLLATE " + coll;
  }
  if (key.count == 1) key.single = cols[0].first;
  return key;
}

// One table: its columns with their type, key, NOT NULL, UNIQUE, collation, reference and
// default in the order a CREATE TABLE statement writes them; then its table constraints, and its
// indexes and triggers as their statements. A collation shows only on a key column, the only
// place the pragmas report it.
Result<std::vector<std::string>> describe_table(Connection& c, const std::string& name, bool wr) {
  std::vector<std::string> out{"table " + name + (wr ? " WITHOUT ROWID" : "")};
  VOREL_ASSIGN(auto created,
               c.query_one<std::string>(
                   "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", name));
  const std::string sql = normalise(created);

  struct Column {
    std::string name, type, dflt;
    bool notnull = false, pk = false, autoincrement = false, unique = false, hidden = false;
    std::string collate, references;
  };
  VOREL_ASSIGN(auto columns, c.query_map(
                                 "SELECT name, type, \"notnull\", dflt_value, hidden "
                                 "FROM pragma_table_xinfo(?1) ORDER BY cid",
                                 [](const Row& r) -> Result<Column> {
                                   // A default arrives as the text of its expression, so DEFAULT
                                   // '' is two quote characters and not an empty string. An empty
                                   // dflt therefore means that the column has no default, and the
                                   // line below can test for just that.
                                   Column col{text_or(r, 0), text_or(r, 1), text_or(r, 3)};
                                   col.notnull = int_of(r, 2) != 0;
                                   col.hidden = int_of(r, 4) != 0;
                                   return col;
                                 },
                                 name));
  // Looks a column up by name and returns a reference into columns, through which the later steps
  // set their flags. The name must belong to this table, because the result of the search is
  // dereferenced without a check, and columns must not grow or shrink once references are in use.
  auto column = [&](const std::string& n) -> Column& {
    return *std::find_if(columns.begin(), columns.end(), [&](auto& col) { return col.name == n; });
  };
  // Collects the constraints that span several columns and so cannot stand on one column's line.
  // They are written after the columns, in the order found: keys first, then foreign keys.
  std::vector<std::string> constraints;

  // Primary keys and UNIQUE constraints, through the indexes SQLite makes for them.
  VOREL_ASSIGN(auto keys, c.query_map(
                              "SELECT name, origin FROM pragma_index_list(?1) "
                              "WHERE origin <> 'c' ORDER BY name",
                              [](const Row& r) -> Result<std::pair<std::string, std::string>> {
                                return std::pair(text_or(r, 0), text_or(r, 1));
                              },
                              name));
  // Becomes true when SQLite reports an index for the primary key, as it does for a text or
  // composite key and for a WITHOUT ROWID table. If it stays false, the key has to be read from
  // the column list instead.
  bool pk_index = false;
  for (const auto& [index, origin] : keys) {
    // The query above skips origin 'c', the indexes made by CREATE INDEX. What remains covers real
    // columns and no expressions, so the names key_of returns can be found in columns.
    VOREL_ASSIGN(auto key, key_of(c, index));
    const bool pk = origin == "pk";
    pk_index |= pk;
    // A composite key goes to the table constraints with its columns in key order: mailbox_thread
    // gives "PRIMARY KEY (mailbox_id, thread_id)".
    if (key.count != 1) {
      constraints.push_back((pk ? "PRIMARY KEY (" : "UNIQUE (") + key.columns + ")");
      continue;
    }
    // A key of one column is shown on the column whether it was declared there or as a table
    // constraint. Both mean the same to SQLite, so moving it from one form to the other does not
    // change the described text.
    auto& col = column(key.single);
    (pk ? col.pk : col.unique) = true;
    // The position is that of the space before COLLATE, so + 1 drops the space and keeps the
    // keyword. The key "address COLLATE NOCASE" leaves "COLLATE NOCASE" for the column.
    if (auto at = key.columns.find(" COLLATE "); at != std::string::npos)
      col.collate = key.columns.substr(at + 1);
  }
  // A rowid table's INTEGER PRIMARY KEY has no index of its own.
  if (!pk_index) {
    VOREL_ASSIGN(auto pks,
                 c.query_all<std::string>(
                     "SELECT name FROM pragma_table_xinfo(?1) WHERE pk > 0 ORDER BY pk", name));
    if (pks.size() == 1) {
      column(pks[0]).pk = true;
      // SQLite allows AUTOINCREMENT only on a single INTEGER PRIMARY KEY, so finding the word in
      // the table's statement is enough to assign it to this column.
      column(pks[0]).autoincrement = upper(sql).find("AUTOINCREMENT") != std::string::npos;
    }
    if (pks.size() > 1) {
      std::string list;
      for (const auto& p : pks) list += (list.empty() ? "" : ", ") + p;
      constraints.push_back("PRIMARY KEY (" + list + ")");
    }
  }

  // One row of the foreign key list, which stands for one column pair. The rows of a composite key
  // share an id and repeat the table and the actions.
  struct Fk {
    int64_t id;
    std::string from, table, to, on_update, on_delete;
  };
  // Ordering by id and then seq puts the rows of one key next to each other and its columns in
  // their declared order. The grouping loop below depends on both.
  VOREL_ASSIGN(auto fks, c.query_map(
                             "SELECT id, \"from\", \"table\", \"to\", on_update, on_delete "
                             "FROM pragma_foreign_key_list(?1) ORDER BY id, seq",
                             [](const Row& r) -> Result<Fk> {
                               return Fk{int_of(r, 0),  text_or(r, 1), text_or(r, 2),
                                         text_or(r, 3), text_or(r, 4), text_or(r, 5)};
                             },
                             name));
  // Takes one foreign key per turn: i is the first row of the group and j moves to the first row
  // with another id. With ids 0, 1, 1 the first turn covers row 0 and the second covers rows 1 and
  // 2. There is no step in the loop header because i jumps to j at the end.
  for (std::size_t i = 0; i < fks.size();) {
    std::size_t j = i;
    std::string from, to;
    for (; j < fks.size() && fks[j].id == fks[i].id; ++j) {
      from += (from.empty() ? "" : ", ") + fks[j].from;
      to += (to.empty() ? "" : ", ") + fks[j].to;
    }
    // The target column is NULL when a reference names just the table, and text_or turns that into
    // an empty string. The parentheses are then left out, as the statement had none.
    std::string ref = "REFERENCES " + fks[i].table + (to.empty() ? "" : "(" + to + ")");
    // NO ACTION is what SQLite reports when no action was declared, so it is dropped here and for
    // updates, which keeps the text to what differs from the default.
    if (fks[i].on_delete != "NO ACTION") ref += " ON DELETE " + fks[i].on_delete;
    if (fks[i].on_update != "NO ACTION") ref += " ON UPDATE " + fks[i].on_update;
    // With one column in the group, from is a plain column name and can be looked up. With more it
    // is a joined list, so the key has to be a table constraint.
    if (j - i == 1)
      column(from).references = ref;
    else
      constraints.push_back("FOREIGN KEY (" + from + ") " + ref);
    i = j;
  }

  // The order of the parts is fixed and the expected text follows it, for example "  address TEXT
  // PRIMARY KEY NOT NULL COLLATE NOCASE". Changing the order, or the two spaces in front, changes
  // the lines of kExpectedSchema.
  for (const auto& col : columns) {
    std::string line = "  " + col.name;
    if (!col.type.empty()) line += " " + col.type;
    if (col.pk) line += " PRIMARY KEY";
    if (col.autoincrement) line += " AUTOINCREMENT";
    if (col.notnull) line += " NOT NULL";
    if (col.unique) line += " UNIQUE";
    if (!col.collate.empty()) line += " " + col.collate;
    if (!col.references.empty()) line += " " + col.references;
    if (!col.dflt.empty()) line += " DEFAULT " + col.dflt;
    if (col.hidden) line += " HIDDEN";
    out.push_back(line);
  }
  // Constraints over several columns come before the CHECK expressions, whatever order the CREATE
  // TABLE statement had them in.
  for (const auto& con : constraints) out.push_back("  " + con);
  for (const auto& check : checks_of(sql)) out.push_back("  " + check);
  // The indexes SQLite makes for PRIMARY KEY and UNIQUE have no statement, so their sql is NULL.
  // Leaving them out avoids showing a key twice, as the lines above already give it. Sorting by
  // type puts indexes ahead of triggers.
  VOREL_ASSIGN(auto statements,
               c.query_all<std::string>("SELECT sql FROM sqlite_schema WHERE tbl_name = ?1 AND "
                                        "type IN ('index', 'trigger') AND sql IS NOT NULL "
                                        "ORDER BY type, name",
                                        name));
  for (const auto& s : statements) out.push_back("  " + normalise(s));
  return out;
}

// The whole schema, tables in name order; full-text tables as their statement, without the
// shadow tables that FTS5 keeps for itself.
Result<std::string> describe_schema(Connection& c) {
  // The shadow tables of FTS5 have the type 'shadow' and so fall outside the two types asked for.
  // The name test drops SQLite's own tables, such as sqlite_schema, whose prefix is reserved for
  // it.
  VOREL_ASSIGN(auto tables,
               c.query_map("SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main' "
                           "AND type IN ('table', 'virtual') AND name NOT LIKE 'sqlite%' "
                           "ORDER BY name",
                           [](const Row& r) -> Result<std::tuple<std::string, std::string, bool>> {
                             return std::tuple(text_or(r, 0), text_or(r, 1), int_of(r, 2) != 0);
                           }));
  std::string out;
  for (const auto& [name, type, wr] : tables) {
    if (type == "virtual") {
      VOREL_ASSIGN(auto sql,
                   c.query_one<std::string>("SELECT sql FROM sqlite_schema WHERE name = ?1", name));
      out += normalise(sql) + "\n";
      continue;
    }
    VOREL_ASSIGN(auto lines, describe_table(c, name, wr));
    for (const auto& l : lines) out += l + "\n";
  }
  // Views come after the tables, so a migration that adds one appends its text to the end of the
  // expected schema instead of placing it by name.
  VOREL_ASSIGN(auto views, c.query_all<std::string>(
                               "SELECT sql FROM sqlite_schema WHERE type = 'view' ORDER BY name"));
  for (const auto& v : views) out += normalise(v) + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The expected schema. Tables in name order; in each, the columns in their stored order, then
// table constraints, then index and trigger statements in name order. A new table or index is
// new lines here.

constexpr std::string_view kExpectedSchema = R"(table account
  id INTEGER PRIMARY KEY
  kind TEXT NOT NULL
  address TEXT NOT NULL
  display_name TEXT NOT NULL DEFAULT ''
  username TEXT NOT NULL
  imap_host TEXT NOT NULL DEFAULT ''
  imap_port INTEGER NOT NULL DEFAULT 993
  smtp_host TEXT NOT NULL DEFAULT ''
  smtp_port INTEGER NOT NULL DEFAULT 465
  secret_ref TEXT NOT NULL UNIQUE
  created INTEGER NOT NULL
  imap_security TEXT NOT NULL DEFAULT 'tls'
  smtp_security TEXT NOT NULL DEFAULT 'starttls'
  smtp_auth TEXT NOT NULL DEFAULT 'same'
  smtp_username TEXT NOT NULL DEFAULT ''
  verify_certs INTEGER NOT NULL DEFAULT 1
  signature TEXT NOT NULL DEFAULT ''
  calendar INTEGER NOT NULL DEFAULT 0
  caldav_url TEXT
table added_copy
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  uid TEXT NOT NULL
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE
  remote_id TEXT NOT NULL
  organizer TEXT NOT NULL
  written TEXT NOT NULL
  PRIMARY KEY (account_id, uid)
table agent
  id INTEGER PRIMARY KEY
  name TEXT NOT NULL UNIQUE
  state TEXT NOT NULL DEFAULT 'pending'
  first_seen INTEGER NOT NULL
  last_seen INTEGER NOT NULL
table agent_grant WITHOUT ROWID
  agent_id INTEGER NOT NULL REFERENCES agent(id) ON DELETE CASCADE
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  class TEXT NOT NULL
  PRIMARY KEY (agent_id, account_id, class)
table ai_summary
  thread_id INTEGER PRIMARY KEY REFERENCES thread(id) ON DELETE CASCADE
  last_message INTEGER NOT NULL
  model TEXT NOT NULL
  text TEXT NOT NULL
  at INTEGER NOT NULL
table ai_triage
  message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE
  category TEXT NOT NULL
  needs_reply INTEGER NOT NULL
  model TEXT NOT NULL
  at INTEGER NOT NULL
  CREATE INDEX ai_triage_reply ON ai_triage (needs_reply) WHERE needs_reply = 1
table audit
  id INTEGER PRIMARY KEY
  agent_id INTEGER
  tool TEXT NOT NULL
  summary TEXT NOT NULL
  outcome TEXT NOT NULL
  at INTEGER NOT NULL
table calendar
  id INTEGER PRIMARY KEY
  account_id INTEGER REFERENCES account(id) ON DELETE CASCADE
  source TEXT NOT NULL
  remote_id TEXT NOT NULL
  name TEXT NOT NULL
  color TEXT
  zone TEXT
  access TEXT NOT NULL DEFAULT 'read'
  shown INTEGER NOT NULL DEFAULT 0
  counts_as_busy INTEGER NOT NULL DEFAULT 1
  notify INTEGER NOT NULL DEFAULT 1
  default_reminder INTEGER
  is_default INTEGER NOT NULL DEFAULT 0
  cursor TEXT
  synced INTEGER
  user_color TEXT
  refresh INTEGER
  CREATE UNIQUE INDEX calendar_remote ON calendar(ifnull(account_id, 0), source, remote_id)
table draft
  id INTEGER PRIMARY KEY
  account_id INTEGER REFERENCES account(id) ON DELETE CASCADE
  to_addrs TEXT NOT NULL DEFAULT ''
  cc_addrs TEXT NOT NULL DEFAULT ''
  bcc_addrs TEXT NOT NULL DEFAULT ''
  subject TEXT NOT NULL DEFAULT ''
  body TEXT NOT NULL DEFAULT ''
  in_reply_to TEXT
  refs TEXT NOT NULL DEFAULT ''
  replying_to INTEGER
  attachments TEXT NOT NULL DEFAULT ''
  server_message_id TEXT
  state TEXT NOT NULL DEFAULT 'editing'
  dirty INTEGER NOT NULL DEFAULT 0
  updated INTEGER NOT NULL
table event
  id INTEGER PRIMARY KEY
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE
  remote_id TEXT NOT NULL
  etag TEXT
  uid TEXT NOT NULL
  recurrence_id TEXT NOT NULL DEFAULT ''
  data TEXT NOT NULL
  title TEXT NOT NULL
  status TEXT NOT NULL
  my_response TEXT
  sequence INTEGER NOT NULL DEFAULT 0
  blob TEXT
  changed_locally INTEGER NOT NULL DEFAULT 0
  location TEXT NOT NULL DEFAULT ''
  show_as TEXT NOT NULL DEFAULT 'busy'
  meeting_provider TEXT
  join_url TEXT
  has_attendees INTEGER NOT NULL DEFAULT 0
  alarms TEXT
  alarm_lead INTEGER
  UNIQUE (calendar_id, remote_id, recurrence_id)
  CREATE INDEX event_alarm_lead ON event(alarm_lead) WHERE alarm_lead IS NOT NULL
  CREATE INDEX event_by_uid ON event(uid, recurrence_id)
  CREATE INDEX event_item ON event(calendar_id, remote_id, etag)
  CREATE INDEX event_master ON event (calendar_id, (CASE WHEN json_valid(data) THEN json_extract(data, '$.master_id') END))
  CREATE INDEX event_uid ON event(calendar_id, uid)
table forgotten_address WITHOUT ROWID
  address TEXT PRIMARY KEY NOT NULL COLLATE NOCASE
  at INTEGER NOT NULL
table header_scan
  message_id INTEGER PRIMARY KEY
table invitation
  message_id INTEGER NOT NULL REFERENCES message(id) ON DELETE CASCADE
  uid TEXT NOT NULL
  recurrence_id TEXT NOT NULL DEFAULT ''
  sequence INTEGER NOT NULL DEFAULT 0
  method TEXT NOT NULL
  organizer TEXT NOT NULL DEFAULT ''
  ends INTEGER NOT NULL DEFAULT 0
  timing TEXT NOT NULL DEFAULT ''
  PRIMARY KEY (message_id, uid, recurrence_id)
  CREATE INDEX invitation_request_ends ON invitation(ends) WHERE method = 'REQUEST'
  CREATE INDEX invitation_uid ON invitation(uid)
table invitation_answer
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  uid TEXT NOT NULL
  recurrence_id TEXT NOT NULL DEFAULT ''
  answer TEXT NOT NULL
  note TEXT NOT NULL DEFAULT ''
  notify INTEGER NOT NULL DEFAULT 1
  reply INTEGER
  version TEXT
  proposed_start INTEGER
  proposed_end INTEGER
  PRIMARY KEY (account_id, uid, recurrence_id)
table invitation_scan
  message_id INTEGER PRIMARY KEY
table mailbox
  id INTEGER PRIMARY KEY
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  remote_id TEXT NOT NULL
  name TEXT NOT NULL
  role TEXT
  delimiter TEXT
  selectable INTEGER NOT NULL DEFAULT 1
  uidvalidity INTEGER
  highest_modseq INTEGER
  delta_link TEXT
  hidden INTEGER NOT NULL DEFAULT 0
  UNIQUE (account_id, remote_id)
table mailbox_thread WITHOUT ROWID
  mailbox_id INTEGER NOT NULL REFERENCES mailbox(id) ON DELETE CASCADE
  thread_id INTEGER NOT NULL
  message_id INTEGER NOT NULL
  sender_key TEXT NOT NULL
  subject_key TEXT NOT NULL
  PRIMARY KEY (mailbox_id, thread_id)
  CREATE INDEX mailbox_thread_date ON mailbox_thread (mailbox_id, message_id)
  CREATE INDEX mailbox_thread_sender ON mailbox_thread (mailbox_id, sender_key = '', sender_key, message_id DESC)
  CREATE INDEX mailbox_thread_sender_desc ON mailbox_thread (mailbox_id, sender_key = '', sender_key DESC, message_id DESC)
  CREATE INDEX mailbox_thread_subject ON mailbox_thread (mailbox_id, subject_key = '', subject_key, message_id DESC)
  CREATE INDEX mailbox_thread_subject_desc ON mailbox_thread (mailbox_id, subject_key = '', subject_key DESC, message_id DESC)
table message
  id INTEGER PRIMARY KEY
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  remote_id TEXT NOT NULL
  thread_id INTEGER NOT NULL
  message_id TEXT
  date INTEGER NOT NULL
  from_name TEXT NOT NULL DEFAULT ''
  from_addr TEXT NOT NULL DEFAULT ''
  to_addrs TEXT NOT NULL DEFAULT ''
  cc_addrs TEXT NOT NULL DEFAULT ''
  subject TEXT NOT NULL DEFAULT ''
  snippet TEXT NOT NULL DEFAULT ''
  flags INTEGER NOT NULL DEFAULT 0
  has_attachments INTEGER NOT NULL DEFAULT 0
  size INTEGER NOT NULL DEFAULT 0
  blob TEXT
  list_id TEXT
  list_unsubscribe TEXT
  UNIQUE (account_id, remote_id)
  CREATE INDEX message_answered ON message(from_addr COLLATE NOCASE) WHERE (flags & 4) != 0
  CREATE INDEX message_attachments ON message (id, thread_id) WHERE has_attachments = 1
  CREATE INDEX message_id_thread ON message (id, thread_id)
  CREATE INDEX message_list ON message (id, thread_id, flags, from_addr, list_id, list_unsubscribe)
  CREATE INDEX message_msgid ON message (account_id, message_id)
  CREATE INDEX message_no_blob ON message (account_id, id) WHERE blob IS NULL
  CREATE INDEX message_thread ON message (thread_id, id)
  CREATE TRIGGER mailbox_thread_rekey AFTER UPDATE OF from_name, from_addr, subject ON message BEGIN UPDATE mailbox_thread SET sender_key = vorel_sender_key(new.from_name, new.from_addr), subject_key = vorel_subject_key(new.subject) WHERE mailbox_id IN (SELECT mailbox_id FROM message_mailbox WHERE message_id = new.id) AND thread_id = new.thread_id AND message_id = new.id; END
  CREATE TRIGGER mailbox_thread_rethread AFTER UPDATE OF thread_id ON message WHEN new.thread_id IS NOT old.thread_id BEGIN INSERT INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key, subject_key) SELECT x.mailbox_id, new.thread_id, new.id, vorel_sender_key(new.from_name, new.from_addr), vorel_subject_key(new.subject) FROM message_mailbox x WHERE x.message_id = new.id ON CONFLICT (mailbox_id, thread_id) DO UPDATE SET message_id = excluded.message_id, sender_key = excluded.sender_key, subject_key = excluded.subject_key WHERE excluded.message_id > mailbox_thread.message_id; INSERT OR REPLACE INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key, subject_key) SELECT t.mailbox_id, t.thread_id, m.id, vorel_sender_key(m.from_name, m.from_addr), vorel_subject_key(m.subject) FROM mailbox_thread t JOIN message m ON m.id = (SELECT r.id FROM message r WHERE r.thread_id = t.thread_id AND EXISTS (SELECT 1 FROM message_mailbox x WHERE x.mailbox_id = t.mailbox_id AND x.message_id = r.id) ORDER BY r.id DESC LIMIT 1) WHERE t.mailbox_id IN (SELECT mailbox_id FROM message_mailbox WHERE message_id = new.id) AND t.thread_id = old.thread_id AND t.message_id = new.id; DELETE FROM mailbox_thread WHERE mailbox_id IN (SELECT mailbox_id FROM message_mailbox WHERE message_id = new.id) AND thread_id = old.thread_id AND message_id = new.id; END
  CREATE TRIGGER message_id_retired AFTER DELETE ON message BEGIN INSERT INTO message_id_mark (second, last) VALUES (old.id >> 20, old.id) ON CONFLICT (second) DO UPDATE SET last = max(last, excluded.last); END
  CREATE TRIGGER message_thread_version_drop AFTER DELETE ON message BEGIN UPDATE message_thread_version SET version = version + 1; END
  CREATE TRIGGER message_thread_version_move AFTER UPDATE OF id, thread_id ON message WHEN new.id IS NOT old.id OR new.thread_id IS NOT old.thread_id BEGIN UPDATE message_thread_version SET version = version + 1; END
CREATE VIRTUAL TABLE message_fts USING fts5(subject, sender, recipients, body, content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')
table message_id_mark
  second INTEGER PRIMARY KEY
  last INTEGER NOT NULL
table message_mailbox WITHOUT ROWID
  mailbox_id INTEGER NOT NULL REFERENCES mailbox(id) ON DELETE CASCADE
  message_id INTEGER NOT NULL REFERENCES message(id) ON DELETE CASCADE
  uid INTEGER
  PRIMARY KEY (mailbox_id, message_id)
  CREATE INDEX message_mailbox_message ON message_mailbox (message_id)
  CREATE INDEX message_mailbox_uid ON message_mailbox (mailbox_id, uid)
  CREATE TRIGGER mailbox_thread_link AFTER INSERT ON message_mailbox BEGIN INSERT INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key, subject_key) SELECT new.mailbox_id, m.thread_id, m.id, vorel_sender_key(m.from_name, m.from_addr), vorel_subject_key(m.subject) FROM message m WHERE m.id = new.message_id ON CONFLICT (mailbox_id, thread_id) DO UPDATE SET message_id = excluded.message_id, sender_key = excluded.sender_key, subject_key = excluded.subject_key WHERE excluded.message_id > mailbox_thread.message_id; END
  CREATE TRIGGER mailbox_thread_unlink AFTER DELETE ON message_mailbox BEGIN INSERT OR REPLACE INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key, subject_key) SELECT t.mailbox_id, t.thread_id, m.id, vorel_sender_key(m.from_name, m.from_addr), vorel_subject_key(m.subject) FROM mailbox_thread t JOIN message m ON m.id = (SELECT r.id FROM message r WHERE r.thread_id = t.thread_id AND EXISTS (SELECT 1 FROM message_mailbox x WHERE x.mailbox_id = t.mailbox_id AND x.message_id = r.id) ORDER BY r.id DESC LIMIT 1) WHERE t.mailbox_id = old.mailbox_id AND t.message_id = old.message_id AND EXISTS (SELECT 1 FROM mailbox b WHERE b.id = old.mailbox_id); DELETE FROM mailbox_thread WHERE mailbox_id = old.mailbox_id AND message_id = old.message_id; END
table message_thread_version
  version INTEGER NOT NULL
table occurrence
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE
  series_id INTEGER NOT NULL REFERENCES event(id) ON DELETE CASCADE
  event_id INTEGER NOT NULL REFERENCES event(id) ON DELETE CASCADE
  start_utc INTEGER
  end_utc INTEGER
  start_day INTEGER
  end_day INTEGER
  busy INTEGER NOT NULL
  CHECK ((start_utc IS NULL) = (end_utc IS NULL) AND (start_day IS NULL) = (end_day IS NULL) AND (start_utc IS NULL) <> (start_day IS NULL))
  CREATE INDEX occurrence_day ON occurrence(start_day, end_day, calendar_id, event_id, busy) WHERE start_day IS NOT NULL
  CREATE INDEX occurrence_day_length ON occurrence(end_day - start_day) WHERE start_day IS NOT NULL
  CREATE INDEX occurrence_event ON occurrence(event_id)
  CREATE INDEX occurrence_series ON occurrence(series_id)
  CREATE INDEX occurrence_utc ON occurrence(start_utc, end_utc, calendar_id, event_id, busy) WHERE start_utc IS NOT NULL
  CREATE INDEX occurrence_utc_length ON occurrence(end_utc - start_utc) WHERE start_utc IS NOT NULL
table op
  id INTEGER PRIMARY KEY
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  kind TEXT NOT NULL
  messages TEXT NOT NULL
  from_mailbox INTEGER
  to_mailbox INTEGER
  add_flags INTEGER NOT NULL DEFAULT 0
  remove_flags INTEGER NOT NULL DEFAULT 0
  state TEXT NOT NULL DEFAULT 'pending'
  attempts INTEGER NOT NULL DEFAULT 0
  error TEXT
  created INTEGER NOT NULL
  tried INTEGER NOT NULL DEFAULT 0
  CREATE INDEX op_pending ON op (account_id, id) WHERE state = 'pending'
table outbox
  id INTEGER PRIMARY KEY
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  draft_id INTEGER
  blob TEXT NOT NULL
  message_id TEXT NOT NULL
  sender TEXT NOT NULL
  recipients TEXT NOT NULL
  replying_to INTEGER
  send_after INTEGER NOT NULL
  state TEXT NOT NULL DEFAULT 'queued'
  attempts INTEGER NOT NULL DEFAULT 0
  error TEXT
  created INTEGER NOT NULL
  CREATE INDEX outbox_queued ON outbox (account_id, send_after) WHERE state = 'queued'
table reminder
  id INTEGER PRIMARY KEY
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  message_id TEXT NOT NULL
  sent_at INTEGER NOT NULL
  remind_at INTEGER NOT NULL
  thread_id INTEGER
  fired INTEGER NOT NULL DEFAULT 0
  CREATE INDEX reminder_due ON reminder (account_id, remind_at) WHERE fired = 0
  CREATE INDEX reminder_fired ON reminder (thread_id) WHERE fired = 1
table section
  id INTEGER PRIMARY KEY
  name TEXT NOT NULL
  position INTEGER NOT NULL
  query TEXT NOT NULL
table sent_copy
  outbox_id INTEGER PRIMARY KEY REFERENCES outbox(id) ON DELETE CASCADE
  attempts INTEGER NOT NULL DEFAULT 0
table series_built
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE
  uid TEXT NOT NULL
  start INTEGER NOT NULL
  zone TEXT NOT NULL
  expansion INTEGER NOT NULL DEFAULT 0
  PRIMARY KEY (calendar_id, uid)
table setting WITHOUT ROWID
  key TEXT PRIMARY KEY NOT NULL
  value TEXT NOT NULL
table settled_reply
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  message_id TEXT NOT NULL
  PRIMARY KEY (account_id, message_id)
table smime_scan
  message_id INTEGER PRIMARY KEY
table snippet
  id INTEGER PRIMARY KEY
  name TEXT NOT NULL
  body TEXT NOT NULL DEFAULT ''
table snooze
  id INTEGER PRIMARY KEY
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
  thread_id INTEGER NOT NULL
  wake_at INTEGER NOT NULL
  state TEXT NOT NULL DEFAULT 'sleeping'
  op_id INTEGER
  CREATE INDEX snooze_due ON snooze (account_id, wake_at) WHERE state = 'sleeping'
table text_pending
  message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE
  body_text TEXT
table thread
  id INTEGER PRIMARY KEY
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
table thread_key WITHOUT ROWID
  account_id INTEGER NOT NULL
  key TEXT NOT NULL
  thread_id INTEGER NOT NULL
  PRIMARY KEY (account_id, key)
  CREATE INDEX thread_key_thread ON thread_key (thread_id)
table trusted_sender
  address TEXT PRIMARY KEY COLLATE NOCASE
table vip WITHOUT ROWID
  address TEXT PRIMARY KEY NOT NULL COLLATE NOCASE
)";

// Compares a newly created database with the text above, so a change to what the migrations
// produce fails here until kExpectedSchema is changed with it. Layout inside statements does not
// count, but the order of columns does.
TEST(Schema, IsTheStoredFormat) {
  // The version constant and the length of the list have to move together: adding a migration
  // without raising kSchemaVersion, or the reverse, fails here.
  EXPECT_EQ(schema::migrations().size(), static_cast<std::size_t>(kSchemaVersion));
  TempDir dir;
  // The directory is new, so there is no database to open and the store has to build one by
  // running the whole list.
  auto store = Store::open(dir / "vorel.sqlite").value();
  auto text = store.read(describe_schema);
  // This is an ASSERT because the next line dereferences the result, which holds no text when a
  // query failed.
  ASSERT_TRUE(text) << text.error().text();
  // The schema is compared as one string, so a missing, extra or misplaced line counts as a
  // difference, including a table that nobody added to the expected text.
  EXPECT_EQ(*text, kExpectedSchema);
}

// ---------------------------------------------------------------------------------------------
// Databases that older versions left behind.

// Opens db as an older program would have, with the store's connection settings.
Connection open_old(const fs::path& db) {
  // The create flag lets the same helper start from nothing, which gives a database at version 0.
  // No migration runs here; the caller decides how far to go.
  auto conn = Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  EXPECT_TRUE(configure(conn, 2000));
  EXPECT_TRUE(conn.query_one<std::string>("PRAGMA journal_mode = WAL"));
  return conn;
}

// Runs migrations up to version k on conn, which is at an earlier version.
void migrate_to(Connection& conn, std::size_t k) {
  // The first k entries are exactly migrations 1 to k. With k = 0 the span is empty, and k must
  // not be larger than the list. Passing a shortened list is what stops the database at an old
  // version.
  auto done = migrate(conn, schema::migrations().first(k));
  // A failed ASSERT leaves this helper and not the test that called it. The test is marked as
  // failed but goes on, so the first message printed is the one to read. The same holds for
  // run_sql.
  ASSERT_TRUE(done) << "migration " << k << ": " << done.error().text();
}

// The text in what goes into the failure message to say which group of statements failed, since
// the statements themselves are long.
void run_sql(Connection& conn, std::string_view statements, std::string_view what) {
  auto done = conn.execute_batch(statements);
  ASSERT_TRUE(done) << what << ": " << done.error().text();
}

// The rows of a query as rows_of gives them; a failing query fails the test.
std::vector<std::string> query(Connection& conn, std::string_view sql) {
  auto rows = rows_of(conn, sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().text();
  // After a failure an empty list is returned, so the caller can compare it without touching a
  // missing value. The error text was reported just above.
  return rows.value_or(std::vector<std::string>{});
}

// Uses columns the account table has had since migration 1, so it can be inserted at whichever
// version a case starts from. Rows in the cases refer to it as account 1.
constexpr std::string_view kAccount =
    "INSERT INTO account (id, kind, address, username, secret_ref, created) "
    "VALUES (1, 'imap', 'me@x', 'me', 'r1', 0);";

// The data statements of the migrations, each on rows present just before it runs.
TEST(Schema, DataStatementsActOnExistingRows) {
  // One data statement to check. The seed goes in one version before the migration, and the query
  // runs after the store has brought the database to the newest version.
  struct Case {
    std::size_t migration;
    std::string seed;  // after kAccount, on a database one migration older
    const char* query;
    // The result is read at the newest version and not right after the migration under test.
    // Expected rows therefore also have to hold after the later migrations, and a later one that
    // touches the same rows changes what is expected here.
    std::vector<std::string> rows;
  };
  // The prefix ends with VALUES so that a case adds just its tuples. In the case for 6, message 1
  // has a blob and no list id and is queued; message 2 has a list id and message 3 has no blob, so
  // both are left out. The case for 19 likewise leaves out a message without a blob, one whose
  // blob begins with "synth:" and one without attachments.
  const std::string message =
      "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, has_attachments, "
      "list_id) VALUES ";
  // Three calendars of different sources, each with a cursor and a sync time, so that a statement
  // meant for 'graph' shows at once if it touches the others. Migration 18 removes events 10 and
  // 11 with their occurrence, while 28 keeps them and clears their etag. Both clear the cursor and
  // sync time of calendar 1 and leave 2 and 3 as they were.
  const std::string calendars =
      "INSERT INTO calendar (id, account_id, source, remote_id, name, cursor, synced) VALUES "
      "(1, 1, 'graph', 'g', 'G', 'c1', 5), (2, 1, 'caldav', 'd', 'D', 'c2', 6), "
      "(3, NULL, 'local', 'l', 'L', 'c3', 7);"
      "INSERT INTO event (id, calendar_id, remote_id, etag, uid, data, title, status) VALUES "
      "(10, 1, 'e1', 'a', 'u1', '{}', 'T', 'confirmed'), (11, 1, 'e2', 'b', 'u2', '{}', 'T', "
      "'confirmed'), (20, 2, 'e3', 'c', 'u3', '{}', 'T', 'confirmed');"
      "INSERT INTO occurrence (calendar_id, series_id, event_id, start_utc, end_utc, busy) VALUES "
      "(1, 10, 10, 0, 1, 1), (2, 20, 20, 0, 1, 1);";
  // The two dates are worked out by SQLite when the test runs, because the migration's choice
  // depends on age. A fixed date would cross the limit as time passes. Of the messages with an
  // ordinary blob, the one 10 days old is queued and the one 500 days old is not.
  const std::string recent = "CAST(strftime('%s', 'now') AS INTEGER) - 10 * 86400";
  const std::string old = "CAST(strftime('%s', 'now') AS INTEGER) - 500 * 86400";
  // Gives one line per calendar: id, cursor, sync time, its events as id:etag, and its number of
  // occurrences, for example "2|c2|6|20:c|1". The inner select sorts the events before they are
  // joined, and a missing etag is written out because joining with NULL would lose the event from
  // the list.
  const char* per_calendar =
      "SELECT c.id, c.cursor, c.synced, (SELECT group_concat(e) FROM (SELECT id || ':' || "
      "ifnull(etag, 'NULL') AS e FROM event WHERE calendar_id = c.id ORDER BY id)), (SELECT "
      "count(*) FROM occurrence WHERE calendar_id = c.id) FROM calendar c ORDER BY c.id";
  // For 8, localhost on port 143 becomes "none" but on 993 "tls", and SMTP port 465 becomes "tls"
  // while 587 and 25 become "starttls". For 31, a blank sender name falls back to the address in
  // lower case, "Re: Budget" gives "budget" and "Ärger" gives "arger". For 37, alarms 10 minutes
  // before and 5 minutes after the start give 600 and -300 seconds, and the larger lead, 600, is
  // kept.
  const Case cases[] = {
      {6,
       message + "(1, 1, 'a', 1, 0, 'b1', 0, NULL), (2, 1, 'b', 1, 0, 'b2', 0, 'l@x'), "
                 "(3, 1, 'c', 1, 0, NULL, 0, NULL)",
       "SELECT message_id FROM header_scan ORDER BY 1",
       {"1"}},
      {8,
       "INSERT INTO account (id, kind, address, username, imap_host, imap_port, smtp_port, "
       "secret_ref, created) VALUES (2, 'imap', 'a@x', 'a', 'mail.example.com', 993, 465, 'r2', "
       "0), (3, 'imap', 'b@x', 'b', 'localhost', 143, 587, 'r3', 0), (4, 'imap', 'c@x', 'c', "
       "'localhost', 993, 587, 'r4', 0), (5, 'imap', 'd@x', 'd', '::1', 1143, 25, 'r5', 0), "
       "(6, 'imap', 'e@x', 'e', '127.0.0.1', 143, 465, 'r6', 0)",
       "SELECT id, imap_host, imap_port, smtp_port, imap_security, smtp_security, smtp_auth, "
       "smtp_username, verify_certs FROM account WHERE id > 1 ORDER BY id",
       {"2|mail.example.com|993|465|tls|tls|same||1", "3|localhost|143|587|none|starttls|same||1",
        "4|localhost|993|587|tls|starttls|same||1", "5|::1|1143|25|none|starttls|same||1",
        "6|127.0.0.1|143|465|none|tls|same||1"}},
      {15,
       "INSERT INTO thread (id, account_id) VALUES (1, 1);" + message +
           "(1, 1, 'a', 1, 0, 'b', 0, NULL);"
           "INSERT INTO ai_summary (thread_id, last_message, model, text, at) "
           "VALUES (1, 1, 'm', 'Zusammenfassung', 0);"
           "INSERT INTO ai_triage (message_id, category, needs_reply, model, at) "
           "VALUES (1, 'people', 1, 'm', 0);",
       "SELECT (SELECT count(*) FROM ai_summary), (SELECT count(*) FROM ai_triage), "
       "(SELECT count(*) FROM thread)",
       {"0|1|1"}},
      // Microsoft 365 events go with their occurrences; other calendars keep theirs.
      {18, calendars, per_calendar, {"1|NULL|NULL|NULL|0", "2|c2|6|20:c|1", "3|c3|7|NULL|0"}},
      {19,
       message + "(1, 1, 'a', 1, 0, 'b', 1, NULL), (2, 1, 'b', 1, 0, 'synth:x', 1, NULL), "
                 "(3, 1, 'c', 1, 0, NULL, 1, NULL), (4, 1, 'd', 1, 0, 'b', 0, NULL)",
       "SELECT message_id FROM smime_scan ORDER BY 1",
       {"1"}},
      {20,
       message + "(1, 1, 'a', 1, " + recent + ", 'b', 0, NULL), (2, 1, 'b', 1, " + old +
           ", 'b', 0, NULL), (3, 1, 'c', 1, " + recent + ", 'synth:x', 0, NULL), (4, 1, 'd', 1, " +
           recent + ", NULL, 0, NULL)",
       "SELECT message_id FROM invitation_scan ORDER BY 1",
       {"1"}},
      {22,
       message + "(1, 1, 'a', 1, 0, 'b', 0, NULL), (2, 1, 'b', 1, 0, 'b', 0, NULL), "
                 "(3, 1, 'c', 1, 0, 'b', 0, NULL), (4, 1, 'd', 1, 0, 'b', 0, NULL);"
                 "INSERT INTO invitation (message_id, uid, method) VALUES (1, 'u1', 'REQUEST'), "
                 "(1, 'u2', 'REQUEST'), (2, 'u3', 'REPLY');"
                 "INSERT INTO invitation_scan VALUES (2), (3);",
       "SELECT message_id FROM invitation_scan ORDER BY 1",
       {"1", "2", "3"}},
      {22,
       message + "(1, 1, 'a', 1, 0, 'b', 0, NULL);"
                 "INSERT INTO invitation (message_id, uid, method) VALUES (1, 'u1', 'REQUEST')",
       "SELECT message_id, uid, ends, timing FROM invitation",
       {"1|u1|0|"}},
      {23,
       message +
           "(1, 1, 'a', 1, 0, 'b', 0, NULL), (2, 1, 'b', 1, 0, 'b', 0, NULL);"
           "INSERT INTO invitation (message_id, uid, method, ends, timing) "
           "VALUES (2, 'u1', 'REQUEST', 9, '{}');"
           "INSERT INTO invitation_answer (account_id, uid, answer) VALUES (1, 'u1', 'accepted')",
       "SELECT message_id FROM invitation_scan UNION ALL SELECT version FROM invitation_answer",
       {"2", "NULL"}},
      {27,
       "INSERT INTO setting (key, value) VALUES ('calendar_occurrences', '1'), ('ai', '{}'), "
       "('working_hours', '9-17')",
       "SELECT key FROM setting ORDER BY key",
       {"ai", "working_hours"}},
      // Microsoft 365 calendars keep their events but lose every version tag and their cursor.
      {28,
       calendars,
       per_calendar,
       {"1|NULL|NULL|10:NULL,11:NULL|1", "2|c2|6|20:c|1", "3|c3|7|NULL|0"}},
      // Each mailbox's threads, by their newest message there, with its sort keys.
      {31,
       "INSERT INTO mailbox (id, account_id, remote_id, name) VALUES (1, 1, 'A', 'A'), "
       "(2, 1, 'B', 'B');"
       "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
       "subject) VALUES (1, 1, 'a', 1, 0, 'Ann', 'ann@x', 'Re: Budget'), "
       "(2, 1, 'b', 1, 0, ' ', 'Bob@x', 'Ärger'), (3, 1, 'c', 2, 0, '''Zed''', 'zed@x', '');"
       "INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (1, 1), (1, 2), (2, 1), "
       "(2, 3);",
       "SELECT mailbox_id, thread_id, message_id, sender_key, subject_key FROM mailbox_thread "
       "ORDER BY 1, 2",
       {"1|1|2|bob@x|arger", "2|1|1|ann|budget", "2|2|3|zed'|"}},
      // The alarms of each event beside its JSON with the earliest one's lead; none for an
      // empty list or a broken row, and no lead from a mail alarm.
      {37,
       "INSERT INTO calendar (id, account_id, source, remote_id, name) VALUES "
       "(1, NULL, 'local', 'l', 'L');"
       "INSERT INTO event (id, calendar_id, remote_id, uid, data, title, status) VALUES "
       "(1, 1, 'a', 'u1', '{\"alarms\":[{\"trigger\":{\"MinutesBefore\":10},\"email\":false},"
       "{\"trigger\":{\"MinutesBefore\":-5},\"email\":false}]}', 'T', 'confirmed'), "
       "(2, 1, 'b', 'u2', '{\"alarms\":[]}', 'T', 'confirmed'), "
       "(3, 1, 'c', 'u3', '{\"alarms\":[', 'T', 'confirmed'), "
       "(4, 1, 'd', 'u4', '{\"alarms\":[{\"trigger\":{\"At\":\"2026-01-01T00:00:00Z\"},"
       "\"email\":false}]}', 'T', 'confirmed'), "
       "(5, 1, 'e', 'u5', '{\"alarms\":[{\"trigger\":{\"MinutesBefore\":99},\"email\":true}]}', "
       "'T', 'confirmed');",
       "SELECT id, ifnull(alarms, 'NULL'), ifnull(alarm_lead, 'NULL') FROM event ORDER BY id",
       {"1|[{\"trigger\":{\"MinutesBefore\":10},\"email\":false},{\"trigger\":{\"MinutesBefore\":-"
        "5},\"email\":false}]|600",
        "2|NULL|NULL", "3|NULL|NULL",
        "4|[{\"trigger\":{\"At\":\"2026-01-01T00:00:00Z\"},\"email\":false}]|157680000",
        "5|[{\"trigger\":{\"MinutesBefore\":99},\"email\":true}]|NULL"}},
      // Every series placed so far counts as placed by an earlier expansion.
      {38,
       "INSERT INTO calendar (id, account_id, source, remote_id, name) VALUES "
       "(1, NULL, 'local', 'l', 'L');"
       "INSERT INTO series_built (calendar_id, uid, start, zone) VALUES (1, 'u1', 1000, 'UTC');",
       "SELECT uid, start, zone, expansion FROM series_built",
       {"u1|1000|UTC|0"}},
  };
  // Each case has its own directory and database. Two cases can then name the same migration, as
  // those for 22 do, and reuse the same ids without meeting each other's rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.migration);
    TempDir dir;
    const auto db = dir / "vorel.sqlite";
    {
      // The inner block closes this connection before the store opens the file, so the migration
      // under test does not share the database with the connection that wrote the seed.
      auto conn = open_old(db);
      // Stops one short of the migration under test, so the seed is written against the tables and
      // columns that existed just before it.
      migrate_to(conn, c.migration - 1);
      // The account comes first because the seeds hold rows with foreign keys to it. It ends with
      // a semicolon, so the seed can follow directly.
      run_sql(conn, std::string(kAccount) + c.seed, "seed");
    }
    // Opening the store runs the migration under test and those after it. This is the path a
    // user's database takes, so the test does not call migrate for this step.
    auto store = Store::open(db);
    ASSERT_TRUE(store) << store.error().text();
    // Reads through a separate connection, so the result is what was committed to the file. It is
    // read-only and cannot alter what it checks.
    auto conn = Connection::open(db, SQLITE_OPEN_READONLY).value();
    EXPECT_EQ(query(conn, c.query), c.rows) << c.query;
  }
}

// Rows a program at each version would have written, added right after the migration named.
// Every table has some by the newest version, so that any later migration meets rows in all of
// them; a migration that adds a table adds its rows here. None of these rows is one that a
// later data statement is meant to change or remove.
struct Seed {
  // Numbers may be missing from the list, when a migration adds nothing that needs a row, and the
  // rows go in at that version and stay through the later ones.
  std::size_t migration;
  const char* rows;
};
// Each entry may use only tables and columns that exist at its version, and may refer to rows of
// earlier entries: sent_copy in 29 points at the outbox row from 3. The entry for 33 updates a row
// the migration itself made. Tables such as header_scan, smime_scan and mailbox_thread have no
// insert here because migrations fill them from the first message. Ids must stay clear of those
// used by earlier entries.
constexpr Seed kHistory[] = {
    {1, R"sql(
INSERT INTO account (id, kind, address, display_name, username, imap_host, imap_port, smtp_host,
  smtp_port, secret_ref, created)
  VALUES (1, 'imap', 'me@example.com', 'Me', 'me', 'mail.example.com', 993, 'smtp.example.com',
  587, 'ref-1', 100);
INSERT INTO mailbox (id, account_id, remote_id, name, role, delimiter, uidvalidity, highest_modseq)
  VALUES (1, 1, 'INBOX', 'Inbox', 'inbox', '/', 7, 42);
INSERT INTO thread (id, account_id) VALUES (1, 1);
INSERT INTO thread_key (account_id, key, thread_id) VALUES (1, '<a@x>', 1);
INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, from_name, from_addr,
  to_addrs, subject, snippet, flags, has_attachments, size, blob, list_id)
  VALUES (1, 1, '1/7/1', 1, '<a@x>', 200, 'Ann', 'ann@x', 'me@example.com', 'Hello', 'Hi there',
  5, 1, 1234, 'b1', NULL);
INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (1, 1, 1);
INSERT INTO message_fts (rowid, subject, sender, recipients, body)
  VALUES (1, 'Hello', 'Ann ann@x', 'me@example.com', 'Hi there');
)sql"},
    {2, R"sql(
INSERT INTO op (id, account_id, kind, messages, from_mailbox, to_mailbox, add_flags, state,
  attempts, error, created)
  VALUES (1, 1, 'move', '1:1', 1, 2, 0, 'failed', 5, 'no', 300);
)sql"},
    {3, R"sql(
INSERT INTO draft (id, account_id, to_addrs, subject, body, in_reply_to, replying_to, state,
  dirty, updated)
  VALUES (1, 1, 'ann@x', 'Re: Hello', 'Thanks', '<a@x>', 1, 'editing', 1, 400);
INSERT INTO outbox (id, account_id, draft_id, blob, message_id, sender, recipients, replying_to,
  send_after, created)
  VALUES (1, 1, 1, 'b2', '<o@x>', 'me@example.com', 'ann@x', 1, 500, 400);
)sql"},
    {4, R"sql(
INSERT INTO snooze (id, account_id, thread_id, wake_at) VALUES (1, 1, 1, 600);
INSERT INTO section (id, name, position, query) VALUES (4, 'Mine', 4, 'from:me');
INSERT INTO vip (address) VALUES ('Ann@X');
)sql"},
    {5, R"sql(
INSERT INTO agent (id, name, state, first_seen, last_seen) VALUES (1, 'helper', 'approved', 1, 2);
INSERT INTO agent_grant (agent_id, account_id, class) VALUES (1, 1, 'read');
INSERT INTO audit (id, agent_id, tool, summary, outcome, at) VALUES (1, 1, 'search', 's', 'ok', 3);
INSERT INTO setting (key, value) VALUES ('ai', '{}');
)sql"},
    {6, R"sql(
INSERT INTO mailbox (id, account_id, remote_id, name, hidden) VALUES (2, 1, 'Archive', 'Archive', 1);
INSERT INTO message (id, account_id, remote_id, thread_id, date, list_id, list_unsubscribe)
  VALUES (2, 1, '2/7/2', 1, 210, 'list.x', '<mailto:u@x>');
)sql"},
    {7, "INSERT INTO trusted_sender (address) VALUES ('Bob@x');"},
    {8, R"sql(
INSERT INTO account (id, kind, address, username, secret_ref, created, imap_security,
  smtp_security, smtp_auth, smtp_username, verify_certs)
  VALUES (2, 'imap', 'two@x', 'two', 'ref-2', 110, 'starttls', 'none', 'separate', 'u2', 0);
)sql"},
    {9, "INSERT INTO forgotten_address (address, at) VALUES ('old@x', 7);"},
    {10, R"sql(
INSERT INTO account (id, kind, address, username, secret_ref, created, signature)
  VALUES (3, 'gmail', 'three@x', 'three', 'ref-3', 120, 'Cheers');
)sql"},
    {11, R"sql(
INSERT INTO reminder (id, account_id, message_id, sent_at, remind_at, thread_id, fired)
  VALUES (1, 1, '<o@x>', 500, 900, 1, 1);
)sql"},
    {12, "INSERT INTO snippet (id, name, body) VALUES (1, 'thanks', 'Thanks, {first name}!');"},
    {14, R"sql(
INSERT INTO ai_triage (message_id, category, needs_reply, model, at) VALUES (1, 'people', 1, 'm', 8);
)sql"},
    {15, R"sql(
INSERT INTO ai_summary (thread_id, last_message, model, text, at) VALUES (1, 1, 'm', 'Summary', 9);
)sql"},
    {16, R"sql(
INSERT INTO calendar (id, account_id, source, remote_id, name, color, zone, access, shown,
  default_reminder, is_default, cursor, synced)
  VALUES (1, 1, 'caldav', '/cal/', 'Work', '#f00', 'Europe/Berlin', 'owner', 1, 15, 1, 'tok', 10),
  (2, NULL, 'local', 'l', 'Local', NULL, NULL, 'write', 1, NULL, 0, NULL, NULL);
INSERT INTO event (id, calendar_id, remote_id, etag, uid, recurrence_id, data, title, status,
  my_response, sequence, blob, changed_locally)
  VALUES (1, 1, '/cal/e1.ics', '"e1"', 'u1', '', '{}', 'Meeting', 'confirmed', 'accepted', 2,
  'b3', 0),
  (2, 1, '/cal/e1.ics', '"e1"', 'u1', '20240101T100000Z', '{}', 'Meeting', 'confirmed', NULL, 2,
  NULL, 1);
INSERT INTO occurrence (calendar_id, series_id, event_id, start_utc, end_utc, start_day, end_day,
  busy)
  VALUES (1, 1, 1, 1000, 2000, NULL, NULL, 1), (1, 1, 2, NULL, NULL, 19000, 19001, 0);
)sql"},
    {17, R"sql(
UPDATE account SET caldav_url = 'https://dav.example.com/' WHERE id = 1;
INSERT INTO calendar (id, source, remote_id, name, user_color, refresh)
  VALUES (3, 'webcal', 'https://feed.example.com/', 'Feed', '#0f0', 3600);
INSERT INTO event (id, calendar_id, remote_id, uid, data, title, status, location, show_as,
  meeting_provider, join_url, has_attendees)
  VALUES (3, 2, 'e3', 'u3', '{}', 'Lunch', 'tentative', 'Cafe', 'free', 'zoom', 'https://z/1', 1);
)sql"},
    {20, R"sql(
INSERT INTO invitation (message_id, uid, recurrence_id, sequence, method, organizer)
  VALUES (1, 'u1', '', 2, 'REQUEST', 'org@x');
)sql"},
    {21, R"sql(
INSERT INTO invitation_answer (account_id, uid, recurrence_id, answer, note, notify, reply)
  VALUES (1, 'u1', '', 'accepted', 'See you', 1, 1);
)sql"},
    {22, R"sql(
INSERT INTO invitation (message_id, uid, method, ends, timing)
  VALUES (2, 'u4', 'CANCEL', 5000, '{"start":1}');
)sql"},
    {23, R"sql(
INSERT INTO invitation_answer (account_id, uid, answer, version)
  VALUES (1, 'u4', 'declined', '{"sequence":1}');
)sql"},
    {24, R"sql(
INSERT INTO added_copy (account_id, uid, calendar_id, remote_id, organizer, written)
  VALUES (2, 'u1', 2, 'r1', 'org@x', '[]');
)sql"},
    {25, R"sql(
INSERT INTO invitation_answer (account_id, uid, answer, proposed_start, proposed_end)
  VALUES (2, 'u1', 'tentative', 100, 200);
)sql"},
    {26, R"sql(
INSERT INTO settled_reply (account_id, message_id) VALUES (1, '<r@x>');
INSERT INTO op (id, account_id, kind, messages, created, tried) VALUES (2, 1, 'flags', '1:1', 310, 1);
)sql"},
    {27, "INSERT INTO series_built (calendar_id, uid, start, zone) VALUES (1, 'u1', 1000, 'UTC');"},
    {29, "INSERT INTO sent_copy (outbox_id, attempts) VALUES (1, 2);"},
    {30, R"sql(
INSERT INTO message_id_mark (second, last) VALUES (0, 9);
INSERT INTO snooze (id, account_id, thread_id, wake_at, op_id) VALUES (2, 1, 1, 700, 2);
)sql"},
    {33, "UPDATE message_thread_version SET version = 3;"},
    {34, "INSERT INTO text_pending (message_id) SELECT min(id) FROM message;"},
    {35, "UPDATE text_pending SET body_text = 'words kept from the download';"},
};

// Builds the database a program at version v left: each migration up to v followed by its rows.
void build_history(const fs::path& db, std::size_t v) {
  // With v = 0 the loop does not run and the result is an empty database at version 0. The
  // connection closes on return, so callers can open the file afresh.
  auto conn = open_old(db);
  for (std::size_t k = 1; k <= v; ++k) {
    // Migrating one step at a time is what lets the rows go in between. A single jump to v would
    // leave no chance to write rows in the form of the older versions, which the later migrations
    // then have to carry over.
    migrate_to(conn, k);
    for (const auto& seed : kHistory)
      if (seed.migration == k) run_sql(conn, seed.rows, "rows of version " + std::to_string(k));
  }
}

// For each table, the list that selects its current columns as text (full-text tables: rowid).
std::map<std::string, std::string> select_lists(Connection& c) {
  // Both queries share this text and add the type. Shadow tables have a type of their own and are
  // skipped, since their contents are FTS5's private format and may change with a correct index.
  const std::string tables =
      "SELECT name FROM pragma_table_list WHERE schema = 'main' AND name NOT LIKE 'sqlite%' AND "
      "type = ";
  std::map<std::string, std::string> out;
  // The full-text table is declared with content = '', so it does not keep its text and reading
  // its columns gives NULL. The rowid is what can be compared before and after.
  for (const auto& name : query(c, tables + "'virtual'")) out[name] = "rowid";
  for (const auto& name : query(c, tables + "'table'")) {
    std::string list;
    // quote() writes each value as an SQL literal, so NULL differs from the text 'NULL' and the
    // number 5 from the text '5'. A migration that changed the type of a stored value would
    // otherwise go unseen. For a table with two columns the list reads "quote(id), quote(name)".
    for (const auto& col : query(c, "SELECT name FROM pragma_table_xinfo('" + name + "')"))
      list += (list.empty() ? "quote(" : ", quote(") + col + ")";
    out[name] = list;
  }
  return out;
}

// The rows of table through a select list, sorted.
std::vector<std::string> rows_in(Connection& c, const std::string& table, const std::string& list) {
  // The list may have been made on an older version of the same database. It then names the
  // columns of that time, and columns added since do not affect the comparison.
  auto out = query(c, "SELECT " + list + " FROM " + table);
  // SQLite promises no order without ORDER BY, and the std::set_difference in the migration test
  // needs both of its inputs sorted in the same way.
  std::sort(out.begin(), out.end());
  return out;
}

// Guards the migration test below: a table without rows would pass it without proving anything.
TEST(Schema, HistoryFillsEveryTable) {
  TempDir dir;
  build_history(dir / "vorel.sqlite", schema::migrations().size());
  auto conn = Connection::open(dir / "vorel.sqlite", SQLITE_OPEN_READONLY).value();
  // Goes through the tables found in the database and not a written list, so a migration that adds
  // a table without rows in kHistory fails here and the message names the table.
  for (const auto& [table, list] : select_lists(conn))
    EXPECT_FALSE(rows_in(conn, table, list).empty()) << "kHistory has no rows of " << table;
}

// A database from any older version opens at the newest with every row it held, in the columns
// it had, unchanged, and its references whole.
TEST(Schema, EveryOlderVersionMigratesKeepingItsRows) {
  const std::size_t newest = schema::migrations().size();
  // Starts from each version from 0 to the one before the newest. A new migration is included
  // without a change here, and the version just before it becomes one more starting point.
  for (std::size_t v = 0; v < newest; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    TempDir dir;
    const auto db = dir / "vorel.sqlite";
    build_history(db, v);
    // These outlive the block below, because the old column lists and the old rows are needed once
    // the database has been migrated.
    std::map<std::string, std::string> lists;
    std::map<std::string, std::vector<std::string>> before;
    {
      // Takes the snapshot through a connection that closes with the block, so that no reader is
      // left on the file when the store migrates it.
      auto old = Connection::open(db, SQLITE_OPEN_READONLY).value();
      lists = select_lists(old);
      // The snapshot is taken in memory before the migration, since afterwards the old form of the
      // rows is no longer in the file.
      for (const auto& [table, list] : lists) before[table] = rows_in(old, table, list);
    }
    auto store = Store::open(db);
    // The rest of the turn needs the migrated database. A failure here ends the whole test, so
    // versions after v are not tried in that run, and the trace names v.
    ASSERT_TRUE(store) << store.error().text();

    auto conn = Connection::open(db, SQLITE_OPEN_READONLY).value();
    // Shows that the migrations ran to the end. Without it, a store that left the database at
    // version v would pass the row comparison below with unchanged rows.
    EXPECT_EQ(query(conn, "PRAGMA user_version"), std::vector{std::to_string(newest)});
    // SQLite answers with a single row "ok" when it finds nothing wrong; otherwise it lists the
    // problems, for example an index that does not match its table.
    EXPECT_EQ(query(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Returns one row per reference whose parent is missing, so no rows is the good result. It is
    // asked separately because the integrity check does not look at foreign keys.
    EXPECT_EQ(query(conn, "PRAGMA foreign_key_check"), std::vector<std::string>{});
    // Runs over the tables and lists of the old version. A table or column that a migration
    // dropped or renamed makes the query fail, which counts as lost data too.
    for (const auto& [table, list] : lists) {
      auto after = rows_in(conn, table, list);
      std::vector<std::string> lost;
      // Keeps the old rows that no longer occur, so a changed row counts as lost. Rows that are
      // new are allowed, because several data statements fill tables. Duplicates are counted: if a
      // row stood there twice and is there once now, one copy is reported.
      std::set_difference(before[table].begin(), before[table].end(), after.begin(), after.end(),
                          std::back_inserter(lost));
      EXPECT_EQ(lost, std::vector<std::string>{}) << "rows lost or changed in " << table;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Constraints and cascades on a fresh database.

class SchemaTest : public testing::StoreFixture {
 protected:
  // Puts rows into the tables that hang on account 1, parents before children so that the foreign
  // keys hold. Account 2 owns nothing here and serves the test of unique keys. mailbox_thread has
  // no insert: the trigger on message_mailbox writes its row, and since that trigger reads the
  // message, the message has to be in the table first.
  void SetUp() override {
    sql(R"sql(
      INSERT INTO account (id, kind, address, username, secret_ref, created)
        VALUES (1, 'imap', 'me@x', 'me', 'r1', 0), (2, 'imap', 'me2@x', 'me2', 'r2', 0);
      INSERT INTO mailbox (id, account_id, remote_id, name) VALUES (10, 1, 'INBOX', 'Inbox');
      INSERT INTO thread (id, account_id) VALUES (100, 1);
      INSERT INTO thread_key (account_id, key, thread_id) VALUES (1, 'm:a@x', 100);
      INSERT INTO message (id, account_id, remote_id, thread_id, date) VALUES (1000, 1, 'r', 100, 0);
      INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (10, 1000, 7);
      INSERT INTO message_fts (rowid, subject, sender, recipients, body) VALUES (1000, 's', 'f', 't', 'b');
      INSERT INTO op (account_id, kind, messages, created) VALUES (1, 'flags', '1000:7', 0);
      INSERT INTO draft (account_id, updated) VALUES (1, 0);
      INSERT INTO outbox (account_id, blob, message_id, sender, recipients, send_after, created)
        VALUES (1, 'b', 'm', 's', 'r', 0, 0);
      INSERT INTO snooze (account_id, thread_id, wake_at) VALUES (1, 100, 0);
      INSERT INTO reminder (account_id, message_id, sent_at, remind_at) VALUES (1, 'm', 0, 0);
      INSERT INTO ai_summary (thread_id, last_message, model, text, at) VALUES (100, 1000, 'm', 't', 0);
      INSERT INTO ai_triage (message_id, category, needs_reply, model, at) VALUES (1000, 'c', 1, 'm', 0);
      INSERT INTO invitation (message_id, uid, method) VALUES (1000, 'u', 'REQUEST');
      INSERT INTO invitation_answer (account_id, uid, answer) VALUES (1, 'u', 'accepted');
      INSERT INTO settled_reply (account_id, message_id) VALUES (1, 'm');
      INSERT INTO agent (id, name, first_seen, last_seen) VALUES (5, 'agent', 0, 0);
      INSERT INTO agent_grant (agent_id, account_id, class) VALUES (5, 1, 'read');
      INSERT INTO audit (agent_id, tool, summary, outcome, at) VALUES (5, 't', 's', 'o', 0);
      INSERT INTO calendar (id, account_id, source, remote_id, name) VALUES (50, 1, 'caldav', 'c', 'C');
      INSERT INTO event (id, calendar_id, remote_id, uid, data, title, status)
        VALUES (60, 50, 'e', 'u', '{}', 'T', 'confirmed');
      INSERT INTO occurrence (calendar_id, series_id, event_id, start_utc, end_utc, busy)
        VALUES (50, 60, 60, 0, 1, 1);
      INSERT INTO series_built (calendar_id, uid, start, zone) VALUES (50, 'u', 0, 'UTC');
      INSERT INTO added_copy (account_id, uid, calendar_id, remote_id, organizer, written)
        VALUES (1, 'u', 50, 'e', 'o', '[]');
    )sql");
  }

  // Hands the result back without judging it, so a test can expect a statement to be refused and
  // compare has_value() with what it wants.
  Result<void> run(std::string_view statements) {
    return write([&](Connection& c) { return c.execute_batch(statements); });
  }
};

TEST_F(SchemaTest, DeletingAnAccountCascadesToWhatItOwns) {
  // One statement has to clear every table in the list below. Some refer to the account directly
  // and others hang on it through a chain, such as account, calendar, event, occurrence.
  sql("DELETE FROM account WHERE id = 1");
  for (auto table : {"mailbox",
                     "thread",
                     "message",
                     "message_mailbox",
                     "op",
                     "draft",
                     "outbox",
                     "snooze",
                     "reminder",
                     "ai_summary",
                     "ai_triage",
                     "invitation",
                     "invitation_answer",
                     "settled_reply",
                     "agent_grant",
                     "calendar",
                     "event",
                     "occurrence",
                     "series_built",
                     "added_copy"}) {
    // SetUp put a row into each of these tables, so a count of 0 shows that the cascade took it
    // and not that the table was empty from the start.
    EXPECT_EQ(count(table), 0) << table;
  }
  // Checked apart from the others because a trigger is involved as well as the foreign key. When a
  // message link goes, mailbox_thread_unlink may write a row for the next newest message. It first
  // asks whether the mailbox still exists, without which the cascade could leave a row for a
  // deleted mailbox.
  EXPECT_EQ(count("mailbox_thread"), 0);
  // Not foreign keys: these go only when deleted explicitly.
  EXPECT_EQ(count("thread_key"), 1);
  // A virtual table cannot have foreign keys, so the text of a deleted message stays in the index
  // until its rowid is deleted by a statement of its own.
  EXPECT_EQ(count("message_fts"), 1);
  // The agent id in audit is a plain number without a reference, so the record of what was done
  // outlives both the account and the agent.
  EXPECT_EQ(count("audit"), 1);
  EXPECT_EQ(count("agent"), 1);
}

// Deletes from the leaves towards the parents, one row at a time, which shows which link carries
// each cascade. The order matters: deleting the thread or the message earlier would empty tables
// that later lines still count.
TEST_F(SchemaTest, SmallerCascades) {
  sql("DELETE FROM event WHERE id = 60");
  EXPECT_EQ(count("occurrence"), 0);
  // series_built refers to the calendar and holds the series by its uid, so removing an event does
  // not touch it.
  EXPECT_EQ(count("series_built"), 1);
  sql("DELETE FROM agent WHERE id = 5");
  EXPECT_EQ(count("agent_grant"), 0);
  // The audit row still holds agent id 5, which now points to nobody. That is allowed because the
  // column has no reference.
  EXPECT_EQ(count("audit"), 1);
  // Shows that the trigger filled this table and that the deletes so far left it alone, so that
  // the 0 expected after the message is deleted means something.
  EXPECT_EQ(count("mailbox_thread"), 1);
  sql("DELETE FROM message WHERE id = 1000");
  EXPECT_EQ(count("invitation"), 0);
  EXPECT_EQ(count("ai_triage"), 0);
  EXPECT_EQ(count("message_mailbox"), 0);
  // Message 1000 was the only one of thread 100 in mailbox 10. The trigger finds no other message
  // to put in its place and removes the thread's row.
  EXPECT_EQ(count("mailbox_thread"), 0);
  // An answer is stored by account and uid and not by message, so it stays when the mail that
  // carried the invitation is deleted.
  EXPECT_EQ(count("invitation_answer"), 1);
  sql("DELETE FROM thread WHERE id = 100");
  // The summary refers to the thread and not to the message, although it records a message id in
  // last_message. It goes when the thread does.
  EXPECT_EQ(count("ai_summary"), 0);
}

TEST_F(SchemaTest, OccurrencesNeedExactlyOnePairOfTimes) {
  struct Case {
    // The four values are start_utc, end_utc, start_day and end_day, in that order.
    const char* values;
    bool accepted;
  };
  // The CHECK wants both ends of a pair set or both NULL, and exactly one pair set. "0, 1, 0, 1"
  // passes the first two parts and fails the last, as neither start is NULL. "0, NULL, NULL, NULL"
  // fails the first part. IS NULL yields 0 or 1 and not NULL, which matters because SQLite accepts
  // a CHECK whose result is NULL.
  const Case cases[] = {
      {"0, 1, NULL, NULL", true},     {"NULL, NULL, 0, 1", true},
      {"0, 1, 0, 1", false},          {"NULL, NULL, NULL, NULL", false},
      {"0, NULL, NULL, NULL", false}, {"NULL, NULL, 0, NULL", false},
  };
  for (const auto& c : cases) {
    // Calendar 50 and event 60 come from SetUp and the other columns are valid, so a refusal can
    // only come from the CHECK on the times.
    auto r = run(std::string("INSERT INTO occurrence (calendar_id, series_id, event_id, start_utc, "
                             "end_utc, start_day, end_day, busy) VALUES (50, 60, 60, ") +
                 c.values + ", 1)");
    EXPECT_EQ(r.has_value(), c.accepted) << c.values;
  }
}

TEST_F(SchemaTest, UniqueKeys) {
  struct Case {
    const char* sql;
    bool accepted;
  };
  // Most cases put two rows into one statement, so the second collides with the first. The
  // addresses differ just in case and clash because the keys use NOCASE. A unique index treats
  // NULLs as different, so the calendar index turns a missing account into 0. The same remote id
  // under accounts 1 and 2 is allowed. The last case repeats the secret_ref 'r1' that SetUp gave
  // to account 1.
  const Case cases[] = {
      {"INSERT INTO vip (address) VALUES ('Ann@X.org'), ('ann@x.org')", false},
      {"INSERT INTO trusted_sender (address) VALUES ('Ann@X.org'), ('ann@x.org')", false},
      {"INSERT INTO forgotten_address (address, at) VALUES ('Ann@X.org', 0), ('ann@x.org', 0)",
       false},
      // Calendars without an account count as account 0.
      {"INSERT INTO calendar (source, remote_id, name) VALUES ('webcal', 'f', 'A'), ('webcal', "
       "'f', 'B')",
       false},
      {"INSERT INTO calendar (account_id, source, remote_id, name) VALUES (1, 'google', 'g', 'A'), "
       "(2, 'google', 'g', 'B')",
       true},
      {"INSERT INTO account (kind, address, username, secret_ref, created) VALUES ('imap', 'z@x', "
       "'z', 'r1', 0)",
       false},
  };
  // The cases share one database, but a refused INSERT is undone as a whole, including its first
  // row, so it leaves nothing behind that a later case could collide with.
  for (const auto& c : cases) EXPECT_EQ(run(c.sql).has_value(), c.accepted) << c.sql;
}

TEST_F(SchemaTest, ContentlessIndexFindsByRowidOnly) {
  auto hits = store_.read([](Connection& c) {
    // Naming the table itself on the left of MATCH searches all of its columns. SetUp gave the row
    // the body 'b' and no other column holds that word, so the hit shows that the body was indexed
    // although its text is not stored.
    return c.query_all<int64_t>("SELECT rowid FROM message_fts WHERE message_fts MATCH 'b'");
  });
  EXPECT_EQ(hits.value(), std::vector<int64_t>{1000});
  // A contentless FTS5 table refuses DELETE unless it is declared with contentless_delete = 1.
  // Without that option in the schema, the rowid of a deleted message could not be removed in this
  // way.
  sql("DELETE FROM message_fts WHERE rowid = 1000");
  EXPECT_EQ(count("message_fts"), 0);
}

}  // namespace
}  // namespace vorel::store
