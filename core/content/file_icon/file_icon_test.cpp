/*
 * Checks how files are classified and what SVG is drawn for them. A small XML reader turns an icon
 * into a flat list of elements, so the tests can compare names, attributes and text rather than
 * whole strings. One table covers the kind and label, a second covers the pieces of the drawing
 * with their colours, and a last test crosses awkward names with awkward types and looks at every
 * element that results. The reader refuses more than XML does, so an icon written in a new style
 * may need it extended.
 */
#include "core/content/file_icon/file_icon.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::file_icon {
namespace {

// One element as read. Nesting is not recorded, and the map forgets the order in which attributes
// were written.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
};

// A strict reader for the small XML the icons are made of: elements with double-quoted
// attributes, character data without markup characters, every element closed in order. Fills
// `elements` in document order; false on anything not well formed.
bool read_xml(std::string_view s, std::vector<Element>& elements) {
  auto is_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == ':' || c == '_';
  };
  // Indexes of the elements still open, innermost last. Indexes stay good when `elements` grows
  // and moves its storage, where pointers would not.
  std::vector<std::size_t> open;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      // Text outside the root is refused, even a trailing line feed. Entities are not decoded, so
      // any "&" fails.
      if (open.empty() || s[i] == '>' || s[i] == '&') return false;
      elements[open.back()].text.push_back(s[i++]);
      continue;
    }
    ++i;
    if (i < s.size() && s[i] == '/') {
      std::size_t start = ++i;
      while (i < s.size() && is_name(s[i])) ++i;
      // A closing tag must name the innermost open element, which rules out crossed tags.
      if (open.empty() || s.substr(start, i - start) != elements[open.back()].name) return false;
      if (i >= s.size() || s[i] != '>') return false;
      ++i;
      open.pop_back();
      continue;
    }
    if (open.empty() && !elements.empty()) return false;  // one root only
    Element e;
    std::size_t start = i;
    while (i < s.size() && is_name(s[i])) ++i;
    e.name = s.substr(start, i - start);
    // Also turns away comments and declarations, since "!" and "?" are not name characters.
    if (e.name.empty()) return false;
    for (;;) {
      if (i >= s.size()) return false;
      // At this point i is inside the string; a "/" without its ">" falls through to the next
      // check and fails.
      if (s[i] == '>' || s.substr(i, 2) == "/>") break;
      // Exactly one blank goes before an attribute. A second blank, or one before ">", leaves the
      // name empty and fails below.
      if (s[i] != ' ') return false;
      start = ++i;
      while (i < s.size() && is_name(s[i])) ++i;
      std::string name(s.substr(start, i - start));
      if (name.empty() || s.substr(i, 2) != "=\"") return false;
      i += 2;
      const std::size_t end = s.find('"', i);
      if (end == std::string_view::npos) return false;
      std::string value(s.substr(i, end - i));
      if (value.find_first_of("<>&") != std::string::npos) return false;
      // emplace reports false for a name already there, and XML forbids a repeated attribute.
      if (!e.attributes.emplace(std::move(name), std::move(value)).second) return false;
      i = end + 1;
    }
    // The loop ends only at ">" or "/>", so this one character tells them apart. A self-closed
    // element is not pushed on `open`, because no closing tag will come for it.
    const bool empty = s[i] == '/';
    i += empty ? 2 : 1;
    elements.push_back(std::move(e));
    if (!empty) open.push_back(elements.size() - 1);
  }
  // Input that ends with an element still open, or that holds none, is not a document.
  return open.empty() && !elements.empty();
}

TEST(FileIcon, KindFromNameAndType) {
  struct Case {
    std::string_view name, mime;
    Kind kind;
    std::string_view label;
  };
  // "notes.txt" sent as application/pdf shows that a known extension wins over the type, and
  // "scan" shows the type used when there is no extension.
  const Case cases[] = {
      {"Report.PDF", "application/octet-stream", Kind::Pdf, "PDF"},
      {"scan", "application/pdf", Kind::Pdf, "PDF"},
      {"scan", "Text/Plain; charset=utf-8", Kind::Text, "TXT"},
      {"scan", "  application/VND.MS-EXCEL  ", Kind::Spreadsheet, "XLS"},
      {"notes.txt", "application/pdf", Kind::Text, "TXT"},
      {"letter.docx", "", Kind::Document, "DOC"},
      {"deck.pages", "", Kind::Document, "PAGES"},
      {"budget.numbers", "", Kind::Spreadsheet, "NUM"},
      {"talk.KEY", "", Kind::Presentation, "KEY"},
      {"invite.ical", "", Kind::Calendar, "ICS"},
      {"old.vcs", "", Kind::Calendar, "VCS"},
      {"page.htm", "", Kind::Web, "HTML"},
      {"README.markdown", "", Kind::Text, "MD"},
      {"x.pptx", "", Kind::Presentation, "PPT"},
      {"data.json", "", Kind::Other, "JSON"},
      {"archive.tar.gz", "", Kind::Other, "GZ"},
      {"file.backup", "", Kind::Other, ""},
      {"name.", "", Kind::Other, ""},
      {"name", "", Kind::Other, ""},
      {"name", "application/octet-stream", Kind::Other, ""},
      // An unknown extension falls back to the type; the fallback's label is the table's.
      {"photo.jpg", "text/csv", Kind::Spreadsheet, "CSV"},
      {"photo.jpg", "image/jpeg", Kind::Other, "JPG"},
      // The label is taken from a file name only when it is plain letters and digits.
      {"evil.<b>", "", Kind::Other, ""},
      {"evil.a\"b", "", Kind::Other, ""},
      {"evil.\xc3\xa9t\xc3\xa9", "", Kind::Other, ""},
      // Only the essence before ";" is compared, and exactly.
      {"x", "text/plainx", Kind::Other, ""},
      {"x", "; text/plain", Kind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.mime));
    EXPECT_EQ(kind(c.name, c.mime), (FileKind{c.kind, std::string(c.label)}));
  }
}

TEST(FileIcon, SvgPieces) {
  struct Case {
    std::string_view name, colour;
    // These strings are both the expected values and the switches: an empty one means that the
    // element must be absent.
    std::string_view band;   // the rect's fill; empty for no band
    std::string_view label;  // empty for no text element
    std::string_view font_size;
    std::string_view label_fill;
    std::string_view stroke;
  };
  // Labels of three, four and five letters reach each font size. With a band the label is dark;
  // without one it takes the cleaned outline colour, as "data.json" does.
  const Case cases[] = {
      {"a.pdf", "currentColor", "#d0675e", "PDF", "5.6", "#121214", "currentColor"},
      {"a.html", "#333", "#5aa8c2", "HTML", "4.6", "#121214", "#333"},
      {"deck.pages", "#333", "#6f8fd6", "PAGES", "3.8", "#121214", "#333"},
      {"data.json", "rgb(1, 2, 3)", "", "JSON", "4.6", "rgb(1, 2, 3)", "rgb(1, 2, 3)"},
      {"file.backup", "red", "", "", "", "", "red"},
      {"a.pdf", "red;x:url(y)", "#d0675e", "PDF", "5.6", "#121214", "redxurl(y)"},
      {"a.zz", "\"/><script>alert(1)</script>", "", "ZZ", "5.6", "scriptalert(1)script",
       "scriptalert(1)script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.colour));
    const std::string out = svg(c.name, "", c.colour);
    std::vector<Element> el;
    // Ends the test on malformed output, and the size check after it keeps the indexing below in
    // range.
    ASSERT_TRUE(read_xml(out, el)) << out;
    ASSERT_GE(el.size(), 3u);
    EXPECT_EQ(el[0].name, "svg");
    EXPECT_EQ(el[0].attributes,
              (std::map<std::string, std::string>{{"xmlns", "http://www.w3.org/2000/svg"},
                                                  {"width", "20"},
                                                  {"height", "24"},
                                                  {"viewBox", "0 0 20 24"},
                                                  {"aria-hidden", "true"}}));
    // The attribute map has lost their order, so the opening tag is also compared as text.
    EXPECT_TRUE(out.starts_with(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"24\" viewBox=\"0 0 20 "
        "24\" aria-hidden=\"true\"><path "));
    // Looking up a missing attribute gives an empty string, which then shows up as a mismatch.
    EXPECT_EQ(el[1].attributes["stroke"], c.stroke);
    EXPECT_EQ(el[2].attributes["stroke"], c.stroke);
    // The root and the two outline paths take places 0 to 2. The optional pieces follow, band
    // before label, and `next` moves on for each one found.
    std::size_t next = 3;
    if (!c.band.empty()) {
      ASSERT_GT(el.size(), next);
      EXPECT_EQ(el[next].name, "rect");
      EXPECT_EQ(el[next].attributes["fill"], c.band);
      ++next;
    }
    if (!c.label.empty()) {
      ASSERT_GT(el.size(), next);
      EXPECT_EQ(el[next].name, "text");
      EXPECT_EQ(el[next].text, c.label);
      EXPECT_EQ(el[next].attributes["font-size"], c.font_size);
      EXPECT_EQ(el[next].attributes["fill"], c.label_fill);
      ++next;
    }
    // Nothing may follow the expected pieces: "a.pdf" has five elements, "data.json" four and
    // "file.backup" three.
    EXPECT_EQ(el.size(), next);
  }
}

// Whatever the file name and type, the icon is well formed, uses only the four drawing elements
// and refers to nothing outside itself.
TEST(FileIcon, SvgIsInertForHostileNames) {
  // Some names fail the label rule by length ("x.<script>"), others by their characters though
  // short enough ("x.a>b"). In "<img src=x>.txt" the extension is good and the rest of the name
  // must leave no trace.
  const std::string_view names[] = {"a.pdf",
                                    "x.<script>",
                                    "x.svg\"onload=\"alert(1)",
                                    "x.js",
                                    "x.&amp;",
                                    "x.a>b",
                                    "<img src=x>.txt",
                                    "javascript:alert(1).html",
                                    "",
                                    "x.\r\n",
                                    "x.json",
                                    "x.xlsx",
                                    "x.ods",
                                    "x.md",
                                    "x.ics"};
  // With "text/html" the names without a known extension get a band too. The last type starts like
  // a known one but must not match it.
  const std::string_view types[] = {"", "text/html", "image/svg+xml", "text/plain\"><script>"};
  for (auto name : names) {
    for (auto type : types) {
      SCOPED_TRACE(std::string(name) + " / " + std::string(type));
      // The outline colour is held fixed, so differences between the icons come from the name and
      // type alone.
      const std::string out = svg(name, type, "currentColor");
      std::vector<Element> el;
      ASSERT_TRUE(read_xml(out, el)) << out;
      for (const auto& e : el) {
        EXPECT_TRUE(e.name == "svg" || e.name == "path" || e.name == "rect" || e.name == "text")
            << e.name;
        for (const auto& [attr, value] : e.attributes) {
          // Attributes that begin with "on" are event handlers in SVG. The search for "href" finds
          // the prefixed "xlink:href" as well.
          EXPECT_FALSE(attr.starts_with("on")) << attr;
          EXPECT_EQ(attr.find("href"), std::string::npos) << attr;
          EXPECT_EQ(value.find("url("), std::string::npos) << value;
          EXPECT_EQ(value.find("javascript"), std::string::npos) << value;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorel::file_icon
