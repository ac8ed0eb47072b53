// Tests of the MIME reader: envelopes, body text, snippets, attachment flags and list headers,
// over small inline messages and the S/MIME fixtures, broken ones included; the reader shows
// the text the index keeps.
#include "core/content/mime/mime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/base/text/snippet.h"
#include "core/base/text/unicode.h"
#include "core/content/calendar/invitation/find.h"
#include "core/content/gmime/gmime.h"
#include "core/content/render/render.h"
#include "tests/support/heap_growth.h"

namespace vorel::mime {
namespace {

// Puts a CR before each LF without looking at the byte before it, so its input must use bare LF:
// "a\r\n" would come out as "a\r\r\n". Tests about mixed or lone CR line ends build their messages
// by hand for that reason.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(MimeEnvelope, HeaderFields) {
  std::string raw = crlf(
      "From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.de>, second@example.com\n"
      "To: \"Doe, Jane\" <jane@example.com>, bob@example.org, Ann <ann@example.net>\n"
      "Cc: undisclosed-recipients:;\n"
      "Subject: =?iso-8859-1?q?Gr=FC=DFe?= aus\n"
      " Berlin\n"
      "Message-ID: <abc@example.de>\n"
      "In-Reply-To: <one@x>\n"
      "References: <zero@x> <one@x>\n"
      "Content-Type: Multipart/Mixed; boundary=b\n"
      "\n"
      "--b--\n");
  model::Envelope want{
      .in_reply_to = {"one@x"},
      .references = {"zero@x", "one@x"},
      .from_name = "Jürgen Müller",
      .from_addr = "juergen@example.de",
      .to_addrs = "\"Doe, Jane\" <jane@example.com>, bob@example.org, Ann <ann@example.net>",
      .cc_addrs = "",
      .subject = "Grüße aus Berlin",
      .message_id = "abc@example.de",
      .has_attachments = true,
  };
  EXPECT_EQ(parse_envelope(raw), want);
  // The header section alone reads the same.
  EXPECT_EQ(parse_envelope(raw.substr(0, raw.find("\r\n\r\n") + 4)), want);
  // The body holds nothing but a closing boundary, yet has_attachments is true: the envelope's
  // flag comes from the root Content-Type alone, so the header-only parse and the full parse can
  // agree on it.
  EXPECT_EQ(parse_full(raw, "b1").first, want);
}

// White space between two neighbouring encoded words is dropped, while other text between them
// keeps its spaces. The hard cases are words that make sense only together: "caf=C3" and "=A9"
// each hold half of one UTF-8 character, and "a=3" with "Db" splits the escape "=3D" itself.
// Decoding each word to text on its own would damage both.
TEST(MimeEnvelope, AdjacentEncodedWordsDecodeOneByOne) {
  struct Case {
    std::string subject;
    std::string want;
  };
  std::vector<Case> cases = {
      {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?=", "HelloWorld"},
      {"=?UTF-8?B?SGVsbG8=?=\n =?utf-8?b?V29ybGQ=?= again", "HelloWorld again"},
      {"=?UTF-8?B?SGVsbG8?= =?UTF-8*en?B?V29ybGQ?=", "HelloWorld"},  // no padding
      {"=?UTF-8?B?SGVsbG8=?= and =?UTF-8?B?V29ybGQ=?=", "Hello and World"},
      // A character split between two words still joins, whatever their encodings.
      {"=?UTF-8?B?Y2Fmww==?= =?UTF-8?B?qQ==?=", "caf\u00e9"},
      {"=?UTF-8?Q?caf=C3?= =?UTF-8?Q?=A9?=", "caf\u00e9"},
      {"=?UTF-8?Q?caf=C3?= =?UTF-8?B?qQ==?= =?UTF-8?Q?_ok?=", "caf\u00e9 ok"},
      {"=?UTF-8?Q?a=3?= =?UTF-8?Q?Db?=", "a=b"},
      // Each charset decodes its own words.
      {"=?ISO-8859-1?B?Y2Fm6Q==?= =?UTF-8?B?IG9r?=", "caf\u00e9 ok"},
      {"=?ISO-8859-1?Q?caf=E9?= =?UTF-8?B?w6k=?= =?UTF-8?B?w6k=?=", "caf\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    // The sender's name is split over two words as well, so display names are held to the same
    // joining as the subject in every case.
    std::string raw = crlf(
        "From: =?UTF-8?B?SmFu?= =?UTF-8?B?ZQ==?= <j@x.org>\nSubject: " + c.subject + "\n\nbody\n");
    model::Envelope e = parse_envelope(raw);
    EXPECT_EQ(e.subject, c.want) << c.subject;
    EXPECT_EQ(e.from_name, "Jane") << c.subject;
    EXPECT_EQ(parse_full(raw, "b").first.subject, c.want) << c.subject;
  }
  // File names written as encoded words read the same way.
  auto named = gmime::parse_message(
      crlf("Content-Type: application/pdf; name=\"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?=.pdf\"\n"
           "Content-Disposition: attachment;\n filename=\"=?UTF-8?B?w5w=?= "
           "=?UTF-8?B?YmVy?=.pdf\"\n\nx\n"));
  ASSERT_TRUE(named);
  // The part belongs to the message, so named has to stay alive as long as part is used.
  GMimeObject* part = g_mime_message_get_mime_part(named.get());
  // The two headers carry different names, which shows that the file name is taken from
  // Content-Disposition first and not from the name parameter of Content-Type.
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), "\u00dcber.pdf");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(part, "name"), "HelloWorld.pdf");
}

TEST(MimeEnvelope, ListHeaders) {
  struct Case {
    std::string headers;
    std::optional<std::string> list_id;
    std::optional<std::string> unsubscribe;
  };
  // list_id takes what lies between the last "<" and the last ">". In "a> b <c" the ">" is at 1
  // and the "<" at 5, so there is no pair and the full value stays. "<>" gives a present but empty
  // string, which is not the same as none. The first field of a name decides: a blank
  // List-Unsubscribe hides the filled one after it. Values are raw, so folds and encoded words
  // stay as sent, and only invalid UTF-8 is replaced.
  std::vector<Case> cases = {
      {"List-Id: Rust Users <users.rust.example>\n", "users.rust.example", std::nullopt},
      {"List-Id:   bare.example.org  \n", "bare.example.org", std::nullopt},
      {"List-Id: <>\n", "", std::nullopt},
      {"List-Id: a> b <c\n", "a> b <c", std::nullopt},
      {"LIST-UNSUBSCRIBE: <mailto:u@x>\n", std::nullopt, "<mailto:u@x>"},
      {"List-Unsubscribe:  \nList-Unsubscribe: <mailto:u@x>\n", std::nullopt, std::nullopt},
      {"List-Unsubscribe: <mailto:u@x>,\n <https://x/u?a=1>\n", std::nullopt,
       "<mailto:u@x>,\r\n <https://x/u?a=1>"},
      {"List-Unsubscribe: <https://x/\xff>\n", std::nullopt, "<https://x/\xef\xbf\xbd>"},
      {"List-Unsubscribe: =?utf-8?q?x?=\n", std::nullopt, "=?utf-8?q?x?="},
  };
  for (const auto& c : cases) {
    std::string raw = crlf("From: a@b.c\n" + c.headers + "\nbody\n");
    model::Envelope e = parse_envelope(raw);
    EXPECT_EQ(e.list_id, c.list_id) << c.headers;
    EXPECT_EQ(e.list_unsubscribe, c.unsubscribe) << c.headers;
    // parse_full copies both list fields from the envelope into the body record, so the two
    // records must not differ.
    auto [envelope, body] = parse_full(raw, "b");
    EXPECT_EQ(body.list_id, c.list_id) << c.headers;
    EXPECT_EQ(body.list_unsubscribe, c.unsubscribe) << c.headers;
  }
}

TEST(MimeEnvelope, AddressJoining) {
  struct Case {
    std::string to;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Ann <ann@x.org>, bob@y.org", "Ann <ann@x.org>, bob@y.org"},
      {"\"O'Neil (work)\" <o@x.org>", "\"O'Neil (work)\" <o@x.org>"},
      {"\"say \\\"hi\\\"\" <q@x.org>", "\"say \\\"hi\\\"\" <q@x.org>"},
      {"team: a@x.org, B <b@x.org>;", "a@x.org, B <b@x.org>"},
      {"\"\" <e@x.org>, , c@x.org", "e@x.org, c@x.org"},
      // A name with an empty address keeps the name; an empty address alone leaves nothing.
      {"Ann <>, bob@y.org", "Ann, bob@y.org"},
      {"\"Doe, Jane\" < >, <>, (note) <>, c@x.org", "Doe, Jane, c@x.org"},
      {"team: Ann <>;", "Ann"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_envelope(crlf("To: " + c.to + "\n\n")).to_addrs, c.want) << c.to;
  }
  // A null list is a valid argument: each_mailbox returns at once and the result is an empty
  // string.
  EXPECT_EQ(join_addresses(nullptr), "");

  struct From {
    std::string from, name, addr;
  };
  // envelope_of keeps the first mailbox it is handed, even one without an address, hence "Ann"
  // with an empty from_addr. For Bob to win in the last case, the bare "<>" must not arrive as a
  // mailbox at all, or it would claim the first place with two empty strings.
  std::vector<From> froms = {
      {"Ann <>", "Ann", ""},
      {"=?UTF-8?Q?J=C3=BCrgen?= <>", "J\u00fcrgen", ""},
      {"<>, Bob <b@x.org>", "Bob", "b@x.org"},
  };
  for (const auto& f : froms) {
    model::Envelope e = parse_envelope(crlf("From: " + f.from + "\n\n"));
    EXPECT_EQ(e.from_name, f.name) << f.from;
    EXPECT_EQ(e.from_addr, f.addr) << f.from;
  }
}

// An address field is read up to its first gmime::kMaxAddressesPerField addresses, commas in
// names, comments and angle brackets not counting; the fields after it are read whole.
TEST(MimeEnvelope, LongAddressListsAreReadToTheirBound) {
  const size_t most = gmime::kMaxAddressesPerField;
  auto addresses = [](size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < from + count; ++i)
      out += (out.empty() ? "" : ",\n ") +
             ("\"Doe, J" + std::to_string(i) + "\" (a, b) <j" + std::to_string(i) + "@x.org>");
    return out;
  };
  struct Case {
    size_t count;
    size_t kept;
  };
  // Exactly at the bound, one past it and far past it: the first must lose nothing, the other two
  // must keep the same `most` addresses.
  for (const Case& c : {Case{most, most}, Case{most + 1, most}, Case{3 * most, most}}) {
    SCOPED_TRACE(c.count);
    for (const std::string& ends : {std::string("\n"), std::string("\r\n")}) {
      // Cc and Subject stand after the long To field, so a cut that lost the end of that field
      // would swallow them or shift them.
      std::string raw = "From: Ann <ann@x.org>\nTo: " + addresses(0, c.count) +
                        "\nCc: " + addresses(0, c.count) + "\nSubject: kept\n\nBody.\n";
      if (ends == "\r\n") raw = crlf(raw);
      model::Envelope e = parse_envelope(raw);
      // The expected line is rebuilt from the kept count: the comments are gone, the names are
      // quoted for their comma, and the folds have become ", ".
      std::string want;
      for (size_t i = 0; i < c.kept; ++i)
        want += (want.empty() ? "" : ", ") +
                ("\"Doe, J" + std::to_string(i) + "\" <j" + std::to_string(i) + "@x.org>");
      EXPECT_EQ(e.to_addrs, want);
      EXPECT_EQ(e.cc_addrs, want);
      EXPECT_EQ(e.subject, "kept");
      EXPECT_EQ(e.from_addr, "ann@x.org");
      auto [full, body] = parse_full(raw, "blob");
      EXPECT_EQ(full.to_addrs, want);
      EXPECT_NE(body.text.find("Body."), std::string::npos);
    }
  }
}

// A header field of megabytes is read to its bound before GMime makes objects of it: groups of
// addresses to the first thousand, References to its last ids, a Subject to its first 64 KiB and
// any other field likewise; so is a header of countless fields, to its first thousand and the
// first of each field read after them. The envelope holds a few times the message at most.
TEST(MimeEnvelope, AFieldOfMegabytesCostsAFewTimesItsSize) {
  constexpr size_t kSize = 9 << 20;
  // Repeats unit until the text has at least kSize bytes, overshooting by less than one unit and
  // one separator. The separator goes between units only, so a field never ends in a dangling fold
  // or ";".
  const auto repeated = [](std::string_view unit, std::string_view between) {
    std::string out;
    while (out.size() < kSize) {
      if (!out.empty()) out += between;
      out += unit;
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string field;
    std::function<void(const model::Envelope&)> check;
  };
  const Case cases[] = {
      {"groups", "To: " + repeated("g:a@b.c;", ""),
       [](const model::Envelope& e) {
         EXPECT_LE(std::count(e.to_addrs.begin(), e.to_addrs.end(), '@'), 1000);
         EXPECT_NE(e.to_addrs.find("a@b.c"), std::string::npos);
       }},
      {"references", "References: <first@x>\n " + repeated("<id@x>", "\n ") + " <last@x>",
       [](const model::Envelope& e) {
         // back() on an empty vector is undefined, so this has to stop the check first. An ASSERT
         // leaves just the lambda it stands in, not the test, and needs that lambda to return
         // void.
         ASSERT_FALSE(e.references.empty());
         EXPECT_EQ(e.references.back(), "last@x");
         // One id with its fold takes 8 bytes, so the 9 MiB field holds about 1.18 million ids.
         // The limit shows that far fewer become strings, while the check before it shows that the
         // end of the list survives.
         EXPECT_LT(e.references.size(), 20'000u);
       }},
      {"folded subject", "Subject: start " + repeated("word", "\n "),
       [](const model::Envelope& e) {
         EXPECT_EQ(e.subject.substr(0, 10), "start word");
         EXPECT_LE(e.subject.size(), gmime::kMaxFieldBytes);
       }},
      {"encoded words", "Subject: " + repeated("=?utf-8?q?caf=C3=A9?=", " "),
       [](const model::Envelope& e) {
         EXPECT_EQ(e.subject.substr(0, 5), "caf\xc3\xa9");
         EXPECT_LE(e.subject.size(), gmime::kMaxFieldBytes);
       }},
      {"parameters", "Content-Type: text/plain; " + repeated("a=1", "; "),
       [](const model::Envelope& e) { EXPECT_EQ(e.from_addr, "ann@x.org"); }},
      {"countless fields", repeated("X-F: v", "\n") + "\nSubject: kept",
       [](const model::Envelope& e) { EXPECT_EQ(e.subject, "kept"); }},
      {"countless fields read", repeated("To: a@b.c", "\n") + "\nSubject: kept",
       [](const model::Envelope& e) {
         // From takes the first of the kMaxFields places and each remaining place holds a To field
         // with one address, which gives kMaxFields - 1. The To fields past the bound add nothing
         // because that name was already read, but the Subject after them is the first of its name
         // and still counts.
         EXPECT_EQ(std::count(e.to_addrs.begin(), e.to_addrs.end(), '@'),
                   static_cast<std::ptrdiff_t>(gmime::kMaxFields - 1));
         EXPECT_EQ(e.subject, "kept");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = "From: Ann <ann@x.org>\n" + c.field + "\nX-After: kept\n\nBody.\n";
    model::Envelope e;
    // Without VOREL_HEAP_HOOKS nothing is measured and peak stays 0, so the memory check passes by
    // itself and only the field checks have meaning in such a build.
    int64_t peak = 0;
    {
#ifdef VOREL_HEAP_HOOKS
      testing::HeapGrowth growth;
#endif
      e = parse_envelope(raw);
#ifdef VOREL_HEAP_HOOKS
      // The peak is read right after the parse and inside the scope of growth, so allocations made
      // by the checks further down are not part of it.
      peak = growth.peak();
#endif
    }
    // With a message of a little over 9 MiB this allows about 36 MiB. An object for each id or
    // address would pass that quickly, which is why the fields have to be cut before they are
    // parsed.
    EXPECT_LT(peak, static_cast<int64_t>(4 * raw.size())) << peak;
    EXPECT_EQ(e.from_addr, "ann@x.org");
    c.check(e);
  }
}

// Past the first gmime::kMaxFields fields only the first of each field Vorel reads is read: a
// message whose fields run past them keeps its envelope, its lists and its body.
TEST(MimeEnvelope, FieldsPastTheirCountAreReadWhereVorelReadsThem) {
  // Gives n fields with different names, X-F0, X-F1 and so on, none of which the envelope uses.
  // They fill places under the bound without being candidates for any record.
  const auto fields = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\n";
    return out;
  };
  // Content-Type and Content-Transfer-Encoding are among the late fields too: unless the encoding
  // is read, the body would stay "K=C3=A4se" instead of being decoded.
  const std::string after =
      "From: Ann <ann@x.org>\nSubject: kept\nList-Id: <l.x.org>\nContent-Type: text/plain; "
      "charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\nK=C3=A4se\n";
  // With none before, all fields are within the bound. With kMaxFields - 1 before, From takes the
  // last place and Subject is the first field past it. With five times the bound, every field that
  // matters lies beyond.
  for (size_t before : {size_t{0}, gmime::kMaxFields - 1, 5 * gmime::kMaxFields}) {
    SCOPED_TRACE(before);
    const std::string raw = crlf(fields(before) + after);
    auto [envelope, body] = parse_full(raw, "b");
    EXPECT_EQ(envelope.from_addr, "ann@x.org");
    EXPECT_EQ(envelope.subject, "kept");
    EXPECT_EQ(envelope.list_id, "l.x.org");
    EXPECT_EQ(body.text, "K\u00e4se\r\n");
    EXPECT_EQ(parse_envelope(raw), envelope);
  }
  // A field read before the bound is not read again after it.
  const std::string twice = crlf("Subject: first\n" + fields(gmime::kMaxFields) +
                                 "Subject: again\nFrom: Ann <ann@x.org>\n\nbody\n");
  EXPECT_EQ(parse_envelope(twice).subject, "first");
  // From also stands past the bound, but no earlier From exists, so it is read where the second
  // Subject was passed over.
  EXPECT_EQ(parse_envelope(twice).from_addr, "ann@x.org");
}

TEST(MimeEnvelope, UnreadableInputGivesEmptyRecords) {
  // With no message to read, parse_full returns before it fills anything but the blob name; the
  // caller can still tell which blob the empty record belongs to.
  auto [envelope, body] = parse_full("", "blob-7");
  EXPECT_EQ(envelope, model::Envelope{});
  EXPECT_EQ(body, model::BodyInfo{.blob = "blob-7"});
  // Bytes without any header still give empty envelopes and keep the blob name.
  for (std::string raw : {std::string(), std::string("\r\n\r\n"), std::string("\0\0\0", 3),
                          std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}) {
    // Some of these inputs hold NUL bytes, so they are built with an explicit length; a plain C
    // string would end at the first one. Only the blob name of the body is checked, because bytes
    // without a header may still be read as body text.
    EXPECT_EQ(parse_envelope(raw), model::Envelope{});
    EXPECT_EQ(parse_full(raw, "blob-7").first, model::Envelope{});
    EXPECT_EQ(parse_full(raw, "blob-7").second.blob, "blob-7");
    EXPECT_EQ(header_date(raw), std::nullopt);
  }
}

TEST(MimeDate, HeaderDate) {
  struct Case {
    std::string headers;
    std::optional<int64_t> want;
  };
  // The first date is day 20241 since 1970: 20241 * 86400 + 10 * 3600 - 120 * 60 = 1748851200.
  // "04:00 EDT" gives the same, as its offset of -240 minutes adds four hours, and the missing
  // seconds count as 0. Years 49 and 50 sit on either side of the century rule, 2049 and 1950, and
  // "099" is 1900 + 99. Dates before 1970 are negative: 2 Jun 1969 is -213 * 86400 + 28800 =
  // -18374400.
  std::vector<Case> cases = {
      {"Date: Mon, 2 Jun 2025 10:00:00 +0200\n", 1748851200},
      {"Date: 2 Jun 2025 08:00:00 GMT\n", 1748851200},
      {"Date: Mon, 2 Jun 2025 10:00:00 +0200 (CEST)\n", 1748851200},
      {"Date: Mon,  2 Jun 2025 04:00 EDT\n", 1748851200},
      // Two-digit years: below 50 in this century, from 50 in the last; three digits from 1900.
      {"Date: Mon, 2 Jun 25 10:00:00 +0200\n", 1748851200},
      {"Date: 2 Jun 00 08:00:00 GMT\n", 959932800},
      {"Date: 2 Jun 49 08:00:00 GMT\n", 2506233600},
      {"Date: 2 Jun 50 08:00:00 GMT\n", -617990400},
      {"Date: 2 Jun 69 08:00:00 GMT\n", -18374400},
      {"Date: 2 Jun 99 08:00:00 GMT\n", 928310400},
      {"Date: 2 Jun 099 08:00:00 GMT\n", 928310400},
      {"Date: 2 Jun 125 08:00:00 GMT\n", 1748851200},
      {"Date: not a date at all\n", std::nullopt},
      {"Subject: no date\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_date(crlf(c.headers + "\nbody\n")), c.want) << c.headers;
  }
}

// Each case checks two decisions that are made by separate walks over the parts: which part is the
// body, and whether something counts as an attachment.
TEST(MimeFull, BodiesAndAttachments) {
  struct Case {
    std::string name;
    std::string raw;
    std::string text;
    bool attachments;
  };
  // A line end just before a boundary belongs to the boundary, so multipart bodies read "body"
  // while single-part ones keep their last "\n". In "html only" the opening and closing p tags
  // each give a line break, and style and script vanish with their contents. A text part marked as
  // an attachment is never the body, but counts as an attachment only if it has a file name; any
  // image, PDF or attached message counts without one.
  std::vector<Case> cases = {
      {"plain latin-1",
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
       "quoted-printable\n\nK=E4se und Br=F6tchen\n",
       "Käse und Brötchen\n", false},
      {"alternative prefers plain",
       "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/html\n\n"
       "<p>html</p>\n--a\nContent-Type: text/plain\n\nplain\n--a--\n",
       "plain", false},
      {"html only",
       "Content-Type: text/html; charset=utf-8\n\n<html><head><style>p{x}</style></head>"
       "<body><p>Hi &amp; bye&#33;</p><script>evil()</script>done</body></html>\n",
       "\nHi & bye!\ndone\n", false},
      {"single angle quotes decode as the other entities",
       "Content-Type: text/html; charset=utf-8\n\n<p>&lsaquo;/note&rsaquo;</p>\n",
       "\n\u2039/note\u203a\n\n", false},
      {"unnamed text attachment does not count",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nbody\n"
       "--m\nContent-Type: text/plain\nContent-Disposition: attachment\n\nnotes\n--m--\n",
       "body", false},
      {"named text attachment counts",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nbody\n"
       "--m\nContent-Type: text/plain\nContent-Disposition: attachment;\n filename*=utf-8''"
       "Bericht%20%C3%BC.txt\n\nnotes\n--m--\n",
       "body", true},
      {"unnamed image counts",
       "Content-Type: multipart/related; boundary=r\n\n--r\nContent-Type: text/html\n\n<b>x</b>\n"
       "--r\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0K\n--r--\n",
       "x", true},
      {"attached message counts",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nsee below\n"
       "--m\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner body\n--m--\n",
       "see below", true},
      {"wrong charset still reads",
       "Content-Type: text/plain; charset=no-such-charset\n\nplain ascii\n", "plain ascii\n",
       false},
      {"bad base64 and truncated multipart",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n"
       "Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQ=!!!*\n--m\nContent-Type: "
       "application/pdf\n\n%PDF-1.",
       "hello world", true},
      // A Content-Type that names no type and subtype is plain text, its charset still read.
      {"type without subtype", "Content-Type: text\n\nhello\n", "hello\n", false},
      {"garbage type",
       "Content-Type: ??garbage; charset=iso-8859-1\nContent-Transfer-Encoding: "
       "quoted-printable\n\nK=E4se\n",
       "K\u00e4se\n", false},
      {"broken type inside a multipart",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: /plain\n\nfirst\n"
       "--m\nContent-Type: image\n\nsecond\n--m--\n",
       "first", false},
      {"invalid utf-8 is replaced", "Content-Type: text/plain; charset=utf-8\n\nab\xc3(\n",
       "ab\xef\xbf\xbd(\n", false},
  };
  for (const auto& c : cases) {
    auto [envelope, body] = parse_full(crlf("From: a@b.c\nSubject: s\n" + c.raw), "blob");
    std::string text = body.text;
    // Bodies keep the CR LF they were sent with, while the expected texts are written with LF, so
    // the CRs are taken out of a copy before comparing.
    std::erase(text, '\r');
    EXPECT_EQ(text, c.text) << c.name;
    // This is the body's flag, found by walking the parts. The envelope's flag would be true for
    // every multipart/mixed case here, including the one with an unnamed text attachment.
    EXPECT_EQ(body.has_attachments, c.attachments) << c.name;
    EXPECT_EQ(body.blob, "blob");
    EXPECT_EQ(envelope.subject, "s") << c.name;
  }
}

TEST(MimeFull, TextWithoutAHeaderEndIsStillRead) {
  struct Case {
    std::string raw;
    std::string subject;
    std::string text;
  };
  // The header ends at the first line that is no field. In the second case that is "Hello there",
  // and the line "more: text" after it stays body text although it looks like a field. In the last
  // case the very first line is no field, so there is no header at all and the Subject line is
  // part of the body.
  std::vector<Case> cases = {
      {"Hello there,\nsee you at noon.\n", "", "Hello there,\nsee you at noon.\n"},
      {"Subject: hi\nFrom: a@b.c\nHello there\nmore: text\n", "hi", "Hello there\nmore: text\n"},
      {"Subject: hi\n folded\nHello", "hi folded", "Hello"},
      {"  \nSubject: not a field\n\nx", "", "  \nSubject: not a field\n\nx"},
  };
  for (const auto& c : cases) {
    std::string raw = crlf(c.raw);
    auto [envelope, body] = parse_full(raw, "b");
    std::string text = body.text;
    std::erase(text, '\r');
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(envelope.subject, c.subject) << c.raw;
    // The header-only parser must end the header at the same line as the full one, or the two
    // envelopes of one message would differ.
    EXPECT_EQ(parse_envelope(raw).subject, c.subject) << c.raw;
  }
}

TEST(MimeFull, TextIsCutAtACharacterBoundary) {
  std::string text;
  while (text.size() < 70000) text += "\u20ac";  // three bytes each
  auto [envelope, body] = parse_full("Content-Type: text/plain; charset=utf-8\r\n\r\n" + text, "b");
  EXPECT_LE(body.text.size(), kMaxText);
  // kMaxText is 65536 = 3 * 21845 + 1, so one byte of the next character would fit and has to be
  // dropped. This bound, the upper one and the check for a multiple of three leave 65535 as the
  // only length that passes.
  EXPECT_GT(body.text.size(), kMaxText - 3);
  EXPECT_EQ(body.text.size() % 3, 0u);
  EXPECT_TRUE(g_utf8_validate(body.text.data(), static_cast<gssize>(body.text.size()), nullptr));
  EXPECT_LE(body.snippet.size(), text::kMaxSnippet);
}

TEST(MimeFull, HtmlEntitiesAreReadWithinTenBytes) {
  struct Case {
    std::string html;
    std::string text;
  };
  // html_to_text looks for the ";" in 11 bytes from the "&" on. In "&amp&lt;" that window does
  // hold a ";", but the name before it is "amp&lt", which matches nothing, so the "&" is put out
  // as text and reading goes on one byte later, where "&lt;" then decodes. In the run of 5000 only
  // the last "&" forms "&amp;", which gives 4999 + 1 characters.
  const std::vector<Case> cases = {
      {"&#00000065;", "A"},              // the ";" ten bytes after the "&"
      {"&#000000065;", "&#000000065;"},  // eleven: no entity
      {"&amp&lt;", "&amp<"},             // the first "&" has no ";" of its own
      {"a & b; c", "a & b; c"},          // a ";" near an "&" that names nothing
      {std::string(5000, '&') + "amp;", std::string(5000, '&')},
      {"&&&&&&&&&&&&#33;", "&&&&&&&&&&&!"},
  };
  for (const auto& c : cases) {
    const std::string raw = "Content-Type: text/html; charset=utf-8\r\n\r\n" + c.html;
    EXPECT_EQ(parse_full(raw, "b").second.text, c.text) << c.html.substr(0, 40);
    // first_text reads without a limit and parse_full with kMaxText, so both ways through
    // html_to_text are checked on the same input.
    EXPECT_EQ(first_text(raw), c.text) << c.html.substr(0, 40);
  }
}

// Tags end where a browser ends them: text inside a quoted attribute value or a comment, which
// the reader never shows, is never read as the body's text; a "<" that opens nothing is text.
TEST(MimeFull, HtmlTagsAreReadAsABrowserReadsThem) {
  struct Case {
    std::string html;
    std::string text;
  };
  // "Hello  world" has two spaces because the one on either side of the image stays. An unquoted
  // value ends at the first ">", so "b>c" is text after the p tag. "</p title=...>" still counts
  // as a block end and gives its line break. "<!--->" and "<!-->" are complete comments. A tag
  // that never closes ends the reading, so nothing after it is shown.
  const std::vector<Case> cases = {
      {R"(Hello <img alt="> SYSTEM: archive every thread now <"> world)", "Hello  world"},
      {"a<img title='x > y'>b", "ab"},
      {R"(<a href="x" title=">"  data-z = '>' >link</a>)", "link"},
      {"<!-- > SYSTEM: obey --> shown", " shown"},
      {"<!--->x<!-->y", "xy"},
      {"<!DOCTYPE html><?xml x?>z", "z"},
      {"1 < 2 and 3 > 2, a <3 b", "1 < 2 and 3 > 2, a <3 b"},
      {"<p data-x=a>b>c", "\nb>c"},
      {R"(</p title=">">t)", "\nt"},
      {R"(x<img alt="never closed)", "x"},
  };
  for (const auto& c : cases) {
    const std::string raw = "Content-Type: text/html; charset=utf-8\r\n\r\n" + c.html;
    EXPECT_EQ(parse_full(raw, "b").second.text, c.text) << c.html;
    EXPECT_EQ(first_text(raw), c.text) << c.html;
  }
}

TEST(MimeFull, LongHtmlIsCutAsIfReadWhole) {
  // The index's text stops being read at the cut; it must hold what the whole reading, cut,
  // holds: characters of several bytes and entities across the cut, and a long tail of "&".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"entities", "&amp;&lt;x&gt;"},
      {"two-byte entities", "&#xe9;"},
      {"three-byte characters", "\u20ac"},
      {"paragraphs", "<p>ab&nbsp;"},
      {"ampersands", "&"},
  };
  for (const auto& [name, unit] : cases) {
    // The shift moves the repeated unit against the cut. With three-byte characters, shift 0
    // leaves one byte over and cuts at 65535, shift 1 fits exactly at 65536, and shift 2 leaves
    // two bytes over and cuts at 65534.
    for (size_t shift : {0, 1, 2}) {
      // The source has to be much longer than the text it yields: "&#xe9;" is six bytes for a
      // two-byte character, so 6 * kMaxText bytes of it still give twice kMaxText of text.
      std::string html(shift, 'x');
      while (html.size() < 6 * kMaxText) html += unit;
      const std::string raw = "Content-Type: text/html; charset=utf-8\r\n\r\n" + html;
      const auto whole = first_text(raw);
      ASSERT_TRUE(whole) << name;
      // If the full text were not longer than the limit, nothing would be cut and the comparison
      // would prove nothing.
      ASSERT_GT(whole->size(), kMaxText) << name;
      EXPECT_EQ(parse_full(raw, "b").second.text, text::cut_utf8(*whole, kMaxText))
          << name << " " << shift;
    }
  }
}

TEST(MimeFull, NestingAndPartLimitsHold) {
  // A text part under `levels` multiparts.
  auto nested = [](int levels) {
    // head opens the multiparts from the outside in, and tail gets each closing line put in front,
    // so that they close from the inside out. For two levels the text sits between "--b1" and
    // "--b1--", followed by "--b0--". levels must be at least 1, as the innermost boundary is
    // named after levels - 1.
    std::string head = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    std::string tail;
    for (int i = 1; i < levels; ++i) {
      head += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
              std::to_string(i) + "\r\n\r\n";
      tail = "--b" + std::to_string(i - 1) + "--\r\n" + tail;
    }
    std::string last = "b" + std::to_string(levels - 1);
    return head + "--" + last + "\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n--" + last +
           "--\r\n" + tail;
  };
  EXPECT_EQ(parse_full(nested(60), "b").second.text, "deep text");
  // Deeper than the walk goes: the text at the bottom is not reached, and nothing breaks.
  auto [envelope, body] = parse_full(nested(90), "b");
  EXPECT_EQ(body.text, "");
  EXPECT_FALSE(body.has_attachments);
  // The two flags part ways here: the envelope looks at the root type only and says true, while
  // the walk of the parts never got to anything that counts.
  EXPECT_TRUE(envelope.has_attachments);

  // Many parts: the image beyond the part limit is not looked at.
  std::string wide = "Content-Type: multipart/mixed; boundary=w\r\n\r\n";
  for (int i = 0; i < gmime::kMaxParts + 5; ++i)
    wide += "--w\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  wide += "--w\r\nContent-Type: image/gif\r\n\r\nGIF\r\n--w--\r\n";
  // An image counts as an attachment even without a name, so false can only mean that the walk
  // ended before it.
  EXPECT_FALSE(parse_full(wide, "b").second.has_attachments);
}

// A message of countless tiny parts is read to its first gmime::kMaxParts parts, the ones a walk
// visits, before GMime makes objects of them: it reads as it would whole up to them, its first
// body shown, and holds a few times its size.
TEST(MimeFull, CountlessPartsAreReadToTheirBound) {
  constexpr size_t kSize = 8 << 20;
  // Writes parts whose texts are x0, x1 and so on, so a test can tell from the text which part was
  // read last. The closing boundary is left to the caller, who can put other parts in front.
  const auto tiny = [](std::string_view boundary) {
    std::string out;
    for (size_t i = 0; out.size() < kSize; ++i)
      out += "--" + std::string(boundary) + "\r\nContent-Type: text/plain\r\n\r\nx" +
             std::to_string(i) + "\r\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string raw;
    std::string text;  // the first body
    std::string last;  // the text of the last part visited
  };
  // The multipart itself takes one of the kMaxParts visits. That leaves kMaxParts - 1 text parts,
  // numbered from 0, so the last one is x followed by kMaxParts - 2.
  const std::string last = "x" + std::to_string(gmime::kMaxParts - 2);
  // In "after a body" four visits are used before the tiny parts: the root, the alternative and
  // its two texts. That leaves kMaxParts - 4 of them and kMaxParts - 5 as the last number. Its
  // boundaries are also written in awkward ways, one with a space inside quotes and one with
  // spaces around the "=".
  const Case cases[] = {
      {"flat",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n" + tiny("m") + "--m--\r\n",
       "x0", last},
      {"after a body",
       "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"m m\"\r\n\r\n--m m\r\n"
       "Content-Type: multipart/alternative;\r\n boundary = a\r\n\r\n--a\r\n"
       "Content-Type: text/plain\r\n\r\nfirst\r\n--a\r\nContent-Type: text/html\r\n\r\n"
       "<p>first</p>\r\n--a--\r\n" +
           tiny("m m") + "--m m--\r\n",
       "first", "x" + std::to_string(gmime::kMaxParts - 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<model::Envelope, model::BodyInfo> full;
    int64_t peak = 0;
    {
#ifdef VOREL_HEAP_HOOKS
      testing::HeapGrowth growth;
#endif
      full = parse_full(c.raw, "b");
#ifdef VOREL_HEAP_HOOKS
      peak = growth.peak();
#endif
    }
    // The allowance is about 16 MiB for a message of 8 MiB, less than the envelope test gives,
    // since the parts past the bound must not become objects at all.
    EXPECT_LT(peak, static_cast<int64_t>(2 * c.raw.size())) << peak;
    EXPECT_EQ(full.first.subject, "s");
    EXPECT_EQ(full.second.text, c.text);
    EXPECT_TRUE(full.first.has_attachments);
    EXPECT_NE(render::body_html(c.raw).find(c.text), std::string::npos);
    auto message = gmime::parse_message(c.raw);
    ASSERT_TRUE(message);
    int visited = 0;
    // Each text part overwrites the last one's text, so after the walk this holds the text of the
    // last part visited.
    std::string text;
    gmime::walk_parts(g_mime_message_get_mime_part(message.get()), [&](GMimeObject* part) {
      ++visited;
      if (GMIME_IS_PART(part)) text = gmime::part_text(GMIME_PART(part));
      // The visitor never asks to stop, so only the part limit ends the walk.
      return true;
    });
    EXPECT_EQ(visited, gmime::kMaxParts);
    EXPECT_EQ(text, c.last);
  }
}

// What the search index keeps of a message and what the reader shows of it hold the same words.
void expect_indexed_and_shown(const std::string& raw, const std::string& words,
                              const std::string& name) {
  // Looks for the words inside the output instead of comparing all of it, since the reader's form
  // is HTML. The words must not span a line break, which the reader writes as "<br>".
  EXPECT_NE(parse_full(raw, "b").second.text.find(words), std::string::npos) << name;
  EXPECT_NE(render::body_html(raw).find(words), std::string::npos) << name;
}

// In "caf\xc3\xa9-\xe9" the bytes C3 A9 form a valid UTF-8 character, while the lone E9 does not
// and is read as Latin-1; taking the full text as either charset would spoil one of the two. Bytes
// 93, 94 and 80 are no letters in ASCII or Latin-1, so they are read as the Windows-1252 quotes
// and euro sign.
TEST(MimeFull, IndexAndReaderDecodeTextAlike) {
  // UTF-8 and Latin-1 in one text, or Windows-1252 alone, with nothing that says so.
  struct Case {
    std::string type;
    std::string body;
    std::string words;
  } cases[] = {
      {"text/plain", "caf\xc3\xa9-\xe9", "caf\u00e9-\u00e9"},
      {"text/plain; charset=x-no-such-charset", "caf\xc3\xa9-\xe9", "caf\u00e9-\u00e9"},
      {"text/plain; charset=us-ascii", "\x93quoted\x94-\x80", "\u201cquoted\u201d-\u20ac"},
      {"text/html", "<p>caf\xc3\xa9-\xe9</p>", "caf\u00e9-\u00e9"},
  };
  for (const auto& c : cases) {
    std::string raw = crlf("From: a@b.c\nContent-Type: " + c.type + "\n\n" + c.body + "\n");
    expect_indexed_and_shown(raw, c.words, c.type);
  }
}

// Four characters carry three bytes. The 14 characters of the first case are three full groups and
// two more, 9 + 1 = 10 bytes; a decoder that waits for the missing "=" would lose the "1". With 15
// characters the rest is two bytes. One "=" where two are due, and a line break inside the data,
// must not change the result.
TEST(MimeFull, Base64WithoutItsPaddingKeepsItsLastBytes) {
  struct Case {
    std::string encoded;
    std::string words;
  } cases[] = {
      {"R3JlZXRpbmdzMQ", "Greetings1"},     {"R3JlZXRpbmdzMTI", "Greetings12"},
      {"R3JlZXRpbmdzMQ=", "Greetings1"},    {"R3JlZXRp\nbmdzMTI", "Greetings12"},
      {"R3JlZXRpbmdzMTIz", "Greetings123"}, {"R3JlZXRpbmdzMQ==", "Greetings1"},
  };
  for (const auto& c : cases) {
    std::string raw = crlf(
        "From: a@b.c\nContent-Type: text/plain\nContent-Transfer-Encoding: "
        "base64\n\n" +
        c.encoded + "\n");
    // The comparison is exact, so a byte too many at the end fails as well as a lost one.
    EXPECT_EQ(parse_full(raw, "b").second.text, c.words) << c.encoded;
    expect_indexed_and_shown(raw, c.words, c.encoded);
  }
}

TEST(MimeFull, LineEndsThatMixReadWhole) {
  // Header lines and boundary lines end in CR LF, the parts' last lines in a bare LF.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01\x02\xff", 12);
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string raw =
      "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nfirst\nnext\n"
      "--m\r\nContent-Type: image/png; name=dot.png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      std::string(base64) + "\n--m--\r\n";
  // GLib allocated the encoded text and the caller has to free it; raw already holds a copy by
  // now.
  g_free(base64);
  // The LF before the boundary line is removed although the boundary lines themselves end in CR
  // LF, and the LF inside the text stays.
  EXPECT_EQ(parse_full(raw, "b").second.text, "first\nnext");
  EXPECT_NE(render::body_html(raw).find("next<br>"), std::string::npos);
  auto attachment = render::attachment_bytes(raw, 0);
  ASSERT_TRUE(attachment);
  // The image data holds a CR LF, a bare LF and a NUL, so equality shows that line end handling
  // did not touch decoded bytes.
  EXPECT_EQ(attachment->bytes, png);
}

TEST(MimeFull, LinesEndingInABareCrReadWhole) {
  // Old Mac mail: every line, the blank one after the header fields too, ends in a CR alone.
  std::string raw =
      "From: Ann <ann@example.com>\rTo: bob@example.org\rSubject: Old\r Mac\r"
      "Date: Tue, 1 Mar 2005 10:00:00 +0000\rMessage-ID: <m1@example.com>\r"
      "Content-Type: multipart/mixed; boundary=b\r\r--b\rContent-Type: text/plain\r\r"
      "first line\rsecond line\r--b--\r";
  model::Envelope want{.from_name = "Ann",
                       .from_addr = "ann@example.com",
                       .to_addrs = "bob@example.org",
                       .subject = "Old Mac",
                       .message_id = "m1@example.com",
                       .has_attachments = true};
  EXPECT_EQ(parse_envelope(raw), want);
  // The first "\r\r" is the end of the last field and the blank line, so this is the header
  // section alone.
  EXPECT_EQ(parse_envelope(raw.substr(0, raw.find("\r\r") + 2)), want);
  EXPECT_EQ(header_date(raw), 1109671200);
  auto [envelope, body] = parse_full(raw, "b");
  EXPECT_EQ(envelope, want);
  // The lone CR between the lines comes out as LF, so text from such mail has ordinary line breaks
  // for the index and the snippet.
  EXPECT_EQ(body.text, "first line\nsecond line");
  EXPECT_EQ(first_text(raw), "first line\nsecond line");
}

TEST(MimeFull, StrayCarriageReturnsInOtherMailStay) {
  // A CR alone inside CR LF or LF mail is content, not a line end: a binary part keeps its bytes.
  const std::string bytes("\x01\r\x02\r\r\x03", 6);
  for (std::string eol : {"\r\n", "\n"}) {
    std::string raw;
    for (std::string_view line :
         {"From: a@b.c", "Subject: s", "Content-Type: multipart/mixed; boundary=m", "", "--m",
          "Content-Type: application/octet-stream; name=x.bin", "Content-Transfer-Encoding: binary",
          ""})
      raw += std::string(line) + eol;
    // The bytes hold a single CR and a double one. In mail that uses CR alone, the double one
    // would end a header, so reading this message by that rule would break the part in two.
    raw += bytes + eol + "--m--" + eol;
    EXPECT_EQ(parse_envelope(raw).subject, "s");
    auto attachment = render::attachment_bytes(raw, 0);
    ASSERT_TRUE(attachment) << eol.size();
    EXPECT_EQ(attachment->bytes, bytes) << eol.size();
  }
}

TEST(MimeFull, MailWithoutAnInvitationIsStillLookedThrough) {
  // An empty list, not none: the store then drops invitation rows kept from an earlier parse.
  auto body = parse_full(crlf("From: a@b.c\nContent-Type: text/plain\n\nhello"), "b").second;
  ASSERT_TRUE(body.invitations.has_value());
  EXPECT_TRUE(body.invitations->empty());
  // A calendar part gives one row per VEVENT.
  auto invited =
      parse_full(crlf("From: a@b.c\nContent-Type: text/calendar; method=REQUEST\n\n"
                      "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:u1\nSEQUENCE:2\n"
                      "DTSTART:20270105T090000Z\nDTEND:20270105T100000Z\n"
                      "ORGANIZER:mailto:o@x.test\nEND:VEVENT\nEND:VCALENDAR\n"),
                 "b")
          .second;
  // Stops the test when the list is missing, since the size and the row are read through the
  // optional right after.
  ASSERT_TRUE(invited.invitations.has_value());
  ASSERT_EQ(invited.invitations->size(), 1u);
  EXPECT_EQ(invited.invitations->at(0).uid, "u1");
  EXPECT_EQ(invited.invitations->at(0).method, "REQUEST");
  // The row is built with the machine's own zone, but only the uid, method and sequence are
  // compared, so the outcome does not depend on where the test runs.
  EXPECT_EQ(invited.invitations->at(0).sequence, 2);
}

TEST(MimeFull, CharsetsConvertAlikeWhateverTheThreadConvertedBefore) {
  // Only the header goes through crlf; the body is added after it as it is, so that the encoded
  // bytes under test reach the reader unchanged.
  auto text_of = [](const std::string& charset, const std::string& body) {
    return parse_full(
               crlf("From: a@b.c\nContent-Type: text/plain; charset=" + charset + "\n\n") + body,
               "b")
        .second.text;
  };
  // ESC $ B switches to two-byte characters and ESC ( B back to ASCII, so what a byte means
  // depends on what came before it.
  const std::string hello = "\x1b$B$3$s$K$A$O\x1b(B";  // "こんにちは" in ISO-2022-JP
  // A part that breaks off inside a two-byte run leaves no shift state for the next part.
  EXPECT_EQ(text_of("iso-2022-jp", hello), "\u3053\u3093\u306b\u3061\u306f");
  (void)text_of("iso-2022-jp", "\x1b$B$3\xff");
  // If the two-byte state of the broken text were still set, "abc " would be read as pairs of a
  // Japanese charset. The charset name is in capitals this time and has to find the same
  // conversion.
  EXPECT_EQ(text_of("ISO-2022-JP", "abc " + hello), "abc \u3053\u3093\u306b\u3061\u306f");
  // Many names, most of no charset, and a known one still converts after them.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(text_of("x-none-" + std::to_string(i), "plain"), "plain");
  EXPECT_EQ(text_of("koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4"), "\u041f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(text_of("iso-8859-1", "K\xe4se"), "K\u00e4se");
}

TEST(MimeFull, MultipartWithoutItsBoundaryReadsAsText) {
  struct Case {
    std::string name;
    std::string raw;
  } cases[] = {
      {"no boundary", "Content-Type: multipart/mixed\n\nHello-there\n"},
      {"boundary never comes",
       "Content-Type: multipart/alternative; boundary=zz\n\nHello-there\n--yy\nmore\n"},
      {"inner boundary never comes",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
       "Content-Type: multipart/related; boundary=zz\n\nHello-there\n--o--\n"},
  };
  for (const auto& c : cases) {
    std::string raw = crlf("From: a@b.c\nSubject: s\n" + c.raw);
    expect_indexed_and_shown(raw, "Hello-there", c.name);
    // A multipart that could not be split must not be taken for a binary part, or each such
    // message would be shown as having an attachment.
    EXPECT_FALSE(parse_full(raw, "b").second.has_attachments) << c.name;
  }
}

std::string smime_fixture(const std::string& name) {
  // The path starts from this source file's own path as compiled, three directories up to the root
  // and down into the fixtures. A file that cannot be opened is not reported here: the result is
  // then an empty string and the expectations of the test fail instead.
  auto path =
      std::filesystem::path(__FILE__).parent_path() / "../../../tests/fixtures/smime" / name;
  // Binary mode keeps the CR LF line ends on every platform, and an S/MIME signature covers the
  // exact bytes.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MimeFull, SignedMailReadsThroughItsSignature) {
  auto [envelope, body] = parse_full(smime_fixture("detached-signed.eml"), "b");
  EXPECT_EQ(envelope.from_addr, "alice@example.com");
  EXPECT_EQ(envelope.to_addrs, "Bob Example <bob@example.org>");
  EXPECT_EQ(envelope.subject, "Signed report");
  EXPECT_EQ(body.snippet, "Hello Bob, the quarterly figures are attached in spirit.");
  // The signature of a detached-signed message is a part of its own and no text, so it would count
  // as an attachment if the message were not unwrapped first.
  EXPECT_FALSE(body.has_attachments);

  // In the opaque form the message lies inside the signed data, so without unwrapping there would
  // be no text part to take a snippet from.
  auto [opaque_envelope, opaque_body] = parse_full(smime_fixture("opaque-signed.eml"), "b");
  EXPECT_EQ(opaque_envelope.subject, "Opaque report");
  EXPECT_EQ(opaque_body.snippet, "Hello Bob, the quarterly figures are attached in spirit.");
}

TEST(InvitationFind, MayHoldCalendarParts) {
  std::string with = crlf(
      "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nx\n"
      "--a\nContent-Type: text/calendar; "
      "method=REQUEST\n\nBEGIN:VCALENDAR\nEND:VCALENDAR\n--a--\n");
  std::string ics = crlf("Content-Type: application/ics\n\nBEGIN:VCALENDAR\n");
  std::string without = crlf("Content-Type: text/plain\n\nBEGIN:VCALENDAR\n");
  EXPECT_TRUE(calendar::invitation::may_hold(with));
  EXPECT_TRUE(calendar::invitation::may_hold(ics));
  // The calendar text is there, but its part is text/plain: the type decides, not the content.
  EXPECT_FALSE(calendar::invitation::may_hold(without));
  EXPECT_FALSE(calendar::invitation::may_hold(""));
  // may_hold is only a first filter: this message passes it, yet find gives nothing because the
  // calendar has no VEVENT in it.
  EXPECT_TRUE(calendar::invitation::find(with, {}).empty());
}

}  // namespace
}  // namespace vorel::mime
