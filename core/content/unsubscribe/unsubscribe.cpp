// List-Unsubscribe: the header links and the choice among them, read with GMime.
#include "core/content/unsubscribe/unsubscribe.h"

#include <glib.h>

#include <vector>

#include "core/base/text/escapes.h"
#include "core/base/text/unicode.h"
#include "core/content/gmime/gmime.h"

namespace vorel::unsubscribe {

namespace {

// The first field named name (ASCII case ignored) with its white space runs folded to single
// blanks; present even when empty.
std::optional<std::string> header_value(GMimeMessage* message, std::string_view name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* field = g_mime_header_get_name(header);
    // The first field with the name decides, even when it is empty; later fields of the same name
    // are never read.
    if (field == nullptr || !text::ascii_iequals(field, name)) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    const std::string value = gmime::valid_utf8(raw == nullptr ? std::string_view() : raw);
    std::string joined;
    // A value folded over lines arrives with its line break and tab; joining the words by one
    // blank undoes the folding.
    for (auto word : text::split_space(value)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    return joined;
  }
  return std::nullopt;
}

// The bracketed links of a List-Unsubscribe value, in order.
std::vector<std::string> links_of(std::string_view value) {
  std::vector<std::string> links;
  std::size_t open = value.find('<');
  while (open != std::string_view::npos) {
    // A piece ends at the next "<", so a link that is never closed cannot swallow the one after
    // it: "<a <b>" gives only "b".
    const std::size_t next = value.find('<', open + 1);
    const std::string_view piece =
        value.substr(open + 1, next == value.npos ? next : next - open - 1);
    if (auto close = piece.find('>'); close != piece.npos)
      links.emplace_back(text::trim(piece.substr(0, close)));
    open = next;
  }
  return links;
}

// header_value has already turned white space runs into single blanks, so dropping blanks is
// enough to accept "List-Unsubscribe = One-Click".
bool one_click_allowed(const std::optional<std::string>& post) {
  if (!post) return false;
  std::string squeezed;
  for (char c : *post)
    if (c != ' ') squeezed += c;
  return text::ascii_iequals(squeezed, kOneClickBody);
}

// The prefix must be in lower case, as only the link is lowered. The result points into `links`,
// so it is valid only as long as that vector is unchanged.
const std::string* first_with_prefix(const std::vector<std::string>& links,
                                     std::string_view prefix) {
  for (const auto& link : links)
    if (text::ascii_lower(link).starts_with(prefix)) return &link;
  return nullptr;
}

// C0 controls and DEL: a CR or LF here would start a new header line in the mail built from it.
bool has_control(std::string_view s) {
  // Read as unsigned, since with a signed char the bytes of non-ASCII UTF-8 text would be negative
  // and count as controls.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The link must start with "mailto:" in any case; the 7 characters are cut off unchecked. The link
// is split at "?", "&" and "=" before anything is decoded, so an encoded "%26" stays part of a
// value.
std::optional<Mail> mail_of(std::string_view link) {
  const std::string_view rest = link.substr(7);  // past "mailto:"
  const std::size_t question = rest.find('?');
  const std::string_view address_part = rest.substr(0, question);
  const std::string_view query =
      question == rest.npos ? std::string_view() : rest.substr(question + 1);
  Mail mail{.to = percent_decode(address_part)};
  // Checked after decoding, so "u%40x.org" passes.
  if (mail.to.find('@') == std::string::npos) return std::nullopt;
  std::optional<std::string> subject;
  std::size_t start = 0;
  // After a trailing "&" start equals the query's size; that last empty parameter matches no name
  // and is ignored.
  while (start <= query.size() && !query.empty()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view param = query.substr(start, amp == query.npos ? amp : amp - start);
    const std::size_t eq = param.find('=');
    const std::string name = text::ascii_lower(param.substr(0, eq));
    const std::string_view value = eq == param.npos ? std::string_view() : param.substr(eq + 1);
    // A repeated parameter overwrites the earlier one, and names other than subject and body, such
    // as cc, have no effect.
    if (name == "subject") subject = percent_decode(value);
    if (name == "body") mail.body = percent_decode(value);
    if (amp == query.npos) break;
    start = amp + 1;
  }
  // The default is only for a link without a subject parameter; "subject=" keeps an empty subject.
  mail.subject = subject.value_or("unsubscribe");
  // The body is body text, where line breaks belong; the address and subject go into headers.
  if (has_control(mail.to) || has_control(mail.subject)) return std::nullopt;
  return mail;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  // Decoding comes first because the escapes themselves can produce invalid UTF-8, as "%FF" does.
  return gmime::valid_utf8(text::percent_decode(s));
}

std::optional<Method> method(std::string_view raw) {
  auto message = gmime::parse_headers(raw);
  if (!message) return std::nullopt;
  const auto value = header_value(message.get(), "List-Unsubscribe");
  if (!value) return std::nullopt;
  const std::vector<std::string> links = links_of(*value);
  const auto post = header_value(message.get(), "List-Unsubscribe-Post");

  // Only the first https link is considered. Without the Post field it is passed over here and can
  // still come back as a page at the end.
  if (const std::string* https = first_with_prefix(links, "https://");
      https != nullptr && one_click_allowed(post))
    return OneClick{*https};
  if (const std::string* mailto = first_with_prefix(links, "mailto:")) {
    auto mail = mail_of(*mailto);
    // An unusable mailto ends the search; neither a later mailto nor a web link is tried.
    if (!mail) return std::nullopt;
    return std::move(*mail);
  }
  if (const std::string* web = first_with_prefix(links, "http")) return Web{*web};
  return std::nullopt;
}

}  // namespace vorel::unsubscribe
