// Accounts, mailboxes and the enumerations that configure them, with their stored text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"

namespace vorel::model {

enum class MailboxRole { Inbox, Sent, Drafts, Archive, Trash, Spam, Snoozed, All, System };
enum class AccountKind { Imap, Gmail, Graph };
enum class Security { Tls, Starttls, None };
enum class SmtpAuth { Same, Separate, None };
// The service an account is with, from its kind and IMAP host.
enum class Provider { Google, Microsoft365, ICloud, Fastmail, Local, Synthetic, Imap };

// Text forms: the display form, the stored form and the only form parsing accepts.
template <class E>
struct EnumTexts;
template <>
struct EnumTexts<MailboxRole> {
  static constexpr std::string_view name = "MailboxRole";
  static constexpr std::array<std::string_view, 9> texts = {
      "inbox", "sent", "drafts", "archive", "trash", "spam", "snoozed", "all", "system"};
};
template <>
struct EnumTexts<AccountKind> {
  static constexpr std::string_view name = "AccountKind";
  static constexpr std::array<std::string_view, 3> texts = {"imap", "gmail", "graph"};
};
template <>
struct EnumTexts<Security> {
  static constexpr std::string_view name = "Security";
  static constexpr std::array<std::string_view, 3> texts = {"tls", "starttls", "none"};
};
template <>
struct EnumTexts<SmtpAuth> {
  static constexpr std::string_view name = "SmtpAuth";
  static constexpr std::array<std::string_view, 3> texts = {"same", "separate", "none"};
};

template <class E>
concept TextEnum = requires { EnumTexts<E>::texts; };

template <TextEnum E>
constexpr std::string_view to_text(E e) {
  return EnumTexts<E>::texts[static_cast<std::size_t>(e)];
}

// A text form an earlier version wrote, still read as its case.
template <TextEnum E>
constexpr std::optional<E> former_text(std::string_view text) {
  if constexpr (requires { EnumTexts<E>::former; }) {
    for (const auto& [old, value] : EnumTexts<E>::former)
      if (old == text) return value;
  }
  return std::nullopt;
}

// Exact, case-sensitive match of a text form (or a former one); anything else fails with
// "unknown {Type}: {text}".
template <TextEnum E>
Result<E> parse(std::string_view text) {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  if (auto former = former_text<E>(text)) return *former;
  return std::unexpected(
      Error::other("unknown " + std::string(EnumTexts<E>::name) + ": " + std::string(text)));
}

// The connection settings of an account that the settings screen may change.
struct AccountSettings {
  std::string display_name;
  std::string address;
  std::string username;
  std::string imap_host;
  uint16_t imap_port = 993;
  Security imap_security = Security::Tls;
  std::string smtp_host;
  uint16_t smtp_port = 465;
  Security smtp_security = Security::Starttls;
  SmtpAuth smtp_auth = SmtpAuth::Same;
  std::string smtp_username;
  bool verify_certs = true;
  bool operator==(const AccountSettings&) const = default;
};

struct Account {
  AccountId id;
  AccountKind kind = AccountKind::Imap;
  std::string address;
  std::string display_name;
  std::string username;
  std::string imap_host;
  uint16_t imap_port = 993;
  std::string smtp_host;
  uint16_t smtp_port = 465;
  std::string secret_ref;
  Security imap_security = Security::Tls;
  Security smtp_security = Security::Starttls;
  SmtpAuth smtp_auth = SmtpAuth::Same;
  std::string smtp_username;
  bool verify_certs = true;
  std::string signature;
  bool calendar = false;

  AccountSettings settings() const;
  // A copy whose twelve settings fields are replaced; id, kind, secret_ref, signature and
  // calendar stay.
  Account with_settings(const AccountSettings& s) const;
  Provider provider() const;
  // The provider named on the settings screen: "Google", "Microsoft 365", "iCloud", "Fastmail",
  // "Local", "Synthetic" or "IMAP".
  std::string_view provider_label() const;
  bool operator==(const Account&) const = default;
};

struct Mailbox {
  MailboxId id;
  AccountId account_id;
  std::string remote_id;
  std::string name;
  std::optional<MailboxRole> role;
  std::optional<std::string> delimiter;
  bool selectable = true;
  std::optional<uint32_t> uidvalidity;
  std::optional<int64_t> highest_modseq;
  bool hidden = false;
  // Computed when read: the content has been fetched at least once.
  bool synced = false;
  bool operator==(const Mailbox&) const = default;
};

}  // namespace vorel::model
