#include "core/content/rich/rich.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/heap_growth.h"

namespace vorel::rich {
namespace {

Span plain(std::string t) { return Span{.text = std::move(t)}; }
Span bold(std::string t) { return Span{.text = std::move(t), .bold = true}; }
Span italic(std::string t) { return Span{.text = std::move(t), .italic = true}; }
Span strike(std::string t) { return Span{.text = std::move(t), .strike = true}; }
Span link(Span s, std::string target) {
  s.link = std::move(target);
  return s;
}

std::string show(const std::vector<Span>& runs) {
  std::string out;
  for (const auto& r : runs) {
    out += "[" + r.text + "|" + (r.bold ? "b" : "") + (r.italic ? "i" : "") +
           (r.strike ? "s" : "") + (r.link ? "->" + *r.link : "") + "]";
  }
  return out;
}

std::string show(const Runs& runs) { return show(runs.copies()); }

TEST(RichSpans, InlineMarkers) {
  struct Case {
    std::string markup;
    std::vector<Span> runs;
  };
  const std::vector<Case> cases = {
      {"plain", {plain("plain")}},
      {"", {}},
      {"**b** *i* _u_ ~~s~~",
       {bold("b"), plain(" "), italic("i"), plain(" "), italic("u"), plain(" "), strike("s")}},
      {"snake_case_name and 3_000_000", {plain("snake_case_name and 3_000_000")}},
      {"_word_ x", {italic("word"), plain(" x")}},
      {"* not italic", {plain("* not italic")}},
      {"at the end*", {plain("at the end*")}},
      {"a ~ b ~c~", {plain("a ~ b ~c~")}},
      {"**word", {plain("**word")}},
      {"**word*", {plain("*"), italic("word")}},
      {"\\*lit\\* \\[x\\] \\\\ \\_ \\~", {plain("*lit* [x] \\ _ ~")}},
      {"a\\b c\\", {plain("a\\b c\\")}},
      {"***both***", {Span{.text = "both", .bold = true, .italic = true}}},
      {"**open to the end", {plain("**open to the end")}},
      {"**a** **b", {bold("a"), plain(" **b")}},
      {"*it **bold it** it*",
       {italic("it "), Span{.text = "bold it", .bold = true, .italic = true}, italic(" it")}},
      // Links.
      {"[site](https://x.org)", {link(plain("site"), "https://x.org")}},
      {"[**x** y](u)", {link(bold("x"), "u"), link(plain(" y"), "u")}},
      {"**a [b](u) c**", {bold("a "), link(bold("b"), "u"), bold(" c")}},
      {"[a [b] c](u)", {link(plain("a [b] c"), "u")}},
      {"[x](http://a b)", {plain("[x](http://a b)")}},
      {"[x](http://a", {plain("[x](http://a")}},
      {"[x]()", {plain("[x]()")}},
      {"[x] (u)", {plain("[x] (u)")}},
      {"a[](u)b", {plain("a"), plain("b")}},
      {"[\\]](u)", {link(plain("]"), "u")}},
      {"[*a*](t) *b*", {link(italic("a"), "t"), plain(" "), italic("b")}},
      // Characters, not bytes: markers next to letters of other scripts.
      {"_été_ und_straße_x", {italic("été"), plain(" und_straße_x")}},
      // A closer is looked for only inside the label the marker stands in; a mark opened
      // outside a label styles it.
      {"[*a](u)*", {link(plain("*a"), "u"), plain("*")}},
      {"[_a](u) b_", {link(plain("_a"), "u"), plain(" b_")}},
      {"[**a](u)**", {link(plain("**a"), "u"), plain("**")}},
      {"*a [b*](u)", {italic("a "), link(italic("b*"), "u")}},
      {"[a *b [c*](v) d*](u)",
       {link(plain("a "), "u"), link(italic("b "), "u"), link(italic("c*"), "v"),
        link(italic(" d"), "u")}},
      // The walk for a closer steps over escapes and, for one star, over pairs of stars.
      {"*a\\* b", {plain("*a* b")}},
      {"*a **b", {plain("*a **b")}},
      {"*a **b*", {italic("a *"), plain("b*")}},
      {"_a \\_ b_", {italic("a _ b")}},
      {"~~a\\~~ b", {plain("~~a~~ b")}},
      {"*\\*a*", {italic("*a")}},
      {"*a *b", {plain("*a *b")}},
      {"_a _b _c_", {italic("a "), italic("b "), italic("c")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(inline_spans(c.markup)), show(c.runs)) << c.markup;
  }
}

TEST(RichSpans, DeepLinksStayBounded) {
  // Links nested in each other's labels, as deep as a long line allows, parse without exhausting
  // the stack; the innermost label keeps its own target.
  const int depth = 200000;
  std::string line(depth, '[');
  line += "x";
  for (int i = 0; i < depth; ++i) line += "](u)";
  const auto runs = spans(line);
  EXPECT_EQ(show(runs), show({link(plain("x"), "u")}));
}

TEST(RichSpans, LinesAndMerging) {
  EXPECT_EQ(show(spans("> **a**\n- b\n")), show({plain("> "), bold("a"), plain("\n- b\n")}));
  EXPECT_EQ(show(spans("a[](u)b")), show({plain("ab")}));
  EXPECT_EQ(show(spans("")), show(std::vector<Span>{}));
  // Links of one target join whether written once or twice; a label's runs around an inner link
  // keep their own target.
  struct Case {
    std::string markup;
    std::vector<Span> runs;
  };
  const std::vector<Case> cases = {
      {"[a](u)[b](u) [c](uv)", {link(plain("ab"), "u"), plain(" "), link(plain("c"), "uv")}},
      {"[a *b [c*](v) d*](u)\n[e](v)",
       {link(plain("a "), "u"), link(italic("b "), "u"), link(italic("c*"), "v"),
        link(italic(" d"), "u"), plain("\n"), link(plain("e"), "v")}},
      {"[x [y](v) x [y](w) x](u)",
       {link(plain("x "), "u"), link(plain("y"), "v"), link(plain(" x "), "u"),
        link(plain("y"), "w"), link(plain(" x"), "u")}},
      {"[a](u)[b](u)\n[c](u)", {link(plain("ab"), "u"), plain("\n"), link(plain("c"), "u")}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(spans(c.markup)), show(c.runs)) << c.markup;

  std::vector<Span> runs;
  push(runs, plain(""));
  push(runs, bold("a"));
  push(runs, bold("b"));
  push(runs, link(bold("c"), "u"));
  push(runs, link(bold("d"), "u"));
  push(runs, link(bold("e"), "v"));
  EXPECT_EQ(show(runs), show({bold("ab"), link(bold("cd"), "u"), link(bold("e"), "v")}));
}

TEST(RichMarkdown, RunsToMarkupAndBack) {
  struct Case {
    std::vector<Span> runs;
    std::string markup;
    bool round_trip = true;
  };
  const std::vector<Case> cases = {
      {{plain("a"), bold(" word "), plain("b")}, "a **word** b", false},
      {{Span{.text = "x", .bold = true, .italic = true}}, "***x***"},
      {{Span{.text = "x", .bold = true, .strike = true}, plain(" y")}, "~~**x**~~ y"},
      {{plain("a*b_c [d] \\ ~")}, "a\\*b\\_c \\[d\\] \\\\ \\~"},
      {{bold("a\nb")}, "**a**\n**b**", false},
      {{plain("x "), bold("   ")}, "x    ", false},
      {{plain("a"), plain(""), italic("b")}, "a*b*"},
      {{link(plain("site"), "https://x.org/a")}, "[site](https://x.org/a)"},
      {{link(italic("t"), "https://x.org/a b)")}, "[*t*](https://x.org/a%20b%29)", false},
      // Italics ending inside bold, and all three marks before more italics: the run of stars
      // before a space or a tilde only closes.
      {{Span{.text = "bold italic", .bold = true, .italic = true}, plain(" "), bold("bold")},
       "***bold italic*** **bold**"},
      {{Span{.text = "all three", .bold = true, .italic = true, .strike = true}, plain(" "),
        italic("italic")},
       "~~***all three***~~ *italic*"},
      // A mark opens after a letter whatever follows it, so italics that begin with punctuation
      // straight after a word read back.
      {{plain("a"), italic("(b)"), plain(" c")}, "a*(b)* c"},
      {{plain("x"), bold("\"y\""), plain(".")}, "x**\"y\"**."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(markdown(c.runs), c.markup) << show(c.runs);
    // Blanks and line feeds move out of the marks, but the text stays the same.
    std::string text, back;
    for (const auto& r : c.runs) text += r.text;
    for (const rich::Run r : spans(c.markup)) back += r.text;
    if (!c.runs.empty() && !c.runs.back().link) {
      EXPECT_EQ(back, text) << c.markup;
    }
    if (!c.round_trip) continue;
    std::vector<Span> merged;
    for (const auto& r : c.runs) push(merged, r);
    EXPECT_EQ(show(spans(c.markup)), show(merged)) << c.markup;
  }
  // The encoded target parses back as one link holding the encodings.
  EXPECT_EQ(show(spans("[*t*](https://x.org/a%20b%29)")),
            show({link(italic("t"), "https://x.org/a%20b%29")}));
}

TEST(RichEscape, OnlyMarkupCharacters) {
  EXPECT_EQ(escape("a*b[c]\\_~"), "a\\*b\\[c\\]\\\\\\_\\~");
  EXPECT_EQ(escape("> - 1. <&>"), "> - 1. <&>");
  EXPECT_EQ(html_escape("a & <b> \"q\" 'x'"), "a &amp; &lt;b&gt; &quot;q&quot; 'x'");
  // Escaped text always reads back as itself.
  for (std::string s : {"*a*", "**b**", "_c_", "~~d~~", "[e](f)", "\\*", "x\\"}) {
    EXPECT_EQ(show(spans(escape(s))), show({plain(s)})) << s;
  }
}

TEST(RichHtml, InlineLines) {
  struct Case {
    std::string line;
    std::string html;
  };
  const std::vector<Case> cases = {
      {"a & b <c> \"q\"", "a &amp; b &lt;c&gt; &quot;q&quot;"},
      {"**b** *i* ~~s~~", "<b>b</b> <i>i</i> <s>s</s>"},
      {"***bi***", "<b><i>bi</i></b>"},
      {"~~**x**~~", "<s><b>x</b></s>"},
      {"**[x](u)**", "<a href=\"u\"><b>x</b></a>"},
      {"[a](https://x?a=1&b=\"2\")", "<a href=\"https://x?a=1&amp;b=&quot;2&quot;\">a</a>"},
      {"see (https://x.org/a).", "see (<a href=\"https://x.org/a\">https://x.org/a</a>)."},
      {"http://a.b/c?d!, then https://e.f",
       "<a href=\"http://a.b/c?d\">http://a.b/c?d</a>!, then <a "
       "href=\"https://e.f\">https://e.f</a>"},
      {"x<https://a.b>y", "x&lt;<a href=\"https://a.b\">https://a.b</a>&gt;y"},
      {"HTTPS://a.b", "HTTPS://a.b"},
      {"[https://a.b](https://c.d)", "<a href=\"https://c.d\">https://a.b</a>"},
      {"*https://a.b*", "<i><a href=\"https://a.b\">https://a.b</a></i>"},
      // A label's runs share one anchor; labels next to each other keep their own.
      {"[**a**b*c*](u)", "<a href=\"u\"><b>a</b>b<i>c</i></a>"},
      {"[a[b](v)c](u)", "<a href=\"u\">a</a><a href=\"v\">b</a><a href=\"u\">c</a>"},
      {"[a](u)[b](u)", "<a href=\"u\">a</a><a href=\"u\">b</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_html(c.line), c.html) << c.line;
}

TEST(RichHtml, Blocks) {
  const std::string q =
      "<blockquote style=\"margin: 0 0 0 0.8ex; border-left: 1px solid #ccc; padding-left: 1ex; "
      "color: #555\">";
  struct Case {
    std::string markup;
    std::string html;
  };
  const std::vector<Case> cases = {
      {"", "<div><br></div>"},
      {"a\n", "<div>a</div><div><br></div>"},
      {"a\n\nb", "<div>a</div><div><br></div><div>b</div>"},
      {"12. one\n3. two", "<ol><li>one</li><li>two</li></ol>"},
      {"- a\n\n- b", "<ul><li>a</li></ul><div><br></div><ul><li>b</li></ul>"},
      {"* item\n• dot", "<ul><li>item</li><li>dot</li></ul>"},
      {"- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"},
      {"1234. x\n1.5. y\n. z\n 1. w",
       "<div>1234. x</div><div>1.5. y</div><div>. z</div><div> 1. w</div>"},
      {">> deep", q + q + "<div>deep</div></blockquote></blockquote>"},
      {">a\n> b\nc", q + "<div>a</div><div>b</div></blockquote><div>c</div>"},
      {">", q + "<div><br></div></blockquote>"},
      {"> - item", q + "<ul><li>item</li></ul></blockquote>"},
      {"> *q* <x>", q + "<div><i>q</i> &lt;x&gt;</div></blockquote>"},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks(c.markup), c.html) << c.markup;
  EXPECT_EQ(to_html(""),
            "<div style=\"font-family: -apple-system, Helvetica, Arial, sans-serif; font-size: "
            "14px; line-height: 1.5\"><div><br></div></div>");
}

TEST(RichHtml, DeepQuotesStayBounded) {
  // A quoted mail line of many ">" renders without exhausting the stack.
  std::string html = blocks(std::string(20000, '>') + " x");
  EXPECT_NE(html.find("x"), std::string::npos);
  EXPECT_LT(html.size(), 200000u);
}

// A body of one megabyte, in the shapes whose reading once held fifty to two hundred and fifty
// times its size (a table per character of the line, a copy of a quoted line per level), turns to
// HTML and to the editor's runs within a few times its size besides what it gives back.
TEST(RichHtml, AMegabyteBodyHoldsAFewTimesItsSize) {
#ifndef VOREL_HEAP_HOOKS
  GTEST_SKIP() << "the heap is counted only where the address sanitizer's hooks exist";
#else
  const size_t size = 1u << 20;
  const auto filled = [size](std::string_view piece, std::string_view after = "") {
    std::string out;
    while (out.size() + piece.size() + after.size() < size) out += piece;
    return out + std::string(after);
  };
  struct Case {
    std::string name;
    std::string markup;
  };
  const std::vector<Case> cases = {
      {"open stars", filled("*a ")},
      {"open pairs", filled("**a ")},
      {"brackets", filled("[")},
      {"addresses", filled("http://a ")},
      {"quoted lines", filled("> a\n")},
      {"deep quote", filled(">", " x")},
      {"nested links", filled("[", "x") + filled("](u)")},
      {"two scripts", filled("a\u0442*")},
      {"links", filled("[a](b) ")},
      // Countless styled runs in one label whose target is as long again.
      {"styled label",
       "[" + filled("**a**b").substr(size / 2) + "](" + std::string(size / 2, 'u') + ")"},
  };
  struct Reader {
    std::string name;
    std::function<size_t(const std::string&)> read;
    int64_t bytes_a_byte;  // the most it may hold
  };
  const std::vector<Reader> readers = {
      {"to_html", [](const std::string& m) { return to_html(m).size(); }, 10},
      {"spans", [](const std::string& m) { return spans(m).size(); }, 10},
      {"to_text", [](const std::string& m) { return to_text(m).size(); }, 10},
  };
  for (const auto& [reader, read, bound] : readers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(reader + " of " + c.name);
      int64_t peak = 0;
      size_t made = 0;
      {
        testing::HeapGrowth growth;
        made = read(c.markup);
        peak = growth.peak();
      }
      EXPECT_GT(made, 0u);
      EXPECT_LT(peak, bound * static_cast<int64_t>(c.markup.size())) << peak;
    }
  }
#endif
}

TEST(RichText, PlainForm) {
  struct Case {
    std::string markup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"**b** and [x](https://y)", "b and x (https://y)"},
      {"[me@x.org](mailto:me@x.org)", "me@x.org"},
      {"[me@x.org](mailto:mailto:me@x.org)", "me@x.org"},
      {"[https://a](https://a)", "https://a"},
      {"[write](mailto:me@x.org)", "write (mailto:me@x.org)"},
      {"[**me**@x.org](mailto:me@x.org)", "me@x.org"},
      {"[**b**old](u) and [x](u)", "bold (u) and x (u)"},
      {"> *q*\n- \\*lit\n1. a", "> q\n- *lit\n1. a"},
      {"", ""},
      {"a\n", "a\n"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.markup), c.text) << c.markup;
}

}  // namespace
}  // namespace vorel::rich
