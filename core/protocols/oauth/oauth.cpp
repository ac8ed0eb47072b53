// OAuth providers, client credentials, form encoding and access tokens. The token endpoint is
// reached with one HTTP exchange per refresh; neither the form (it carries the refresh
// token and client secret) nor a built-in client value is ever logged.
#include "core/protocols/oauth/oauth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/text/unicode.h"
#include "core/protocols/net/http.h"

namespace vorel::oauth {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The built-in clients: the defaults of the settings of the same names, which the environment
// and the credential file override. Kept here and nowhere else.
struct Setting {
  std::string_view name;
  std::string_view value;
};
constexpr std::array kBuiltInClients = {
    Setting{"GOOGLE_CLIENT_ID",
            "217356093821-q8nxv2kcw5tzh6pe0yfm9ua3sdbr1gj7.apps.googleusercontent.com"},
    Setting{"GOOGLE_CLIENT_SECRET", "ZKRMWT-h3Lp8sVdN1xYe4TcuB6oQ2wXfGm9"},
    Setting{"MICROSOFT_CLIENT_ID", "3c9e1d47-b28a-4f06-a5d9-e1b7c04a286d"},
};

constexpr std::string_view kGraphPrefix = "https://graph.microsoft.com/";
constexpr std::string_view kCredentialFile = "oauth-clients.env";
constexpr long kTokenTimeoutSeconds = 30;
// Token replies are a few hundred bytes; anything this large is not one.
constexpr size_t kMaxReply = 1 << 20;
// Keeps now + lifetime inside the clock's range.
constexpr int64_t kMaxLifetime = int64_t{100} * 365 * 24 * 3600;

// The credential file's names and values; a missing file, or one that is not UTF-8 text, gives
// none.
std::unordered_map<std::string, std::string> read_credential_file(const fs::path& dir) {
  std::unordered_map<std::string, std::string> values;
  std::ifstream in(dir / kCredentialFile, std::ios::binary);
  if (!in) return values;
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::valid_utf8(whole)) return values;
  std::string_view rest = whole;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(text::trim(line.substr(0, eq)))] =
        std::string(text::trim(line.substr(eq + 1)));
  }
  return values;
}

std::optional<std::string> setting(const std::string& name, const ClientSettings& settings,
                                   const std::unordered_map<std::string, std::string>& file) {
  if (auto it = settings.environment.find(name); it != settings.environment.end())
    return it->second;
  if (auto it = file.find(name); it != file.end() && !it->second.empty()) return it->second;
  for (const Setting& s : kBuiltInClients)
    if (s.name == name && !s.value.empty()) return std::string(s.value);
  return std::nullopt;
}

std::string scope_key(std::string_view s) {
  while (s.starts_with(kGraphPrefix)) s.remove_prefix(kGraphPrefix.size());
  return text::ascii_lower(s);
}

// POSTs the form to the provider's token endpoint; returns the reply's JSON (null when the body
// is not JSON) for a 2xx status, else the provider's refusal.
Result<json> post_form(Provider provider, const std::string& url, const std::string& body,
                       const std::string& ca_file) {
  net::Request request{
      .method = "POST",
      .url = url,
      .headers = {"Content-Type: application/x-www-form-urlencoded"},
      .body = body,
      .timeout_seconds = kTokenTimeoutSeconds,
      .max_bytes = kMaxReply,
      .tls = {.ca_file = ca_file},
  };
  auto done = net::perform(request);
  if (!done)
    return std::unexpected(Error::other(done.error() == net::SetupFailure::OutOfMemory
                                            ? "HTTP client: out of memory"
                                            : "HTTP client: cannot start the HTTP client"));
  const net::Response& reply = *done;
  const long status = reply.status;
  if (reply.code != CURLE_OK) {
    if (reply.too_large)
      return std::unexpected(Error::other("token response: the reply is larger than 1 MiB"));
    // A status line arrived, so the request went through and the body broke off.
    if (status != 0) return std::unexpected(Error::other("token response: " + reply.error));
    return std::unexpected(Error::other("token request failed: " + reply.error));
  }

  json value = json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  if (status >= 200 && status <= 299) return value;
  std::string said = reply.body;
  std::string error_code;
  if (value.is_object()) {
    auto r = value.find("error");
    const bool coded = r != value.end() && r->is_string();
    if (coded) error_code = r->get<std::string>();
    if (auto d = value.find("error_description"); d != value.end() && d->is_string())
      said = d->get<std::string>();
    else if (coded)
      said = error_code;
  }
  return std::unexpected(
      Error::sign_in_failed(fmt::format("{} said: {}", message_name(provider), said))
          .with_http_status(static_cast<int>(status))
          .with_code(std::move(error_code)));
}

}  // namespace

std::string_view name(Provider provider) {
  return provider == Provider::Google ? "GOOGLE" : "MICROSOFT";
}

std::string_view message_name(Provider provider) {
  return provider == Provider::Google ? "google" : "microsoft";
}

std::optional<Provider> provider_of(model::AccountKind kind) {
  switch (kind) {
    case model::AccountKind::Gmail:
      return Provider::Google;
    case model::AccountKind::Graph:
      return Provider::Microsoft;
    case model::AccountKind::Imap:
      return std::nullopt;
  }
  return std::nullopt;
}

ClientSettings ClientSettings::read(fs::path data_dir) {
  ClientSettings settings{std::move(data_dir), {}};
  for (Provider provider : {Provider::Google, Provider::Microsoft}) {
    for (std::string_view what : {"_CLIENT_ID", "_CLIENT_SECRET"}) {
      std::string key = std::string(name(provider)) + std::string(what);
      const char* env = ::getenv(key.c_str());
      if (env && *env) settings.environment.emplace(std::move(key), env);
    }
  }
  return settings;
}

Result<Client> client(Provider provider, const ClientSettings& settings) {
  const auto file = read_credential_file(settings.data_dir);
  const std::string prefix = std::string(name(provider)) + "_";
  auto id = setting(prefix + "CLIENT_ID", settings, file);
  if (!id)
    return std::unexpected(Error::sign_in_failed(fmt::format(
        "No {} OAuth client yet: run the setup wizard in scripts/.", message_name(provider))));
  std::string endpoint;
  if (auto it = settings.token_endpoints.find(provider); it != settings.token_endpoints.end())
    endpoint = it->second;
  return Client{std::move(*id), setting(prefix + "CLIENT_SECRET", settings, file),
                std::move(endpoint)};
}

std::vector<std::string> base_scopes(Provider p) {
  if (p == Provider::Google) return {"openid", "email", "profile"};
  return {"openid", "email", "profile", "offline_access"};
}

std::vector<std::string> mail_scopes(Provider p) {
  if (p == Provider::Google) return {"https://mail.google.com/"};
  const std::string g(kGraphPrefix);
  return {g + "Mail.ReadWrite", g + "Mail.Send", g + "User.Read"};
}

std::vector<std::string> calendar_scopes(Provider p) {
  if (p == Provider::Google)
    return {"https://www.googleapis.com/auth/calendar.events",
            "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
            "https://www.googleapis.com/auth/calendar.freebusy"};
  const std::string g(kGraphPrefix);
  return {g + "Calendars.ReadWrite", g + "Calendars.ReadWrite.Shared",
          g + "MailboxSettings.ReadWrite"};
}

std::vector<std::string> required_scopes(Provider provider, bool calendar) {
  std::vector<std::string> scopes;
  if (provider == Provider::Google) scopes = mail_scopes(provider);
  if (calendar) std::ranges::copy(calendar_scopes(provider), std::back_inserter(scopes));
  return scopes;
}

std::optional<std::string> refresh_scopes(Provider provider, bool calendar) {
  if (provider == Provider::Google) return std::nullopt;
  std::vector<std::string> scopes = base_scopes(provider);
  std::ranges::copy(mail_scopes(provider), std::back_inserter(scopes));
  if (calendar) std::ranges::copy(calendar_scopes(provider), std::back_inserter(scopes));
  return fmt::format("{}", fmt::join(scopes, " "));
}

bool has_scope(std::string_view granted, std::string_view wanted) {
  const std::string want = scope_key(wanted);
  std::istringstream pieces{std::string(granted)};
  std::string piece;
  while (pieces >> piece)
    if (scope_key(piece) == want) return true;
  return false;
}

std::string enc(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += enc(key);
    out += '=';
    out += enc(value);
  }
  return out;
}

std::string xoauth2(std::string_view user, std::string_view token) {
  return fmt::format(
      "user={}\x01"
      "auth=Bearer {}\x01\x01",
      user, token);
}

Result<json> post_token(Provider provider, const Client& client,
                        const std::vector<std::pair<std::string, std::string>>& pairs,
                        const std::string& ca_file) {
  const std::string url =
      client.token_endpoint.empty() ? token_endpoint(provider) : client.token_endpoint;
  return post_form(provider, url, form(pairs), ca_file);
}

int64_t lifetime_of(const json& reply) {
  constexpr int64_t kDefault = 3600;
  auto it = reply.find("expires_in");
  if (it == reply.end()) return kDefault;
  if (it->is_number_unsigned())
    return static_cast<int64_t>(
        std::min<uint64_t>(it->get<uint64_t>(), static_cast<uint64_t>(kMaxLifetime)));
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v < 0 ? kDefault : v;
  }
  // A number written with a fraction or an exponent (30.0) is no integer, whatever its value.
  return kDefault;
}

std::string token_endpoint(Provider provider) {
  if (provider == Provider::Google) return "https://oauth2.googleapis.com/token";
  return "https://login.microsoftonline.com/common/oauth2/v2.0/token";
}

void TokenCache::remember(std::string_view key, std::string_view token, int64_t lifetime_seconds) {
  const int64_t left = std::clamp<int64_t>(lifetime_seconds - 60, 0, kMaxLifetime);
  std::lock_guard guard(mutex_);
  entries_.insert_or_assign(std::string(key),
                            Cached{std::string(token), now_() + std::chrono::seconds(left)});
}

std::optional<std::string> TokenCache::lookup(std::string_view key) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end() || !(now_() < it->second.expires)) return std::nullopt;
  return it->second.token;
}

void TokenCache::set_clock(Now now) {
  std::lock_guard guard(mutex_);
  now_ = std::move(now);
}

Result<std::string> access_token(const model::Account& account, TokenCache& tokens,
                                 const ClientSettings& clients, secrets::Store& secrets,
                                 const std::string& ca_file) {
  const auto provider = provider_of(account.kind);
  if (!provider) return std::unexpected(Error::sign_in_failed("not an OAuth account"));
  if (auto cached = tokens.lookup(account.secret_ref)) return std::move(*cached);

  VOREL_ASSIGN(Client creds, client(*provider, clients));
  VOREL_ASSIGN(std::string refresh_token, secrets::password(secrets, account.secret_ref));
  std::vector<std::pair<std::string, std::string>> fields = {
      {"client_id", creds.id},
      {"grant_type", "refresh_token"},
      {"refresh_token", refresh_token},
  };
  if (creds.secret) fields.emplace_back("client_secret", *creds.secret);
  if (auto scope = refresh_scopes(*provider, account.calendar))
    fields.emplace_back("scope", *scope);

  VOREL_ASSIGN(json reply, post_token(*provider, creds, fields, ca_file));
  const json* token = nullptr;
  if (reply.is_object())
    if (auto it = reply.find("access_token"); it != reply.end() && it->is_string()) token = &*it;
  if (!token) return std::unexpected(Error::sign_in_failed("no access token in the refresh reply"));
  if (auto it = reply.find("refresh_token");
      it != reply.end() && it->is_string() && it->get<std::string>() != refresh_token)
    VOREL_TRY(secrets::set_password(secrets, account.secret_ref, it->get<std::string>()));

  std::string access = token->get<std::string>();
  tokens.remember(account.secret_ref, access, lifetime_of(reply));
  return access;
}

}  // namespace vorel::oauth
