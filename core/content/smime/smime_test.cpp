// Tests of S/MIME recognition, unwrapping and verdicts, over messages made by
// tests/fixtures/smime/make.sh with a throwaway CA.
#include "core/content/smime/smime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorel::smime {
namespace {

// Reads a fixture by a path taken from this source file, three directories up to the root and down
// into tests/fixtures/smime. A missing or empty file records a failure naming the path but does
// not stop the test, which goes on with an empty string.
std::string fixture(const std::string& name) {
  auto path =
      std::filesystem::path(__FILE__).parent_path() / "../../../tests/fixtures/smime" / name;
  // Binary mode keeps each CR LF as stored. A platform that translates line ends in text mode
  // would change the signed bytes and break the searches for CR LF below.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << path;
  return s.str();
}

// Drops every carriage return, which turns a CR LF message into one with bare line feeds, as mail
// stored locally often is.
std::string bare_lf(std::string raw) {
  std::string out;
  for (char c : raw)
    if (c != '\r') out += c;
  return out;
}

TrustStore test_ca() { return TrustStore::from_pem(fixture("ca.pem")); }

// Changes one byte of the signed text, which every fixture carries.
std::string tamper(std::string raw) {
  // The word has to stand in clear text, so this suits the detached fixtures. The opaque one
  // carries its text in base64, and its test alters the decoded DER instead.
  auto at = raw.find("quarterly");
  EXPECT_NE(at, std::string::npos);
  // One letter replaces another, so the length, headers and part boundaries stay as they were and
  // only the signed content differs.
  raw[at] = 'Q';
  return raw;
}

TEST(SmimeOuter, RecognisesKindsWhateverTheCase) {
  struct Case {
    std::string content_type;
    Outer want;
  };
  // multipart/signed counts only with a PKCS #7 signature protocol, with or without the x- prefix,
  // in any case and on a folded line; a PGP protocol or none at all gives None. smime_type is
  // filled for opaque types alone, so Enveloped-Data is expected back as enveloped-data, and an
  // absent parameter stays nullopt.
  std::vector<Case> cases = {
      {"multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b",
       {OuterKind::Signed, std::nullopt}},
      {"Multipart/Signed; protocol=\"Application/X-PKCS7-Signature\"; boundary=b",
       {OuterKind::Signed, std::nullopt}},
      {"multipart/signed;\r\n boundary=b;\r\n\tprotocol=\"application/pkcs7-signature\"",
       {OuterKind::Signed, std::nullopt}},
      {"multipart/signed; protocol=\"application/pgp-signature\"; boundary=b", {}},
      {"multipart/signed; boundary=b", {}},
      {"application/pkcs7-mime; smime-type=Enveloped-Data", {OuterKind::Opaque, "enveloped-data"}},
      {"APPLICATION/X-PKCS7-MIME", {OuterKind::Opaque, std::nullopt}},
      {"text/plain", {}},
  };
  for (const auto& c : cases) {
    std::string raw = "From: a@b.c\r\nContent-Type: " + c.content_type + "\r\n\r\nbody\r\n";
    EXPECT_EQ(outer(raw), c.want) << c.content_type;
    // is_smime has to agree with outer on each row, so that a cheap check and the full answer
    // never part ways.
    EXPECT_EQ(is_smime(raw), c.want.kind != OuterKind::None) << c.content_type;
  }
  EXPECT_EQ(outer("From: a@b.c\r\n\r\nno content type\r\n"), Outer{});
  EXPECT_EQ(outer(""), Outer{});
}

TEST(SmimeWrapping, ClassifiesOpaqueBodiesByTheirFirstObjectIdentifier) {
  // The smime_type argument is pasted straight after the media type, so a caller supplies the
  // leading semicolon, and an empty string makes a message with no label.
  auto message = [](std::string smime_type, std::string base64) {
    return "Content-Type: application/pkcs7-mime" + smime_type +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64 + "\r\n";
  };
  // SEQUENCE { OID 1.2.840.113549.1.7.3 }, { OID 1.2.840.113549.1.9.16.1.23 }, { OID 1.2.3 }.
  EXPECT_TRUE(std::holds_alternative<Encrypted>(wrapping(message("", "MAsGCSqGSIb3DQEHAw=="))));
  EXPECT_TRUE(std::holds_alternative<Encrypted>(wrapping(message("", "MA0GCyqGSIb3DQEJEAEX"))));
  // An identifier that is well formed but names neither signed nor encrypted data gives Plain, as
  // do the next two bodies, whose type cannot be read and which have no label to fall back on.
  EXPECT_TRUE(std::holds_alternative<Plain>(wrapping(message("", "MAQGAioD"))));
  EXPECT_TRUE(std::holds_alternative<Plain>(wrapping(message("", "bm90IERFUg=="))));
  EXPECT_TRUE(std::holds_alternative<Plain>(wrapping(message("", ""))));
  // Here the label wins over a readable body: the same bytes without a label gave Encrypted above,
  // but certs-only makes the message Plain. The empty body after it has no type to read, so its
  // label decides, compared without regard to case.
  EXPECT_TRUE(std::holds_alternative<Plain>(
      wrapping(message("; smime-type=certs-only", "MAsGCSqGSIb3DQEHAw=="))));
  EXPECT_TRUE(
      std::holds_alternative<Encrypted>(wrapping(message("; smime-type=AuthEnveloped-Data", ""))));
  // The fixture's real signed-data is found without smime-type too.
  std::string opaque = fixture("opaque-signed.eml");
  // The search text must match the fixture's spelling exactly. If it were not found, erase would
  // throw on the npos position and fail the test.
  auto at = opaque.find("; smime-type=signed-data");
  opaque.erase(at, std::string_view("; smime-type=signed-data").size());
  EXPECT_TRUE(std::holds_alternative<OpaqueSigned>(wrapping(opaque)));
}

// A sender's label can lie about its body: the CMS content type decides, whatever smime-type
// says, and the label stands only for a body whose type cannot be read.
TEST(SmimeWrapping, TheContentTypeDecidesOverTheLabel) {
  // A scoped enum, so that its Encrypted and Plain do not hide the structs of the same names that
  // holds_alternative needs further down.
  enum class Want { Signed, Encrypted, Plain };
  const auto relabelled = [](std::string raw, std::string_view label) {
    const auto at = raw.find("; smime-type=");
    // The search starts past the semicolon that opens the parameter. Starting at that semicolon
    // would find it at once, make the length zero, and insert the new label beside the old one
    // rather than replace it.
    const auto end = raw.find_first_of(";\r\n", at + 2);
    return raw.replace(at, end - at, std::string(label));
  };
  const auto message = [](std::string_view label, std::string_view base64) {
    return "Content-Type: application/pkcs7-mime" + std::string(label) +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(base64) + "\r\n";
  };
  struct Case {
    std::string name;
    std::string raw;
    Want want;
  };
  // The fixture rows have a readable content type, so changing the label must not change the
  // result. The two rows that are not DER share one body and differ only in the label, so there
  // the label alone moves the result from Signed to Encrypted.
  const std::vector<Case> cases = {
      {"encrypted, labelled signed",
       relabelled(fixture("enveloped.eml"), "; smime-type=signed-data"), Want::Encrypted},
      {"encrypted, labelled signed in capitals",
       relabelled(fixture("enveloped.eml"), "; smime-type=Signed-Data"), Want::Encrypted},
      {"encrypted, labelled encrypted", fixture("enveloped.eml"), Want::Encrypted},
      {"signed, labelled encrypted",
       relabelled(fixture("opaque-signed.eml"), "; smime-type=enveloped-data"), Want::Signed},
      {"signed, labelled signed", fixture("opaque-signed.eml"), Want::Signed},
      {"not DER, labelled signed", message("; smime-type=signed-data", "bm90IERFUg=="),
       Want::Signed},
      {"not DER, labelled encrypted", message("; smime-type=enveloped-data", "bm90IERFUg=="),
       Want::Encrypted},
      {"encrypted, labelled certificates only",
       message("; smime-type=certs-only", "MAsGCSqGSIb3DQEHAw=="), Want::Plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Wrapping w = wrapping(c.raw);
    // Exactly one of the three expectations is true per row, so together they also rule out
    // Detached.
    EXPECT_EQ(std::holds_alternative<OpaqueSigned>(w), c.want == Want::Signed);
    EXPECT_EQ(std::holds_alternative<Encrypted>(w), c.want == Want::Encrypted);
    EXPECT_EQ(std::holds_alternative<Plain>(w), c.want == Want::Plain);
    if (c.want != Want::Encrypted) continue;
    // Read, it says it is encrypted rather than that a signature broke.
    const Protection p = inspect(c.raw, "alice@example.com", test_ca());
    EXPECT_EQ(p.kind, Protection::Kind::Encrypted);
    EXPECT_EQ(p.detail(), "This message is encrypted. Vorel can't open encrypted mail yet.");
    // There is nothing to unwrap in encrypted mail, so parsers get the original bytes even when
    // the label claims a signature.
    EXPECT_EQ(readable(c.raw), c.raw);
  }
}

TEST(SmimeWrapping, DetachedContentIsTheFirstPartInCrLf) {
  // The message uses bare line feeds throughout, while the signature covers CR LF text, so the
  // content must come out converted. The line end before a boundary belongs to the boundary, which
  // is why the expected content stops at "line two" with no CR LF after it. The part's own header
  // is included because it is signed too.
  std::string lf =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nline one\nline two\n--b\n"
      "Content-Type: application/pkcs7-signature\nContent-Transfer-Encoding: base64\n\n"
      "AAEC\n--b--\n";
  auto w = wrapping(lf);
  ASSERT_TRUE(std::holds_alternative<Detached>(w));
  EXPECT_EQ(std::get<Detached>(w).content, "Content-Type: text/plain\r\n\r\nline one\r\nline two");
  // The explicit length is needed because the first byte is zero; without it the string would be
  // built empty.
  EXPECT_EQ(std::get<Detached>(w).signature, std::string("\x00\x01\x02", 3));

  // With a single part there is no signature to check, so the message is Plain despite its signed
  // header, and readable hands it back unchanged.
  std::string one_part =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nonly\r\n--b--\r\n";
  EXPECT_TRUE(std::holds_alternative<Plain>(wrapping(one_part)));
  EXPECT_EQ(readable(one_part), one_part);
}

TEST(SmimeReadable, KeepsOuterFieldsAndTakesTheSignedEntity) {
  std::string raw = fixture("detached-signed.eml");
  // Fold the subject to show that continuation lines follow their field.
  raw.replace(raw.find("Subject: Signed report"), 22, "Subject: Signed\r\n report");
  std::string got = readable(raw);
  EXPECT_TRUE(got.starts_with("From: Alice Example <alice@example.com>\r\n")) << got;
  EXPECT_NE(got.find("Subject: Signed\r\n report\r\n"), std::string::npos) << got;
  // The outer MIME fields describe the signed wrapper, and would contradict the entity's own
  // fields if they stayed. micalg is a parameter of the outer Content-Type, so its absence shows
  // that the field went as a whole.
  EXPECT_EQ(got.find("MIME-Version"), std::string::npos) << got;
  EXPECT_EQ(got.find("multipart/signed"), std::string::npos) << got;
  EXPECT_EQ(got.find("micalg"), std::string::npos) << got;
  // The last outer field runs directly into the entity's Content-Type. A blank line between them
  // would end the header there and turn the entity's fields into body text.
  EXPECT_NE(got.find("Message-ID: <signed1@example.com>\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nHello Bob,"),
            std::string::npos)
      << got;

  // In the opaque form the entity lies inside the signed-data, so it has to be extracted from the
  // CMS structure before it can follow the outer fields.
  std::string opaque = readable(fixture("opaque-signed.eml"));
  EXPECT_NE(opaque.find("Subject: Opaque report\r\n"), std::string::npos);
  EXPECT_NE(opaque.find("Content-Type: text/plain; charset=utf-8\r\n\r\nHello Bob,"),
            std::string::npos)
      << opaque;

  for (auto name : {"enveloped.eml"}) EXPECT_EQ(readable(fixture(name)), fixture(name));
  // Encrypted data labelled as signed is not unwrapped into its ciphertext.
  std::string mislabelled = fixture("enveloped.eml");
  // 25 is the length of "smime-type=enveloped-data", so exactly that parameter is swapped and the
  // ciphertext is left alone.
  mislabelled.replace(mislabelled.find("smime-type=enveloped-data"), 25, "smime-type=signed-data");
  EXPECT_EQ(readable(mislabelled), mislabelled);
  // Input without any header section comes back as it is, not as an error.
  EXPECT_EQ(readable("not mail at all"), "not mail at all");
}

TEST(SmimeInspect, Verdicts) {
  struct Case {
    std::string name;
    std::string raw;
    std::string sender;
    bool trust_ca;
    Verdict want;
    std::string detail;
  };
  // The rows fix the order of the checks: a damaged signature is Broken, then an untrusted chain
  // is Untrusted, and only a trusted one is compared with the sender. The first row's sender, in
  // capitals and with a trailing space, must still match the certificate's address.
  std::vector<Case> cases = {
      {"detached trusted", fixture("detached-signed.eml"), "ALICE@example.com ", true,
       Verdict::Trusted,
       "Signed by Alice Example <alice@example.com>. Certificate trusted by this system."},
      {"opaque trusted", fixture("opaque-signed.eml"), "alice@example.com", true, Verdict::Trusted,
       "Signed by Alice Example <alice@example.com>. Certificate trusted by this system."},
      // Line ends are restored to CR LF before the signature is checked.
      {"bare line feeds", bare_lf(fixture("detached-signed.eml")), "alice@example.com", true,
       Verdict::Trusted,
       "Signed by Alice Example <alice@example.com>. Certificate trusted by this system."},
      {"untrusted", fixture("detached-signed.eml"), "alice@example.com", false, Verdict::Untrusted,
       "Signed by Alice Example <alice@example.com>. The certificate is not trusted."},
      {"not the sender", fixture("detached-other-signer.eml"), "alice@example.com", true,
       Verdict::NotSender, "Signed by Bob Example <bob@example.org>, not the sender."},
      // An untrusted chain is reported before the sender mismatch.
      {"other signer untrusted", fixture("detached-other-signer.eml"), "alice@example.com", false,
       Verdict::Untrusted,
       "Signed by Bob Example <bob@example.org>. The certificate is not trusted."},
      {"detached broken", tamper(fixture("detached-signed.eml")), "alice@example.com", true,
       Verdict::Broken, "The message changed after it was signed, or the signature is damaged."},
  };
  for (const auto& c : cases) {
    // An empty PEM text gives a store without anchors, so the same fixture moves from Trusted to
    // Untrusted with nothing else changed.
    TrustStore anchors = c.trust_ca ? test_ca() : TrustStore::from_pem("");
    Protection p = inspect(c.raw, c.sender, anchors);
    // The kind stays Signed for every verdict, Broken included. These two are assertions because
    // the lines after them dereference the signature.
    ASSERT_EQ(p.kind, Protection::Kind::Signed) << c.name;
    ASSERT_TRUE(p.signature) << c.name;
    EXPECT_EQ(p.signature->trust, c.want) << c.name << ": " << p.signature->reason;
    EXPECT_EQ(p.detail(), c.detail) << c.name;
  }
}

TEST(SmimeInspect, OpaqueWithAlteredContentIsBroken) {
  // Base64 hides the text, so alter the DER and re-encode it as the message body.
  std::string raw = fixture("opaque-signed.eml");
  auto w = wrapping(raw);
  ASSERT_TRUE(std::holds_alternative<OpaqueSigned>(w));
  std::string der = std::get<OpaqueSigned>(w).data;
  auto at = der.find("quarterly");
  ASSERT_NE(at, std::string::npos);
  // Overwriting a byte in place keeps the DER lengths valid, so the structure still parses and the
  // failure comes from the content no longer matching its digest.
  der[at] = 'Q';
  // Binary transfer encoding keeps the test free of a base64 encoder.
  std::string altered =
      "From: alice@example.com\r\nContent-Type: application/pkcs7-mime; smime-type=signed-data\r\n"
      "Content-Transfer-Encoding: binary\r\n\r\n" +
      der;
  Protection p = inspect(altered, "alice@example.com", test_ca());
  ASSERT_TRUE(p.signature);
  EXPECT_EQ(p.signature->trust, Verdict::Broken);
}

TEST(SmimeInspect, EncryptedAndPlainAndDamaged) {
  Protection encrypted = inspect(fixture("enveloped.eml"), "alice@example.com", test_ca());
  EXPECT_EQ(encrypted.kind, Protection::Kind::Encrypted);
  EXPECT_EQ(encrypted.detail(), "This message is encrypted. Vorel can't open encrypted mail yet.");

  Protection plain = inspect("From: a@b.c\r\n\r\nhello\r\n", "a@b.c", test_ca());
  // Ordinary mail equals a default Protection: kind None, no signature and therefore no sentence
  // to show.
  EXPECT_EQ(plain, Protection{});
  EXPECT_EQ(plain.detail(), std::nullopt);

  // A signature part that is not CMS at all.
  std::string garbage =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n"
      "Content-Type: application/pkcs7-signature\r\n\r\nnot a signature\r\n--b--\r\n";
  Protection damaged = inspect(garbage, "a@b.c", test_ca());
  // The header declares an S/MIME signature, so the message is reported as Signed with a Broken
  // verdict rather than passed off as ordinary mail. No certificate can be read from such data,
  // hence no address.
  EXPECT_EQ(damaged.kind, Protection::Kind::Signed);
  ASSERT_TRUE(damaged.signature);
  EXPECT_EQ(damaged.signature->trust, Verdict::Broken);
  EXPECT_EQ(damaged.signature->email, std::nullopt);
}

TEST(SmimeInspect, SignatureWithEmbeddedContentIsBroken) {
  // Put the opaque fixture's signed-data, which verifies on its own, in a detached slot.
  std::string opaque = fixture("opaque-signed.eml");
  // The 4 skips the blank line that ends the header, leaving the base64 text, which fits the
  // signature part below because that part declares base64 as well.
  std::string body = opaque.substr(opaque.find("\r\n\r\n") + 4);
  std::string raw =
      "From: alice@example.com\r\n"
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello Bob,\r\n--b\r\n"
      "Content-Type: application/pkcs7-signature\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      body + "\r\n--b--\r\n";
  Protection p = inspect(raw, "alice@example.com", test_ca());
  ASSERT_TRUE(p.signature);
  // The embedded content differs from the visible first part. Accepting the signature would vouch
  // for text that the signer's data does not cover, so a detached signature carrying its own
  // content has to count as Broken.
  EXPECT_EQ(p.signature->trust, Verdict::Broken);
}

TEST(SmimeSignature, SignerTextAndReasonSentences) {
  struct Case {
    Signature s;
    std::string signer;
    std::string detail;
  };
  std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, Verdict::Untrusted, "no certificate"},
       "a certificate without an address",
       "Signed by a certificate without an address. The certificate isn't trusted: no "
       "certificate."},
      {{"a@b.c", std::nullopt, Verdict::Untrusted, "\u201cA@B.C\u201d certificate has expired"},
       "a@b.c",
       "Signed by a@b.c. The certificate has expired."},
      {{"a@b.c", "Ann", Verdict::Untrusted, "\u201cMiddle CA\u201d certificate is not trusted"},
       "Ann <a@b.c>",
       "Signed by Ann <a@b.c>. The certificate \u201cMiddle CA\u201d in its chain is not "
       "trusted."},
      {{std::nullopt, "Ann", Verdict::NotSender, ""}, "Ann", "Signed by Ann, not the sender."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.signer(), c.signer);
    // The Protection is built by hand, so the sentences are tested without any certificate or
    // OpenSSL wording behind them.
    EXPECT_EQ((Protection{Protection::Kind::Signed, c.s}).detail(), c.detail);
  }
}

}  // namespace
}  // namespace vorel::smime
