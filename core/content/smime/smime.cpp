// S/MIME recognition and unwrapping over GMime, signature checks and trust over OpenSSL.
#include "core/content/smime/smime.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/gmime/gmime.h"

namespace vorel::smime {

struct TrustStore::Impl {
  X509_STORE* store = nullptr;
  ~Impl() { X509_STORE_free(store); }
};

namespace {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using CtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;

struct CertStackFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};

using text::ascii_iequals;
using text::ascii_lower;

// The DER object identifiers of the CMS content types we tell apart.
constexpr unsigned char kSignedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr unsigned char kEnvelopedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03};
constexpr unsigned char kAuthEnvelopedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                                0x01, 0x09, 0x10, 0x01, 0x17};

template <size_t N>
bool oid_is(std::string_view value, const unsigned char (&oid)[N]) {
  return value.size() == N &&
         std::equal(value.begin(), value.end(), oid,
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

enum class ContentType { Other, Signed, Encrypted };

// The CMS content type named by the first object identifier of an opaque body's DER.
ContentType content_type(std::string_view data) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() < 2 || byte(0) != 0x30) return ContentType::Other;
  size_t header = byte(1) <= 0x80 ? 2 : 2 + (byte(1) & 0x7f);
  if (header + 2 > data.size() || byte(header) != 0x06) return ContentType::Other;
  size_t length = byte(header + 1);
  // Object identifiers here are short; a long-form length is never one of ours.
  if (length >= 0x80 || header + 2 + length > data.size()) return ContentType::Other;
  std::string_view oid = data.substr(header + 2, length);
  if (oid_is(oid, kSignedData)) return ContentType::Signed;
  if (oid_is(oid, kEnvelopedData) || oid_is(oid, kAuthEnvelopedData)) return ContentType::Encrypted;
  return ContentType::Other;
}

// Classifies an opaque body without smime-type by the first object identifier of its DER.
Wrapping classify_der(std::string data) {
  switch (content_type(data)) {
    case ContentType::Signed:
      return OpaqueSigned{std::move(data)};
    case ContentType::Encrypted:
      return Encrypted{};
    case ContentType::Other:
      break;
  }
  return Plain{};
}

// A carriage return before every line feed that lacks one.
std::string to_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// The bytes of the first body part of a multipart with this boundary, as they stand in raw:
// after the first delimiter line, up to the line break before the next delimiter.
std::optional<std::string_view> first_part_bytes(std::string_view raw, std::string_view boundary) {
  std::string delimiter = "--" + std::string(boundary);
  auto is_delimiter = [&](std::string_view line) {
    if (!line.starts_with(delimiter)) return false;
    for (char c : line.substr(delimiter.size())) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '-') return false;
    }
    return true;
  };
  size_t pos = gmime::header_block(raw).size();
  std::optional<size_t> start;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    size_t next = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view line = raw.substr(pos, next - pos);
    if (is_delimiter(line)) {
      if (start) {
        size_t stop = pos;
        if (stop > *start && raw[stop - 1] == '\n') --stop;
        if (stop > *start && raw[stop - 1] == '\r') --stop;
        return raw.substr(*start, stop - *start);
      }
      start = next;
    }
    pos = next;
  }
  return std::nullopt;
}

CmsPtr read_cms(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

// The embedded content of signed-data; empty when detached or absent.
std::string embedded_content(CMS_ContentInfo* cms) {
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                     static_cast<size_t>(ASN1_STRING_length(*content)));
}

// Whether signer verifies over the content (detached when given, else embedded).
bool signer_valid(CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                  const std::optional<std::string>& detached) {
  if (CMS_signed_get_attr_count(signer) >= 0 && CMS_SignerInfo_verify(signer) != 1) return false;
  BioPtr source;
  if (detached) {
    source.reset(BIO_new_mem_buf(detached->data(), static_cast<int>(detached->size())));
    if (!source) return false;
  }
  BIO* chain = CMS_dataInit(cms, source.get());
  if (chain == nullptr) return false;
  char buffer[4096];
  while (BIO_read(chain, buffer, sizeof buffer) > 0) {
  }
  bool ok = CMS_SignerInfo_verify_content(signer, chain) == 1;
  // The digest filters CMS_dataInit pushed belong to us; the source stays with its owner.
  while (chain != nullptr && chain != source.get()) {
    BIO* rest = BIO_pop(chain);
    BIO_free(chain);
    chain = rest;
  }
  return ok;
}

std::optional<std::string> common_name(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::nullopt;
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<std::string> cert_emails(X509* cert) {
  std::vector<std::string> out;
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(cert);
  for (int i = 0; i < sk_OPENSSL_STRING_num(emails); ++i) {
    out.emplace_back(sk_OPENSSL_STRING_value(emails, i));
  }
  X509_email_free(emails);
  return out;
}

std::optional<time_t> signing_time(CMS_SignerInfo* signer) {
  int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
  if (index < 0) return std::nullopt;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, index), 0);
  if (value == nullptr ||
      (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
    return std::nullopt;
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(value->value.utctime, &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

// OpenSSL's verification errors in the words the reader shows after "The certificate".
std::string trust_problem(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return "is not trusted";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "is not yet valid";
    case X509_V_ERR_CERT_REVOKED:
      return "has been revoked";
    case X509_V_ERR_INVALID_PURPOSE:
      return "is not meant for signing mail";
    default:
      return X509_verify_cert_error_string(error);
  }
}

// Evaluates cert's chain; the reason it is not trusted, or none when it is.
std::optional<std::string> untrusted_reason(CMS_ContentInfo* cms, CMS_SignerInfo* signer,
                                            X509* cert, const TrustStore& anchors) {
  CtxPtr ctx(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), CertStackFree> intermediates(CMS_get1_certs(cms));
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors.impl().store, cert, intermediates.get()) != 1)
    return "the certificate could not be checked";
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SMIME_SIGN);
  // A chain that was good when the mail was signed stays good; a date in the future is ignored.
  if (auto when = signing_time(signer); when && *when <= std::time(nullptr)) {
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), *when);
  }
  if (X509_verify_cert(ctx.get()) == 1) return std::nullopt;
  int error = X509_STORE_CTX_get_error(ctx.get());
  std::string problem = trust_problem(error);
  while (!problem.empty() && problem.back() == '.') problem.pop_back();
  X509* failing = X509_STORE_CTX_get_current_cert(ctx.get());
  std::optional<std::string> name = failing ? common_name(failing) : std::nullopt;
  if (!name) return problem;
  return fmt::format("\u201c{}\u201d certificate {}", *name, problem);
}

Protection broken() { return {Protection::Kind::Signed, Signature{.trust = Verdict::Broken}}; }

std::string reason_sentence(const Signature& s) {
  constexpr std::string_view kOpen = "\u201c";
  constexpr std::string_view kClose = "\u201d certificate ";
  std::string_view reason = s.reason;
  if (reason.starts_with(kOpen)) {
    size_t close = reason.find(kClose, kOpen.size());
    if (close != std::string_view::npos) {
      std::string_view cert = reason.substr(kOpen.size(), close - kOpen.size());
      std::string_view rest = reason.substr(close + kClose.size());
      bool own =
          (s.name && ascii_iequals(cert, *s.name)) || (s.email && ascii_iequals(cert, *s.email));
      if (own) return fmt::format("The certificate {}.", rest);
      return fmt::format("The certificate \u201c{}\u201d in its chain {}.", cert, rest);
    }
  }
  return fmt::format("The certificate isn't trusted: {}.", reason);
}

}  // namespace

TrustStore TrustStore::system() {
  TrustStore t;
  t.impl_ = std::make_shared<Impl>();
  t.impl_->store = X509_STORE_new();
  if (t.impl_->store != nullptr) X509_STORE_set_default_paths(t.impl_->store);
  return t;
}

TrustStore TrustStore::from_pem(std::string_view pem) {
  TrustStore t;
  t.impl_ = std::make_shared<Impl>();
  t.impl_->store = X509_STORE_new();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (t.impl_->store == nullptr || !bio) return t;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(t.impl_->store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  return t;
}

std::string Signature::signer() const {
  if (name && email) return fmt::format("{} <{}>", *name, *email);
  if (name) return *name;
  if (email) return *email;
  return "a certificate without an address";
}

std::optional<std::string> Protection::detail() const {
  switch (kind) {
    case Kind::None:
      return std::nullopt;
    case Kind::Encrypted:
      return "This message is encrypted. Vorel can't open encrypted mail yet.";
    case Kind::Signed:
      break;
  }
  if (!signature) return std::nullopt;
  const Signature& s = *signature;
  switch (s.trust) {
    case Verdict::Trusted:
      // The chain is judged against the system's CA bundle, not a vendor's keychain, so the
      // sentence names the system that trusted it.
      return fmt::format("Signed by {}. Certificate trusted by this system.", s.signer());
    case Verdict::NotSender:
      return fmt::format("Signed by {}, not the sender.", s.signer());
    case Verdict::Broken:
      return "The message changed after it was signed, or the signature is damaged.";
    case Verdict::Untrusted:
      return fmt::format("Signed by {}. {}", s.signer(), reason_sentence(s));
  }
  return std::nullopt;
}

Outer outer(std::string_view raw) {
  // Both S/MIME types name "signed" or "pkcs7" in their Content-Type field; most mail mentions
  // neither, and its fields need no parse.
  std::string fields = ascii_lower(gmime::header_block(raw));
  if (fields.find("signed") == std::string::npos && fields.find("pkcs7") == std::string::npos)
    return {};
  auto message = gmime::parse_headers(raw);
  if (!message) return {};
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  // GMime files Content-* fields under the root part and makes up a type when there is none.
  if (root == nullptr || g_mime_object_get_header(root, "Content-Type") == nullptr) return {};
  GMimeContentType* type = g_mime_object_get_content_type(root);
  const char* media = g_mime_content_type_get_media_type(type);
  const char* sub = g_mime_content_type_get_media_subtype(type);
  if (media == nullptr || sub == nullptr) return {};
  std::string subtype = ascii_lower(sub);
  if (ascii_iequals(media, "multipart") && subtype == "signed") {
    const char* protocol = g_mime_content_type_get_parameter(type, "protocol");
    if (protocol == nullptr) return {};
    if (ascii_iequals(protocol, "application/pkcs7-signature") ||
        ascii_iequals(protocol, "application/x-pkcs7-signature")) {
      return {OuterKind::Signed, std::nullopt};
    }
    return {};
  }
  if (ascii_iequals(media, "application") &&
      (subtype == "pkcs7-mime" || subtype == "x-pkcs7-mime")) {
    const char* smime_type = g_mime_content_type_get_parameter(type, "smime-type");
    if (smime_type == nullptr) return {OuterKind::Opaque, std::nullopt};
    return {OuterKind::Opaque, ascii_lower(smime_type)};
  }
  return {};
}

bool is_smime(std::string_view raw) { return outer(raw).kind != OuterKind::None; }

Wrapping wrapping(std::string_view raw) {
  Outer kind = outer(raw);
  if (kind.kind == OuterKind::None) return Plain{};
  auto message = gmime::parse_message(raw);
  if (!message) return Plain{};
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  if (kind.kind == OuterKind::Signed) {
    if (root == nullptr || !GMIME_IS_MULTIPART(root)) return Plain{};
    GMimeMultipart* multipart = GMIME_MULTIPART(root);
    if (g_mime_multipart_get_count(multipart) < 2) return Plain{};
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (boundary == nullptr) return Plain{};
    auto content = first_part_bytes(raw, boundary);
    if (!content) return Plain{};
    GMimeObject* second = g_mime_multipart_get_part(multipart, 1);
    std::string signature = GMIME_IS_PART(second) ? gmime::decoded_content(GMIME_PART(second)) : "";
    return Detached{to_crlf(*content), std::move(signature)};
  }
  if (root == nullptr || !GMIME_IS_PART(root)) return Plain{};
  std::string body = gmime::decoded_content(GMIME_PART(root));
  if (kind.smime_type) {
    const bool labelled_signed = *kind.smime_type == "signed-data";
    const bool labelled_encrypted =
        *kind.smime_type == "enveloped-data" || *kind.smime_type == "authenveloped-data";
    if (!labelled_signed && !labelled_encrypted) return Plain{};
    // The content's own type decides over its label: an encrypted body labelled signed-data
    // would otherwise read as a broken signature, a wrong verdict on mail nobody altered. The
    // label stands only for a body whose type cannot be read.
    switch (content_type(body)) {
      case ContentType::Signed:
        return OpaqueSigned{std::move(body)};
      case ContentType::Encrypted:
        return Encrypted{};
      case ContentType::Other:
        break;
    }
    if (labelled_encrypted) return Encrypted{};
    return OpaqueSigned{std::move(body)};
  }
  return classify_der(std::move(body));
}

std::string readable(std::string_view raw) {
  auto inner = unwrapped(raw);
  return inner ? std::move(*inner) : std::string(raw);
}

std::optional<std::string> unwrapped(std::string_view raw) {
  Wrapping w = wrapping(raw);
  std::string inner;
  if (auto* detached = std::get_if<Detached>(&w)) {
    inner = std::move(detached->content);
  } else if (auto* opaque = std::get_if<OpaqueSigned>(&w)) {
    CmsPtr cms = read_cms(opaque->data);
    // A label can lie: an encrypted body called signed-data carries ciphertext where signed
    // content would be, and the reader would show it as the message.
    if (cms && OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed)
      inner = embedded_content(cms.get());
    ERR_clear_error();
    if (inner.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }

  std::string out;
  bool keep = true;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    size_t next = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view line = raw.substr(pos, next - pos);
    if (line == "\n" || line == "\r\n") break;
    if (line[0] != ' ' && line[0] != '\t') {
      size_t colon = line.find(':');
      std::string name =
          ascii_lower(text::trim(colon == std::string_view::npos ? line : line.substr(0, colon)));
      keep = !name.starts_with("content-") && name != "mime-version";
    }
    if (keep) out += line;
    pos = next;
  }
  return out + inner;
}

Protection inspect(std::string_view raw, std::string_view sender) {
  static const TrustStore anchors = TrustStore::system();
  return inspect(raw, sender, anchors);
}

Protection inspect(std::string_view raw, std::string_view sender, const TrustStore& anchors) {
  Wrapping w = wrapping(raw);
  if (std::holds_alternative<Plain>(w)) return {};
  if (std::holds_alternative<Encrypted>(w)) return {Protection::Kind::Encrypted, std::nullopt};

  CmsPtr cms;
  std::optional<std::string> detached;
  if (auto* opaque = std::get_if<OpaqueSigned>(&w)) {
    cms = read_cms(opaque->data);
  } else {
    auto& d = std::get<Detached>(w);
    cms = read_cms(d.signature);
    // A detached signature that carries content of its own is not about this message.
    if (cms && !embedded_content(cms.get()).empty()) {
      ERR_clear_error();
      return broken();
    }
    detached = std::move(d.content);
  }
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    return broken();
  }

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) {
    ERR_clear_error();
    return {};
  }
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  CMS_set1_signers_certs(cms.get(), nullptr, 0);
  X509* cert = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, &cert, nullptr, nullptr);

  Signature s;
  std::string wanted(text::trim(sender));
  if (cert != nullptr) {
    std::vector<std::string> emails = cert_emails(cert);
    for (const auto& e : emails) {
      if (ascii_iequals(e, wanted)) s.email = e;
    }
    if (!s.email && !emails.empty()) s.email = emails.front();
    s.name = common_name(cert);
    if (s.name && s.email && ascii_iequals(*s.name, *s.email)) s.name.reset();
  }
  // Without its certificate a signature cannot be checked, but nothing shows it was altered.
  if (cert == nullptr) {
    ERR_clear_error();
    s.trust = Verdict::Untrusted;
    s.reason = "no certificate";
    return {Protection::Kind::Signed, s};
  }
  if (!signer_valid(cms.get(), signer, detached)) {
    ERR_clear_error();
    s.trust = Verdict::Broken;
    return {Protection::Kind::Signed, s};
  }
  auto reason = untrusted_reason(cms.get(), signer, cert, anchors);
  ERR_clear_error();
  if (reason) {
    s.trust = Verdict::Untrusted;
    s.reason = std::move(*reason);
    return {Protection::Kind::Signed, s};
  }
  bool from_sender = false;
  for (const auto& e : cert_emails(cert)) from_sender = from_sender || ascii_iequals(e, wanted);
  s.trust = from_sender ? Verdict::Trusted : Verdict::NotSender;
  return {Protection::Kind::Signed, s};
}

}  // namespace vorel::smime
