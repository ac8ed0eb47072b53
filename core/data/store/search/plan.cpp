// The plan of a query: its driving table, conditions and parameters. Integers (ids, date bounds)
// are written into the SQL text, which keeps one cached statement per query shape and value;
// every text is a parameter.
#include "core/data/store/search/plan.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "core/base/text/unicode.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/mail/messages.h"

namespace vorel::search {

namespace {

using namespace query;

constexpr std::string_view kNotification =
    "(m.from_addr LIKE 'noreply%' OR m.from_addr LIKE 'no-reply%' OR m.from_addr LIKE "
    "'donotreply%' OR m.from_addr LIKE 'do-not-reply%' OR m.from_addr LIKE 'notification%' OR "
    "m.from_addr LIKE 'notify%' OR m.from_addr LIKE 'alert%' OR m.from_addr LIKE "
    "'%@notifications.%' OR m.from_addr LIKE '%@notify.%' OR m.from_addr LIKE "
    "'mailer-daemon%')";

const std::string kNeedsReply = fmt::format(
    "(EXISTS (SELECT 1 FROM ai_triage t WHERE t.message_id = m.id AND t.needs_reply = 1)\n"
    "    AND (m.flags & {}) = 0\n"
    "    AND NOT EXISTS (SELECT 1 FROM message r WHERE r.thread_id = m.thread_id AND r.date > "
    "m.date))",
    model::flag::kAnswered);

// Mailboxes of any account whose role, name or remote id is the parameter.
std::string mailbox_match(std::size_t n) {
  return fmt::format(
      "(b.role = ?{0} OR b.name = ?{0} COLLATE NOCASE OR b.remote_id = ?{0} COLLATE NOCASE)", n);
}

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
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i].value);
  }
  return out + "]";
}

// The tokens of `text` as the full-text index splits and folds a query phrase, through its
// own tokenizer with the settings the table was made with.
Result<std::vector<std::string>> index_tokens(store::Connection& conn, std::string_view text) {
  VOREL_ASSIGN(fts5_api * api, fts5_of(conn));
  void* context = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "unicode61", &context, &tokenizer) != SQLITE_OK) {
    return std::unexpected(Error::database("the full-text tokenizer is missing"));
  }
  const char* args[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* made = nullptr;
  if (tokenizer.xCreate(context, args, 2, &made) != SQLITE_OK) {
    return std::unexpected(Error::database("the full-text tokenizer cannot start"));
  }
  std::vector<std::string> tokens;
  const int rc = tokenizer.xTokenize(
      made, &tokens, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, text.data(),
      static_cast<int>(text.size()),
      [](void* out, int flags, const char* token, int size, int, int) {
        if (!(flags & FTS5_TOKEN_COLOCATED))
          static_cast<std::vector<std::string>*>(out)->emplace_back(token, size);
        return SQLITE_OK;
      });
  tokenizer.xDelete(made);
  if (rc != SQLITE_OK) return std::unexpected(store::detail::sqlite_error(conn.raw(), rc));
  return tokens;
}

// The number of UTF-8 characters: the bytes that do not continue one.
std::size_t letters(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(
      s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The index's words that begin with `prefix`, in order; none when there are more than `most`.
Result<std::optional<std::vector<std::string>>> index_words(store::Connection& conn,
                                                            const std::string& prefix,
                                                            std::size_t most) {
  VOREL_TRY(conn.execute_batch(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.message_fts_instance USING fts5vocab(main, "
      "message_fts, instance)"));
  std::vector<std::string> words;
  // Each look-up starts a fresh walk at the first word from `from` on; no word holds a
  // control character, so the word itself followed by \x01 is where the next one starts.
  std::string from = prefix;
  for (;;) {
    VOREL_ASSIGN(auto word,
                 conn.query_row<std::string>(
                     "SELECT term FROM temp.message_fts_instance WHERE term >= ?1 LIMIT 1", from));
    if (!word || !word->starts_with(prefix)) return words;
    if (words.size() == most) return std::nullopt;
    from = *word + '\x01';
    words.push_back(std::move(*word));
  }
}

class Planner {
 public:
  Planner(store::Connection& conn, int64_t now, std::string_view zone)
      : conn_(conn), now_(now), zone_(zone) {}

  Result<Sql> run(std::span<const Term> terms) {
    std::vector<std::string> fts;
    std::size_t phrases = 0;
    for (const auto& t : terms) {
      const auto* text = std::get_if<Text>(&t.kind);
      if (!text || t.negated) continue;
      VOREL_ASSIGN(TextMatch e, text_expression(*text));
      fts.push_back(std::move(e.expression));
      phrases += e.phrases;
    }
    std::optional<std::size_t> mailbox_term;
    for (std::size_t i = 0; i < terms.size() && !mailbox_term; ++i) {
      if (terms[i].negated) continue;
      if (std::holds_alternative<Mailbox>(terms[i].kind) || named_mailbox(terms[i])) {
        mailbox_term = i;
      }
    }
    std::optional<std::size_t> driving_mailbox;
    if (!fts.empty()) {
      sql_.from = "message_fts JOIN message m ON m.id = message_fts.rowid";
      sql_.order = "message_fts.rowid DESC";
      std::string joined;
      for (const auto& e : fts) {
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
        sql_.conditions.push_back(fmt::format(
            "mm.mailbox_id IN (SELECT b.id FROM mailbox b WHERE {})", mailbox_match(n)));
      }
    } else {
      sql_.from = "message m";
      sql_.order = "m.id DESC";
    }
    // The matches are a text span when every condition but the match is a date bound.
    std::optional<TextSpan> span;
    if (!fts.empty()) span = TextSpan{sql_.params.front(), {}, {}, phrases == 1};
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (driving_mailbox == i) continue;
      VOREL_ASSIGN(auto cond, condition(terms[i]));
      if (!cond) continue;
      if (span && !bound(terms[i], *span)) span.reset();
      const bool wraps = terms[i].negated && !std::holds_alternative<Text>(terms[i].kind);
      sql_.conditions.push_back(wraps ? fmt::format("NOT ({})", *cond) : std::move(*cond));
    }
    sql_.text_span = std::move(span);
    return std::move(sql_);
  }

 private:
  std::size_t param(std::string value) {
    sql_.params.push_back(std::move(value));
    return sql_.params.size();
  }

  // The match expression of a text term. A word still being typed, longer than the prefixes
  // the index keeps, becomes the few whole words of the index it can still grow into: the index
  // would otherwise merge the lists of all such words, every entry with its positions, before
  // giving the first match, where whole words give their matches one at a time.
  struct TextMatch {
    std::string expression;
    std::size_t phrases = 1;  // how many phrases it ORs together
  };
  Result<TextMatch> text_expression(const Text& t) {
    constexpr std::size_t kIndexedPrefix = 3;  // the longest prefix the index keeps, in letters
    constexpr std::size_t kMostWords = 16;
    const TextMatch typed{fts_term(t.field, t.text, t.quoted, t.prefix)};
    if (!t.prefix || t.quoted) return typed;
    VOREL_ASSIGN(auto tokens, index_tokens(conn_, t.text));
    if (tokens.empty() || letters(tokens.back()) <= kIndexedPrefix) return typed;
    VOREL_ASSIGN(auto words, index_words(conn_, tokens.back(), kMostWords));
    if (!words || words->empty()) return typed;
    std::string phrases;
    for (const auto& w : *words) {
      tokens.back() = w;
      std::string phrase;
      for (const auto& token : tokens) phrase += (phrase.empty() ? "" : " ") + token;
      if (!phrases.empty()) phrases += " OR ";
      phrases += fts_term(Field::None, phrase, true, false);
    }
    const std::string_view column = t.field == Field::From      ? "sender : "
                                    : t.field == Field::To      ? "recipients : "
                                    : t.field == Field::Subject ? "subject : "
                                                                : "";
    return TextMatch{fmt::format("{}({})", column, phrases), words->size()};
  }

  // Narrows the span to a date term's bound; false for any other term.
  static bool bound(const Term& t, TextSpan& span) {
    if (t.negated) return false;
    if (const auto* before = std::get_if<Before>(&t.kind)) {
      const int64_t id = store::messages::date_to_id_floor(before->seconds).value;
      span.to = std::min(span.to.value_or(id), id);
      return true;
    }
    if (const auto* after = std::get_if<After>(&t.kind)) {
      const int64_t id = store::messages::date_to_id_floor(after->seconds).value;
      span.from = std::max(span.from.value_or(id), id);
      return true;
    }
    return false;
  }

  // The term's own condition, before negation; none when it adds nothing.
  Result<std::optional<std::string>> condition(const Term& t) {
    return std::visit(
        [&](const auto& k) -> Result<std::optional<std::string>> { return cond(t, k); }, t.kind);
  }

  Result<std::optional<std::string>> cond(const Term& t, const Text& k) {
    if (!t.negated) return std::nullopt;
    VOREL_ASSIGN(TextMatch e, text_expression(k));
    const std::size_t n = param(std::move(e.expression));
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
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase += '"';
    // The match syntax ends a string at a NUL byte; no token holds one, so it separates words.
    phrase += c == '\0' ? ' ' : c;
  }
  phrase += '"';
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

Result<fts5_api*> fts5_of(store::Connection& conn) {
  fts5_api* api = nullptr;
  VOREL_ASSIGN(auto st, conn.prepare("SELECT fts5(?1)"));
  sqlite3_bind_pointer(st.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  VOREL_TRY(st.step());
  if (!api) return std::unexpected(Error::database("the full-text index is missing"));
  return api;
}

std::string where_clause(const Sql& sql) {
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
    const int rc = store::Sql<std::string>::bind(st.raw(), static_cast<int>(i + 1), params[i]);
    if (rc != SQLITE_OK) return std::unexpected(store::detail::sqlite_error(conn.raw(), rc));
  }
  return st;
}

ReadSpan::ReadSpan(store::Connection& conn) : conn_(conn) {
  // Without it each statement reads on its own, as before: slower, never wrong.
  began_ = !conn_.in_transaction() && conn_.execute_batch("BEGIN DEFERRED").has_value();
}

ReadSpan::~ReadSpan() {
  if (!began_ || !conn_.in_transaction()) return;
  if (!conn_.execute_batch("COMMIT")) (void)conn_.execute_batch("ROLLBACK");
}

}  // namespace vorel::search
