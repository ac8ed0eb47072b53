// Account settings and provider labels.
#include "core/base/model/account.h"

#include "core/base/text/unicode.h"

#include <algorithm>

namespace vorel::model {

namespace {}  // namespace

// The initializers follow the order in which AccountSettings declares its fields, as C++ requires,
// not the order in Account. A field left out here would silently take its default.
AccountSettings Account::settings() const {
  return AccountSettings{
      .display_name = display_name,
      .address = address,
      .username = username,
      .imap_host = imap_host,
      .imap_port = imap_port,
      .imap_security = imap_security,
      .smtp_host = smtp_host,
      .smtp_port = smtp_port,
      .smtp_security = smtp_security,
      .smtp_auth = smtp_auth,
      .smtp_username = smtp_username,
      .verify_certs = verify_certs,
  };
}

// Works on a full copy, so whatever is not assigned below carries over. The fields must stay the
// same set as in settings(), or a round trip through both loses a value.
Account Account::with_settings(const AccountSettings& s) const {
  Account a = *this;
  a.display_name = s.display_name;
  a.address = s.address;
  a.username = s.username;
  a.imap_host = s.imap_host;
  a.imap_port = s.imap_port;
  a.imap_security = s.imap_security;
  a.smtp_host = s.smtp_host;
  a.smtp_port = s.smtp_port;
  a.smtp_security = s.smtp_security;
  a.smtp_auth = s.smtp_auth;
  a.smtp_username = s.smtp_username;
  a.verify_certs = s.verify_certs;
  return a;
}

// The kind decides first, so a Gmail account with an empty host is still Google; the host is
// consulted only for plain IMAP accounts.
Provider Account::provider() const {
  if (kind == AccountKind::Gmail) return Provider::Google;
  if (kind == AccountKind::Graph) return Provider::Microsoft365;
  const std::string host = text::ascii_lower(imap_host);
  if (host.empty()) return Provider::Synthetic;
  // A suffix match: "imap.mail.me.com" counts, "me.com" alone does not.
  if (host.ends_with("mail.me.com")) return Provider::ICloud;
  if (host.find("fastmail") != std::string::npos) return Provider::Fastmail;
  if (host.ends_with("gmail.com")) return Provider::Google;
  if (host == "127.0.0.1" || host == "localhost") return Provider::Local;
  return Provider::Imap;
}

std::string_view Account::provider_label() const {
  switch (provider()) {
    case Provider::Google:
      return "Google";
    case Provider::Microsoft365:
      return "Microsoft 365";
    case Provider::ICloud:
      return "iCloud";
    case Provider::Fastmail:
      return "Fastmail";
    case Provider::Local:
      return "Local";
    case Provider::Synthetic:
      return "Synthetic";
    case Provider::Imap:
      return "IMAP";
  }
  // Reached only for a value outside the enumerators; without it the function could end with no
  // return value.
  return "IMAP";
}

}  // namespace vorel::model
