// Unit tests for the IMAP response parser: the structure read from real-looking responses,
// framing across any split of the bytes, the bounds, malformed input, and the readers of FETCH,
// LIST, SEARCH and INTERNALDATE.
#include "core/protocols/imap/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::imap {
namespace {

// These four builders fill Value by position: type, text, items. An atom or string has no items
// and a list has no text, so an expected tree can be written inline and compared whole with what
// the parser built.
Value atom(std::string text) { return {Value::Type::Atom, std::move(text), {}}; }
Value str(std::string text) { return {Value::Type::String, std::move(text), {}}; }
Value nil() { return {Value::Type::Nil, "", {}}; }
Value list(std::vector<Value> items) { return {Value::Type::List, "", std::move(items)}; }

// The fields not named here (number, keyword, values, uids) keep their defaults, so an expected
// status response also states that the parser put nothing there.
Response status(Response::Kind kind, std::string tag, Status s, std::string code,
                std::string text) {
  Response r;
  r.kind = kind;
  r.tag = std::move(tag);
  r.status = s;
  r.code = std::move(code);
  r.text = std::move(text);
  return r;
}

// The kind is not set, so these expectations hold only while Response's default kind is the one
// the parser gives to untagged data. A missing number is passed as {}, which differs from 0: "* 0
// recent" must come back with the number 0.
Response data(std::optional<uint32_t> number, std::string keyword, std::vector<Value> values) {
  Response r;
  r.number = number;
  r.keyword = std::move(keyword);
  r.values = std::move(values);
  return r;
}

// A SEARCH response as read: its UIDs, or none when one of its numbers is none.
Response search(std::optional<std::vector<uint32_t>> uids) {
  // The numbers are expected in uids and values stays empty, so no Value is expected for each
  // number.
  Response r = data({}, "SEARCH", {});
  r.uids = std::move(uids);
  return r;
}

Response continuation(std::string text) {
  Response r;
  r.kind = Response::Kind::Continuation;
  r.text = std::move(text);
  return r;
}

// Everything the parser returns for `bytes` fed in pieces of `piece` bytes, or its error.
Result<std::vector<Response>> drain(std::string_view bytes, size_t piece) {
  // The piece size must be above zero, or the loop would never advance. A response still
  // incomplete when the bytes run out is not reported: the result is just the responses finished
  // so far, so an empty vector can mean that the parser is waiting.
  Parser p;
  std::vector<Response> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    p.feed(bytes.substr(at, piece));
    // One piece may finish several responses, so next() is called until it has none to give before
    // more bytes are fed. An error from next() leaves drain at once and the responses gathered so
    // far are dropped.
    for (;;) {
      VOREL_ASSIGN(auto r, p.next());
      if (!r) break;
      out.push_back(std::move(*r));
    }
  }
  return out;
}

constexpr auto kTagged = Response::Kind::Tagged;
constexpr auto kUntagged = Response::Kind::Untagged;

// The bytes must be one complete response with its line end, because the cases are parsed alone
// and also joined end to end.
struct Case {
  std::string bytes;
  Response expected;
};

const std::vector<Case>& cases() {
  using namespace std::string_literals;
  // The entry with a zero byte needs the s suffix: without it the string would be built from a
  // plain pointer and stop at that byte. Its expected value gives the length 3 for the same
  // reason. The {10} literal counts "a)", CR LF, "{3}", CR LF and "b", which is 2+2+3+2+1 bytes,
  // so the parenthesis and the announcement inside it must be taken as plain content.
  static const std::vector<Case> kCases = {
      {"a1 OK [READ-WRITE] SELECT completed\r\n",
       status(kTagged, "a1", Status::Ok, "READ-WRITE", "SELECT completed")},
      {"a2 no [TRYCREATE] No such mailbox\r\n",
       status(kTagged, "a2", Status::No, "TRYCREATE", "No such mailbox")},
      {"a3 BAD\r\n", status(kTagged, "a3", Status::Bad, "", "")},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       status(kUntagged, "", Status::Ok, "UIDVALIDITY 3857529045", "UIDs valid")},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       status(kUntagged, "", Status::Ok, "PERMANENTFLAGS (\\Deleted \\Seen \\*)", "Limited")},
      {"* PREAUTH  IMAP4rev1 server ready  \r\n",
       status(kUntagged, "", Status::Preauth, "", "IMAP4rev1 server ready  ")},
      {"* BYE Logging out\n", status(kUntagged, "", Status::Bye, "", "Logging out")},
      {"* OK[ALERT]text (with \"odd\" {bytes}\r\n",
       status(kUntagged, "", Status::Ok, "ALERT", "text (with \"odd\" {bytes}")},
      {"+ idling\r\n", continuation("idling")},
      {"+ \r\n", continuation("")},
      {"+\r\n", continuation("")},
      {"+ dGVzdA==\r\n", continuation("dGVzdA==")},
      {"* 3 EXISTS\r\n", data(3, "EXISTS", {})},
      {"* 0 recent  \r\n", data(0, "RECENT", {})},
      {"* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\n",
       data({}, "CAPABILITY", {atom("IMAP4rev1"), atom("IDLE"), atom("AUTH=PLAIN")})},
      {"* SEARCH 1 2 3\r\n", search(std::vector<uint32_t>{1, 2, 3})},
      {"* SEARCH 4 (MODSEQ 917162500)\r\n", search(std::vector<uint32_t>{4})},
      {"* SEARCH 4 x\r\n", search(std::nullopt)},
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n",
       data({}, "LIST", {list({atom("\\HasNoChildren")}), str("/"), atom("INBOX")})},
      {"* LIST () NIL \"Foo\"\r\n", data({}, "LIST", {list({}), nil(), str("Foo")})},
      {"* LIST (\\Noselect) \"/\" {7}\r\nA \"b\" c\r\n",
       data({}, "LIST", {list({atom("\\Noselect")}), str("/"), str("A \"b\" c")})},
      // Nobody reads the flags a mailbox offers.
      {"* FLAGS (\\Answered \\Flagged $Forwarded)\r\n", data({}, "FLAGS", {})},
      {"* 12 FETCH (UID 7 BODY[] {10}\r\na)\r\n{3}\r\nb FLAGS (\\Seen))\r\n",
       data(12, "FETCH",
            {list({atom("UID"), atom("7"), atom("BODY[]"), str("a)\r\n{3}\r\nb"), atom("FLAGS"),
                   list({atom("\\Seen")})})})},
      {"* 1 FETCH (BODY[HEADER.FIELDS (DATE FROM)] {0}\r\n BODY[]<0> ~{3}\r\nx\0y)\r\n"s,
       data(1, "FETCH",
            {list({atom("BODY[HEADER.FIELDS (DATE FROM)]"), str(""), atom("BODY[]<0>"),
                   str(std::string("x\0y", 3))})})},
      {"* 2 FETCH (BODY[1] {2+}\r\nhi)\r\n",
       data(2, "FETCH", {list({atom("BODY[1]"), str("hi")})})},
      {"* X (a (b (c) ()) d)(e)\r\n",
       data({}, "X",
            {list({atom("a"), list({atom("b"), list({atom("c")}), list({})}), atom("d")}),
             list({atom("e")})})},
      {"* X \"a\\\"b\\\\c\" \"\" nil Nil\r\n",
       data({}, "X", {str("a\"b\\c"), str(""), nil(), nil()})},
      {"* X NILS [a b] ~x 8\xc3\xa9\r\n",
       data({}, "X", {atom("NILS"), atom("[a b]"), atom("~x"), atom("8\xc3\xa9")})},
  };
  return kCases;
}

TEST(ImapResponse, ParsesEachKind) {
  // Each response goes through parse_response alone, so a failure here points at reading a
  // response rather than at joining split input. The trace prints the bytes of the case that
  // failed.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.bytes);
    auto r = parse_response(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ImapResponse, PiecesMatchTheWhole) {
  std::string all;
  std::vector<Response> expected;
  for (const Case& c : cases()) {
    // Joining the cases also checks where each response ends: a parser that took one byte too many
    // or too few would spoil the response after it.
    all += c.bytes;
    expected.push_back(c.expected);
  }
  // Pieces of one byte part each CR from its LF, each backslash from the character it escapes and
  // the digits of a literal's length. The last size hands over the whole input in one feed, so
  // that many responses wait in the buffer at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, all.size()}) {
    SCOPED_TRACE(piece);
    auto got = drain(all, piece);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, expected);
  }
}

TEST(ImapResponse, HoldsBackAnIncompleteResponse) {
  Parser p;
  // The first response is complete; the second stops after 2 of the 5 bytes its literal announces.
  p.feed("* 3 EXISTS\r\n* 1 FETCH (BODY[] {5}\r\nab");
  auto first = p.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->keyword, "EXISTS");
  // An empty result means that more bytes are needed and is not an error. Asking twice shows that
  // the question itself consumes nothing.
  EXPECT_EQ(p.next(), std::nullopt);
  EXPECT_EQ(p.next(), std::nullopt);
  // Counted from the second response alone: "* 1 FETCH " is 10 bytes, "(BODY[] " 8, "{5}" 3, the
  // line end 2 and "ab" 2, which makes 25. The bytes of the response already returned no longer
  // count.
  EXPECT_EQ(p.buffered(), 25u);
  p.feed("cde)");
  // The literal is now full and the list closed, but a response is complete only at its line end.
  EXPECT_EQ(p.next(), std::nullopt);
  p.feed("\r\n");
  auto second = p.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  // The items of a FETCH list alternate between name and value, so item 1 is the value of BODY[].
  EXPECT_EQ((*second)->values[0].items[1].text, "abcde");
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_EQ(p.next(), std::nullopt);
}

// A big literal still arriving when its announcement is read is gathered apart and becomes its
// value: the responses are the same however the bytes come, malformed ones fail the same, and
// the bytes gathered count as buffered.
TEST(ImapResponse, BigLiteralsGatheredApartMatchTheWhole) {
  // The header is exactly as long as the threshold constant and the body is well past it, so both
  // the boundary and a larger size are covered.
  const std::string header(kApartLiteralBytes, 'h');
  const std::string body(3 * kApartLiteralBytes + 5, 'b');
  // One response mixes two big literals, the second announced in the "+" form, with a small one
  // after them, so parsing must go on correctly in the same list once a big literal has ended.
  const std::string answer = "* 1 FETCH (UID 1 BODY[HEADER] {" + std::to_string(header.size()) +
                             "}\r\n" + header + " BODY[] {" + std::to_string(body.size()) +
                             "+}\r\n" + body + " X {2}\r\nab)\r\n";
  const std::string bytes = answer + "a1 OK done\r\n";
  const std::vector<Response> expected = {
      data(1, "FETCH",
           {list({atom("UID"), atom("1"), atom("BODY[HEADER]"), str(header), atom("BODY[]"),
                  str(body), atom("X"), str("ab")})}),
      status(kTagged, "a1", Status::Ok, "", "done")};
  // The smaller pieces make the literals arrive over many feeds, while the last size has
  // everything present when the announcement is read. Both ways must give the same responses.
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{65536}, size_t{100000}, bytes.size()}) {
    SCOPED_TRACE(piece);
    auto got = drain(bytes, piece);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, expected);
  }
  Parser p;
  // With a header of one threshold and a body of three, the middle of the answer falls inside the
  // body: the header literal has fully arrived and the body is still being gathered.
  const size_t half = answer.size() / 2;
  p.feed(std::string_view(answer).substr(0, half));
  EXPECT_EQ(p.next(), std::nullopt);
  EXPECT_EQ(p.buffered(), half);
  // What unparsed() shows must still begin where the unfinished response begins, even though
  // buffered() counts the whole half.
  EXPECT_TRUE(answer.starts_with(p.unparsed()));
  p.feed(std::string_view(answer).substr(half));
  auto r = p.next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, expected[0]);
  EXPECT_EQ(p.buffered(), 0u);
  // Held apart or not, a literal where no value can start still fails.
  Parser odd;
  // The literal is announced inside the bracketed code of a status response, where text is
  // expected rather than a value, so its size must not make it acceptable.
  odd.feed("* OK [x {" + std::to_string(body.size()) + "}\r\n");
  odd.feed(body + "]\r\n");
  EXPECT_FALSE(odd.next().has_value());
}

TEST(ImapResponse, ManySmallResponsesAcrossCompaction) {
  Parser p;
  std::string one = "* 123 EXPUNGE\r\n";
  size_t got = 0;
  // Each round feeds "* 123", then the rest of that response together with a second whole one. Two
  // responses in each of 2000 rounds give the 4000 expected below, and the buffer is drained
  // between rounds.
  for (int round = 0; round < 2000; ++round) {
    p.feed(one.substr(0, 5));
    p.feed(one.substr(5) + one);
    // The loop ends on an error as well as on an empty result, so a failure in the middle shows up
    // as a count below 4000.
    for (auto r = p.next(); r && *r; r = p.next()) {
      ASSERT_EQ(**r, data(123, "EXPUNGE", {}));
      ++got;
    }
  }
  EXPECT_EQ(got, 4000u);
  EXPECT_EQ(p.buffered(), 0u);
}

// Feeds `bytes` and expects the parser to fail with `detail`, then to stay failed.
void expect_failure(Parser& p, std::string_view bytes, std::string_view detail) {
  p.feed(bytes);
  auto r = p.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Imap);
  EXPECT_EQ(r.error().detail(), detail);
  // This line is well formed by itself. It must still get the earlier error, because after
  // malformed bytes the parser no longer knows where a response begins.
  p.feed("* 1 EXISTS\r\n");
  auto again = p.next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), r.error());
}

// What a response's parsed form holds counts against the budget as each value is read, so that
// countless small values fail before they are built; a SEARCH costs its numbers, a FETCH's FLAGS
// only its system flags.
TEST(ImapResponseBounds, ValuesPastTheBudget) {
  std::string words, ones, flags;
  // Each list holds 10,000 entries: 20,000 bytes of text for the words or the ones, and 60,000 for
  // the flags.
  for (int i = 0; i < 10'000; ++i) {
    words += " a";
    ones += " 1";
    flags += " \\Seen";
  }
  // The budget is passed to next() for the one response, and over says whether reading it must
  // fail for that reason.
  struct BudgetCase {
    const char* name;
    std::string bytes;
    uint64_t budget;
    bool over;
  };
  // The 10,000 UIDs take at least 40,000 bytes as 32-bit numbers, which is past a budget of 20,000
  // and within 200,000. Cutting the words to 1,800 characters leaves 900 labels, few enough to be
  // kept, so they are charged and exceed 20,000. The 10,000 repeats of one flag fit in 1,000
  // because a repeat is not kept.
  const BudgetCase budget_cases[] = {
      // Past their counts these are only checked, and cost nothing more.
      {"capabilities", "* CAPABILITY" + words, 200'000, false},
      {"attributes", "* LIST (" + words + ") \"/\" a", 200'000, false},
      {"labels", "* 1 FETCH (X-GM-LABELS (" + words + "))", 200'000, false},
      {"labels within their count", "* 1 FETCH (X-GM-LABELS (" + words.substr(0, 1800) + "))",
       20'000, true},
      {"UIDs", "* SEARCH" + ones, 20'000, true},
      {"UIDs within", "* SEARCH" + ones, 200'000, false},
      {"flags", "* 1 FETCH (FLAGS (" + flags + "))", 1'000, false},
      {"the flags SELECT offers", "* FLAGS (" + words + ")", 1'000, false},
  };
  for (const BudgetCase& c : budget_cases) {
    SCOPED_TRACE(c.name);
    Parser p;
    p.feed(c.bytes + "\r\n");
    auto r = p.next(c.budget);
    EXPECT_EQ(r.has_value(), !c.over);
    // The flag must agree with the outcome in both directions, since a caller needs it to tell a
    // spent budget from malformed input.
    EXPECT_EQ(p.over_budget(), c.over);
  }
}

TEST(ImapResponseBounds, LineLongerThanTheLimit) {
  const std::string detail = "the server sent a response line longer than 16 MiB";
  {
    SCOPED_TRACE("no line end yet");
    Parser p;
    // With no line end in sight the parser must give up once the limit is passed; waiting for the
    // end would let the buffer grow without bound.
    expect_failure(p, "* SEARCH " + std::string(kMaxLineBytes, '1'), detail);
  }
  {
    SCOPED_TRACE("split around a literal");
    Parser p;
    std::string half(kMaxLineBytes / 2, '1');
    // Each half is below the limit, but the two together with "* X " exceed it. The length is
    // therefore counted across the literal and does not start again after it.
    expect_failure(p, "* X " + half + " {3}\r\nabc " + half + "\r\n", detail);
  }
  {
    SCOPED_TRACE("a literal does not count");
    std::string big(kMaxLineBytes, 'x');
    // The literal alone is as long as a whole line may be, yet the response is accepted because
    // only the bytes around it count towards the line.
    auto r = parse_response("* 1 FETCH (BODY[] {" + std::to_string(big.size()) + "}\r\n" + big +
                            ")\r\n");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->values[0].items[1].text.size(), big.size());
  }
}

TEST(ImapResponseBounds, LiteralLargerThanTheLimit) {
  const std::string detail = "the server announced a literal larger than 256 MiB";
  // The first count is one past the limit. The second, thirty nines, does not fit in 64 bits and
  // must be reported as too large instead of wrapping round to a small length.
  for (std::string count : {std::to_string(kMaxLiteralBytes + 1), std::string(30, '9')}) {
    SCOPED_TRACE(count);
    Parser p;
    // No byte of the literal is sent, so the refusal has to come from the announcement alone,
    // before anything is gathered.
    expect_failure(p, "* 1 FETCH (BODY[] {" + count + "}\r\n", detail);
  }
  // A literal of exactly the limit is allowed. Since its bytes do not follow, the parser waits,
  // which drain returns as success with no response.
  auto at_limit = drain("* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteralBytes) + "}\r\n", 1);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(at_limit->empty());
}

TEST(ImapResponseBounds, NestingDeeperThanTheLimit) {
  // Builds lists nested one inside the next: nested(3) gives "* X ((()))" and a line end.
  auto nested = [](int depth) {
    return "* X " + std::string(depth, '(') + std::string(depth, ')') + "\r\n";
  };
  EXPECT_TRUE(parse_response(nested(kMaxDepth)).has_value());
  Parser p;
  // One level past the constant fails. The message spells out 64, so changing kMaxDepth means
  // changing this text as well.
  expect_failure(p, nested(kMaxDepth + 1), "the server sent lists nested deeper than 64 levels");
}

TEST(ImapResponseMalformed, FailsWithoutCrashing) {
  struct Bad {
    std::string bytes;
    const char* why;
  };
  // Each entry is complete as far as its line end, so it must fail rather than wait for more. A
  // literal's length has to be digits closed by a brace and followed at once by the line end.
  // 4294967296 is 2^32, one more than a 32-bit message number holds. In the last entry the three
  // bytes announced after the status text belong to no value.
  const Bad bad[] = {
      {"* X (a (b)\r\n", "unbalanced parentheses"},
      {"* X a)\r\n", "unbalanced parentheses"},
      {"* X (\r\n", "unbalanced parentheses"},
      {"* X {x}\r\n", "a literal with a bad length"},
      {"* X {}\r\n", "a literal with a bad length"},
      {"* X {3\r\n", "a literal with a bad length"},
      {"* X ~{3}x\r\n", "a literal announced mid-line"},
      {"* X {3} a\r\n", "a literal announced mid-line"},
      {"* X \"abc\r\n", "an unterminated quoted string"},
      {"* X \"abc\\\r\n", "an unterminated quoted string"},
      {"* X BODY[TEXT\r\n", "an unterminated \"[\""},
      {"* X a\rb\r\n", "an unexpected control byte"},
      {"* OK [ALERT text\r\n", "an unterminated response code"},
      {"a1 FETCH done\r\n", "a tagged response without a status"},
      {"a1\r\n", "no keyword"},
      {"* 5\r\n", "no keyword"},
      {"* 4294967296 EXISTS\r\n", "a message number out of range"},
      {"\r\n", "no tag"},
      {" a1 OK\r\n", "no tag"},
      {"\x01\x02\r\n", "no tag"},
      {"a1 OK done {3}\r\nabc\r\n", "bytes after the end of the response"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.bytes);
    // The reason is compared word for word, so an entry that fails for another cause than the one
    // listed does not pass.
    const std::string detail = std::string("the server sent a malformed response (") + b.why + ")";
    auto r = parse_response(b.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), detail);
    // A fresh parser repeats the case through feed() and next(), which must give the same detail
    // as parse_response and then stay failed.
    Parser p;
    expect_failure(p, b.bytes, detail);
  }
}

// The four inputs are a response without its line end, a literal cut short, two responses and
// none. parse_response has no later call to wait for, so an incomplete response is an error here,
// unlike with Parser::next().
TEST(ImapResponseMalformed, ParseResponseWantsExactlyOne) {
  EXPECT_FALSE(parse_response("* 1 EXISTS").has_value());
  EXPECT_FALSE(parse_response("* 1 FETCH (BODY[] {5}\r\nab").has_value());
  EXPECT_FALSE(parse_response("* 1 EXISTS\r\n* 2 EXISTS\r\n").has_value());
  EXPECT_FALSE(parse_response("").has_value());
}

TEST(ImapResponseValue, AstringAndNumber) {
  EXPECT_EQ(atom("INBOX").astring(), "INBOX");
  EXPECT_EQ(str("a b").astring(), "a b");
  EXPECT_EQ(nil().astring(), std::nullopt);
  EXPECT_EQ(list({}).astring(), std::nullopt);
  EXPECT_EQ(atom("0").number(), 0u);
  EXPECT_EQ(atom("18446744073709551615").number(), UINT64_MAX);
  // 18446744073709551616 is 2^64, one past the largest value accepted above. The others show that
  // empty text, a sign, a trailing letter or a leading space gives no number rather than a partial
  // one.
  for (const char* not_number : {"", "18446744073709551616", "-1", "+1", "1a", " 1"}) {
    SCOPED_TRACE(not_number);
    EXPECT_EQ(atom(not_number).number(), std::nullopt);
  }
  // A quoted number is a string, and number() reads atoms alone.
  EXPECT_EQ(str("12").number(), std::nullopt);
}

// Parses input that the test expects to be valid. It returns a value, so it cannot use the ASSERT
// macros: a failure is recorded and the caller goes on with an empty Response. The streamed
// message reads r.error() only when the expectation has failed.
Response parsed(std::string_view bytes) {
  auto r = parse_response(bytes);
  EXPECT_TRUE(r.has_value()) << bytes << ": " << r.error().text();
  return r.value_or(Response{});
}

TEST(ImapResponseFetch, ReadsItems) {
  // The names arrive in mixed case ("uid", "body[header]") and must still be matched. MODSEQ comes
  // wrapped in a list of one number, unlike the sizes and ids.
  auto f = fetch_of(
      parsed("* 7 FETCH (uid 42 FLAGS (\\Seen $Junk) INTERNALDATE \" 7-Jul-2026 02:44:25 -0700\" "
             "RFC822.SIZE 4096 MODSEQ (624140003) X-GM-MSGID 1278455344230334865 "
             "X-GM-THRID 1266894439832287888 X-GM-LABELS (\\Inbox \"\\\\Important\" Work) "
             "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1) ENVELOPE NIL "
             "body[header] {12}\r\nSubject: x\r\n BODY[] {5}\r\nhello)\r\n"));
  ASSERT_TRUE(f.has_value());
  Fetch want;
  want.seq = 7;
  want.uid = 42;
  // The keyword $Junk is sent but not expected back, as only system flags are kept.
  want.flags = std::vector<std::string>{"\\Seen"};
  want.internal_date = 1783417465;  // 2026-07-07 09:44:25 UTC
  want.size = 4096;
  want.modseq = 624140003;
  want.gm_msgid = 1278455344230334865u;
  want.gm_thrid = 1266894439832287888u;
  // On the wire the second label is quoted with its backslash doubled; reading the string undoes
  // the escape, so it has the same form as \Inbox, which is sent as an atom.
  want.gm_labels = std::vector<std::string>{"\\Inbox", "\\Important", "Work"};
  want.header = "Subject: x\r\n";
  want.body = "hello";
  EXPECT_EQ(*f, want);
}

TEST(ImapResponseFetch, EchoedNamesAndAbsentParts) {
  struct FetchCase {
    const char* bytes;
    std::optional<std::string> header;
    std::optional<std::string> body;
  };
  // The RFC822 names fill the same fields as BODY[HEADER] and BODY[]. NIL leaves a part absent
  // without an error. A partial body such as BODY[]<0>, or BODY[TEXT], must not be mistaken for
  // the whole body.
  const FetchCase fetch_cases[] = {
      {"* 1 FETCH (RFC822.HEADER {2}\r\nh:)\r\n", "h:", std::nullopt},
      {"* 1 FETCH (RFC822 \"b\")\r\n", std::nullopt, "b"},
      {"* 1 FETCH (BODY[] NIL BODY[HEADER] NIL)\r\n", std::nullopt, std::nullopt},
      {"* 1 FETCH (BODY[]<0> {1}\r\nx BODY[TEXT] {1}\r\ny)\r\n", std::nullopt, std::nullopt},
  };
  for (const FetchCase& c : fetch_cases) {
    SCOPED_TRACE(c.bytes);
    auto f = fetch_of(parsed(c.bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->header, c.header);
    EXPECT_EQ(f->body, c.body);
    EXPECT_EQ(f->uid, std::nullopt);
    EXPECT_EQ(f->flags, std::nullopt);
  }
  auto empty_flags = fetch_of(parsed("* 2 FETCH (FLAGS ())\r\n"));
  ASSERT_TRUE(empty_flags.has_value());
  // An empty flag list is present but empty, whereas a response without FLAGS gives no value.
  // Callers can thus tell a message with no flags from one whose flags were not sent.
  EXPECT_EQ(empty_flags->flags, std::vector<std::string>{});
}

TEST(ImapResponseFetch, ControlBytesStayInAtomsAndLeaveFlags) {
  // In an atom a control byte is the reader's to judge; only line ends frame a response.
  EXPECT_EQ(parsed("* X a\tb \x01\r\n").values, (std::vector<Value>{atom("a\tb"), atom("\x01")}));
  struct FlagCase {
    const char* bytes;
    std::vector<std::string> flags;
  };
  // Control bytes are removed before a flag is compared, so \Se and en around a 0x7f become \Seen,
  // and a flag made of one control byte vanishes. The literal is split after \x7f because the
  // following "e" would otherwise be read as a further hex digit. Repeats are matched without
  // regard to case and the first spelling stays, hence \seen. \Recent is dropped although it
  // begins with a backslash.
  const FlagCase flag_cases[] = {
      {"* 1 FETCH (FLAGS (\\Seen\x01 \\Flagged))\r\n", {"\\Seen", "\\Flagged"}},
      {"* 1 FETCH (FLAGS (\x1b\\Se\x7f"
       "en))\r\n",
       {"\\Seen"}},
      {"* 1 FETCH (FLAGS (\x02 $Junk \"\\\\Draft\x03\"))\r\n", {"\\Draft"}},
      // Only the system flags are kept, each once: keywords and repeats cost nothing.
      {"* 1 FETCH (FLAGS (\\Recent a \\seen b \\Seen \\Deleted \\SEEN))\r\n",
       {"\\seen", "\\Deleted"}},
  };
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(c.bytes);
    auto f = fetch_of(parsed(c.bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->flags, c.flags);
  }
}

TEST(ImapResponseFetch, RejectsWhatIsNotAFetch) {
  // Each line parses without error, so the refusal comes from fetch_of. They are another keyword,
  // a missing message number, items without their list, a second list, and a tagged line that
  // merely mentions FETCH.
  for (const char* bytes : {
           "* 1 EXISTS\r\n",
           "* FETCH (UID 1)\r\n",
           "* 1 FETCH UID 1\r\n",
           "* 1 FETCH (UID 1) (UID 2)\r\n",
           "a1 OK FETCH done\r\n",
       }) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(fetch_of(parsed(bytes)), std::nullopt);
  }
}

// One item that cannot be read is absent, and noted; the other items of the answer still count.
TEST(ImapResponseFetch, AnUnreadableItemIsAbsentAndTheRestCounts) {
  struct ItemCase {
    std::string item;                // sent between "UID 5 FLAGS (\Seen)" and "RFC822.SIZE 7"
    std::vector<std::string> noted;  // what Fetch::unreadable holds
    // The good size sent after the item is expected by default. It has to win even when the item
    // is itself an unreadable RFC822.SIZE.
    std::optional<int64_t> size = 7;
  };
  // A note is the item's name and its value as sent: strings keep their quotes, a list is
  // shortened to (...), and a long value is cut, so sixty nines become forty and three dots.
  // 9223372036854775808 is 2^63, one past what a signed 64-bit size can hold.
  const ItemCase item_cases[] = {
      {"INTERNALDATE NIL", {"INTERNALDATE NIL"}},
      {"INTERNALDATE \"yesterday\"", {"INTERNALDATE \"yesterday\""}},
      {"INTERNALDATE (a)", {"INTERNALDATE (...)"}},
      {"MODSEQ 5", {"MODSEQ 5"}},
      {"X-GM-MSGID 18446744073709551616", {"X-GM-MSGID 18446744073709551616"}},
      {"X-GM-LABELS ((a))", {"X-GM-LABELS (...)"}},
      {"BODY[] (a)", {"BODY[] (...)"}},
      {"BODY[HEADER] 12", {}},  // an atom is the header's bytes, as a string would be
      // Past 2^63-1 a size is unreadable, and the size after it is the answer's.
      {"RFC822.SIZE 9223372036854775808", {"RFC822.SIZE 9223372036854775808"}},
      {"RFC822.SIZE 18446744073709551615", {"RFC822.SIZE 18446744073709551615"}},
      {"RFC822.SIZE NIL", {"RFC822.SIZE NIL"}},
      {"RFC822.SIZE " + std::string(60, '9'), {"RFC822.SIZE " + std::string(40, '9') + "..."}},
  };
  for (const ItemCase& c : item_cases) {
    SCOPED_TRACE(c.item);
    // The item stands between good ones, so reading has to go on past it with names and values
    // still in step.
    auto f = fetch_of(parsed("* 3 FETCH (UID 5 FLAGS (\\Seen) " + c.item + " RFC822.SIZE 7)\r\n"));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->uid, 5u);
    EXPECT_EQ(f->flags, std::vector<std::string>{"\\Seen"});
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->unreadable, c.noted);
    EXPECT_EQ(f->internal_date, std::nullopt);
  }

  struct AnswerCase {
    const char* bytes;
    std::optional<uint32_t> uid;
    std::optional<int64_t> size;
    std::vector<std::string> noted;
  };
  // 4294967296 is a valid size but too large for a UID, which has 32 bits. Of the five unreadable
  // UIDs, a to e, the first four are noted and the rest go unrecorded, yet the UID 6 after them is
  // still read. The same UID sent twice is no conflict, while two different ones discard even a
  // size read before the second.
  const AnswerCase answer_cases[] = {
      {"* 1 FETCH (RFC822.SIZE 4294967296 UID 9)\r\n", 9, 4294967296, {}},
      {"* 1 FETCH (RFC822.SIZE 9223372036854775807)\r\n", {}, INT64_MAX, {}},
      {"* 1 FETCH (UID)\r\n", {}, {}, {"UID (no value)"}},
      {"* 1 FETCH (UID 4294967296 RFC822.SIZE 3)\r\n", {}, 3, {"UID 4294967296"}},
      {"* 1 FETCH (UID x)\r\n", {}, {}, {"UID x"}},
      {"* 1 FETCH (UID 0 RFC822.SIZE 3)\r\n", {}, 3, {"UID 0"}},
      {"* 1 FETCH (UID 2 FLAGS \\Seen)\r\n", 2, {}, {"FLAGS \\Seen"}},
      {"* 1 FETCH (FLAGS ((a)) UID 2)\r\n", 2, {}, {"FLAGS (...)"}},
      // A name that is no atom puts the pairs after it out of step: they are not read.
      {"* 1 FETCH (UID 2 (UID) 1 RFC822.SIZE 3)\r\n", 2, {}, {"an item name (...)"}},
      {"* 1 FETCH (UID a UID b UID c UID d UID e UID 6)\r\n",
       6,
       {},
       {"UID a", "UID b", "UID c", "UID d"}},
      // Two UIDs: nothing of the answer is read, whichever message it was for.
      {"* 2 FETCH (UID 2 UID 3 RFC822.SIZE 5 FLAGS (\\Seen))\r\n", {}, {}, {"two UIDs, 2 and 3"}},
      {"* 2 FETCH (RFC822.SIZE 5 UID 3 UID 2)\r\n", {}, {}, {"two UIDs, 3 and 2"}},
      {"* 2 FETCH (UID 3 RFC822.SIZE 5 UID 3)\r\n", 3, 5, {}},
  };
  for (const AnswerCase& c : answer_cases) {
    SCOPED_TRACE(c.bytes);
    auto f = fetch_of(parsed(c.bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->uid, c.uid);
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->unreadable, c.noted);
  }
}

// Items nobody reads are checked and left out, and lists of items nobody knows left empty, so that
// an ENVELOPE or BODYSTRUCTURE costs no tree, and neither does an item the command did not ask
// for; the items read, and every value outside a FETCH, are whole.
TEST(ImapResponseFetch, ItemsNobodyReadsAreLeftOut) {
  // The envelope has ten fields at its top level, one of them a list within a list. The count is
  // used further down to show that the same text is kept whole outside a FETCH.
  const std::string envelope =
      "(\"Mon, 7 Feb 1994 21:52:25 -0800\" \"x\" ((\"A\" NIL \"a\" \"b.c\")) NIL NIL NIL NIL NIL "
      "NIL \"<id>\")";
  const std::string answer =
      "* 2 FETCH (ENVELOPE " + envelope +
      " FLAGS (\\Seen) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" {5}\r\nUTF-8) NIL NIL "
      "\"7BIT\" 3 1) X-GM-LABELS (Work) MODSEQ (4) BODY[HEADER] (a) BODY[] {5}\r\nhello)\r\n";
  // A skipped value becomes an empty list instead of vanishing, so names and values still
  // alternate. The list sent for BODY[HEADER] is kept, since it belongs to an item that is read.
  EXPECT_EQ(
      parsed(answer).values,
      (std::vector<Value>{list(
          {atom("ENVELOPE"), list({}), atom("FLAGS"), list({atom("\\Seen")}), atom("BODYSTRUCTURE"),
           list({}), atom("X-GM-LABELS"), list({atom("Work")}), atom("MODSEQ"), list({atom("4")}),
           atom("BODY[HEADER]"), list({atom("a")}), atom("BODY[]"), str("hello")})}));
  // Read for a command that asked for the UID and flags only: no label, header or body is built.
  auto narrow = parse_response(answer, FetchItem::Uid | FetchItem::Flags);
  ASSERT_TRUE(narrow.has_value()) << narrow.error().text();
  // The answer holds no UID, so the pair for FLAGS is all that remains. With a narrower request
  // the unwanted names go too, unlike above, where ENVELOPE stays with an empty list.
  EXPECT_EQ(narrow->values, (std::vector<Value>{list({atom("FLAGS"), list({atom("\\Seen")})})}));
  // A name without a value is kept when read, for fetch_of to note; else it is left out too.
  EXPECT_EQ(parse_response("* 2 FETCH (BODY[] {1}\r\nx UID)\r\n", FetchItem::Uid)->values,
            (std::vector<Value>{list({atom("UID")})}));
  EXPECT_EQ(parse_response("* 2 FETCH (UID 3 FLAGS)\r\n", FetchItem::Uid)->values,
            (std::vector<Value>{list({atom("UID"), atom("3")})}));
  EXPECT_EQ(parsed("* X ENVELOPE " + envelope + "\r\n").values[1].items.size(), 10u);
  // The first list of a FETCH is the one that is thinned out; a second list keeps its contents,
  // which lets fetch_of see that the response has the wrong shape.
  EXPECT_EQ(parsed("* 2 FETCH (ENVELOPE " + envelope + ") (x)\r\n").values[1], list({atom("x")}));
  // Of items nobody knows the first few are kept and the rest only checked, so that countless
  // tiny literals cost no more than their bytes.
  std::string others;
  for (size_t i = 0; i < 10'000; ++i) others += "X" + std::to_string(i) + " {1}\r\na ";
  const auto flood = parsed("* 2 FETCH (UID 3 " + others + "FLAGS (\\Seen))\r\n");
  ASSERT_EQ(flood.values.size(), 1u);
  const auto& kept = flood.values[0].items;
  // Every pair takes two entries: UID, FLAGS and the kMostOtherItems unknown items that are kept.
  ASSERT_EQ(kept.size(), 2 * (kMostOtherItems + 2));
  // UID fills entries 0 and 1, so X0 begins at 2 and the last kept name, numbered kMostOtherItems
  // - 1, at twice kMostOtherItems. FLAGS follows it, with its value three entries further on than
  // that name.
  EXPECT_EQ(kept[2 * kMostOtherItems], atom("X" + std::to_string(kMostOtherItems - 1)));
  EXPECT_EQ(kept[2 * kMostOtherItems + 3], list({atom("\\Seen")}));
  EXPECT_LT(parsed_size(flood), 8u << 10);
  // Past the first few an item sent again takes the place of the last one kept, so that repeats
  // cost no more than their bytes either, and the last value sent is read.
  std::string again;
  // The bodies are the digits 0 to 9 in turn. The last index, 9999, leaves "9", which is the body
  // expected at the end.
  for (size_t i = 0; i < 10'000; ++i) again += "BODY[] {1}\r\n" + std::to_string(i % 10) + " ";
  const auto repeated = parsed("* 2 FETCH (UID 3 " + again + "FLAGS () FLAGS (\\Seen))\r\n");
  ASSERT_EQ(repeated.values.size(), 1u);
  // The pairs are one UID, kMaxUnreadableNoted + 1 bodies and both FLAGS. Keeping one more than
  // can be noted leaves room for a last, readable value after a full set of unreadable ones.
  EXPECT_EQ(repeated.values[0].items.size(), 2 * (1 + (kMaxUnreadableNoted + 1) + 2));
  EXPECT_LT(parsed_size(repeated), 8u << 10);
  auto f = fetch_of(repeated);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->uid, 3u);
  EXPECT_EQ(f->body, "9");
  EXPECT_EQ(f->flags, std::vector<std::string>{"\\Seen"});
  // What is skipped is still checked.
  EXPECT_FALSE(parse_response("* 2 FETCH (ENVELOPE (\"a) UID 1)\r\n").has_value());
  // The depth limit applies inside a skipped value too, although no tree is built for it.
  EXPECT_FALSE(parse_response("* 2 FETCH (ENVELOPE " + std::string(kMaxDepth + 1, '(') +
                              std::string(kMaxDepth + 1, ')') + ")\r\n")
                   .has_value());
}

// Each item is asked for by the name the table gives it, in one order, whatever the set's order.
TEST(ImapFetchItems, AreAskedForByName) {
  struct ItemsCase {
    FetchItems items;
    std::string_view text;
  };
  // The sets are put together in scrambled order, and the text still follows a fixed one. The
  // header and body are requested with BODY.PEEK, which in IMAP does not mark the message as seen;
  // the server answers with the plain BODY names.
  const ItemsCase items_cases[] = {
      {FetchItem::Header | FetchItem::Uid | FetchItem::Size | FetchItem::InternalDate |
           FetchItem::Flags,
       "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"},
      {FetchItem::Uid | FetchItem::Flags | FetchItem::InternalDate | FetchItem::Size |
           FetchItem::GmMsgid | FetchItem::GmThrid | FetchItem::GmLabels | FetchItem::Header,
       "(UID FLAGS INTERNALDATE RFC822.SIZE X-GM-MSGID X-GM-THRID X-GM-LABELS BODY.PEEK[HEADER])"},
      {FetchItem::Body | FetchItem::Uid, "(UID BODY.PEEK[])"},
      // CHANGEDSINCE asks for MODSEQ, not the list.
      {FetchItem::Uid | FetchItem::Flags | FetchItem::Modseq, "(UID FLAGS)"},
      {FetchItems{}, "()"},
  };
  for (const ItemsCase& c : items_cases) EXPECT_EQ(c.items.text(), c.text);
  // Modseq belongs to the full set although text() leaves it out, so reading with all items still
  // accepts a MODSEQ in the answer.
  EXPECT_TRUE(FetchItems::all().has(FetchItem::Modseq));
  EXPECT_FALSE((FetchItem::Uid | FetchItem::Flags).has(FetchItem::Header));
}

TEST(ImapResponseList, ReadsItems) {
  struct ListCase {
    const char* bytes;
    std::optional<ListItem> want;
  };
  // A NIL delimiter gives no delimiter, but a NIL or missing name rejects the whole item. The
  // nine-byte literal keeps its encoded form, as the name is returned undecoded. Extra data after
  // the name is ignored, and LSUB is read like LIST. The last rows have attributes that are not a
  // list, a delimiter that is one, and another keyword.
  const ListCase list_cases[] = {
      {"* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n",
       ListItem{{"\\HasNoChildren", "\\Sent"}, "/", "Sent"}},
      {"* LIST () NIL \"Foo\"\r\n", ListItem{{}, std::nullopt, "Foo"}},
      {"* list () \".\" {9}\r\nA&AOQ-b c\r\n", ListItem{{}, ".", "A&AOQ-b c"}},
      {"* LIST () \"\\\\\" x (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n", ListItem{{}, "\\", "x"}},
      {"* LSUB () \"/\" y\r\n", ListItem{{}, "/", "y"}},
      {"* LIST () \"/\"\r\n", std::nullopt},
      {"* LIST () \"/\" NIL\r\n", std::nullopt},
      {"* LIST \\Noselect \"/\" a\r\n", std::nullopt},
      {"* LIST () () a\r\n", std::nullopt},
      {"* FLAGS () \"/\" a\r\n", std::nullopt},
  };
  for (const ListCase& c : list_cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(list_item_of(parsed(c.bytes)), c.want);
  }
}

TEST(ImapResponseSearch, ReadsNumbers) {
  using Numbers = std::vector<uint32_t>;
  struct SearchCase {
    const char* bytes;
    std::optional<Numbers> want;
  };
  // An empty result means that nothing matched, whereas nullopt means that the answer cannot be
  // used. One bad number voids the whole answer, since a shortened list would look like a real
  // one. 4294967295 is the largest 32-bit number and the next one is refused. The MODSEQ list is
  // accepted after the numbers but not before them.
  const SearchCase search_cases[] = {
      {"* SEARCH 2 84 882\r\n", Numbers{2, 84, 882}},
      {"* SEARCH\r\n", Numbers{}},
      {"* SEARCH \r\n", Numbers{}},
      {"* search 4 9 (MODSEQ 917162500)\r\n", Numbers{4, 9}},
      {"* SEARCH (MODSEQ 1) 4\r\n", std::nullopt},
      {"* SEARCH 1 x\r\n", std::nullopt},
      {"* SEARCH 4294967296\r\n", std::nullopt},
      {"* SEARCH 4294967295\r\n", Numbers{4294967295u}},
      {"* SEARCH 0\r\n", std::nullopt},  // no mail has UID 0
      {"* SEARCH 3 0 7\r\n", std::nullopt},
      {"* SORT 1 2\r\n", std::nullopt},
      {"a1 OK SEARCH 1\r\n", std::nullopt},
  };
  for (const SearchCase& c : search_cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(search_of(parsed(c.bytes)), c.want);
  }
}

TEST(ImapResponseDate, InternalDate) {
  struct DateCase {
    const char* text;
    std::optional<int64_t> want;
  };
  // The offset is subtracted to reach UTC: 23:59:59 +0530 loses 19800 seconds, and 23:00 -0100 on
  // the last day of 1969 becomes 0. Second 60 is allowed and rolls over to the next midnight, but
  // 61 is not. Days are checked against the month and leap year. Month names must match in case,
  // unlike IMAP keywords. Leading zeros, a plus sign and extra blanks are tolerated, and a year of
  // 26 is taken literally, hence the large negative result.
  const DateCase date_cases[] = {
      {"01-Jan-1970 00:00:00 +0000", 0},
      {"17-Jul-1996 02:44:25 -0700", 837596665},
      {" 7-Jul-2026 02:44:25 +0200", 1783385065},
      {"7-jul-2026 02:44:25 +0200", std::nullopt},
      {"7-JUL-2026 02:44:25 +0200", std::nullopt},
      {"007-Jul-+2026 2:4:5 +0000", 1783389845},
      {"+7-Jul-2026 +02:44:25 +0200", 1783385065},
      {"29-Feb-2024 23:59:59 +0530", 1709251199 - 19800},
      {"31-Dec-1969 23:00:00 -0100", 0},
      {"30-Jun-2026 23:59:60 +0000", 1782864000},
      {"29-Feb-2025 00:00:00 +0000", std::nullopt},
      {"31-Apr-2026 00:00:00 +0000", std::nullopt},
      {"00-Jan-2026 00:00:00 +0000", std::nullopt},
      {"01-Jxn-2026 00:00:00 +0000", std::nullopt},
      {"01-Jan-2026 24:00:00 +0000", std::nullopt},
      {"01-Jan-2026 00:60:00 +0000", std::nullopt},
      {"01-Jan-2026 00:00:61 +0000", std::nullopt},
      {"01-Jan-2026 00:00:00 +0060", std::nullopt},
      {"01-Jan-2026 00:00:00 0000", std::nullopt},
      {"01-Jan-2026 00:00:00 +000", std::nullopt},
      {"01-Jan-2026 00:00:00 +0000 ", 1767225600},
      {"01-Jan-2026  00:00:00\t+0000", 1767225600},
      {"01-Jan-26 00:00:00 +0000", -61346678400},
      {"-1-Jan-2026 00:00:00 +0000", std::nullopt},
      {"01-Jan-2026 -1:00:00 +0000", std::nullopt},
      {"01-Jan-99999999999 00:00:00 +0000", std::nullopt},
      {"01-Jan-2026 00:00:00 +0000 x", std::nullopt},
      {"01-Jan-2026 00:00 +0000", std::nullopt},
      {"  1-Jan-2026 00:00:00 +0000", 1767225600},
      {"01-Jan-202600:00:00 +0000", std::nullopt},
      {"", std::nullopt},
      {"01-Ja", std::nullopt},
  };
  for (const DateCase& c : date_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal_date(c.text), c.want);
  }
}

// `n` words "w0 w1 ..." joined by spaces, each a different atom.
std::string many_words(size_t n, std::string_view prefix) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The space goes between words only, so the result can stand directly before a closing
    // parenthesis: many_words(3, "L") gives "L0 L1 L2".
    if (i) out += ' ';
    out += prefix;
    out += std::to_string(i);
  }
  return out;
}

// A flood of capabilities, folder attributes or labels costs what its kept part holds, not a tree
// of its size: past their counts they are checked and dropped, and too many labels are unreadable.
TEST(ImapResponseLists, AFloodOfCapabilitiesAttributesOrLabelsKeepsWhatIsNeeded) {
  const size_t n = 400'000;  // about 3 MB of words
  const auto caps = parsed("* CAPABILITY IMAP4rev1 IDLE " + many_words(n, "X-") + "\r\n");
  // The two real capabilities count towards the limit and are kept because they come first; what
  // is dropped is the tail.
  EXPECT_EQ(caps.values.size(), kMostCapabilities);
  EXPECT_EQ(caps.values[1].text, "IDLE");
  EXPECT_LT(parsed_size(caps), 64u << 10);

  const auto folder =
      parsed("* LIST (\\Noselect " + many_words(n, "\\A") + ") \"/\" \"Archive\"\r\n");
  auto item = list_item_of(folder);
  ASSERT_TRUE(item);
  // \Noselect is sent first and so survives the cut. The delimiter and name after the flood must
  // still be read, which means the dropped words are parsed past and do not end the list.
  EXPECT_EQ(item->attributes.size(), kMostAttributes);
  EXPECT_EQ(item->attributes[0], "\\Noselect");
  EXPECT_EQ(item->name, "Archive");
  EXPECT_LT(parsed_size(folder), 64u << 10);

  // The limit itself is still read, one label more is not, and the third row repeats the refusal
  // at full flood size.
  struct Case {
    size_t labels;
    bool read;
  } cases[] = {{kMostLabels, true}, {kMostLabels + 1, false}, {n, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    const auto r =
        parsed("* 1 FETCH (UID 7 X-GM-LABELS (" + many_words(c.labels, "L") + ") FLAGS ())\r\n");
    EXPECT_LT(parsed_size(r), 256u << 10);
    auto f = fetch_of(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->uid, 7u);
    // Too many labels make the whole item absent rather than cut short, because a partial set
    // could be taken for the message's real labels. The item is then noted as unreadable, while
    // the UID before it still counts.
    EXPECT_EQ(f->gm_labels.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(f->gm_labels->size(), c.labels);
    }
    EXPECT_EQ(f->unreadable.empty(), c.read);
  }
}

}  // namespace
}  // namespace vorel::imap
