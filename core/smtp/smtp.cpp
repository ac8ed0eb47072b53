// The SMTP transport over libcurl's SMTP client: settings from the account, then one easy handle
// per send or connection test. No secret is ever logged; curl's verbose output stays off.
#include "core/smtp/smtp.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace vorel::smtp {
namespace {

// Sends mail and tests server settings through libcurl. transport turns an account and its secrets
// into settings; send and test_connection each pass these to open_handle, add their own options
// and perform one transfer. Host names and envelope addresses are checked before curl connects,
// and failures come back as errors whose text starts with "SMTP: ". The unique_ptr aliases release
// curl's objects on every return path, while plain buffers handed to curl by pointer must outlive
// the transfer.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// curl's global setup must run before handles are used. call_once makes concurrent first callers
// wait until it is finished, so each open_handle can simply call this.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view mechanism_name(Mechanism m) {
  switch (m) {
    case Mechanism::Plain:
      return "PLAIN";
    case Mechanism::Login:
      return "LOGIN";
    case Mechanism::Xoauth2:
      return "XOAUTH2";
  }
  return "";
}

// Control characters shown escaped so an error text stays on one line.
std::string printable(std::string_view s) {
  std::string out;
  // Reading bytes as unsigned keeps UTF-8 text intact: as a signed char, 0xc3 would be negative,
  // fall below 0x20 and be escaped. A line feed comes out as the four characters \x0a.
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The smtp:// or smtps:// URL for the server, built by curl's own URL parser so an odd host
// name cannot smuggle a path, user or second host into the URL.
Result<std::string> server_url(const Transport& t) {
  Url u(curl_url());
  if (!u) return std::unexpected(smtp_error(TransportError{"out of memory"}));
  std::string host = t.host;
  // An IPv6 address needs brackets, or its colons would read as a port separator: "::1" becomes
  // "[::1]". One that already has them is left alone. front() relies on the colon just found,
  // which proves the host is not empty.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const char* scheme = t.tls_mode == TlsMode::Implicit ? "smtps" : "smtp";
  std::string port = std::to_string(t.port);
  if (curl_url_set(u.get(), CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK)
    return std::unexpected(smtp_error(TransportError{"invalid server name: " + printable(t.host)}));
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
    return std::unexpected(smtp_error(TransportError{"invalid server name: " + printable(t.host)}));
  // The text belongs to curl and must go back through curl_free, so it is copied first.
  std::string url = text;
  curl_free(text);
  return url;
}

// Refuses an empty host, control characters, spaces and the characters that separate parts of a
// URL. Both transport and open_handle call it ahead of server_url. As '%' is refused, an IPv6
// address with a zone, such as "fe80::1%eth0", is too.
Result<void> check_host(std::string_view host) {
  if (host.empty()) return std::unexpected(smtp_error(TransportError{"no server name"}));
  if (has_control(host) || host.find_first_of(" /\\?#@%") != std::string_view::npos)
    return std::unexpected(smtp_error(TransportError{"invalid server name: " + printable(host)}));
  return {};
}

// Prefers curl's detailed message and falls back to the general text for the code when the buffer
// is empty. This works because open_handle clears the buffer first.
Error curl_failure(CURLcode code, const char* errbuf) {
  std::string text = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  return smtp_error(TransportError{std::move(text)});
}

// Claims every byte as handled, because a smaller count makes curl abort the transfer. Without a
// callback curl would write server output to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The bytes are only viewed, so the string behind them must live until the transfer ends.
struct Upload {
  std::string_view bytes;
  size_t offset = 0;
};

// Hands curl the next piece of the body. Ten bytes through a 4-byte buffer go out as 4, 4 and 2; a
// further call returns 0, which curl takes as the end. The offset never passes the size, so the
// subtraction cannot wrap.
size_t read_upload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t len = std::min(size * n, up->bytes.size() - up->offset);
  std::memcpy(buf, up->bytes.data() + up->offset, len);
  up->offset += len;
  return len;
}

// SMTP needs CRLF line ends; curl only dot-stuffs lines that follow a CRLF, so a bare LF
// before a lone "." would end the message early and lose the rest.
std::string crlf_lines(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 32);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Looks back in the input, not the output, so an existing CRLF is kept: "a\nb\r\n" becomes
    // "a\r\nb\r\n". In "\n\n" each line feed gets its own carriage return.
    if (c == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
    out += c;
  }
  return out;
}

// One easy handle set up for the transport; the caller adds what the operation needs.
Result<Easy> open_handle(const Transport& t, char* errbuf) {
  init_curl();
  VOREL_TRY(check_host(t.host));
  VOREL_ASSIGN(std::string url, server_url(t));
  Easy h(curl_easy_init());
  if (!h) return std::unexpected(smtp_error(TransportError{"cannot start the SMTP client"}));
  CURL* e = h.get();
  errbuf[0] = '\0';
  // curl keeps this pointer and writes to it during the transfer. The caller's array must hold
  // CURL_ERROR_SIZE bytes and outlive the handle, which is why callers declare it before the
  // handle. String options such as the URL are copied, so the local url may go.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps curl from using signals for timeouts, which would not work well in a program with many
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  long secs = static_cast<long>(t.timeout.count());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, secs);
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
  // No limit is set on the transfer as a whole. It ends only after staying below 1 byte per second
  // for secs, so a large message on a slow link can finish.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, secs);

  if (t.tls_mode != TlsMode::None) {
    // Makes encryption mandatory: in STARTTLS mode a server that does not offer it causes a
    // failure, not a fall back to plain text.
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, t.verify_certs ? 1L : 0L);
    // The host name is checked even when the certificate's issuer is not: a self-signed
    // certificate is accepted, one made for another server is not.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t.ca_file.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  }

  if (t.credentials) {
    const Credentials& c = *t.credentials;
    curl_easy_setopt(e, CURLOPT_USERNAME, c.user.c_str());
    bool oauth = false;
    std::string options;
    // Limits curl to the listed mechanisms. Plain and Login give "AUTH=PLAIN;AUTH=LOGIN"; an empty
    // list sets no option and leaves the choice to curl.
    for (Mechanism m : c.mechanisms) {
      if (!options.empty()) options += ';';
      options += "AUTH=";
      options += mechanism_name(m);
      oauth = oauth || m == Mechanism::Xoauth2;
    }
    // The secret is used as a token or as a password, never both. One Xoauth2 entry in the list is
    // enough to make it a token.
    if (oauth)
      curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, c.secret.c_str());
    else
      curl_easy_setopt(e, CURLOPT_PASSWORD, c.secret.c_str());
    if (!options.empty()) curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, options.c_str());
  }
  return h;
}

}  // namespace

Error smtp_error(const MessageError& e) { return Error::other("SMTP: " + e.message); }
Error smtp_error(const AddressError& e) { return Error::other("SMTP: " + e.message); }
Error smtp_error(const TransportError& e) { return Error::other("SMTP: " + e.message); }

// Builds the settings without contacting the server, so a bad host name is reported before any
// connection attempt.
Result<Transport> transport(const model::Account& account, std::string_view secret,
                            std::optional<std::string_view> smtp_secret) {
  VOREL_TRY(check_host(account.smtp_host));
  Transport t;
  t.host = account.smtp_host;
  t.port = account.smtp_port;
  t.verify_certs = account.verify_certs;
  switch (account.smtp_security) {
    case model::Security::Tls:
      t.tls_mode = TlsMode::Implicit;
      break;
    case model::Security::Starttls:
      t.tls_mode = TlsMode::Starttls;
      break;
    case model::Security::None:
      t.tls_mode = TlsMode::None;
      break;
  }
  // Only the check matters here; the URL is dropped, and open_handle builds it again.
  VOREL_TRY(server_url(t));
  // Gmail accounts sign in with a token, whatever smtp_auth says, so they return before it is
  // looked at.
  if (account.kind == model::AccountKind::Gmail) {
    t.credentials = Credentials{account.username, std::string(secret), {Mechanism::Xoauth2}};
    return t;
  }
  const std::vector<Mechanism> password_mechs = {Mechanism::Plain, Mechanism::Login};
  switch (account.smtp_auth) {
    case model::SmtpAuth::Same:
      t.credentials = Credentials{account.username, std::string(secret), password_mechs};
      break;
    case model::SmtpAuth::Separate:
      // A missing smtp_secret becomes an empty password here, not an error.
      t.credentials =
          Credentials{account.smtp_username, std::string(smtp_secret.value_or("")), password_mechs};
      break;
    // Leaves credentials unset, which makes open_handle skip the login options.
    case model::SmtpAuth::None:
      break;
  }
  return t;
}

// Wraps the address in the angle brackets SMTP expects. A line break inside it could end the
// command early and begin another, so control characters are refused. An empty address passes and
// gives "<>".
Result<std::string> envelope_address(std::string_view address) {
  if (has_control(address))
    return std::unexpected(
        smtp_error(AddressError{"invalid address (control character): " + printable(address)}));
  if (address.find_first_of("<>") != std::string_view::npos)
    return std::unexpected(smtp_error(AddressError{"invalid address: " + std::string(address)}));
  return "<" + std::string(address) + ">";
}

Result<void> send(const Transport& t, std::string_view from, std::span<const std::string> to,
                  std::string_view message) {
  if (to.empty()) return std::unexpected(smtp_error(MessageError{"no recipients"}));
  VOREL_ASSIGN(std::string sender, envelope_address(from));
  Slist rcpts;
  for (const std::string& r : to) {
    VOREL_ASSIGN(std::string rcpt, envelope_address(r));
    // Append returns the head of the list, normally the same pointer rcpts already owns. Ownership
    // is therefore released before the reset, which would otherwise free the list just extended.
    // If the append fails, rcpts still owns the old list and frees it.
    curl_slist* next = curl_slist_append(rcpts.get(), rcpt.c_str());
    if (!next) return std::unexpected(smtp_error(MessageError{"out of memory"}));
    (void)rcpts.release();
    rcpts.reset(next);
  }
  char errbuf[CURL_ERROR_SIZE];
  VOREL_ASSIGN(Easy h, open_handle(t, errbuf));
  std::string body = crlf_lines(message);
  Upload up{body};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, sender.c_str());
  // curl does not copy this list, so rcpts must stay alive until the transfer is done.
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(e, CURLOPT_READDATA, &up);
  // The size is that of the converted body, which can be longer than message because of added
  // carriage returns.
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // With curl's default settings, one refused recipient fails the whole send.
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return std::unexpected(curl_failure(rc, errbuf));
  return {};
}

// Uses the same handle setup as send, so it tries the same encryption, certificate and login
// settings without sending a message.
Result<void> test_connection(const Transport& t) {
  char errbuf[CURL_ERROR_SIZE];
  VOREL_ASSIGN(Easy h, open_handle(t, errbuf));
  // With no recipients, curl sends the custom command after greeting and login, then QUIT.
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, "NOOP");
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) return std::unexpected(curl_failure(rc, errbuf));
  return {};
}

}  // namespace vorel::smtp
