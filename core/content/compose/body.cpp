// Body regions, subject prefixes and snippet placeholders: plain text work on the markup.
#include "core/content/compose/body.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/content/compose/addresses.h"
#include "core/content/rich/rich.h"

namespace vorel::compose {
namespace {

// The first "\n\nOn " whose line ends in " wrote:".
std::optional<size_t> attribution_start(std::string_view body) {
  // A rejected hit moves the search on by one character, so an earlier paragraph that merely
  // begins with "On " does not hide the real attribution below it.
  for (size_t at = body.find("\n\nOn "); at != std::string_view::npos;
       at = body.find("\n\nOn ", at + 1)) {
    // Skipping the two newlines leaves the view at "On "; without a further newline the line runs
    // to the end of the body.
    std::string_view line = body.substr(at + 2);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(" wrote:")) return at;
  }
  return std::nullopt;
}

// Must build the block just as opening() writes it, or the searches below miss it. An empty
// signature would give a bare "\n\n", which matches any paragraph break, so callers rule that out
// first.
std::string block_of(std::string_view signature) {
  return "\n\n" + std::string(text::trim_end(signature));
}

}  // namespace

std::string opening(std::string_view signature, std::string_view quoted) {
  std::string_view s = text::trim_end(signature);
  std::string out;
  if (!s.empty()) out += "\n\n" + std::string(s);
  if (!quoted.empty()) out += "\n\n" + std::string(quoted);
  return out;
}

std::optional<size_t> quote_start(std::string_view body) {
  size_t forward = body.find("\n\n" + std::string(kForwardedLine));
  auto on = attribution_start(body);
  if (forward == std::string_view::npos) return on;
  if (!on) return forward;
  // Either kind of block can sit inside the other, so the earlier start wins and the nested one
  // counts as quoted text.
  return std::min(forward, *on);
}

size_t written_end(std::string_view body, std::string_view signature) {
  auto quoted = quote_start(body);
  if (!text::trim_end(signature).empty()) {
    size_t at = body.find(block_of(signature));
    // A signature found past the quote start belongs to the quoted message, so the written part
    // then ends at the quote.
    if (at != std::string_view::npos) return quoted && *quoted <= at ? *quoted : at;
  }
  return quoted.value_or(body.size());
}

std::string written(std::string_view body, std::string_view signature) {
  return std::string(text::trim(body.substr(0, written_end(body, signature))));
}

std::string with_written(std::string_view body, std::string_view signature, std::string_view text) {
  return std::string(text::trim_end(text)) + std::string(body.substr(written_end(body, signature)));
}

std::string swap_signature(std::string_view body, std::string_view old_signature,
                           std::string_view new_signature) {
  std::string_view o = text::trim_end(old_signature);
  std::string_view n = text::trim_end(new_signature);
  // Compared after trimming: signatures that differ just in trailing blanks leave the body
  // untouched.
  if (o == n) return std::string(body);
  std::string out(body);
  if (!o.empty()) {
    size_t at = body.find(block_of(o));
    // The user has edited the old signature away, so the body stays as it is and gains no second
    // one.
    if (at == std::string_view::npos) return out;
    // The 2 covers the "\n\n" in front of the signature; an empty new signature removes both
    // together.
    out.replace(at, o.size() + 2, n.empty() ? "" : block_of(n));
    return out;
  }
  if (auto quoted = quote_start(body)) {
    // The quoted block brings its own "\n\n", so "Hi\n\nOn d, X wrote:" becomes "Hi\n\nNew\n\nOn
    // d, X wrote:".
    out.insert(*quoted, block_of(n));
    return out;
  }
  return std::string(text::trim_end(body)) + block_of(n);
}

std::string expand_snippet(std::string_view snippet, std::string_view to) {
  auto pairs = parse_addresses(to);
  std::string name = pairs.empty() ? "" : pairs.front().name;
  std::string address = pairs.empty() ? "" : pairs.front().address;
  auto words = text::split_space(name);
  std::string first = words.empty() ? "" : std::string(words.front());
  // No key is the beginning of another, so the order of the entries does not affect the match.
  const std::array<std::pair<std::string_view, std::string>, 4> fills = {{
      {"{first name}", rich::escape(first)},
      {"{first_name}", rich::escape(first)},
      {"{name}", rich::escape(name)},
      {"{email}", rich::escape(address)},
  }};
  // One pass, so that a value holding a placeholder's text is never filled again.
  std::string out;
  size_t pos = 0;
  while (pos < snippet.size()) {
    bool filled = false;
    if (snippet[pos] == '{') {
      for (const auto& [key, value] : fills) {
        if (snippet.substr(pos).starts_with(key)) {
          out += value;
          pos += key.size();
          filled = true;
          break;
        }
      }
    }
    // Unknown placeholders and lone braces pass through byte by byte.
    if (!filled) out += snippet[pos++];
  }
  return out;
}

std::string prefixed(std::string_view subject, std::string_view prefix) {
  std::string_view trimmed = text::trim(subject);
  // The colon is part of the test, so "Reply" is not mistaken for a subject that has "Re".
  if (text::to_lower(trimmed).starts_with(text::to_lower(prefix) + ":"))
    return std::string(trimmed);
  if (subject.empty()) return {};
  return std::string(prefix) + ": " + std::string(trimmed);
}

std::string quote(std::string_view body) {
  std::string_view rest = text::trim_end(body);
  if (rest.empty()) return {};
  std::string out;
  bool first = true;
  for (;;) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    // Escaping keeps quoted characters from acting as markup: "b*" becomes "> b\*".
    out += line.empty() ? ">" : "> " + rich::escape(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace vorel::compose
