// List-Unsubscribe: the header links and the choice among them, read with GMime; the one-click
// POST over libcurl with one easy handle per request.
#include "core/unsubscribe/unsubscribe.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <glib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/mime/gmime.h"
#include "core/text/unicode.h"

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
    if (field == nullptr || !text::ascii_iequals(field, name)) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    const std::string value = mime::valid_utf8(raw == nullptr ? std::string_view() : raw);
    std::string joined;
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
    const std::size_t next = value.find('<', open + 1);
    const std::string_view piece =
        value.substr(open + 1, next == value.npos ? next : next - open - 1);
    if (auto close = piece.find('>'); close != piece.npos)
      links.emplace_back(text::trim(piece.substr(0, close)));
    open = next;
  }
  return links;
}

bool one_click_allowed(const std::optional<std::string>& post) {
  if (!post) return false;
  std::string squeezed;
  for (char c : *post)
    if (c != ' ') squeezed += c;
  return text::ascii_iequals(squeezed, kOneClickBody);
}

const std::string* first_with_prefix(const std::vector<std::string>& links,
                                     std::string_view prefix) {
  for (const auto& link : links)
    if (text::ascii_lower(link).starts_with(prefix)) return &link;
  return nullptr;
}

// C0 controls and DEL: a CR or LF here would start a new header line in the mail built from it.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::optional<Mail> mail_of(std::string_view link) {
  const std::string_view rest = link.substr(7);  // past "mailto:"
  const std::size_t question = rest.find('?');
  const std::string_view address_part = rest.substr(0, question);
  const std::string_view query =
      question == rest.npos ? std::string_view() : rest.substr(question + 1);
  Mail mail{.to = percent_decode(address_part)};
  if (mail.to.find('@') == std::string::npos) return std::nullopt;
  std::optional<std::string> subject;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view param = query.substr(start, amp == query.npos ? amp : amp - start);
    const std::size_t eq = param.find('=');
    const std::string name = text::ascii_lower(param.substr(0, eq));
    const std::string_view value = eq == param.npos ? std::string_view() : param.substr(eq + 1);
    if (name == "subject") subject = percent_decode(value);
    if (name == "body") mail.body = percent_decode(value);
    if (amp == query.npos) break;
    start = amp + 1;
  }
  mail.subject = subject.value_or("unsubscribe");
  // The body is body text, where line breaks belong; the address and subject go into headers.
  if (has_control(mail.to) || has_control(mail.subject)) return std::nullopt;
  return mail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is of no interest; it is read and dropped.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

Error refused(std::string_view why) {
  return Error::other(fmt::format("cannot unsubscribe: {}", why));
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
      continue;
    }
    bytes.push_back(s[i]);
  }
  return mime::valid_utf8(bytes);
}

std::optional<Method> method(std::string_view raw) {
  auto message = mime::parse_headers(raw);
  if (!message) return std::nullopt;
  const auto value = header_value(message.get(), "List-Unsubscribe");
  if (!value) return std::nullopt;
  const std::vector<std::string> links = links_of(*value);
  const auto post = header_value(message.get(), "List-Unsubscribe-Post");

  if (const std::string* https = first_with_prefix(links, "https://");
      https != nullptr && one_click_allowed(post))
    return OneClick{*https};
  if (const std::string* mailto = first_with_prefix(links, "mailto:")) {
    auto mail = mail_of(*mailto);
    if (!mail) return std::nullopt;
    return std::move(*mail);
  }
  if (const std::string* web = first_with_prefix(links, "http")) return Web{*web};
  return std::nullopt;
}

Result<void> post_one_click(std::string_view url, const PostOptions& options) {
  if (!text::ascii_lower(url).starts_with("https://"))
    return std::unexpected(refused("a one-click request goes only to an https address"));
  // A blank or line break in the address must never reach the request line.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected(refused("the unsubscribe address holds blanks or control characters"));

  init_curl();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!parsed || !easy) return std::unexpected(Error::other("HTTP client: cannot start"));
  const std::string owned(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
    return std::unexpected(refused("the unsubscribe address is not a valid URL"));
  // The request carries no credentials of any kind, not even ones written into the link.
  char* user = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) {
    curl_free(user);
    return std::unexpected(refused("the unsubscribe address carries a user name"));
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  if (!headers) return std::unexpected(Error::other("HTTP client: out of memory"));
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, kOneClickBody.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kOneClickBody.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);

  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    const std::string detail = *errbuf ? errbuf : curl_easy_strerror(code);
    return std::unexpected(Error::other(fmt::format("unsubscribe request failed: {}", detail)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return std::unexpected(
        Error::other(
            fmt::format("unsubscribe request failed: the list's server answered {}", status))
            .with_http_status(static_cast<int>(status)));
  return {};
}

}  // namespace vorel::unsubscribe
