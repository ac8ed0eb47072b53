/*
 * Checks which way out of a mailing list is chosen for given header fields, and how the pieces of
 * a mailto link are decoded. Each row of the first table is wrapped into a small raw message and
 * goes through the whole path: header parsing, link extraction, the choice, and the splitting of a
 * mailto link. The second table calls the decoder directly, for bytes and stray percent signs that
 * are easier to see without a message around them.
 */
#include "core/content/unsubscribe/unsubscribe.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorel::unsubscribe {
namespace {

// Each line in `fields` must end in CRLF: the CRLF added after them is then the empty line that
// ends the header section, also when `fields` is empty.
std::string headers(std::string_view fields) {
  return "From: list@example.com\r\nSubject: news\r\n" + std::string(fields) + "\r\nbody\r\n";
}

TEST(Unsubscribe, MethodTable) {
  struct Case {
    std::string_view name;
    std::string_view fields;  // header lines, each ending in CRLF
    std::optional<Method> want;
  };
  const Case cases[] = {
      {"mailto first, https second, one-click",
       "List-Unsubscribe: <mailto:u@x.org>, <https://x.org/u?id=1>\r\n"
       "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
       OneClick{"https://x.org/u?id=1"}},
      {"same without the Post field", "List-Unsubscribe: <mailto:u@x.org>, <https://x.org/u>\r\n",
       Mail{"u@x.org", "unsubscribe", std::nullopt}},
      {"Post in lower case with blanks around =",
       "List-Unsubscribe: <https://x.org/u>\r\n"
       "list-unsubscribe-post:  list-unsubscribe = one-click \r\n",
       OneClick{"https://x.org/u"}},
      {"Post with another value",
       "List-Unsubscribe: <https://x.org/u>\r\n"
       "List-Unsubscribe-Post: List-Unsubscribe=Two-Clicks\r\n",
       Web{"https://x.org/u"}},
      {"address without @ decides, a web link after it is not tried",
       "List-Unsubscribe: <mailto:nobody>, <https://x.org/u>\r\n", std::nullopt},
      {"address whose @ is percent-encoded", "List-Unsubscribe: <mailto:u%40x.org>\r\n",
       Mail{"u@x.org", "unsubscribe", std::nullopt}},
      {"subject and body decoded, names in capitals",
       "List-Unsubscribe: <mailto:u@x.org?SUBJECT=Remove%20me&Body=x>\r\n",
       Mail{"u@x.org", "Remove me", "x"}},
      {"later parameter wins, others ignored, no = gives empty",
       "List-Unsubscribe: <mailto:u@x.org?subject=a&cc=boss@x.org&subject=b&body>\r\n",
       Mail{"u@x.org", "b", ""}},
      {"HTTPS in capitals kept as written",
       std::string_view("List-Unsubscribe: <HTTPS://X.org/U>\r\n"
                        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"),
       OneClick{"HTTPS://X.org/U"}},
      {"value folded over two lines",
       "List-Unsubscribe: <http://x.org/a>,\r\n\t< mailto:u@x.org >\r\n",
       Mail{"u@x.org", "unsubscribe", std::nullopt}},
      {"plain http is only a page, even with the Post field",
       "List-Unsubscribe: <http://x.org/u>\r\n"
       "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
       Web{"http://x.org/u"}},
      {"only the first https link is considered for one-click",
       "List-Unsubscribe: <https://a.org/u>, <mailto:u@x.org>\r\n",
       Mail{"u@x.org", "unsubscribe", std::nullopt}},
      {"stray % copied", "List-Unsubscribe: <mailto:u@x.org%>\r\n",
       Mail{"u@x.org%", "unsubscribe", std::nullopt}},
      {"% with one hex digit copied", "List-Unsubscribe: <mailto:u@x.org%4>\r\n",
       Mail{"u@x.org%4", "unsubscribe", std::nullopt}},
      {"text before the first < and pieces without > dropped",
       "List-Unsubscribe: junk <ftp://x> <mailto:u@x.org\r\n", std::nullopt},
      {"no List-Unsubscribe", "", std::nullopt},
      {"empty List-Unsubscribe", "List-Unsubscribe:\r\n", std::nullopt},
      {"only links of other schemes", "List-Unsubscribe: <ftp://x.org/u>\r\n", std::nullopt},
      // An encoded line break must not smuggle a header into the unsubscribe mail.
      {"CRLF in the subject",
       "List-Unsubscribe: <mailto:u@x.org?subject=a%0D%0ABcc:%20v@y.org>\r\n", std::nullopt},
      {"LF in the address", "List-Unsubscribe: <mailto:u@x.org%0ABcc:v@y.org>\r\n", std::nullopt},
      {"escape in the subject", "List-Unsubscribe: <mailto:u@x.org?subject=a%1Bb>\r\n",
       std::nullopt},
      {"line breaks in the body are body text",
       "List-Unsubscribe: <mailto:u@x.org?body=one%0D%0Atwo>\r\n",
       Mail{"u@x.org", "unsubscribe", "one\r\ntwo"}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as all rows share the one check below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(method(headers(c.fields)), c.want);
  }
}

TEST(Unsubscribe, PercentDecode) {
  struct Case {
    std::string_view in, want;
  };
  // In "%%41" the first "%" is not followed by two hex digits, so it is copied and decoding goes
  // on with "%41". The expected text for "a%00b" is split into two literals because a "b" right
  // after "\xbd" would be read as another hex digit.
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%41%4a%4A", "AJJ"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%C3%A9", "\xc3\xa9"},
      {"%FF", "\xef\xbf\xbd"},
      {"a%00b",
       "a\xef\xbf\xbd"
       "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorel::unsubscribe
