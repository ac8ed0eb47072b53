/*
 * Checks the body functions and the address reader and writer through tables of cases, each row
 * giving an input and the exact result wanted. The body cases build texts out of a written part, a
 * signature block and a quoted block, then leave out, reorder or alter one of them. The address
 * cases go from field text to pairs and back again. Failure messages mostly carry the input, so
 * that a failing row can be told from its neighbours.
 */
#include "core/content/compose/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/content/compose/addresses.h"

namespace vorel::compose {
namespace {

// The rows cover a prefix in another letter case, a different prefix already in place, a word that
// merely begins with the prefix letters, and blanks around the subject.
TEST(ComposeBody, Prefixed) {
  struct Case {
    std::string subject, prefix, want;
  };
  const std::vector<Case> cases = {
      {"Hello", "Re", "Re: Hello"},
      {"re: Hello", "Re", "re: Hello"},
      {"  RE:x  ", "Re", "RE:x"},
      {"Fwd: thing", "Re", "Re: Fwd: thing"},
      {"Re: thing", "Fwd", "Fwd: Re: thing"},
      {"FWD: thing", "Fwd", "FWD: thing"},
      {"Reply", "Re", "Re: Reply"},
      {"  spaced  ", "Fwd", "Fwd: spaced"},
      {"", "Re", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixed(c.subject, c.prefix), c.want) << c.subject;
}

TEST(ComposeBody, QuoteAndOpening) {
  // One input covers an empty line, markup characters, a "\r\n" line end and trailing blank lines;
  // the blanks after "c" go as well, since the text is trimmed before it is split.
  EXPECT_EQ(quote("a\n\nb*[x]_\r\nc  \n\n"), "> a\n>\n> b\\*\\[x\\]\\_\n> c");
  EXPECT_EQ(quote(" \n"), "");
  struct Case {
    std::string signature, quoted, want;
  };
  const std::vector<Case> cases = {
      {"Sig \n", "Q", "\n\nSig\n\nQ"},
      {"Sig", "", "\n\nSig"},
      {"", "Q", "\n\nQ"},
      {" \n", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(opening(c.signature, c.quoted), c.want) << c.signature;
}

// Offsets point at the first of the two newlines. In the second row "hi" takes 2 characters, the
// break 2 and "On the whole" 12, so the real attribution starts at 16.
TEST(ComposeBody, QuoteStart) {
  struct Case {
    std::string body;
    std::optional<size_t> start;
  };
  const std::vector<Case> cases = {
      {"hi\n\nOn 5 Dec 2026, 09:05, Ann wrote:\n> x", 2},
      {"hi\n\nOn the whole\n\nOn Mon, Bob wrote:\r\n> x", 16},
      {"hi\n\n---------- Forwarded message ----------\nFrom: a", 2},
      {"a\n\n---------- Forwarded message ----------\n\nOn x, y wrote:\n", 1},
      {"hi\nOn x wrote:", std::nullopt},
      {"hi\n\nOn x wrote: more", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_start(c.body), c.start) << c.body;
}

TEST(ComposeBody, WrittenPart) {
  // The trailing blanks are deliberate: the bodies below hold the signature without them and it
  // must still be found.
  const std::string sig = "Best,\nAnn  \n";
  struct Case {
    std::string body, written;
  };
  const std::vector<Case> cases = {
      {"Hello\n\nBest,\nAnn\n\nOn d, X wrote:\n> q", "Hello"},
      {"Hello\n\nOn d, X wrote:\n> q", "Hello"},        // signature edited away
      {"  Hello there \n", "Hello there"},              // neither block
      {"Hi\n\nOn d, X wrote:\n>\n\nBest,\nAnn", "Hi"},  // signature only inside the quote
      {"\n\nBest,\nAnn", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.body, sig), c.written) << c.body;
    // Replacing the written part keeps everything after it byte for byte.
    std::string replaced = with_written(c.body, sig, "New text \n");
    // The end is measured on the original body, so the kept tail is the one that stood there
    // before the replacement.
    EXPECT_EQ(replaced, "New text" + c.body.substr(written_end(c.body, sig)));
    EXPECT_EQ(written(replaced, sig), "New text");
  }
  // With an empty signature the paragraph break is ordinary text and must not end the written
  // part.
  EXPECT_EQ(written("a\n\nsig", ""), "a\n\nsig");
}

// Covers replacing, removing and adding a signature, an old one that is not in the body, and a
// pair that differs only in trailing blanks.
TEST(ComposeBody, SwapSignature) {
  const std::string quoted = "\n\nOn d, X wrote:\n> q";
  struct Case {
    std::string body, old_sig, new_sig, want;
  };
  const std::vector<Case> cases = {
      {"Hi\n\nOld" + quoted, "Old\n", "New ", "Hi\n\nNew" + quoted},
      {"Hi\n\nOld" + quoted, "Old", "", "Hi" + quoted},
      {"Hi\n\nOther" + quoted, "Old", "New", "Hi\n\nOther" + quoted},
      {"Hi" + quoted, "", "New", "Hi\n\nNew" + quoted},
      {"Hi  \n", "", "New", "Hi\n\nNew"},
      {"", "", "Sig", "\n\nSig"},
      {"Hi\n\nSame", "Same", "Same \n", "Hi\n\nSame"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(swap_signature(c.body, c.old_sig, c.new_sig), c.want) << c.body;
}

// A mailbox without a name leaves the name placeholders empty instead of using the address. In the
// last row the name is itself "{email}" and must come out as that text, which shows that filled
// values are not scanned again.
TEST(ComposeBody, ExpandSnippet) {
  const std::string snippet = "Hi {first name}, {first_name} / {name} <{email}>";
  struct Case {
    std::string snippet, to, want;
  };
  const std::vector<Case> cases = {
      {snippet, "Ann Lee <ann@x.org>, bob@y.org", "Hi Ann, Ann / Ann Lee <ann@x.org>"},
      {snippet, "", "Hi ,  /  <>"},
      {snippet, "bob@y.org", "Hi ,  /  <bob@y.org>"},
      {"{first name}|{name}", "\"A_b *c\" <a@x.org>", "A\\_b|A\\_b \\*c"},
      {"{name} {unknown}", "\"{email}\" <e@x.org>", "{email} {unknown}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_snippet(c.snippet, c.to), c.want) << c.to;
}

// Covers a word without "@", a comma inside a quoted name, a group, a folded line and an encoded
// name. The semicolon rows also check that a quoted name keeps its own semicolon.
TEST(ComposeAddresses, Parse) {
  struct Case {
    std::string field;
    std::vector<Address> pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"ann@x.org, word", {{"", "ann@x.org"}}},
      {"\"Lee, Ann\" <ann@x.org>, Bob <bob@y.org>",
       {{"Lee, Ann", "ann@x.org"}, {"Bob", "bob@y.org"}}},
      {"Team: a@x.org, B <b@y.org>;", {{"", "a@x.org"}, {"B", "b@y.org"}}},
      {"a@x.org,\r\n b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},
      {"=?utf-8?q?J=C3=BCrgen?= <j@x.de>", {{"Jürgen", "j@x.de"}}},
      // Semicolons between addresses, as other programs write them, keep every address.
      {"Jane <jane@x.org>; bob@y.org;c@z.org",
       {{"Jane", "jane@x.org"}, {"", "bob@y.org"}, {"", "c@z.org"}}},
      {"\"Doe; Jane\" <j@x.org>; Team: a@x.org; b@y.org",
       {{"Doe; Jane", "j@x.org"}, {"", "a@x.org"}, {"", "b@y.org"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_addresses(c.field), c.pairs) << c.field;
}

TEST(ComposeAddresses, NoLineBreakSurvives) {
  // Line breaks typed into a field, or hidden in an encoded name, never reach a pair.
  for (std::string field :
       {"A <a@x.org>\r\nBcc: evil@z.org", "=?utf-8?b?RXZlDQpCY2M6IHhAeS5vcmc=?= <eve@x.org>",
        "\"Ann\r\nBcc: x@y.org\" <ann@x.org>"}) {
    auto pairs = parse_addresses(field);
    // Without this check a field that gave no pairs would pass, as the loop below would have
    // nothing to look at.
    EXPECT_FALSE(pairs.empty()) << field;
    for (const auto& p : pairs) {
      EXPECT_EQ(p.name.find_first_of("\r\n"), std::string::npos) << field;
      EXPECT_EQ(p.address.find_first_of("\r\n"), std::string::npos) << field;
    }
  }
}

// Each row is checked in both directions, so the quotes and backslashes added on writing must come
// off on reading. The comma row would otherwise read back as two entries.
TEST(ComposeAddresses, FormatAndReadBack) {
  struct Case {
    std::vector<Address> pairs;
    std::string field;
  };
  const std::vector<Case> cases = {
      {{{"", "a@x.org"}}, "a@x.org"},
      {{{"Ann Lee", "a@x.org"}, {"", "b@y.org"}}, "Ann Lee <a@x.org>, b@y.org"},
      {{{"Lee, Ann", "a@x.org"}}, "\"Lee, Ann\" <a@x.org>"},
      {{{"Say \"hi\" \\o/", "a@x.org"}}, "\"Say \\\"hi\\\" \\\\o/\" <a@x.org>"},
      {{{"Dr. (Who) [x]", "w@x.org"}}, "\"Dr. (Who) [x]\" <w@x.org>"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_addresses(c.pairs), c.field);
    EXPECT_EQ(parse_addresses(c.field), c.pairs) << c.field;
  }
}

}  // namespace
}  // namespace vorel::compose
