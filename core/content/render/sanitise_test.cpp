// Tests of the mail HTML sanitiser and the text escaping: exact output for the configured rules,
// and for hostile input, that nothing in the output can run or load, reparsed as a browser would
// parse it, and that sanitising the output again changes nothing.
#include "core/content/render/sanitise.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/render/escape.h"
#include "tests/support/heap_growth.h"

namespace vorel::render {
namespace {

std::string clean(std::string_view html) { return sanitizer().clean(html); }

// Keeps what the sanitiser made from being optimised away.
[[maybe_unused]] volatile size_t g_sanitised = 0;

const std::set<std::string, std::less<>> kAllowed = {
    "a",        "abbr",       "acronym",    "area",    "article", "aside",  "b",       "bdi",
    "bdo",      "blockquote", "br",         "caption", "center",  "cite",   "code",    "col",
    "colgroup", "data",       "dd",         "del",     "details", "dfn",    "div",     "dl",
    "dt",       "em",         "figcaption", "figure",  "font",    "footer", "h1",      "h2",
    "h3",       "h4",         "h5",         "h6",      "header",  "hgroup", "hr",      "i",
    "img",      "ins",        "kbd",        "li",      "map",     "mark",   "nav",     "ol",
    "p",        "pre",        "q",          "rp",      "rt",      "rtc",    "ruby",    "s",
    "samp",     "small",      "span",       "strike",  "strong",  "sub",    "summary", "sup",
    "table",    "tbody",      "td",         "tfoot",   "th",      "thead",  "time",    "tr",
    "tt",       "u",          "ul",         "var",     "wbr"};

// Walks `html` as a browser's parser sees it and reports anything that could run script, load
// from the network or pass for the reader's own markup.
void expect_inert(const std::string& html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<const GumboNode*> todo = {out->root};
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type == GUMBO_NODE_COMMENT) ADD_FAILURE() << "comment in " << html;
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    std::string name = gumbo_normalized_tagname(e.tag);
    bool frame = name == "html" || name == "head" || name == "body";
    EXPECT_TRUE(frame || (e.tag_namespace == GUMBO_NAMESPACE_HTML && kAllowed.contains(name)))
        << "<" << name << "> in " << html;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string attr = a->name;
      std::string value = text::ascii_lower(a->value);
      EXPECT_FALSE(attr.starts_with("on")) << attr << " in " << html;
      EXPECT_NE(attr, "srcset");
      EXPECT_NE(attr, "background");
      if (attr == "href") {
        // As a browser reads it: no controls or blanks in front, no tabs or line breaks.
        std::string url = std::regex_replace(value, std::regex("[\\t\\n\\r]|^[\\x01- ]+"), "");
        EXPECT_TRUE(std::regex_search(url, std::regex("^(https?|mailto|tel|cid):"))) << value;
      }
      if (attr == "src") {
        EXPECT_TRUE(std::regex_search(value, std::regex("^(cid:|data:image/|x-remote:https?://)")))
            << value;
      }
      if (attr == "style") {
        for (const char* bad : {"http", "expression", "javascript", "binding", "behavior", "import",
                                "fixed", "image-set"}) {
          EXPECT_EQ(value.find(bad), std::string::npos) << value;
        }
      }
      if (attr == "class") {
        EXPECT_EQ(value.find("vorel-"), std::string::npos) << value;
      }
    }
    for (unsigned i = 0; i < e.children.length; ++i) {
      todo.push_back(static_cast<const GumboNode*>(e.children.data[i]));
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
}

// A second pass may only drop the x-remote: sources the first one made.
void expect_idempotent(const std::string& once) {
  std::string without_remote = std::regex_replace(once, std::regex(" src=\"x-remote:[^\"]*\""), "");
  EXPECT_EQ(clean(once), without_remote);
}

TEST(RenderSanitise, HostileInputRunsAndLoadsNothing) {
  struct Case {
    const char* html;
    const char* kept;  // benign text that must survive
  };
  const Case cases[] = {
      {"<script>alert(1)</script>ok", "ok"},
      {"<SCRIPT SRC=//e/x.js></SCRIPT>ok", "ok"},
      {"<scr<script>ipt>alert(1)</script>ok", "ok"},
      {"<script>/*</script><img src=x onerror=alert(1)>*/</script>ok", "ok"},
      {"<img src=x onerror=alert(1)><body onload=alert(1)>ok", "ok"},
      {"<div onclick=alert(1) onmouseover='alert(1)'>ok</div>", "ok"},
      {"<a href=\"javascript:alert(1)\">ok</a>", "ok"},
      {"<a href=\"JaVaScRiPt:alert(1)\">ok</a>", "ok"},
      {"<a href=\"&#106;avascript:alert(1)\">ok</a>", "ok"},
      {"<a href=\"&#x6A&#x61vascript&colon;alert(1)\">ok</a>", "ok"},
      {"<a href=\"java&#x09;script:alert(1)\">ok</a>", "ok"},
      {"<a href=\"jav&#x0A;ascript:alert(1)\">ok</a>", "ok"},
      {"<a href=\"  javascript:alert(1)\">ok</a>", "ok"},
      {"<a href=\"\x01javascript:alert(1)\">ok</a>", "ok"},
      {"<a href=\"vbscript:msgbox(1)\">ok</a>", "ok"},
      {"<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">ok</a>", "ok"},
      {"<a href=\" DATA:text/html,x\">ok</a>", "ok"},
      {"<a href=\"&#1;data:text/html,x\">ok</a><a href=\"da&#9;ta:text/html,x\">ok</a>", "ok"},
      {"<img src=\"data:text/html,<script>alert(1)</script>\">ok", "ok"},
      {"<iframe src=\"javascript:alert(1)\"></iframe><frame src=x>ok", "ok"},
      {"<object data=x></object><embed src=x><applet code=x>ok", "ok"},
      {"<svg onload=alert(1)><script>alert(1)</script><text>ok</text></svg>", "ok"},
      {"<svg><a xlink:href=\"javascript:alert(1)\"><text>ok</text></a></svg>", "ok"},
      {"<svg><style><img src=x onerror=alert(1)></style></svg>ok", "ok"},
      {"<svg><foreignObject><img src=x onerror=alert(1)></foreignObject></svg>ok", "ok"},
      {"<svg><animate attributeName=href to=javascript:alert(1) /><set/></svg>ok", "ok"},
      {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>ok", ""},
      {"<math><maction actiontype=statusline xlink:href=javascript:alert(1)>ok</maction></math>",
       "ok"},
      {"<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>ok", ""},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">ok</p></noscript>", "ok"},
      {"<!--<img src=x onerror=alert(1)>-->ok", "ok"},
      {"<!-- --!><img src=x onerror=alert(1)> -->ok", "ok"},
      {"<![CDATA[<img src=x onerror=alert(1)>]]>ok", "ok"},
      {"<template><img src=x onerror=alert(1)></template>ok", "ok"},
      {"<xmp><img src=x onerror=alert(1)></xmp>ok", "ok"},
      {"<textarea><img src=x onerror=alert(1)></textarea>ok", "ok"},
      {"<title></title><img src=x onerror=alert(1)></title>ok", "ok"},
      {"<p style=\"width:expression(alert(1))\">ok</p>", "ok"},
      {"<p style=\"background:url(http://e/x.png)\">ok</p>", "ok"},
      {"<p style=\"background:u\\rl(http://e/x.png)\">ok</p>", "ok"},
      {"<p style=\"background:\\75 rl(http://e/x.png)\">ok</p>", "ok"},
      {"<p style=\"background-image:image-set('http://e/x.png' 1x)\">ok</p>", "ok"},
      {"<p style=\"behavior:url(x.htc)\">ok</p>", "ok"},
      {"<p style=\"-moz-binding:url(http://e/x.xml#x)\">ok</p>", "ok"},
      {"<p style=\"@import 'http://e/x.css'\">ok</p>", "ok"},
      {"<div style=\"position:fixed;top:0\">ok</div>", "ok"},
      {"<div style=\"position: Sticky; z-index: 2147483647\">ok</div>", "ok"},
      {"<p class=\"vorel-sig vorel-warn\">ok</p>", "ok"},
      {"<a href=\"x-rsvp:1/add\">ok</a><a href=\"x-attachment:1/all\">ok</a>", "ok"},
      {"<a href=\"x-join:open?url=x\">ok</a><img src=\"x-remote:https://e/a.png\">", "ok"},
      {"<img srcset=\"http://e/a.png 1x\" src=\"//e/a.png\"><img src=\"ftp://e/a\">ok", "ok"},
      {"<link rel=stylesheet href=http://e/x.css><base href=\"http://e/\">ok", "ok"},
      {"<meta http-equiv=refresh content=\"0;url=http://e\">ok", "ok"},
      {"<video poster=http://e/x><source src=http://e/v></video><audio src=http://e/a>ok", "ok"},
      {"<input type=image src=http://e/x><button formaction=javascript:alert(1)>ok</button>", "ok"},
      {"<table background=\"http://e/x.png\"><tr><td background=\"http://e/y.png\">ok", "ok"},
      {"<image src=x onerror=alert(1)>ok", "ok"},
      {"<style>*{background:url(http://e/x)}</style>ok", "ok"},
      {"<a href=\"https://ok.example/\" target=_top ping=http://e/p>ok</a>", "ok"},
      {"<img src=\"https://e/a.png\" onload=alert(1)>ok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    std::string once = clean(c.html);
    expect_inert(once);
    EXPECT_NE(once.find(c.kept), std::string::npos) << once;
    expect_idempotent(once);
  }
}

TEST(RenderSanitise, AppliesTheConfiguration) {
  struct Case {
    const char* html;
    const char* want;
  };
  const Case cases[] = {
      {"<img src='HTTPS://h/a.png'>", "<img src=\"x-remote:HTTPS://h/a.png\">"},
      {"<img src=' https://h/a.png '>", "<img src=\"x-remote:https://h/a.png\">"},
      {"<img src='//h/a.png'>", "<img>"},
      {"<img src='ftp://h/a'>", "<img>"},
      {"<img src='data:text/html,x'>", "<img>"},
      {"<img src='https:'>", "<img>"},
      {"<img src='cid:part1.logo' alt='L' width=10>",
       "<img src=\"cid:part1.logo\" alt=\"L\" width=\"10\">"},
      {"<img src='data:image/png;base64,AA'>", "<img src=\"data:image/png;base64,AA\">"},
      {"<a href='data:text/html,x'>a</a>", "<a rel=\"noopener noreferrer\">a</a>"},
      {"<a href='javascript:x'>a</a>", "<a rel=\"noopener noreferrer\">a</a>"},
      {"<a href='#top' rel=opener>a</a>", "<a rel=\"noopener noreferrer\">a</a>"},
      {"<a href='mailto:a@b' title=t>a</a>",
       "<a href=\"mailto:a@b\" title=\"t\" rel=\"noopener noreferrer\">a</a>"},
      {"<a href='tel:+1'>a</a>", "<a href=\"tel:+1\" rel=\"noopener noreferrer\">a</a>"},
      {"<table><tr><td background='x.png' bgcolor=red>c</td></tr></table>",
       "<table><tbody><tr><td bgcolor=\"red\">c</td></tr></tbody></table>"},
      {"<p style='color:red; background:url(y.png)'>x</p>",
       "<p style=\"color: light-dark(red, rgb(255 143 143))\">x</p>"},
      {"<p style='width:expression(alert(1))'>x</p>", "<p>x</p>"},
      {"<p style='-moz-binding:url(x)'>x</p>", "<p>x</p>"},
      {"<p style=\"background-image: url( 'cid:bg' )\">x</p>",
       "<p style=\"background-image: url( 'cid:bg' )\">x</p>"},
      {"<P CLASS=\"vorel-x a  b\" ID=x>x</P>", "<p class=\"a b\">x</p>"},
      {"<p class=\"Vorel-x\">x</p>", "<p>x</p>"},
      {"<p class=\" a  b \">x</p>", "<p class=\" a  b \">x</p>"},
      {"<font color=red face=Arial size=2 style=''>x</font>",
       "<font color=\"red\" face=\"Arial\" size=\"2\">x</font>"},
      {"<section><h1 title='a\"b'>x</h1></section>", "<h1 title=\"a&quot;b\">x</h1>"},
      {"<p>a \"b\" &amp; &lt;c> &nbsp;</p>", "<p>a &quot;b&quot; &amp; &lt;c&gt; &nbsp;</p>"},
      {"<p title='<b>'>x</p>", "<p title=\"&lt;b&gt;\">x</p>"},
      {"<!-- c -->a<!-- d -->", "a"},
      {"<title>T</title><style>p{}</style><script>s</script>x", "Tx"},
      {"<html><head><meta charset=x></head><body bgcolor=red><p>x</p></body></html>", "<p>x</p>"},
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"<pre><span>\nx</span></pre>", "<pre><span>\nx</span></pre>"},
      {"a&#13;b<br title='&#13;'>", "a&#13;b<br title=\"&#13;\">"},
      {"x<br><hr><wbr>y", "x<br><hr><wbr>y"},
      {"a&#1;b&#x81;c&#xFFFE;d\x01"
       "e&#x80;<p title='&#127;'>",
       "a&#1;b&#129;c&#65534;d\xEF\xBF\xBD"
       "e\xE2\x82\xAC<p title=\"&#127;\"></p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    std::string once = clean(c.html);
    EXPECT_EQ(once, c.want);
    expect_idempotent(once);
  }
}

// Leaving an element out puts its children where the parser would never put them; the output
// must still parse back to itself.
TEST(RenderSanitise, SettlesStructureOfRemovedElements) {
  const char* cases[] = {
      "<h1><section><h2>x</h2></section></h1>",
      "<ul><li><form><li>x</form></ul>",
      "<dl><dt><fieldset><dd>x</fieldset></dl>",
      "<p><button><div>x</div></button></p>",
      "<p><object><table><tr><td>x</table></object></p>",
      "<a href='http://a/'><object><a href='http://b/'>x</a></object></a>",
      "<a href='http://a/'><marquee><a href='http://b/'>x</a></marquee></a>",
      "<table><template><td>x</td></template></table>",
      "<p><svg><foreignObject><div>x</div></foreignObject></svg></p>",
      "<table><tr><td><svg><desc><table><td>x</table></desc></svg></table>",
      "<b><p><i>a<nobr>b</b>c</p>d</i>",
      "<table><b><tr><td>aaa</td></tr>bbb</table>ccc",
      "<a href='http://a/'><table><a href='http://b/'><tr><td>x</table>",
      "<ruby><rb>a<rt>b</ruby>",
      "<select><option>a<p>b</select>",
      "<h1><table><h1>x</table>",
      "a&#x08BBBBBBBBBBBBBBBBBBb<p title='&#x08BBBBBBBBBBBBBBBBBBb'>",
      "<li><table><li>x</table>",
      "<table><tr><td>a</td></tr><p>b</p><caption>c</caption></table>",
  };
  for (const char* html : cases) {
    SCOPED_TRACE(html);
    std::string once = clean(html);
    expect_inert(once);
    expect_idempotent(once);
  }
}

// Deep nesting neither overflows nor stalls the parser: mail keeps at most 256 levels of
// elements, and all of its text.
TEST(RenderSanitise, DeepNestingIsCappedAndKeepsTheText) {
  auto depth_of = [](std::string_view html) {
    size_t depth = 0, deepest = 0;
    for (size_t i = 0; (i = html.find('<', i)) != std::string_view::npos; ++i) {
      if (html.substr(i, 2) == "</") {
        --depth;
      } else if (html.substr(i, 4) != "<br>") {
        deepest = std::max(deepest, ++depth);
      }
    }
    return deepest;
  };
  struct Case {
    std::string open, close;
  };
  const Case cases[] = {
      {"<div>", "</div>"},
      {"<span><font>", "</font></span>"},
      {"<table><tr><td>", "</td></tr></table>"},
      {"<div title='a>b'><!-- <div> -->", "</div>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    std::string html;
    for (int i = 0; i < 40000; ++i) html += c.open;
    html += "deep<br>";
    for (int i = 0; i < 40000; ++i) html += c.close;
    html += "after";
    std::string once = clean(html);
    EXPECT_NE(once.find("deep"), std::string::npos);
    EXPECT_NE(once.find("after"), std::string::npos);
    EXPECT_LE(depth_of(once), 257u);
    expect_inert(once);
    expect_idempotent(once);
  }
  // Ordinary nesting is untouched.
  EXPECT_EQ(clean("<div><div><p>a</p></div></div>"), "<div><div><p>a</p></div></div>");
}

// Mail on which the parser stops at one of its own assertions is read as its text alone, and the
// program goes on.
TEST(RenderSanitise, MarkupTheParserGivesUpOnIsReadAsItsText) {
  // Found by random tag soup: the parser's table handling asserts on it.
  const std::string soup =
      "<p>x &amp; y</p><table><math><td><mi><select></table><script>alert(1)</script>z";
  const std::string once = clean(soup);
  EXPECT_NE(once.find("x &amp;amp; y"), std::string::npos) << once;
  EXPECT_TRUE(once.ends_with("z")) << once;
  EXPECT_EQ(once.find("<"), std::string::npos) << once;
  EXPECT_EQ(once.find("alert"), std::string::npos) << once;
}

// Past its first 200,000 tags a mail keeps its text and loses its markup, script and style with
// their content, so that a mail of nothing but tags holds a bounded tree.
TEST(RenderSanitise, AMailOfCountlessTagsKeepsItsFirstTagsAndAllItsText) {
  const auto count = [](std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  std::string html;
  for (int i = 0; i < 250000; ++i) html += "<b>x</b>";
  html += "<!-- c --><script>alert(1)</script><style>p{}</style><i>end</i>";
  const std::string once = clean(html);
  EXPECT_EQ(count(once, "<b>x</b>"), 200000u);
  EXPECT_EQ(count(once, "x"), 250000u);
  EXPECT_TRUE(once.ends_with("xend")) << once.substr(once.size() - 40);
  expect_inert(once);
}

// CDATA sections in SVG or MathML inside a table stop the parser's own assertions; they are
// left out, and what is around them stays.
TEST(RenderSanitise, CdataSectionsAreLeftOut) {
  struct Case {
    std::string html, kept;
  };
  const Case cases[] = {
      {"<table><svg><title><![CDATA[x]]>-after", "-after"},
      {"<table><math><mi><![CDATA[x]]>y</mi></math></table>after", "after"},
      {"<table><svg><title><![CDATA[x]]>a</title></svg></table>after", "after"},
      {"a<![CDATA[b]]>c", "ac"},
      {"a<![CDATA[b", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    const std::string once = clean(c.html);
    EXPECT_NE(once.find(c.kept), std::string::npos) << once;
    EXPECT_EQ(once.find("CDATA"), std::string::npos) << once;
  }
}

// The parser's memory grows with the input, from a few bytes to allocations larger than any
// block it takes at once; under AddressSanitizer a read of memory it released would fail here.
TEST(RenderSanitise, InputsOfEverySizeParse) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "<b>x</b>";
  const std::string cases[] = {
      "",   "x", std::string(3 << 20, 'x'), "<p title=\"" + std::string(1 << 20, 'a') + "\">x</p>",
      many,
  };
  for (const std::string& html : cases) EXPECT_EQ(clean(html), html) << html.size();
}

// A megabyte of mail in the shapes whose sanitising once held fifteen to sixty times its size (an
// arena that never reused what the parser released, a copy of every style and of the input)
// holds a few times its size besides what it gives back. The parser's own tree has one node of
// 128 bytes an element or a text; a long mail is parsed piece by piece, each tree let go before
// the next.
TEST(RenderSanitise, AMegabyteHoldsAFewTimesItsSize) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "the heap is counted only where the address sanitizer's hooks exist";
#else
  const size_t size = 1u << 20;
  const auto filled = [size](std::string_view before, std::string_view piece,
                             std::string_view after = "") {
    std::string out(before);
    while (out.size() + piece.size() + after.size() < size) out += piece;
    return out + std::string(after);
  };
  struct Case {
    std::string name;
    std::string html;
    int64_t bytes_a_byte;  // the most it may hold
  };
  const std::vector<Case> cases = {
      {"styles", filled("<p style=\"", "color:red;", "\">x"), 8},
      {"markup characters", filled("", "<"), 8},
      {"open comment", filled("<!--", "a"), 4},
      {"references", filled("", "&amp;"), 3},
      {"attributes", filled("<p", " a=\"b\"", ">x"), 3},
      {"images", filled("", "<img src=\"https://a.b/c.png\">"), 8},
      {"links", filled("", "<a href=\"https://a.b/c\">x</a>"), 8},
      {"paragraphs", filled("", "<p>x</p>"), 8},
      // Not closed, and nested in lists and tables, it is still read piece by piece.
      {"open paragraphs", filled("", "<p>x"), 8},
      {"lists", filled("", "<ul><li>a<li>b</ul>"), 8},
      {"tables", filled("", "<table><tr><td>a<td>b<tr><td>c</table>"), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t peak = 0;
    {
      testing::HeapGrowth growth;
      g_sanitised = clean(c.html).size();
      peak = growth.peak();
    }
    EXPECT_LT(peak, c.bytes_a_byte * static_cast<int64_t>(c.html.size())) << peak;
  }
#endif
}

TEST(RenderEscape, EscapesEveryMarkupCharacter) {
  struct Case {
    std::string_view text;
    const char* want;
  };
  const Case cases[] = {
      {std::string_view("\0", 1), "&#65533;"},
      {"\t\n\f\r ", "&#9;&#10;&#12;&#13;&#32;"},
      {"\"&'/<=>`", "&quot;&amp;&apos;&#47;&lt;&#61;&gt;&grave;"},
      {"plain é\x80", "plain&#32;é\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape(c.text), c.want);
  }
}

}  // namespace
}  // namespace vorel::render
