// S/MIME: recognises signed and encrypted mail, gives every reader of mail the readable form of a
// signed message, and judges a signature (OpenSSL CMS and X.509 trust) for the reader view.
// Encrypted mail is recognised and reported, never decrypted. Nothing here fails to its caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorel::smime {

// The top-level S/MIME structure a message declares in its headers.
enum class OuterKind { None, Signed, Opaque };
struct Outer {
  OuterKind kind = OuterKind::None;
  std::optional<std::string> smime_type;  // opaque only, ASCII-lowercased
  bool operator==(const Outer&) const = default;
};

// What there is to unwrap.
struct Plain {
  bool operator==(const Plain&) const = default;
};
struct Detached {
  std::string content;    // the signed first part, headers and body, in CR LF
  std::string signature;  // the decoded body of the second part
  bool operator==(const Detached&) const = default;
};
struct OpaqueSigned {
  std::string data;  // the decoded PKCS #7 signed-data
  bool operator==(const OpaqueSigned&) const = default;
};
struct Encrypted {
  bool operator==(const Encrypted&) const = default;
};
using Wrapping = std::variant<Plain, Detached, OpaqueSigned, Encrypted>;

enum class Verdict { Trusted, Untrusted, NotSender, Broken };

struct Signature {
  std::optional<std::string>
      email;                        // the certificate's address matching the sender, else its first
  std::optional<std::string> name;  // the certificate's subject summary
  Verdict trust = Verdict::Broken;
  std::string reason;  // why the chain is not trusted; Untrusted only
  // The signer for display.
  std::string signer() const;
  bool operator==(const Signature&) const = default;
};

struct Protection {
  enum class Kind { None, Signed, Encrypted };
  Kind kind = Kind::None;
  std::optional<Signature> signature;  // Signed only
  // The sentence that explains the protection; none for a message without one.
  std::optional<std::string> detail() const;
  bool operator==(const Protection&) const = default;
};

// The certificates a signer's chain may end in. Copies share one underlying store.
class TrustStore {
 public:
  // The system's trust anchors (OpenSSL's default verify paths).
  static TrustStore system();
  // Only the certificates in the given PEM text; an unreadable text trusts nothing.
  static TrustStore from_pem(std::string_view pem);
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The outer kind from the header section of raw (callers may pass only the first bytes).
Outer outer(std::string_view raw);
// outer(raw) is not None.
bool is_smime(std::string_view raw);
// What a message holds under its S/MIME layer.
Wrapping wrapping(std::string_view raw);
// The message other modules should parse: for signed mail, the outer headers (without their
// Content-* and MIME-Version fields) followed by the signed entity; otherwise raw itself.
std::string readable(std::string_view raw);
// readable's form when it differs from raw; none for mail that is not signed, so that a caller
// can parse raw as it is without a copy.
std::optional<std::string> unwrapped(std::string_view raw);
// The verdict on a message for the reader, sender being the From address; trust is judged
// against the system's anchors, or the given ones.
Protection inspect(std::string_view raw, std::string_view sender);
Protection inspect(std::string_view raw, std::string_view sender, const TrustStore& anchors);

}  // namespace vorel::smime
