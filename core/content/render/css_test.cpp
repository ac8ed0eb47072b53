/*
 * Checks the style filters with tables of input and exact output, and with hostile sheets whose
 * output is read back by a small CSS scanner written here. That scanner, browser_selectors, lists
 * the selectors a sheet would apply, and expect_scoped fails the test if one of them does not
 * begin with the message's scope. Further tests feed very long, very large or deeply nested sheets
 * and look at running time, heap growth and output. The tests share no state besides g_css_made,
 * which is only written to.
 */
#include "core/content/render/css.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/text/unicode.h"
#include "tests/support/heap_growth.h"

namespace vorel::render {
namespace {

// Keeps what a filter made from being optimised away.
[[maybe_unused]] volatile size_t g_css_made = 0;

// The selectors of every style rule in `css` as a browser reads them: strings, escapes and
// comments are honoured, @media and @supports blocks are entered, declaration blocks skipped.
std::vector<std::string> browser_selectors(std::string_view css) {
  // A group block holds further rules, so its text is read for selectors. A style block holds
  // declarations, or the body of an at-rule that is not entered, and its text is skipped.
  enum Kind { group, style };
  std::vector<Kind> blocks;
  std::vector<std::string> selectors;
  std::string prelude;
  // The top level counts as a group. Text goes into the prelude only while this holds, so
  // declarations cannot be taken for selectors.
  auto in_group = [&] { return blocks.empty() || blocks.back() == group; };
  for (std::size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      std::size_t end = css.find("*/", i + 2);
      // A comment that is not closed swallows the rest of the sheet. Otherwise i stops on the
      // closing slash and the loop's own step moves past it.
      i = end == std::string_view::npos ? css.size() : end + 1;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string runs to the same quote or to a line end, and a backslash takes the next character
      // with it, so an escaped quote does not close it. Braces inside the string therefore never
      // reach the block stack.
      std::size_t j = i + 1;
      while (j < css.size() && css[j] != c && css[j] != '\n') j += css[j] == '\\' ? 2 : 1;
      // When the string is not closed, j may be past the end; substr cuts the count down to what
      // is there.
      if (in_group()) prelude.append(css.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    // An escape takes the following character too, so "\}" closes nothing and "\{" opens nothing.
    if (c == '\\') {
      if (in_group()) prelude.append(css.substr(i, 2));
      ++i;
      continue;
    }
    if (c == '{') {
      std::string p(text::trim(prelude));
      prelude.clear();
      // A brace inside a declaration block is still pushed, so that its closing brace pops this
      // entry and not the rule around it.
      if (!in_group()) {
        blocks.push_back(style);
      } else if (p.starts_with("@media") || p.starts_with("@supports")) {
        blocks.push_back(group);
      } else {
        // Other at-rules, such as @font-face, record no selector, and their bodies are skipped
        // like declarations.
        if (!p.starts_with("@")) selectors.push_back(p);
        blocks.push_back(style);
      }
      continue;
    }
    if (c == '}') {
      // The check is needed because pop_back on an empty vector is undefined, and the hostile
      // sheets contain surplus closing braces.
      if (!blocks.empty()) blocks.pop_back();
      prelude.clear();
      continue;
    }
    // Ends a statement without a block: in "@import 'x'; p{}" the import text is dropped here and
    // the prelude of the rule is just "p".
    if (c == ';' && in_group()) {
      prelude.clear();
      continue;
    }
    if (in_group()) prelude += c;
  }
  return selectors;
}

// Every selector a browser would apply must start with the scope.
void expect_scoped(std::string_view css, std::string_view scope) {
  for (const std::string& list : browser_selectors(css)) {
    std::size_t start = 0;
    // Using <= lets an empty list, or the empty piece after a trailing comma, be checked once as
    // an empty selector, which then fails. The split is at every comma, also one inside
    // parentheses.
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string_view one = text::trim(std::string_view(list).substr(start, end - start));
      start = end + 1;
      // The character after the scope has to end the scope's name, or else "#m70 p" would pass as
      // being inside "#m7".
      bool ok = one.starts_with(scope) &&
                (one.size() == scope.size() ||
                 std::string_view(" .#:>").find(one[scope.size()]) != std::string_view::npos);
      EXPECT_TRUE(ok) << "unscoped selector \"" << one << "\" in:\n" << css;
    }
  }
}

TEST(RenderCss, FiltersStyleSheets) {
  struct Case {
    const char* css;
    const char* want;
  };
  // The rows also fix what is not obvious from the interface: a rule with a root selector loses
  // its layout declarations, even for the other selectors in its list, while ".x" keeps its
  // padding. A rule or @media block left with nothing in it disappears, an unclosed rule is
  // dropped, and #fff stays as it is because it is already light enough for text.
  const Case cases[] = {
      {"body{margin:0;color:#333} .x{padding:4px}",
       "#m7{color: light-dark(#333, rgb(204 204 204))}\n#m7 .x{padding:4px}\n"},
      {"@media (max-width:600px){body{width:100%}}", ""},
      {"@MEDIA print{p{color:red}}",
       "@MEDIA print{#m7 p{color: light-dark(red, rgb(255 143 143))}\n}\n"},
      {"@supports (display:grid){div{display:grid}}",
       "@supports (display:grid){#m7 div{display:grid}\n}\n"},
      {"@font-face{font-family:x;src:url(x.woff)} p{color:#fff}", "#m7 p{color:#fff}\n"},
      {"a[href]{color:#fff}", ""},
      {"a\\:b{color:#fff}", ""},
      {"@import url(x.css); p{}", ""},
      {"@charset 'utf-8'; p{font-weight:bold}", "#m7 p{font-weight:bold}\n"},
      {"p{color:red} /* unfinished", "#m7 p{color: light-dark(red, rgb(255 143 143))}\n"},
      {"p{color:red", ""},
      {"p{font-weight:bold} q", "#m7 p{font-weight:bold}\n"},
      {"/* a */p/* b */{font-weight:bold}", "#m7 p{font-weight:bold}\n"},
      {"p{content:'</b>'}", "#m7 p{content:'<\\/b>'}\n"},
      {"html body, td{font-size:12px}", "#m7, #m7 td{font-size:12px}\n"},
      {"body, p{margin:0; font-size:1px}", "#m7, #m7 p{font-size:1px}\n"},
      {"p{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.css);
    EXPECT_EQ(filter_css(c.css, "#m7"), c.want);
  }
}

// Style sheets written to get out of the message, run something or load something. Whatever
// survives must be scoped as a browser reads it and must load nothing from the network.
TEST(RenderCss, HostileStyleSheetsStayInsideAndOffline) {
  // The first rows unbalance quotes, comments, escapes, brackets and braces, so that a filter and
  // a browser might disagree on where a block ends. The later ones try sibling selectors,
  // addresses in several spellings, script, imports and positioning. No exact output is fixed, so
  // dropping a whole sheet also passes.
  const char* cases[] = {
      "* {position:fixed}",
      "p{x:\"}  *{position:fixed;top:0}",
      "p{x:a\\}  q{y:1}  *{color:red}",
      "p{x:a//**/*/} *{color:red}",
      "p{x:a/ /*c*/ */} *{color:red}",
      "@media \"{ p{} } *{color:red}",
      "@media all{p{x:'}'}} *{color:red}",
      "p{}} *{color:red}",
      "p url(x{color:red} *{color:red}",
      "p{x:url(cid:a} q){color:red} *{color:red}",
      "@media a url(x{p){color:red}} *{color:red}",
      "@media (x{p{y:url(cid:a}}} q){z:1)} *{color:red}",
      "p{color:red}}}*{color:red}",
      "~ p{color:red} body ~ p{color:red} body+p{color:red} :root~*{color:red}",
      "p{background:url(http://e/x)}",
      "p{background:URL( \"http://e/x\" )}",
      "p{background:u\\rl(http://e/x)}",
      "p{background:\\75 rl(http://e/x)}",
      "p{background:\\000075rl(http://e/x)}",
      "p{background:url(cid:a) , url(http://e/x)}",
      "p{background-image:image-set('http://e/x.png' 1x)}",
      "p{background-image:-webkit-image-set(url(http://e/x.png) 1x)}",
      "p{background:image('http://e/x.png')}",
      "p{background:cross-fade(url(cid:a), 'http://e/x.png')}",
      "p{background:-moz-element(#vorel-header)}",
      "p{behavior:url(x.htc)}",
      "p{-moz-binding:url(http://e/x.xml#x)}",
      "p{width:expression(alert(1))}",
      "p{width:expr\\ession(alert(1))}",
      "p{background:javascript:alert(1)}",
      "@import 'http://e/x.css'; p{color:red}",
      "@import url(http://e/x.css) screen; p{color:red}",
      "@font-face{font-family:f;src:url(http://e/f.woff)} p{font-family:f}",
      "@namespace url(http://e/ns); p{color:red}",
      "p{position:fixed} q{position:sticky!important} r{position:ABSOLUTE} s{z-index:99999}",
      "p{posit\\ion:fixed}",
      "p{cursor:url(http://e/c.cur),auto; list-style:url(http://e/l)}",
      "p{--x:url(http://e/x); background:var(--x)}",
      "</style><script>alert(1)</script>p{color:red}",
      "p{content:'</style><script>alert(1)</script>'}",
  };
  for (const char* css : cases) {
    SCOPED_TRACE(css);
    std::string out = filter_css(css, "#m7");
    expect_scoped(out, "#m7");
    // The output is lowered first so that a spelling such as ABSOLUTE is found by the search too.
    std::string low = text::ascii_lower(out);
    // These are looked for anywhere in the output, selectors and strings included, so a new row
    // must not use one of these words in a harmless place.
    for (const char* bad : {"http", "expression", "javascript", "binding", "behavior", "import",
                            "fixed", "sticky", "absolute", "z-index", "element(", "</"}) {
      EXPECT_EQ(low.find(bad), std::string::npos) << bad << " in " << out;
    }
  }
}

TEST(RenderCss, KeepsCidAndInlineImages) {
  // The data address holds a semicolon inside url(), which must not be taken for the end of the
  // declaration.
  const char* css = "p{background:url(\"cid:bg\")} q{background:url(data:image/png;base64,AA)}";
  EXPECT_EQ(filter_css(css, "#m1"),
            "#m1 p{background:url(\"cid:bg\")}\n#m1 q{background:url(data:image/png;base64,AA)}\n");
}

TEST(RenderCss, LongInputsStayLinear) {
  // A quadratic pass over these would take minutes; each must finish at once.
  std::string semicolons(1 << 20, ';');
  // No time is measured; a quadratic pass would show only as a test that hardly ends. The rule
  // after the 1,048,576 semicolons must still come out, so giving up on long input fails as well.
  EXPECT_EQ(filter_css(semicolons + "p{color:#fff}", "#m1"), "#m1 p{color:#fff}\n");
  std::string statements;
  // Each dropped at-rule must end at its own semicolon; a search that ran on to the end of the
  // sheet for each of the 100,000 would be quadratic.
  for (int i = 0; i < 100000; ++i) statements += "@x y;";
  EXPECT_EQ(filter_css(statements + "p{color:#fff}", "#m1"), "#m1 p{color:#fff}\n");
}

// A megabyte of style in the shapes whose filtering once held eleven to twenty times its size (a
// copy of the sheet, of every selector list and declaration block, and output grown by doubling
// to several times its input) holds a few times its size besides what it gives back.
TEST(RenderCss, AMegabyteHoldsAFewTimesItsSize) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "the heap is counted only where the address sanitizer's hooks exist";
#else
  const size_t size = 1u << 20;
  // Repeats the piece as long as the whole stays below the size. For "a{color:red}", 12 bytes
  // long, that gives 87,381 copies, or 1,048,572 bytes.
  const auto filled = [size](std::string_view before, std::string_view piece,
                             std::string_view after) {
    std::string out(before);
    while (out.size() + piece.size() + after.size() < size) out += piece;
    return out + std::string(after);
  };
  // Each shape makes one part large: the number of rules, one selector list, one long selector,
  // one block, many groups, or a string that grows from two to three bytes for each "</" when
  // escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rules", filled("", "a{color:red}", "")},
      {"selector list", filled("a", ",b", "{color:red}")},
      {"descendant selector", filled("a", " b", "{color:red}")},
      {"declarations", filled("a{", "color:red;", "}")},
      {"media blocks", filled("", "@media screen{a{color:red}}", "")},
      {"closing tags", filled("a{content:'", "</", "'}")},
  };
  // Both filters get all the shapes, so filter_declarations also receives whole sheets. Only its
  // memory use is looked at, not its result.
  const std::vector<std::pair<std::string, std::function<size_t(const std::string&)>>> filters = {
      {"filter_css", [](const std::string& css) { return filter_css(css, "#m1").size(); }},
      {"filter_declarations",
       [](const std::string& css) { return filter_declarations(css).size(); }},
  };
  for (const auto& [filter, run] : filters) {
    for (const auto& [name, css] : cases) {
      SCOPED_TRACE(filter + " of " + name);
      int64_t peak = 0;
      {
        // The counter lives only around the call, and the peak is read before the expectation
        // runs, so allocations made by the check itself stay out of the number.
        testing::HeapGrowth growth;
        g_css_made = run(css);
        peak = growth.peak();
      }
      // The factor has to leave room for growth in the output: the 12 bytes of "a{color:red}" come
      // back as the 48 bytes of "#m1 a{color: light-dark(red, rgb(255 143 143))}" and a line end,
      // four times as much.
      EXPECT_LT(peak, 8 * static_cast<int64_t>(css.size())) << peak;
    }
  }
#endif
}

TEST(RenderCss, DeepNestingIsBounded) {
  std::string css;
  for (int i = 0; i < 5000; ++i) css += "@media all{";
  css += "p{color:#fff}";
  for (int i = 0; i < 5000; ++i) css += "}";
  // Nesting beyond the filter's limit drops the contents and leaves no empty blocks behind. The
  // test fixes only that two levels are kept and 5,000 are not.
  EXPECT_EQ(filter_css(css, "#m1"), "");
  EXPECT_EQ(filter_css("@media a{@media b{p{color:#fff}}}", "#m1"),
            "@media a{@media b{#m1 p{color:#fff}\n}\n}\n");
}

TEST(RenderCss, ScopesSelectors) {
  struct Case {
    const char* selectors;
    const char* want;
  };
  // Root names match in any letter case but only as whole names, so "bodyx" is an ordinary
  // element. Nested roots joined by a space collapse into one scope, while "html>body" keeps its
  // combinator. An empty list gives the scope and a space, which differs from the empty result for
  // a list with no usable selector.
  const Case cases[] = {
      {"body .note", "#m1 .note"},
      {"body.dark p", "#m1.dark p"},
      {"html>body", "#m1>body"},
      {"HTML BODY", "#m1"},
      {"html body div", "#m1 div"},
      {":root", "#m1"},
      {"html, body", "#m1, #m1"},
      {"p", "#m1 p"},
      {"bodyx", "#m1 bodyx"},
      {" p ,  .a > b ", "#m1 p, #m1 .a > b"},
      {"", "#m1 "},
      {"p ~ q, p+q", "#m1 p ~ q, #m1 p+q"},
      {"body:has(~ p)", "#m1:has(~ p)"},
      // Selectors reaching the message element's siblings are left out.
      {"~ p", ""},
      {"+p, q", "#m1 q"},
      {"body ~ p", ""},
      {"body + p", ""},
      {"body.x~p", ""},
      {":root:hover ~ *", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selectors);
    EXPECT_EQ(scope_selectors(c.selectors, "#m1"), c.want);
  }
}

TEST(RenderCss, LayoutProperties) {
  struct Case {
    const char* declaration;
    bool kept;
  };
  // Names are matched from their start up to a hyphen or the end: "max-width-x" counts as layout,
  // while "widths" and "border-width" do not. A name without a colon is judged as well.
  const Case cases[] = {
      {"margin-top: 0", false}, {"max-width-x:1", false}, {" Padding : 1px", false},
      {"width", false},         {"height:1px", false},    {"min-height:0", false},
      {"color:red", true},      {"widths:1", true},       {"line-height:1", true},
      {"border-width:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    EXPECT_EQ(without_layout(c.declaration), c.kept);
  }
}

TEST(RenderCss, FiltersDeclarations) {
  struct Case {
    const char* input;
    const char* want;
  };
  // A declaration that ends inside a string, a bracket or an escape is dropped whole, as is one
  // with braces. Pieces of white space only, vertical tabs included, leave no empty entry between
  // the separators.
  const Case cases[] = {
      {"color:red; background:url(y.png)", "color: light-dark(red, rgb(255 143 143))"},
      {"width:expression(alert(1))", ""},
      {"-moz-binding:url(x)", ""},
      {"background-image: url( 'cid:bg' )", "background-image: url( 'cid:bg' )"},
      {"background: #fff url(http://e/x.png)", ""},
      {" font-weight : bold ;; ;font-style:italic ", "font-weight : bold; font-style:italic"},
      {"BEHAVIOR : url(x)", ""},
      {"x:java\\script:1", ""},
      {"position:relative; position: static", "position:relative; position: static"},
      {"position:fixed", ""},
      {"z-index:1", ""},
      {"content:\"a", ""},
      {"content:'a;b'; x:url(data:image/png;base64,AA)",
       "content:'a;b'; x:url(data:image/png;base64,AA)"},
      {"x:url(cid:a;color:red", ""},
      {"content:\"\\\"\"", "content:\"\\\"\""},
      {"x:a\\", ""},
      {"--x:{a}", ""},
      {"a:1;\v\v;b:2", "a:1; b:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(filter_declarations(c.input), c.want);
  }
}

TEST(RenderCss, ExtractsStyles) {
  struct Case {
    const char* html;
    ExtractedStyles want;
  };
  // An opening tag needs its ">" to count, so "a<style" stays in the HTML, but an element that is
  // never closed gives all the remaining text as style. The name is matched by its beginning,
  // which is why "<styles>" is taken out too.
  const Case cases[] = {
      {"<STYLE>p{}</STYLE>x", {"x", {"p{}"}}},
      {"a<style>p{}", {"a", {"p{}"}}},
      {"<style media=x>a</style>b<Style>c</sTyle >d", {"bd", {"a", "c"}}},
      {"<styles>q</styles>z", {"z", {"q"}}},
      {"a<style", {"a<style", {}}},
      {"a<style>b</style", {"a", {"b"}}},
      {"no styles", {"no styles", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(extract_styles(c.html), c.want);
  }
}

}  // namespace
}  // namespace vorel::render
