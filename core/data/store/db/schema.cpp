// The 39 migrations that build the schema: mail tables, the operation queue, drafts and outbox,
// sections and snoozes, agents, AI tables, calendars, invitations and their bookkeeping, the
// per-mailbox thread entries that sorted lists read, and the indexes and versions that later
// migrations add for the calendar's week and the list's conditions.
#include "core/data/store/db/schema.h"

namespace vorel::store::schema {

namespace {

constexpr std::string_view kMigrations[] = {
    // 1: accounts, mailboxes, threads, messages and the full-text index.
    R"sql(
CREATE TABLE account (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  address TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL,
  imap_host TEXT NOT NULL DEFAULT '',
  imap_port INTEGER NOT NULL DEFAULT 993,
  smtp_host TEXT NOT NULL DEFAULT '',
  smtp_port INTEGER NOT NULL DEFAULT 465,
  secret_ref TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL
);
CREATE TABLE mailbox (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT,
  delimiter TEXT,
  selectable INTEGER NOT NULL DEFAULT 1,
  uidvalidity INTEGER,
  highest_modseq INTEGER,
  delta_link TEXT,
  UNIQUE (account_id, remote_id)
);
CREATE TABLE thread (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE
);
CREATE TABLE thread_key (
  account_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  thread_id INTEGER NOT NULL,
  PRIMARY KEY (account_id, key)
) WITHOUT ROWID;
CREATE INDEX thread_key_thread ON thread_key (thread_id);
CREATE TABLE message (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  thread_id INTEGER NOT NULL,
  message_id TEXT,
  date INTEGER NOT NULL,
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '',
  cc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  flags INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  blob TEXT,
  list_id TEXT,
  UNIQUE (account_id, remote_id)
);
CREATE INDEX message_thread ON message (thread_id, id);
CREATE INDEX message_msgid ON message (account_id, message_id);
CREATE INDEX message_no_blob ON message (account_id, id) WHERE blob IS NULL;
CREATE TABLE message_mailbox (
  mailbox_id INTEGER NOT NULL REFERENCES mailbox(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  uid INTEGER,
  PRIMARY KEY (mailbox_id, message_id)
) WITHOUT ROWID;
CREATE INDEX message_mailbox_message ON message_mailbox (message_id);
CREATE INDEX message_mailbox_uid ON message_mailbox (mailbox_id, uid);
CREATE VIRTUAL TABLE message_fts USING fts5(
  subject, sender, recipients, body,
  content = '',
  contentless_delete = 1,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '2 3'
);
)sql",
    // 2: the operation queue.
    R"sql(
CREATE TABLE op (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  messages TEXT NOT NULL,
  from_mailbox INTEGER,
  to_mailbox INTEGER,
  add_flags INTEGER NOT NULL DEFAULT 0,
  remove_flags INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created INTEGER NOT NULL
);
CREATE INDEX op_pending ON op (account_id, id) WHERE state = 'pending';
)sql",
    // 3: drafts and the outbox.
    R"sql(
CREATE TABLE draft (
  id INTEGER PRIMARY KEY,
  account_id INTEGER REFERENCES account(id) ON DELETE CASCADE,
  to_addrs TEXT NOT NULL DEFAULT '',
  cc_addrs TEXT NOT NULL DEFAULT '',
  bcc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT,
  refs TEXT NOT NULL DEFAULT '',
  replying_to INTEGER,
  attachments TEXT NOT NULL DEFAULT '',
  server_message_id TEXT,
  state TEXT NOT NULL DEFAULT 'editing',
  dirty INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL
);
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  draft_id INTEGER,
  blob TEXT NOT NULL,
  message_id TEXT NOT NULL,
  sender TEXT NOT NULL,
  recipients TEXT NOT NULL,
  replying_to INTEGER,
  send_after INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created INTEGER NOT NULL
);
CREATE INDEX outbox_queued ON outbox (account_id, send_after) WHERE state = 'queued';
)sql",
    // 4: snoozes, split-inbox sections with their three starting rows, VIPs.
    R"sql(
CREATE TABLE snooze (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL,
  wake_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'sleeping'
);
CREATE INDEX snooze_due ON snooze (account_id, wake_at) WHERE state = 'sleeping';
CREATE TABLE section (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  query TEXT NOT NULL
);
INSERT INTO section (name, position, query) VALUES ('VIP', 1, 'is:vip');
INSERT INTO section (name, position, query) VALUES ('Newsletters', 2, 'is:newsletter');
INSERT INTO section (name, position, query) VALUES ('Notifications', 3, 'is:notification');
CREATE TABLE vip (
  address TEXT PRIMARY KEY COLLATE NOCASE
) WITHOUT ROWID;
)sql",
    // 5: agents, their grants, the audit log and settings.
    R"sql(
CREATE TABLE agent (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'pending',
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE agent_grant (
  agent_id INTEGER NOT NULL REFERENCES agent(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  class TEXT NOT NULL,
  PRIMARY KEY (agent_id, account_id, class)
) WITHOUT ROWID;
CREATE TABLE audit (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER,
  tool TEXT NOT NULL,
  summary TEXT NOT NULL,
  outcome TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE TABLE setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
)sql",
    // 6: List-Unsubscribe, the list-header re-scan and hidden mailboxes.
    R"sql(
ALTER TABLE message ADD COLUMN list_unsubscribe TEXT;
CREATE TABLE header_scan (
  message_id INTEGER PRIMARY KEY
);
INSERT INTO header_scan SELECT id FROM message WHERE blob IS NOT NULL AND list_id IS NULL;
ALTER TABLE mailbox ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
)sql",
    // 7: senders whose remote images load without asking.
    R"sql(
CREATE TABLE trusted_sender (
  address TEXT PRIMARY KEY COLLATE NOCASE
);
)sql",
    // 8: connection security and SMTP login settings.
    R"sql(
ALTER TABLE account ADD COLUMN imap_security TEXT NOT NULL DEFAULT 'tls';
ALTER TABLE account ADD COLUMN smtp_security TEXT NOT NULL DEFAULT 'starttls';
ALTER TABLE account ADD COLUMN smtp_auth TEXT NOT NULL DEFAULT 'same';
ALTER TABLE account ADD COLUMN smtp_username TEXT NOT NULL DEFAULT '';
ALTER TABLE account ADD COLUMN verify_certs INTEGER NOT NULL DEFAULT 1;
UPDATE account SET smtp_security = 'tls' WHERE smtp_port = 465;
UPDATE account SET imap_security = 'none' WHERE imap_host IN ('127.0.0.1', 'localhost', '::1') AND imap_port <> 993;
)sql",
    // 9: addresses removed from compose suggestions.
    R"sql(
CREATE TABLE forgotten_address (
  address TEXT PRIMARY KEY COLLATE NOCASE,
  at INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // 10: signatures.
    R"sql(
ALTER TABLE account ADD COLUMN signature TEXT NOT NULL DEFAULT '';
)sql",
    // 11: reply reminders.
    R"sql(
CREATE TABLE reminder (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  remind_at INTEGER NOT NULL,
  thread_id INTEGER,
  fired INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX reminder_due ON reminder (account_id, remind_at) WHERE fired = 0;
CREATE INDEX reminder_fired ON reminder (thread_id) WHERE fired = 1;
)sql",
    // 12: snippets.
    R"sql(
CREATE TABLE snippet (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT ''
);
)sql",
    // 13: AI summaries.
    R"sql(
CREATE TABLE ai_summary (
  thread_id INTEGER PRIMARY KEY REFERENCES thread(id) ON DELETE CASCADE,
  last_message INTEGER NOT NULL,
  model TEXT NOT NULL,
  text TEXT NOT NULL,
  at INTEGER NOT NULL
);
)sql",
    // 14: AI sorting of incoming mail.
    R"sql(
CREATE TABLE ai_triage (
  message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,
  category TEXT NOT NULL,
  needs_reply INTEGER NOT NULL,
  model TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX ai_triage_reply ON ai_triage (needs_reply) WHERE needs_reply = 1;
)sql",
    // 15: summaries are written again in the app's language.
    R"sql(
DELETE FROM ai_summary;
)sql",
    // 16: calendars, events and their expanded occurrences.
    R"sql(
ALTER TABLE account ADD COLUMN calendar INTEGER NOT NULL DEFAULT 0;
CREATE TABLE calendar (
  id INTEGER PRIMARY KEY,
  account_id INTEGER REFERENCES account(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  remote_id TEXT NOT NULL,
  name TEXT NOT NULL,
  color TEXT,
  zone TEXT,
  access TEXT NOT NULL DEFAULT 'read',
  shown INTEGER NOT NULL DEFAULT 0,
  counts_as_busy INTEGER NOT NULL DEFAULT 1,
  notify INTEGER NOT NULL DEFAULT 1,
  default_reminder INTEGER,
  is_default INTEGER NOT NULL DEFAULT 0,
  cursor TEXT,
  synced INTEGER
);
CREATE UNIQUE INDEX calendar_remote ON calendar(ifnull(account_id, 0), source, remote_id);
CREATE TABLE event (
  id INTEGER PRIMARY KEY,
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  etag TEXT,
  uid TEXT NOT NULL,
  recurrence_id TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  my_response TEXT,
  sequence INTEGER NOT NULL DEFAULT 0,
  blob TEXT,
  changed_locally INTEGER NOT NULL DEFAULT 0,
  UNIQUE (calendar_id, remote_id, recurrence_id)
);
CREATE INDEX event_uid ON event(calendar_id, uid);
CREATE TABLE occurrence (
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE,
  series_id INTEGER NOT NULL REFERENCES event(id) ON DELETE CASCADE,
  event_id INTEGER NOT NULL REFERENCES event(id) ON DELETE CASCADE,
  start_utc INTEGER,
  end_utc INTEGER,
  start_day INTEGER,
  end_day INTEGER,
  busy INTEGER NOT NULL,
  CHECK ((start_utc IS NULL) = (end_utc IS NULL) AND (start_day IS NULL) = (end_day IS NULL) AND (start_utc IS NULL) <> (start_day IS NULL))
);
CREATE INDEX occurrence_utc ON occurrence(start_utc) WHERE start_utc IS NOT NULL;
CREATE INDEX occurrence_day ON occurrence(start_day) WHERE start_day IS NOT NULL;
CREATE INDEX occurrence_series ON occurrence(series_id);
)sql",
    // 17: CalDAV addresses, user colours, feed refresh and the week view's event columns.
    R"sql(
ALTER TABLE account ADD COLUMN caldav_url TEXT;
ALTER TABLE calendar ADD COLUMN user_color TEXT;
ALTER TABLE calendar ADD COLUMN refresh INTEGER;
ALTER TABLE event ADD COLUMN location TEXT NOT NULL DEFAULT '';
ALTER TABLE event ADD COLUMN show_as TEXT NOT NULL DEFAULT 'busy';
ALTER TABLE event ADD COLUMN meeting_provider TEXT;
ALTER TABLE event ADD COLUMN join_url TEXT;
ALTER TABLE event ADD COLUMN has_attendees INTEGER NOT NULL DEFAULT 0;
CREATE INDEX occurrence_event ON occurrence(event_id);
CREATE INDEX occurrence_utc_length ON occurrence(end_utc - start_utc) WHERE start_utc IS NOT NULL;
CREATE INDEX occurrence_day_length ON occurrence(end_day - start_day) WHERE start_day IS NOT NULL;
)sql",
    // 18: Microsoft 365 calendars download again.
    R"sql(
DELETE FROM event WHERE calendar_id IN (SELECT id FROM calendar WHERE source = 'graph');
UPDATE calendar SET cursor = NULL, synced = NULL WHERE source = 'graph';
)sql",
    // 19: the S/MIME re-scan.
    R"sql(
CREATE TABLE smime_scan (
  message_id INTEGER PRIMARY KEY
);
INSERT INTO smime_scan SELECT id FROM message WHERE blob IS NOT NULL AND blob NOT LIKE 'synth:%' AND has_attachments = 1;
)sql",
    // 20: invitations found in mail, and the invitation re-scan.
    R"sql(
CREATE TABLE invitation (
  message_id INTEGER NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  recurrence_id TEXT NOT NULL DEFAULT '',
  sequence INTEGER NOT NULL DEFAULT 0,
  method TEXT NOT NULL,
  organizer TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (message_id, uid, recurrence_id)
);
CREATE INDEX invitation_uid ON invitation(uid);
CREATE INDEX event_by_uid ON event(uid, recurrence_id);
CREATE INDEX message_answered ON message(from_addr COLLATE NOCASE) WHERE (flags & 4) != 0;
CREATE TABLE invitation_scan (
  message_id INTEGER PRIMARY KEY
);
INSERT INTO invitation_scan SELECT id FROM message
WHERE blob IS NOT NULL AND blob NOT LIKE 'synth:%' AND date > CAST(strftime('%s', 'now') AS INTEGER) - 400 * 86400;
)sql",
    // 21: answers given to invitations.
    R"sql(
CREATE TABLE invitation_answer (
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  recurrence_id TEXT NOT NULL DEFAULT '',
  answer TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  notify INTEGER NOT NULL DEFAULT 1,
  reply INTEGER,
  PRIMARY KEY (account_id, uid, recurrence_id)
);
)sql",
    // 22: when each invitation's event ends, and what places its occurrences.
    R"sql(
ALTER TABLE invitation ADD COLUMN ends INTEGER NOT NULL DEFAULT 0;
ALTER TABLE invitation ADD COLUMN timing TEXT NOT NULL DEFAULT '';
CREATE INDEX invitation_request_ends ON invitation(ends) WHERE method = 'REQUEST';
INSERT OR IGNORE INTO invitation_scan SELECT DISTINCT message_id FROM invitation;
)sql",
    // 23: the version an answer went to.
    R"sql(
ALTER TABLE invitation_answer ADD COLUMN version TEXT;
INSERT OR IGNORE INTO invitation_scan SELECT DISTINCT message_id FROM invitation;
)sql",
    // 24: copies of invitations added to another account's calendar.
    R"sql(
CREATE TABLE added_copy (
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  organizer TEXT NOT NULL,
  written TEXT NOT NULL,
  PRIMARY KEY (account_id, uid)
);
)sql",
    // 25: new times proposed with an answer.
    R"sql(
ALTER TABLE invitation_answer ADD COLUMN proposed_start INTEGER;
ALTER TABLE invitation_answer ADD COLUMN proposed_end INTEGER;
)sql",
    // 26: replies settled by File responses, and whether an operation was ever claimed.
    R"sql(
CREATE TABLE settled_reply (
  account_id INTEGER NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, message_id)
);
ALTER TABLE op ADD COLUMN tried INTEGER NOT NULL DEFAULT 0;
)sql",
    // 27: the window each series' occurrences were placed with.
    R"sql(
CREATE TABLE series_built (
  calendar_id INTEGER NOT NULL REFERENCES calendar(id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  start INTEGER NOT NULL,
  zone TEXT NOT NULL,
  PRIMARY KEY (calendar_id, uid)
);
DELETE FROM setting WHERE key = 'calendar_occurrences';
)sql",
    // 28: Microsoft 365 calendars start a new sync and rewrite their events.
    R"sql(
UPDATE event SET etag = NULL WHERE calendar_id IN (SELECT id FROM calendar WHERE source = 'graph');
UPDATE calendar SET cursor = NULL, synced = NULL WHERE source = 'graph';
)sql",
    // From here on the migrations extend the first complete schema (1 to 28) with what later
    // work needed: tables, columns and indexes, each with what it is for.
    // 29: copies of sent mail still to be filed in the Sent mailbox, and their failed attempts.
    R"sql(
CREATE TABLE sent_copy (
  outbox_id INTEGER PRIMARY KEY REFERENCES outbox(id) ON DELETE CASCADE,
  attempts INTEGER NOT NULL DEFAULT 0
);
)sql",
    // 30: message ids are never given out twice: each second whose messages were deleted keeps
    // the highest id it gave out, taken at first from the ids other rows still name. Snoozes
    // know the operation that made them.
    R"sql(
CREATE TABLE message_id_mark (
  second INTEGER PRIMARY KEY,
  last INTEGER NOT NULL
);
CREATE TRIGGER message_id_retired AFTER DELETE ON message BEGIN
  INSERT INTO message_id_mark (second, last) VALUES (old.id >> 20, old.id)
  ON CONFLICT (second) DO UPDATE SET last = max(last, excluded.last);
END;
WITH op_piece(item) AS (
  SELECT p.value FROM op,
  json_each('[' || replace(json_quote(
    CASE WHEN typeof(op.messages) = 'text' THEN op.messages ELSE '' END), ',', '","') || ']') p
),
op_id(text) AS (
  SELECT substr(item, 1, instr(item, ':') - 1) FROM op_piece WHERE instr(item, ':') > 1
),
named(id) AS (
  SELECT message_id FROM header_scan
  UNION ALL SELECT message_id FROM smime_scan
  UNION ALL SELECT message_id FROM invitation_scan
  UNION ALL SELECT replying_to FROM draft
  UNION ALL SELECT replying_to FROM outbox
  UNION ALL SELECT last_message FROM ai_summary
  UNION ALL SELECT CAST(text AS INTEGER) FROM op_id
    WHERE text NOT GLOB '*[^0-9]*'
    AND (length(text) < 19 OR (length(text) = 19 AND text <= '9223372036854775807'))
)
INSERT INTO message_id_mark (second, last)
SELECT id >> 20, max(id) FROM named
WHERE typeof(id) = 'integer' AND id >= 0 AND NOT EXISTS (SELECT 1 FROM message m WHERE m.id = named.id)
GROUP BY id >> 20;
ALTER TABLE snooze ADD COLUMN op_id INTEGER;
)sql",
    // 31: each mailbox's threads with their newest message there and its sort keys, kept by
    // triggers, so that a mailbox list in any order reads only the entries it shows; and the
    // thread of each message beside its id, so that counting the threads of matches reads
    // neither whole message rows nor more than it counts.
    R"sql(
CREATE INDEX message_id_thread ON message (id, thread_id);
CREATE TABLE mailbox_thread (
  mailbox_id INTEGER NOT NULL REFERENCES mailbox(id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL,
  message_id INTEGER NOT NULL,
  sender_key TEXT NOT NULL,
  subject_key TEXT NOT NULL,
  PRIMARY KEY (mailbox_id, thread_id)
) WITHOUT ROWID;
CREATE INDEX mailbox_thread_date ON mailbox_thread (mailbox_id, message_id);
CREATE INDEX mailbox_thread_sender
  ON mailbox_thread (mailbox_id, sender_key = '', sender_key, message_id DESC);
CREATE INDEX mailbox_thread_sender_desc
  ON mailbox_thread (mailbox_id, sender_key = '', sender_key DESC, message_id DESC);
CREATE INDEX mailbox_thread_subject
  ON mailbox_thread (mailbox_id, subject_key = '', subject_key, message_id DESC);
CREATE INDEX mailbox_thread_subject_desc
  ON mailbox_thread (mailbox_id, subject_key = '', subject_key DESC, message_id DESC);
INSERT INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key, subject_key)
SELECT x.mailbox_id, m.thread_id, max(m.id), vorel_sender_key(m.from_name, m.from_addr),
       vorel_subject_key(m.subject)
FROM message_mailbox x JOIN message m ON m.id = x.message_id
GROUP BY x.mailbox_id, m.thread_id;
CREATE TRIGGER mailbox_thread_link AFTER INSERT ON message_mailbox BEGIN
  INSERT INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key, subject_key)
  SELECT new.mailbox_id, m.thread_id, m.id, vorel_sender_key(m.from_name, m.from_addr),
         vorel_subject_key(m.subject)
  FROM message m WHERE m.id = new.message_id
  ON CONFLICT (mailbox_id, thread_id) DO UPDATE SET message_id = excluded.message_id,
    sender_key = excluded.sender_key, subject_key = excluded.subject_key
  WHERE excluded.message_id > mailbox_thread.message_id;
END;
CREATE TRIGGER mailbox_thread_unlink AFTER DELETE ON message_mailbox BEGIN
  INSERT OR REPLACE INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key,
                                         subject_key)
  SELECT t.mailbox_id, t.thread_id, m.id, vorel_sender_key(m.from_name, m.from_addr),
         vorel_subject_key(m.subject)
  FROM mailbox_thread t JOIN message m ON m.id = (
    SELECT r.id FROM message r WHERE r.thread_id = t.thread_id AND EXISTS (
      SELECT 1 FROM message_mailbox x WHERE x.mailbox_id = t.mailbox_id AND x.message_id = r.id)
    ORDER BY r.id DESC LIMIT 1)
  WHERE t.mailbox_id = old.mailbox_id AND t.message_id = old.message_id
    AND EXISTS (SELECT 1 FROM mailbox b WHERE b.id = old.mailbox_id);
  DELETE FROM mailbox_thread WHERE mailbox_id = old.mailbox_id AND message_id = old.message_id;
END;
CREATE TRIGGER mailbox_thread_rethread AFTER UPDATE OF thread_id ON message
WHEN new.thread_id IS NOT old.thread_id BEGIN
  INSERT INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key, subject_key)
  SELECT x.mailbox_id, new.thread_id, new.id, vorel_sender_key(new.from_name, new.from_addr),
         vorel_subject_key(new.subject)
  FROM message_mailbox x WHERE x.message_id = new.id
  ON CONFLICT (mailbox_id, thread_id) DO UPDATE SET message_id = excluded.message_id,
    sender_key = excluded.sender_key, subject_key = excluded.subject_key
  WHERE excluded.message_id > mailbox_thread.message_id;
  INSERT OR REPLACE INTO mailbox_thread (mailbox_id, thread_id, message_id, sender_key,
                                         subject_key)
  SELECT t.mailbox_id, t.thread_id, m.id, vorel_sender_key(m.from_name, m.from_addr),
         vorel_subject_key(m.subject)
  FROM mailbox_thread t JOIN message m ON m.id = (
    SELECT r.id FROM message r WHERE r.thread_id = t.thread_id AND EXISTS (
      SELECT 1 FROM message_mailbox x WHERE x.mailbox_id = t.mailbox_id AND x.message_id = r.id)
    ORDER BY r.id DESC LIMIT 1)
  WHERE t.mailbox_id IN (SELECT mailbox_id FROM message_mailbox WHERE message_id = new.id)
    AND t.thread_id = old.thread_id AND t.message_id = new.id;
  DELETE FROM mailbox_thread
  WHERE mailbox_id IN (SELECT mailbox_id FROM message_mailbox WHERE message_id = new.id)
    AND thread_id = old.thread_id AND message_id = new.id;
END;
CREATE TRIGGER mailbox_thread_rekey AFTER UPDATE OF from_name, from_addr, subject ON message
BEGIN
  UPDATE mailbox_thread SET sender_key = vorel_sender_key(new.from_name, new.from_addr),
                            subject_key = vorel_subject_key(new.subject)
  WHERE mailbox_id IN (SELECT mailbox_id FROM message_mailbox WHERE message_id = new.id)
    AND thread_id = new.thread_id AND message_id = new.id;
END;
)sql",
    // 32: the messages with attachments in id order with their thread, so that a list of them
    // over a span of dates, and its count, read only those.
    R"sql(
CREATE INDEX message_attachments ON message (id, thread_id) WHERE has_attachments = 1;
)sql",
    // 33: a number that grows whenever a message leaves or changes its thread, so that a map of
    // every message's thread kept in memory for counts outlives commits that only add messages
    // or change something else.
    R"sql(
CREATE TABLE message_thread_version (version INTEGER NOT NULL);
INSERT INTO message_thread_version (version) VALUES (0);
CREATE TRIGGER message_thread_version_drop AFTER DELETE ON message BEGIN
  UPDATE message_thread_version SET version = version + 1;
END;
CREATE TRIGGER message_thread_version_move AFTER UPDATE OF id, thread_id ON message
WHEN new.id IS NOT old.id OR new.thread_id IS NOT old.thread_id BEGIN
  UPDATE message_thread_version SET version = version + 1;
END;
)sql",
    // 34: messages whose body is stored but whose body text the full-text index still lacks: a
    // long body download leaves that to the idle indexer, which takes them off here.
    R"sql(
CREATE TABLE text_pending (
  message_id INTEGER PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE
);
)sql",
    // 35: the body text the download already read out of each waiting message, so that the idle
    // indexer need not read and parse its file again; NULL for messages listed before.
    R"sql(
ALTER TABLE text_pending ADD COLUMN body_text TEXT;
)sql",
    // 36: the overrides that name a series master, so that removing a master reads only its own
    // rows; the expression names no master for a row whose JSON is broken instead of failing.
    R"sql(
CREATE INDEX event_master ON event (calendar_id,
  (CASE WHEN json_valid(data) THEN json_extract(data, '$.master_id') END));
)sql",
    // 37: a week's occurrences are read from the indexes alone: one long meeting, which widens the
    // window searched, costs no reads of rows that end before it, and the rows in the window cost
    // no read of the table, where they lie scattered. Each event's alarms stand beside its JSON
    // (NULL when it has none) with how long before a start the earliest fires, so listing
    // reminders parses no whole event and looks only as far ahead as some reminder reaches. A
    // sync's list of stored items and their versions is read from an index of its own.
    R"sql(
DROP INDEX occurrence_utc;
CREATE INDEX occurrence_utc ON occurrence(start_utc, end_utc, calendar_id, event_id, busy)
  WHERE start_utc IS NOT NULL;
DROP INDEX occurrence_day;
CREATE INDEX occurrence_day ON occurrence(start_day, end_day, calendar_id, event_id, busy)
  WHERE start_day IS NOT NULL;
ALTER TABLE event ADD COLUMN alarms TEXT;
UPDATE event SET alarms = json_extract(data, '$.alarms')
  WHERE json_valid(data) AND json_array_length(data, '$.alarms') > 0;
CREATE INDEX event_item ON event(calendar_id, remote_id, etag);
ALTER TABLE event ADD COLUMN alarm_lead INTEGER;
UPDATE event SET alarm_lead = (
  SELECT max(CASE WHEN json_type(value, '$.trigger.MinutesBefore') = 'integer'
    THEN max(min(json_extract(value, '$.trigger.MinutesBefore'), 2628000), 0) * 60
    ELSE 157680000 END)
  FROM json_each(alarms) WHERE NOT ifnull(json_extract(value, '$.email'), 0))
  WHERE alarms IS NOT NULL;
CREATE INDEX event_alarm_lead ON event(alarm_lead) WHERE alarm_lead IS NOT NULL;
)sql",
    // 38: the version of the expansion each series was placed by; every series placed before is
    // placed again.
    R"sql(
ALTER TABLE series_built ADD COLUMN expansion INTEGER NOT NULL DEFAULT 0;
)sql",
    // 39: the message columns a list's flags, sender and mailing-list conditions read, in id
    // order with the thread: the inbox's sections and the unread counts read this instead of
    // every whole row, several times as many pages.
    R"sql(
CREATE INDEX message_list ON message (id, thread_id, flags, from_addr, list_id, list_unsubscribe);
)sql",
};

static_assert(std::size(kMigrations) == 39);

constexpr IndexText kSortIndexes[] = {
    {"mailbox_thread_sender",
     "mailbox_thread_sender\n  ON mailbox_thread (mailbox_id, sender_key = '', sender_key, "
     "message_id DESC)"},
    {"mailbox_thread_sender_desc",
     "mailbox_thread_sender_desc\n  ON mailbox_thread (mailbox_id, sender_key = '', sender_key "
     "DESC, message_id DESC)"},
    {"mailbox_thread_subject",
     "mailbox_thread_subject\n  ON mailbox_thread (mailbox_id, subject_key = '', subject_key, "
     "message_id DESC)"},
    {"mailbox_thread_subject_desc",
     "mailbox_thread_subject_desc\n  ON mailbox_thread (mailbox_id, subject_key = '', "
     "subject_key DESC, message_id DESC)"},
};

}  // namespace

std::span<const std::string_view> migrations() { return kMigrations; }

std::span<const IndexText> sort_indexes() { return kSortIndexes; }

}  // namespace vorel::store::schema
