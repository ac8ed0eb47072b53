#include "core/base/text/unicode.h"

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

// Protocol fields trim ASCII blanks only: a no-break space is text there.
TEST(Unicode, TrimsAsciiBlanks) {
  EXPECT_EQ(trim_ascii(" \t\r\n\v\fa b\r\n"), "a b");
  EXPECT_EQ(trim_ascii("\u00a0a "), "\u00a0a");
  EXPECT_EQ(trim_ascii("\r\n a\t\r\n", " \t"), "\r\n a\t\r\n");
  EXPECT_EQ(trim_ascii_start(" \ta \r\n", " \t"), "a \r\n");
  EXPECT_EQ(trim_ascii_end(" a \r\n", " \t\r\n"), " a");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii_end(""), "");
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

TEST(Unicode, DecodesOneSequenceAtATime) {
  struct Case {
    std::string_view bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {std::string_view("\0", 1), 0, 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      // Whole sequences that are not well-formed keep their bits and length.
      {"\xc0\xaf", '/', 2, false},
      {"\xe0\x80\x80", 0, 3, false},
      {"\xed\xa0\x80", 0xD800, 3, false},
      {"\xf4\x90\x80\x80", 0x110000, 4, false},
      // No sequence at all: one byte read as U+FFFD.
      {"\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
      {"\xf8\x88\x80\x80\x80", 0xFFFD, 1, false},
      {"\xe2\x82", 0xFFFD, 1, false},
      {"\xe2(\xac", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Char read = decode_utf8(c.bytes, 0);
    EXPECT_EQ(read.value, c.value) << debug_quoted(c.bytes);
    EXPECT_EQ(read.length, c.length) << debug_quoted(c.bytes);
    EXPECT_EQ(read.valid, c.valid) << debug_quoted(c.bytes);
    EXPECT_EQ(valid_utf8(c.bytes), c.valid && c.length == c.bytes.size()) << debug_quoted(c.bytes);
    const std::string_view sequence = c.bytes.substr(0, read.length);
    EXPECT_EQ(lossy_utf8(sequence), c.valid ? sequence : "\xef\xbf\xbd") << debug_quoted(c.bytes);
    if (!c.valid) continue;
    std::string written;
    append_utf8(written, read.value);
    EXPECT_EQ(written, c.bytes);
  }
}

TEST(Unicode, CutsOnlyBetweenSequences) {
  const std::string_view s = "a\xc3\xa9\xe2\x82\xac";  // "a", U+00E9, U+20AC
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xc3\xa9"}, {5, "a\xc3\xa9"}, {6, s}, {9, s}};
  for (const auto& [limit, cut] : cases) EXPECT_EQ(cut_utf8(s, limit), cut) << limit;
}

TEST(Unicode, PeerWordsHoldNothingThatActsOnTheTextAround) {
  struct Case {
    std::string_view text, shown;
  };
  const Case cases[] = {
      {"not yours", "not yours"},
      {"caf\xc3\xa9 \"quoted\" \\", "caf\xc3\xa9 \"quoted\" \\"},
      {"\x1b[31mred\x1b[0m", R"(\u{1b}[31mred\u{1b}[0m)"},
      {"a\tb\r\nc\x7f", R"(a\u{9}b\u{d}\u{a}c\u{7f})"},
      {"\xc2\x9b"
       "31m",
       R"(\u{9b}31m)"},  // the one-character CSI
      {"caf\xe9 x\xe2\x82", "caf\uFFFD x\uFFFD\uFFFD"},
      {"\u202Eevil\u202C \u2066x\u2069 \u200F",
       R"(\u{202e}evil\u{202c} \u{2066}x\u{2069} \u{200f})"},
  };
  for (const auto& c : cases) {
    const std::string shown = peer_words(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(valid_utf8(shown)) << shown;
  }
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
