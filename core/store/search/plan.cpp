// The plan of a query: its driving table, conditions and parameters. Integers (ids, date bounds)
// are written into the SQL text, which keeps one cached statement per query shape and value;
// every text is a parameter.
#include "core/store/search/plan.h"

#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "core/store/invitations.h"
#include "core/store/messages.h"
#include "core/text/unicode.h"

namespace vorel::search {

namespace {

using namespace query;

constexpr std::string_view kNotification =
    "(m.from_addr LIKE 'noreply%' OR m.from_addr LIKE 'no-reply%' OR m.from_addr LIKE "
    "'donotreply%' OR m.from_addr LIKE 'do-not-reply%' OR m.from_addr LIKE 'notification%' OR "
    "m.from_addr LIKE 'notify%' OR m.from_addr LIKE 'alert%' OR m.from_addr LIKE "
    "'%@notifications.%' OR m.from_addr LIKE '%@notify.%' OR m.from_addr LIKE "
    "'mailer-daemon%')";

// Holds when triage asks for a reply, the message is not flagged answered, and its thread has no
// message with a later date. The comparison is strict, so another message of the same date does
// not clear it, while a later one does, whoever sent it.
const std::string kNeedsReply = fmt::format(
    "(EXISTS (SELECT 1 FROM ai_triage t WHERE t.message_id = m.id AND t.needs_reply = 1)\n"
    "    AND (m.flags & {}) = 0\n"
    "    AND NOT EXISTS (SELECT 1 FROM message r WHERE r.thread_id = m.thread_id AND r.date > "
    "m.date))",
    model::flag::kAnswered);

// Mailboxes of any account whose role, name or remote id is the parameter.
std::string mailbox_match(std::size_t n) {
  // One numbered parameter serves all three comparisons. A NULL role makes its comparison NULL,
  // which leaves the name and remote id to decide. The surrounding SQL must alias the mailbox
  // table as b.
  return fmt::format(
      "(b.role = ?{0} OR b.name = ?{0} COLLATE NOCASE OR b.remote_id = ?{0} COLLATE NOCASE)", n);
}

// EXISTS keeps one row per message, even when it sits in two matching mailboxes, unlike the join
// that run uses for a driving mailbox.
std::string mailbox_exists(std::size_t n) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM message_mailbox x JOIN mailbox b ON b.id = x.mailbox_id\n"
      "                             WHERE x.message_id = m.id AND {})",
      mailbox_match(n));
}

// The mailbox text of an In or Label term that names one mailbox (not "any").
std::optional<std::string_view> named_mailbox(const Term& t) {
  if (const auto* in = std::get_if<In>(&t.kind); in && !is_anywhere(in->mailbox))
    return in->mailbox;
  if (const auto* label = std::get_if<Label>(&t.kind); label && !is_anywhere(label->mailbox))
    return label->mailbox;
  return std::nullopt;
}

// The thread list as a compact JSON array of integers.
std::string json_ids(const std::vector<model::ThreadId>& ids) {
  // Ids 3 and 5 give [3,5]. No ids give [], from which json_each yields no rows, so the condition
  // matches nothing and the SQL stays valid.
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i].value);
  }
  return out + "]";
}

// Serves one run, which moves the built statement out at its end. The driving table is chosen
// first; a second pass over the terms adds the remaining conditions, numbering parameters as they
// come. Conditions from that pass refer to the message table by the alias m.
class Planner {
 public:
  Planner(store::Connection& conn, int64_t now, std::string_view zone)
      : conn_(conn), now_(now), zone_(zone) {}

  Result<Sql> run(std::span<const Term> terms) {
    std::vector<std::string> fts;
    for (const auto& t : terms) {
      const auto* text = std::get_if<Text>(&t.kind);
      if (text && !t.negated)
        fts.push_back(fts_term(text->field, text->text, text->quoted, text->prefix));
    }
    std::optional<std::size_t> mailbox_term;
    for (std::size_t i = 0; i < terms.size() && !mailbox_term; ++i) {
      // An excluded mailbox cannot supply the rows to start from, so it is left to the second
      // pass.
      if (terms[i].negated) continue;
      if (std::holds_alternative<Mailbox>(terms[i].kind) || named_mailbox(terms[i])) {
        mailbox_term = i;
      }
    }
    std::optional<std::size_t> driving_mailbox;
    // Text takes precedence over a mailbox as the driver. driving_mailbox then stays empty, so the
    // mailbox term is kept as an EXISTS condition below. The rowid is the message id, which
    // carries the receive time, so descending order is newest first in all three forms.
    if (!fts.empty()) {
      sql_.from = "message_fts JOIN message m ON m.id = message_fts.rowid";
      sql_.order = "message_fts.rowid DESC";
      std::string joined;
      for (const auto& e : fts) {
        // One MATCH carries all positive texts: ann in the sender field and a free budget give
        // sender : "ann" AND "budget", where the field applies to the first phrase alone.
        if (!joined.empty()) joined += " AND ";
        joined += e;
      }
      sql_.conditions.push_back(fmt::format("message_fts MATCH ?{}", param(std::move(joined))));
    } else if (mailbox_term) {
      driving_mailbox = mailbox_term;
      sql_.from = "message_mailbox mm JOIN message m ON m.id = mm.message_id";
      sql_.order = "mm.message_id DESC";
      const Term& t = terms[*mailbox_term];
      if (const auto* mb = std::get_if<Mailbox>(&t.kind)) {
        sql_.conditions.push_back(fmt::format("mm.mailbox_id = {}", mb->id.value));
      } else {
        const std::size_t n = param(std::string(*named_mailbox(t)));
        // A message in two mailboxes that match, such as the inboxes of two accounts, comes out as
        // two rows here, one for each membership.
        sql_.conditions.push_back(fmt::format(
            "mm.mailbox_id IN (SELECT b.id FROM mailbox b WHERE {})", mailbox_match(n)));
      }
    } else {
      sql_.from = "message m";
      sql_.order = "m.id DESC";
    }
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (driving_mailbox == i) continue;
      VOREL_ASSIGN(auto cond, condition(terms[i]));
      // No condition comes from a positive text, already in the MATCH, or from in:any. This is
      // decided before negation, so a negated in:any adds none either.
      if (!cond) continue;
      // A negated text already reads NOT IN, and a second NOT would turn it back.
      const bool wraps = terms[i].negated && !std::holds_alternative<Text>(terms[i].kind);
      sql_.conditions.push_back(wraps ? fmt::format("NOT ({})", *cond) : std::move(*cond));
    }
    return std::move(sql_);
  }

 private:
  std::size_t param(std::string value) {
    sql_.params.push_back(std::move(value));
    // SQLite numbers parameters from 1, so the size after the push is the new one's number: the
    // first becomes ?1.
    return sql_.params.size();
  }

  // The term's own condition, before negation; none when it adds nothing.
  Result<std::optional<std::string>> condition(const Term& t) {
    return std::visit(
        [&](const auto& k) -> Result<std::optional<std::string>> { return cond(t, k); }, t.kind);
  }

  Result<std::optional<std::string>> cond(const Term& t, const Text& k) {
    if (!t.negated) return std::nullopt;
    const std::size_t n = param(fts_term(k.field, k.text, k.quoted, k.prefix));
    return fmt::format("m.id NOT IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?{})",
                       n);
  }
  Result<std::optional<std::string>> cond(const Term&, const HasAttachment&) {
    return "m.has_attachments = 1";
  }
  Result<std::optional<std::string>> cond(const Term&, const HasList&) {
    return "m.list_id IS NOT NULL";
  }
  Result<std::optional<std::string>> cond(const Term&, const Is& k) {
    switch (k.kind) {
      case IsKind::Unread:
        return fmt::format("(m.flags & {}) = 0", model::flag::kSeen);
      case IsKind::Read:
        return fmt::format("(m.flags & {}) != 0", model::flag::kSeen);
      case IsKind::Starred:
        return fmt::format("(m.flags & {}) != 0", model::flag::kFlagged);
      case IsKind::Vip:
        return "EXISTS (SELECT 1 FROM vip v WHERE v.address = m.from_addr)";
      case IsKind::Newsletter:
        return fmt::format("((m.list_id IS NOT NULL OR m.list_unsubscribe IS NOT NULL) AND NOT {})",
                           kNotification);
      case IsKind::Notification:
        return std::string(kNotification);
      case IsKind::NeedsReply:
        return kNeedsReply;
      case IsKind::Invite: {
        // This runs a query while planning, so the ids are those at the time of the plan, and its
        // failure fails the plan. Binding them as one text keeps the SQL the same for however many
        // threads.
        VOREL_ASSIGN(auto threads, store::invitations::unanswered_threads(conn_, now_, zone_));
        const std::size_t n = param(json_ids(threads));
        return fmt::format("m.thread_id IN (SELECT value FROM json_each(?{}))", n);
      }
    }
    return std::nullopt;
  }
  Result<std::optional<std::string>> mailbox_text(std::string_view mailbox) {
    if (is_anywhere(mailbox)) return std::nullopt;
    return mailbox_exists(param(std::string(mailbox)));
  }
  Result<std::optional<std::string>> cond(const Term&, const In& k) {
    return mailbox_text(k.mailbox);
  }
  Result<std::optional<std::string>> cond(const Term&, const Label& k) {
    return mailbox_text(k.mailbox);
  }
  Result<std::optional<std::string>> cond(const Term&, const Mailbox& k) {
    return fmt::format(
        "EXISTS (SELECT 1 FROM message_mailbox x WHERE x.message_id = m.id AND x.mailbox_id = "
        "{})",
        k.id.value);
  }
  Result<std::optional<std::string>> cond(const Term&, const Category& k) {
    return fmt::format(
        "EXISTS (SELECT 1 FROM ai_triage t WHERE t.message_id = m.id AND t.category = ?{})",
        param(k.name));
  }
  Result<std::optional<std::string>> cond(const Term&, const Account& k) {
    return fmt::format(
        "m.account_id IN (SELECT id FROM account WHERE id = ?{0} OR address = ?{0} COLLATE "
        "NOCASE)",
        param(k.account));
  }
  // Date bounds compare the receive time held in the id. The second is clamped into the id
  // range before the shift, so a far-future date cannot overflow.
  Result<std::optional<std::string>> cond(const Term&, const Before& k) {
    // Before and After share this bound for the same second, with < here and >= there, so a
    // message falls on exactly one side.
    return fmt::format("m.id < {}", store::messages::date_to_id_floor(k.seconds).value);
  }
  Result<std::optional<std::string>> cond(const Term&, const After& k) {
    return fmt::format("m.id >= {}", store::messages::date_to_id_floor(k.seconds).value);
  }
  Result<std::optional<std::string>> cond(const Term&, const Thread& k) {
    return fmt::format("m.thread_id = {}", k.id.value);
  }

  store::Connection& conn_;
  int64_t now_;
  std::string_view zone_;
  Sql sql_;
};

}  // namespace

Result<Sql> plan(store::Connection& conn, std::span<const query::Term> terms, int64_t now,
                 std::string_view zone) {
  return Planner(conn, now, zone).run(terms);
}

std::string fts_term(query::Field field, std::string_view text, bool quoted, bool prefix) {
  // Doubling inner quotes keeps the text one string of the match syntax, so AND, * or : in it are
  // not operators: say "hi" becomes "say ""hi""".
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    // The match syntax ends a string at a NUL byte; no token holds one, so it separates words.
    phrase += c == '\0' ? ' ' : c;
  }
  phrase += '"';
  // The star goes outside the quotes, where the match syntax reads it as a prefix mark: budg gives
  // "budg"*.
  if (prefix && !quoted) phrase = fmt::format("{}*", phrase);
  switch (field) {
    case query::Field::From:
      return fmt::format("sender : {}", phrase);
    case query::Field::To:
      return fmt::format("recipients : {}", phrase);
    case query::Field::Subject:
      return fmt::format("subject : {}", phrase);
    case query::Field::None:
      break;
  }
  return phrase;
}

bool is_anywhere(std::string_view mailbox) {
  return text::ascii_iequals(mailbox, "any") || text::ascii_iequals(mailbox, "anywhere");
}

std::string_view needs_reply_condition() { return kNeedsReply; }

std::string where_clause(const Sql& sql) {
  // With no conditions the statement gets no WHERE at all. Conditions are joined without added
  // parentheses, so one with OR at its top must bring its own, as the notification patterns do.
  if (sql.conditions.empty()) return {};
  std::string out = " WHERE ";
  for (std::size_t i = 0; i < sql.conditions.size(); ++i) {
    if (i) out += " AND ";
    out += sql.conditions[i];
  }
  return out;
}

Result<store::Statement> prepare_bound(store::Connection& conn, std::string_view statement,
                                       std::span<const std::string> params) {
  VOREL_ASSIGN(auto st, conn.prepare(statement));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Binding follows the order in which the planner numbered the values. A number used several
    // times in the statement, as in mailbox_match, is bound once.
    const int rc = store::Sql<std::string>::bind(st.raw(), static_cast<int>(i + 1), params[i]);
    if (rc != SQLITE_OK) return std::unexpected(store::detail::sqlite_error(conn.raw(), rc));
  }
  return st;
}

}  // namespace vorel::search
