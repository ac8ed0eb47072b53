#include "core/base/text/escapes.h"

#include <gtest/gtest.h>

namespace vorel::text {
namespace {

TEST(Escapes, ReadsHexDigitsAndPercentEscapes) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('f'), 15);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(percent_byte("a%3Cb", 1), 0x3C);
  EXPECT_EQ(percent_byte("a%3", 1), -1);
  EXPECT_EQ(percent_byte("%zz", 0), -1);
  EXPECT_EQ(percent_decode("%3C%2fa%20b %ZZ 100% %E2%80%90"), "</a b %ZZ 100% \u2010");
  EXPECT_EQ(percent_decode("%FF"), "\xff");
}

// CSS's escapes as a browser reads them: up to six digits and the one blank that belongs to them,
// U+FFFD for a number that is no character, any other character as itself; hexadecimal numbers
// and quoted-printable bytes through the same readers.
TEST(Escapes, ReadsCssEscapesAndHexNumbers) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;  // 0: no escape
  };
  const Case cases[] = {
      {"\\3c b", U'<', 4},
      {"\\3cb", U'\u03cb', 4},
      {"\\00003Cx", U'<', 7},
      {"\\0000003C", U'\ufffd', 7},  // six digits at the most: the seventh is text
      {"\\3c\r\nb", U'<', 5},
      {"\\3c\tb", U'<', 4},
      {"\\0 ", U'\ufffd', 3},
      {"\\d800 ", U'\ufffd', 6},
      {"\\110000", U'\ufffd', 7},
      {"\\/", U'/', 2},
      {"\\\u00e9x", U'\u00e9', 3},
      {"\\\n", 0, 0},
      {"\\\r\n", 0, 0},
      {"\\", 0, 0},
      {"x", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto escape = css_escape(c.text, 0);
    if (c.length == 0) {
      EXPECT_FALSE(escape);
      continue;
    }
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->value, c.value);
    EXPECT_EQ(escape->length, c.length);
  }
  EXPECT_EQ(hex_number("3C"), U'<');
  EXPECT_EQ(hex_number("10FFFF"), U'\U0010FFFF');
  EXPECT_EQ(hex_number("110000"), std::nullopt);
  EXPECT_EQ(hex_number(""), std::nullopt);
  EXPECT_EQ(hex_number("3g"), std::nullopt);
  EXPECT_EQ(hex_number("D800"), U'\xD800');
  EXPECT_FALSE(scalar_value(0xD800));
  EXPECT_FALSE(scalar_value(0));
  EXPECT_TRUE(scalar_value(0x10FFFF));
  EXPECT_EQ(escaped_byte("a=3Cb", 1, '='), 0x3C);
  EXPECT_EQ(escaped_byte("a%3Cb", 1, '='), -1);
}

TEST(Escapes, ReadsCharacterReferences) {
  struct Case {
    std::string text;
    char32_t first, second;
    std::size_t length;  // 0: no reference
  };
  const Case cases[] = {
      {"&lt;/", U'<', 0, 4},
      {"&#60;", U'<', 0, 5},
      {"&#x3c;", U'<', 0, 6},
      {"&#X3C;", U'<', 0, 6},
      {"&#x0000000003C;", U'<', 0, 15},
      {"&hyphen;", U'\u2010', 0, 8},
      {"&NotEqualTilde;", U'\u2242', U'\u0338', 15},
      {"&CounterClockwiseContourIntegral;", U'\u2233', 0, 33},
      // Numbers read without their ";", as HTML reads them, and C1 numbers as windows-1252.
      {"&#60", U'<', 0, 4},
      {"&#60x", U'<', 0, 4},
      {"&#x3cz", U'<', 0, 5},
      {"&#150;", U'\u2013', 0, 6},
      {"&#x8B", U'\u2039', 0, 5},
      {"&#x81;", U'\u0081', 0, 6},
      // Old names read without their ";", the longest first.
      {"&lt/", U'<', 0, 3},
      {"&notin;", U'\u2209', 0, 7},
      {"&notit;", U'\u00ac', 0, 4},
      {"&ampx", U'&', 0, 4},
      // No reference.
      {"&unknown;", 0, 0, 0},
      {"&#0;", 0, 0, 0},
      {"&#xD800;", 0, 0, 0},
      {"&#x110000;", 0, 0, 0},
      {"&#99999999999;", 0, 0, 0},
      {"&#;", 0, 0, 0},
      {"&#x;", 0, 0, 0},
      {"& ;", 0, 0, 0},
      {"&", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = reference(c.text, 0);
    if (c.length == 0) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, c.first);
    EXPECT_EQ(found->second, c.second);
    EXPECT_EQ(found->length, c.length);
  }
  EXPECT_EQ(numeric_reference("#x10FFFF"), U'\U0010FFFF');
  EXPECT_EQ(numeric_reference("#38"), U'&');
  EXPECT_FALSE(numeric_reference("#x"));
  EXPECT_FALSE(numeric_reference("38"));
}

}  // namespace
}  // namespace vorel::text
