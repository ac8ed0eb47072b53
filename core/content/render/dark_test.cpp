/*
 * Checks the dark-mode colour functions against tables of literal inputs and exact expected
 * results. A colour text is parsed first and the parsed value then goes through the background and
 * the text conversion, while the declaration and attribute functions are given whole strings.
 * Every test owns its table and shares no state with the others, so the tests can run in any
 * order. The row's input is attached as a trace, so a failure inside a loop names its row.
 */
#include "core/content/render/dark.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorel::render {
namespace {

// A row sends one colour through both conversions, so it also fixes which side leaves the colour
// alone. In this table no colour gets both counterparts, and #b2b2b2 and #aaaaaa get neither.
TEST(RenderDark, ReferenceColours) {
  struct Case {
    const char* input;
    std::optional<Rgb> background;
    std::optional<Rgb> text;
  };
  const Case cases[] = {
      {"#ffffff", Rgb{23, 23, 23}, std::nullopt},
      {"#f0f0f0", Rgb{38, 38, 38}, std::nullopt},
      {"#ffff00", Rgb{153, 153, 0}, std::nullopt},
      {"#c8e6ff", Rgb{0, 55, 101}, std::nullopt},
      {"#b4b4b4", Rgb{77, 77, 77}, std::nullopt},
      {"#808080", std::nullopt, Rgb{199, 199, 199}},
      {"#333333", std::nullopt, Rgb{204, 204, 204}},
      {"#000000", std::nullopt, Rgb{235, 235, 235}},
      {"#ff0000", std::nullopt, Rgb{255, 143, 143}},
      {"#0000ff", std::nullopt, Rgb{143, 143, 255}},
      // Just either side of the thresholds: L 0.4452 and 0.4508 as a background, 0.3967 and
      // 0.4020 as text.
      {"#b2b2b2", std::nullopt, std::nullopt},
      {"#b3b3b3", Rgb{77, 77, 77}, std::nullopt},
      {"#a9a9a9", std::nullopt, Rgb{199, 199, 199}},
      {"#aaaaaa", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto colour = parse_color(c.input);
    // Has to stop the test, because the next lines dereference the optional.
    ASSERT_TRUE(colour);
    EXPECT_EQ(dark_background(*colour), c.background);
    EXPECT_EQ(dark_text(*colour), c.text);
  }
}

TEST(RenderDark, ParsesColours) {
  const Rgb white{255, 255, 255};
  struct Case {
    const char* input;
    std::optional<Rgb> want;
  };
  // Channels out of range are clamped and fractions cut off, so rgb(300,-5,12.9) gives 255, 0, 12.
  // Hex forms of two or five digits are refused.
  const Case cases[] = {
      {"#FFF", white},
      {"#ffff", white},
      {"#ffffff", white},
      {" #ffffffff ", white},
      {"#ff", std::nullopt},
      {"#fffff", std::nullopt},
      {"#ggg", std::nullopt},
      {"#", std::nullopt},
      {"rgb(255, 255, 255)", white},
      {"rgb(255 255 255 / 50%)", white},
      {"rgba(255,255,255,0.5)", white},
      {"RGB(1,2,3)", Rgb{1, 2, 3}},
      {"rgb(100%, 0%, 0%)", std::nullopt},
      {"rgb(300,-5,12.9)", Rgb{255, 0, 12}},
      {"rgb(1,2)", std::nullopt},
      {"rgb(1,2,3", std::nullopt},
      {"rgb(a,b,c)", std::nullopt},
      {"RED", Rgb{255, 0, 0}},
      {"rebeccapurple", Rgb{0x66, 0x33, 0x99}},
      {"grey", Rgb{128, 128, 128}},
      {"ButtonFace", Rgb{240, 240, 240}},
      {"transparent", std::nullopt},
      {"currentcolor", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_color(c.input), c.want);
  }
}

TEST(RenderDark, AdaptsDeclarations) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The property name comes back in lower case but the value keeps its spelling, and !important
  // stays outside light-dark(). Rows without a rewrite must return the input exactly.
  const Case cases[] = {
      {"Color: #333 !important", "color: light-dark(#333, rgb(204 204 204)) !important"},
      {"background:#fff", "background: light-dark(#fff, rgb(23 23 23))"},
      {"BACKGROUND-COLOR : White", "background-color: light-dark(White, rgb(23 23 23))"},
      {"color: red", "color: light-dark(red, rgb(255 143 143))"},
      {"background: #fff url(x.png)", "background: #fff url(x.png)"},
      {"border-color: #000", "border-color: #000"},
      {"color: #fff", "color: #fff"},
      {"background: #123456", "background: #123456"},
      {"color: transparent", "color: transparent"},
      {"color", "color"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(adapt_color(c.input), c.want);
  }
}

TEST(RenderDark, AttributeRules) {
  struct Case {
    const char* html;
    std::string want;
  };
  // The media query's opening, common to all non-empty results; each row adds its own closing
  // brace. Without a usable colour the result is an empty string, not an empty query.
  const std::string head = "@media (prefers-color-scheme: dark){\n";
  const Case cases[] = {
      {R"(<td bgcolor="#FFFFFF">x</td>)",
       head + "#m42 [bgcolor=\"#FFFFFF\" i]{background-color: rgb(23 23 23)}\n}\n"},
      // One rule per colour, whatever its spelling; the i flag matches both.
      {R"(<font color="black">a</font><font color="Black">b</font>)",
       head + "#m42 font[color=\"black\" i]{color: rgb(235 235 235)}\n}\n"},
      // Background rules come before text rules.
      {R"(<font color="#000"><p bgcolor="white">)",
       head + "#m42 [bgcolor=\"white\" i]{background-color: rgb(23 23 23)}\n" +
           "#m42 font[color=\"#000\" i]{color: rgb(235 235 235)}\n}\n"},
      {R"(<td bgcolor="#fff;x">)", ""},
      {R"(<td bgcolor="#123456">)", ""},
      {R"(<font color="white">)", ""},
      {R"(<td bgcolor="#fff)", ""},
      {"<p>plain</p>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(dark_attribute_rules(c.html, "#m42"), c.want);
  }
}

}  // namespace
}  // namespace vorel::render
