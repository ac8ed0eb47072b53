// Sort keys and the SQL functions that compute them.
#include "core/data/store/db/sort_keys.h"

#include <array>

#include "core/base/text/unicode.h"
#include "core/data/store/mail/messages.h"

namespace vorel::store::sort_keys {

namespace {

// The base letter of a folded accented letter, or 0.
char fold(char32_t c) {
  struct Group {
    char letter;
    std::u32string_view chars;
  };
  // Lowercase forms only, so the caller must lowercase first: a capital É matches no group and
  // would come back as 0.
  static constexpr std::array<Group, 14> kGroups = {{
      {'a', U"àáâãäåāăą"},
      {'c', U"çćĉċč"},
      {'d', U"ďđ"},
      {'e', U"èéêëēĕėęě"},
      {'i', U"ìíîïĩīĭįı"},
      {'l', U"ľĺļł"},
      {'n', U"ñńņňŉ"},
      {'o', U"òóôõöøōŏő"},
      {'r', U"ŕŗř"},
      {'s', U"śŝşš"},
      {'t', U"ţťŧ"},
      {'u', U"ùúûüũūŭůűų"},
      {'y', U"ýÿŷ"},
      {'z', U"źżž"},
  }};
  // ASCII needs no folding, and 0 tells the caller to keep the character as it is, so plain text
  // skips the table search.
  if (c < 0x80) return 0;
  for (const auto& g : kGroups) {
    if (g.chars.find(c) != std::u32string_view::npos) return g.letter;
  }
  return 0;
}

// The text argument, or none for NULL; other types read as their text form.
std::optional<std::string_view> text_arg(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  // The text call comes before the byte count because it may convert the value to UTF-8, and the
  // count must describe the converted form. The view points into SQLite's memory, so it must not
  // outlive the SQL function call.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

void result(sqlite3_context* ctx, const std::string& key) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, since the key is a temporary that dies when
  // the caller's statement ends.
  sqlite3_result_text(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

void sender_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // SQLite is C code that an exception must not unwind through, so a failure becomes an SQL error
  // that fails the calling statement.
  try {
    result(ctx, sender(text_arg(argv[0]), text_arg(argv[1])));
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void subject_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    result(ctx, subject(text_arg(argv[0])));
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

// For example, "'Émile" loses its apostrophe, becomes "émile", then "emile". Quotes after the
// first kept character stay; text of only blanks and quotes gives an empty key.
std::string sort_text(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    const std::size_t n = text::decode(s, start, c);
    if (!text::is_space(c) && c != '"' && c != '\'') break;
    start += n;
  }
  const std::string lower = text::to_lower(s.substr(start));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    char32_t c;
    const std::size_t n = text::decode(lower, i, c);
    if (const char base = fold(c)) {
      out += base;
    } else {
      // Copies the character's own n bytes, so unfolded letters of other scripts pass through
      // whole.
      out.append(lower, i, n);
    }
    i += n;
  }
  return out;
}

std::string sender(std::optional<std::string_view> name, std::optional<std::string_view> addr) {
  if (name && !text::trim(*name).empty()) return sort_text(*name);
  return sort_text(addr.value_or(""));
}

std::string subject(std::optional<std::string_view> subject) {
  // A NULL subject and an empty one share a key.
  return sort_text(messages::base_subject(subject.value_or("")).text);
}

int register_functions(sqlite3* db) {
  // Innocuous, so triggers may call them whatever the schema's trust.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  // Deterministic means equal arguments must give equal keys. Keys already stored do not follow a
  // later change to the folding.
  int rc = sqlite3_create_function_v2(db, "vorel_sender_key", 2, kFlags, nullptr, sender_fn,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "vorel_subject_key", 1, kFlags, nullptr, subject_fn,
                                    nullptr, nullptr, nullptr);
}

}  // namespace vorel::store::sort_keys
