#include "core/text/unicode.h"

#include <gtest/gtest.h>

namespace vorel::text {
namespace {

TEST(Unicode, TrimsAndSplitsOnWhiteSpace) {
  EXPECT_EQ(trim("\u00a0 a b\u3000\n"), "a b");
  EXPECT_EQ(trim_end("a \t"), "a");
  EXPECT_EQ(trim_start("\u2003x "), "x ");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(split_space(" a\u00a0 b\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_space(" \n ").empty());
  // Bytes that are not UTF-8 are text, not space.
  EXPECT_EQ(trim("\xff "), "\xff");
}

TEST(Unicode, LowerCases) {
  EXPECT_EQ(to_lower("Re: ÄRGER Über"), "re: ärger über");
  EXPECT_EQ(ascii_lower("ÄB"), "Äb");
  EXPECT_TRUE(ascii_iequals("FwD", "fwd"));
  EXPECT_FALSE(ascii_iequals("fw", "fwd"));
}

TEST(Unicode, ParsesSignedDecimals) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 7", std::nullopt},
      {"7a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.value) << c.text;
}

TEST(Unicode, DebugQuotedShowsEveryByteReadably) {
  struct Case {
    std::string_view text, shown;
  };
  const Case cases[] = {
      {"a\tb", R"("a\tb")"},
      {std::string_view("n\0l", 3), R"("n\0l")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"caf\xc3\xa9 \xef\xbf\xbd", "\"caf\xc3\xa9 \xef\xbf\xbd\""},
      {"\x1b", R"("\u{1b}")"},
      // Bytes that are no UTF-8: a Latin-1 letter, an overlong slash, an encoded surrogate, a
      // sequence cut short.
      {"caf\xe9", R"("caf\x{e9}")"},
      {"\xc0\xaf", R"("\x{c0}\x{af}")"},
      {"\xc0\x80", R"("\x{c0}\x{80}")"},
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},
      {"x\xe2\x82", R"("x\x{e2}\x{82}")"},
  };
  for (const auto& c : cases) {
    std::string shown = debug_quoted(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(valid_utf8(shown)) << shown;
  }
}

}  // namespace
}  // namespace vorel::text
