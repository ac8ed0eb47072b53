/*
 * Feeds literal replies to the reader's four entry points and compares the trees, errors, codes
 * and keys that come back. Most tests are tables: a local Case struct, a vector of inputs with the
 * result wanted, and a loop that prints the input or its label when a check fails. The tree tests
 * come first, since the multistatus ones rest on parse giving the right namespaces and text;
 * status lines and href keys follow on their own. No state passes between tests, so they can run
 * in any order, and nothing is read from a network or a file.
 */
#include "core/content/calendar/dav/dav.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::calendar::sources::dav {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void. A failed parse is
// recorded with its message and an empty Node goes back, so the caller's comparisons still run.
// The Node is a copy and does not depend on the Result it came from.
Node parsed(const Result<Node>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : Node{};
}

// Opens all the elements before closing any, so depth is the deepest level reached: 2 gives
// <e><e></e></e>. Zero gives an empty string.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<e>";
  for (std::size_t i = 0; i < depth; ++i) s += "</e>";
  return s;
}

TEST(DavParse, TextJoinsRunsReferencesAndCdataInOrder) {
  const Node n = parsed(parse("<a>one<b/>two<![CDATA[<x>&amp;</x>]]></a>"));
  // The reader appends each run to whichever element is open, so the text on both sides of <b/>
  // joins with no separator. Inside the CDATA section &amp; is plain characters and stays five of
  // them.
  EXPECT_EQ(n.text, "onetwo<x>&amp;</x>");
  ASSERT_EQ(n.children.size(), 1u);
  EXPECT_EQ(n.children[0].name, "b");

  struct Case {
    std::string xml;
    std::string text;
  };
  // In the first case &amp; becomes & and the result is not scanned again, so "lt;" stays as
  // letters. In the last one the byte order mark lands between the wrapper and <a>, where text is
  // dropped, and the parser's fixed UTF-8 overrides the declared encoding; read as ISO-8859-1, the
  // two bytes would become two characters.
  const std::vector<Case> cases = {
      {"<a>&amp;lt;</a>", "&lt;"},      // references resolve once
      {"<a>x&undeclared;y</a>", "xy"},  // an unknown entity adds nothing
      {"<a>&#x41;&#66;&lt;&gt;&apos;&quot;</a>", "AB<>'\""},
      {"<a>&#x1F600;</a>", "\xF0\x9F\x98\x80"},
      {"<a>l1\r\nl2\rl3</a>", "l1\nl2\nl3"},  // end-of-line handling in text
      {"<a><![CDATA[BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n]]></a>",
       "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},  // but not inside CDATA
      {"<a> \n spaced \t</a>", " \n spaced \t"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
       "\xC3\xA9"},  // the text is UTF-8 whatever the declaration says
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(parse(c.xml)).text, c.text) << c.xml;
}

TEST(DavParse, AttributesAreNormalisedAndKeyedByLocalName) {
  // Binding the returned Node to a const reference keeps the temporary alive to the end of the
  // test.
  const Node& n =
      parsed(parse("<d:a xmlns:d=\"DAV:\" xmlns=\"urn:x\" d:k=\"a\r\nb\tc\" plain='&lt;&#65;'/>"));
  // Declarations stay in the list beside ordinary attributes, and the vector comparison checks
  // their order too. In k the CR LF counts as one line break and so gives one space, and the tab
  // gives another: "a\r\nb\tc" reads as "a b c".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"d", "DAV:"}, {"xmlns", "urn:x"}, {"k", "a b c"}, {"plain", "<A"}};
  EXPECT_EQ(n.attrs, want);
  EXPECT_EQ(n.attr("k"), "a b c");
  EXPECT_FALSE(n.attr("missing"));
}

TEST(DavParse, PrefixesResolveThroughNestedDeclarations) {
  // Each case: a document, the path of local names from the root to one element, and the
  // namespace that element must get.
  struct Case {
    std::string xml;
    std::vector<std::string> path;
    std::string ns;
  };
  // Lookup runs from the innermost declaration outwards and stops at the first match. That is why
  // xmlns='' gives an empty namespace instead of falling through to the outer DAV:. In the d:b
  // case with an unprefixed <c/>, the inner declaration binds only d, so c still takes the outer
  // default.
  const std::vector<Case> cases = {
      {"<D:a xmlns:D='DAV:'><D:b/></D:a>", {"b"}, "DAV:"},
      {"<a xmlns='DAV:'><b/></a>", {"b"}, "DAV:"},
      {"<x:a xmlns:x='DAV:'><x:b/></x:a>", {"b"}, "DAV:"},
      {"<a xmlns='DAV:'><b xmlns='urn:other'><c/></b></a>", {"b", "c"}, "urn:other"},
      {"<a xmlns='DAV:'><b xmlns='urn:other'/><c/></a>", {"c"}, "DAV:"},  // scope ends
      {"<a xmlns='DAV:'><b xmlns=''><c/></b></a>", {"b", "c"}, ""},       // undeclared
      {"<d:a xmlns:d='DAV:'><d:b xmlns:d='urn:cal'><d:c/></d:b></d:a>", {"b", "c"}, "urn:cal"},
      {"<d:a xmlns:d='DAV:'><d:b xmlns:d='urn:cal'/><d:c/></d:a>", {"c"}, "DAV:"},
      {"<a xmlns:d='DAV:'><e:b/></a>", {"b"}, ""},  // never declared
      {"<a xmlns='DAV:'><d:b xmlns:d='urn:cal'><c/></d:b></a>", {"b", "c"}, "DAV:"},
      {"<a><b xml:lang='en'/></a>", {"b"}, ""},
  };
  for (const Case& c : cases) {
    const Node root = parsed(parse(c.xml));
    // The pointer walks down inside root, which has to stay alive and unchanged until the
    // namespace is compared.
    const Node* n = &root;
    for (const std::string& step : c.path) {
      const Node* next = nullptr;
      // There is no break, so the last child of that name would win; the documents above have no
      // siblings sharing a name, so each step has one candidate.
      for (const Node& child : n->children)
        if (child.name == step) next = &child;
      // This has to be an ASSERT, because next is dereferenced right after. It leaves the whole
      // test, so the cases after a failing one do not run.
      ASSERT_NE(next, nullptr) << c.xml << " has no " << step;
      n = next;
    }
    EXPECT_EQ(n->ns, c.ns) << c.xml;
  }
}

TEST(DavParse, LookupsMatchNamespaceAndNameOnly) {
  const Node& n =
      parsed(parse("<a xmlns:d='DAV:' xmlns:D='DAV:' xmlns:c='urn:cal'>"
                   "<d:href>1</d:href><u:href>x</u:href><c:href>y</c:href><D:href> 2 </D:href>"
                   "<href>z</href></a>"));
  std::vector<std::string> texts;
  // The prefixes d and D are different names bound to the same namespace, so both elements match.
  // The text field is raw, hence " 2 " with its spaces, while child_text trims.
  for (const Node& h : n.all(kDav, "href")) texts.push_back(h.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"1", " 2 "}));
  EXPECT_EQ(n.child_text("urn:cal", "href"), "y");
  // Both <u:href> and the plain <href> end up with an empty namespace, and the first in document
  // order answers.
  EXPECT_EQ(n.child_text("", "href"), "x");  // the undeclared prefix u and no default alike
  EXPECT_EQ(n.child(kDav, "HREF"), nullptr);
}

TEST(DavParse, MalformedAndHostileRepliesFailInTheirOwnWords) {
  struct Case {
    std::string xml;
    std::string error;  // the whole text, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"", "WebDAV reply: no XML"},
      {"<?xml version='1.0'?>\n<!-- nothing -->\n  ", "WebDAV reply: no XML"},
      {"<a><b></b>", "WebDAV reply: unclosed XML"},
      {"<a><b/>", "WebDAV reply: unclosed XML"},
      {"<a/><b>", "WebDAV reply: unclosed XML"},
      {"<a></b>", "WebDAV reply: mismatched tag (line 1, column 6)"},
      {"<a>\n <b></a>", "WebDAV reply: mismatched tag (line 2, column 7)"},
      {"</a>", "WebDAV reply: unbalanced XML"},
      {"<?xml version='1.0'?>\n</a><a/>", "WebDAV reply: unbalanced XML"},
      {"<a/></b>", "WebDAV reply: unbalanced XML"},
      {"<a></a></_>", "WebDAV reply: unbalanced XML"},
      {"<a/>fish & chips", "WebDAV reply: not well-formed…"},
      {"<!DOCTYPE a [<!ENTITY x 'open>]><a/>", "WebDAV reply: unclosed token…"},
      {"<a>fish & chips</a>", "WebDAV reply: not well-formed…"},
      {"<a>&#0;</a>", "WebDAV reply: reference to invalid character number…"},
      {"<a>&#x110000;</a>", "WebDAV reply: reference to invalid character number…"},
      {"<a\xFF/>", "WebDAV reply: not well-formed…"},
      {"<a><b\xC3\x28/></a>", "WebDAV reply: not well-formed…"},
      {"<a>\xC0\xAF</a>", "WebDAV reply: not well-formed…"},
      {nested(kMaxDepth + 1), "WebDAV reply: nested deeper than 100 elements"},
      {std::string(kMaxReplyBytes + 1, ' '), "WebDAV reply: larger than 64 MB"},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.xml);
    // Only the first 80 bytes are printed, because one case is over 64 MB long.
    ASSERT_FALSE(r.has_value()) << c.xml.substr(0, 80);
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    // The mark is one character but several bytes in UTF-8, so its length is taken from a string
    // instead of being written as 1.
    if (c.error.ends_with("…")) {
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(r.error().text().starts_with(start)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.xml.substr(0, 80);
    }
  }
}

TEST(DavParse, BoundsLetRealRepliesThroughAndStopFloods) {
  // The deepest nesting allowed. When the hundredth element opens, the stack holds the sentinel
  // and 99 others, which is not above the limit; one more element fails in the table of errors
  // above.
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  // A big calendar-data text is fine; what costs memory out of proportion is element count.
  const std::string big = "<a>" + std::string(8u << 20, 'x') + "</a>";
  // Text adds nothing to the item count; only the size of the whole reply bounds it.
  EXPECT_EQ(parsed(parse(big)).text.size(), 8u << 20);
  std::string flood = "<a>";
  // The root counts as an item too, so these children make 500,001 and the last one crosses the
  // limit. The text is only about 2 MB, so the size limit cannot be what stops it.
  for (std::size_t i = 0; i < kMaxItems; ++i) flood += "<b/>";
  flood += "</a>";
  const auto r = parse(flood);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "WebDAV reply: more than 500000 elements and attributes");
}

TEST(DavParse, KeepsTheFirstTopLevelElementAndDropsWhatFollows) {
  // Text is dropped when no element is open, and a second top-level element is dropped when it
  // closes. Both are still parsed, so what follows <a> must be well formed even though it is not
  // kept.
  const Node n = parsed(parse("\n <!-- c --><?pi x?><a>in</a><b>more</b>trailing junk"));
  EXPECT_EQ(n.name, "a");
  EXPECT_EQ(n.text, "in");
  EXPECT_TRUE(parse("<!DOCTYPE html><a/>").has_value());
}

// A document type is read past, never honoured: nothing it declares is expanded (an entity bomb
// reads as nothing), fetched or defaulted. Of an attribute given twice in one tag, the first
// stays; one without a quoted value, or whose value does not normalise, is left out.
TEST(DavParse, DocumentTypesAreIgnoredAndUnusableAttributesLeftOut) {
  // Each entity names the one before it ten times, so l9 would expand to 10^9 copies of "ha", two
  // billion characters. With the declarations blanked l9 is an unknown entity, which is skipped,
  // and only x and y remain.
  const std::string laughs = [] {
    std::string dtd = "<!ENTITY l0 'ha'>";
    for (int i = 1; i < 10; ++i) {
      dtd += "<!ENTITY l" + std::to_string(i) + " '";
      for (int j = 0; j < 10; ++j) dtd += "&l" + std::to_string(i - 1) + ";";
      dtd += "'>";
    }
    return "<?xml version='1.0'?><!DOCTYPE a [" + dtd + "]><a>x&l9;y</a>";
  }();
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string xml;
    std::string text;  // of the root, or of its first child when the root has one
    Attrs attrs;       // the same element's
  };
  // A name is noted before its value is judged, so in the last case the bad first k also rules out
  // k='2' as a repeat, and only i stays. A quoted '>' does not end the tag, which is why t keeps
  // ">x". The "]>" inside the comment does not end the document type either, because expat finds
  // that end, not a text search. Lookalike tags in comments and CDATA sections are passed over, so
  // their repeats are left alone.
  const std::vector<Case> cases = {
      {laughs, "xy", {}},
      {"<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;</a>", "", {}},
      {"<!DOCTYPE a [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/x'> %p;]><a>t</a>", "t", {}},
      {"\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE a SYSTEM "
       "'http://127.0.0.1:1/dtd' [\n<!-- ]> --><!ATTLIST a d CDATA 'dflt'>\n]>\n<a>ok</a>",
       "ok",
       {}},
      {"<!DOCTYPE html><a/>", "", {}},
      {"<a b='1' c='2' b='3' c=\"4\" d='5'/>", "", {{"b", "1"}, {"c", "2"}, {"d", "5"}}},
      {"<a><b t='>x' t='y'\n t='z'>in</b></a>", "in", {{"t", ">x"}}},
      {"<a><!-- <b x='1' x='2'> --><![CDATA[<b y='1' y='2'>]]><b x='1' x='2'/></a>",
       "",
       {{"x", "1"}}},
      {"<a b>t</a>", "t", {}},
      {"<a b c='1' d/>", "", {{"c", "1"}}},
      {"<a b=1 c='2' d=>t</a>", "t", {{"c", "2"}}},
      {"<a u='x&undeclared;y' k='v'/>", "", {{"k", "v"}}},
      {"<a r='&#xZZ;' s='&#0;' t='a & b' w='&#x110000;' v='&lt;&#x0000041;'/>", "", {{"v", "<A"}}},
      {"<a b='<' c='d'/>", "", {{"c", "d"}}},
      {"<a><b k='&nope;' k='2' j=\"&amp\" i='ok'>in</b></a>", "in", {{"i", "ok"}}},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.xml);
    ASSERT_TRUE(r.has_value()) << c.xml.substr(0, 80) << ": " << r.error().text();
    // The reference points into r, so r must outlive the checks below.
    const Node& n = r->children.empty() ? *r : r->children.front();
    EXPECT_EQ(n.text, c.text) << c.xml.substr(0, 80);
    EXPECT_EQ(n.attrs, c.attrs) << c.xml.substr(0, 80);
  }
  // Of two declarations of one prefix, the first binds it.
  const auto twice = parse("<d:a xmlns:d='DAV:' xmlns:d='urn:other'><d:b/></d:a>");
  // The second declaration is blanked before expat sees it; expat refuses a tag that repeats an
  // attribute. Had both reached the list of bindings, the later one would have won, since lookup
  // starts from the end.
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->ns, kDav);
  EXPECT_EQ(twice->attrs, (Attrs{{"d", "DAV:"}}));
}

// The response of a multistatus reply reduced to what the tests compare.
struct Seen {
  std::string href;
  std::optional<uint16_t> status;
  std::vector<std::string> props;  // "ns name" of each property
  bool operator==(const Seen&) const = default;
};

// Keeps the order of responses and properties but drops each property's text, attributes and
// children, so a test that cares about values has to check them separately.
std::vector<Seen> seen(const MultiStatus& ms) {
  std::vector<Seen> out;
  for (const Response& r : ms.responses) {
    Seen s{r.href, r.status, {}};
    for (const Node& p : r.props) s.props.push_back(p.ns + " " + p.name);
    out.push_back(s);
  }
  return out;
}

TEST(DavMultistatus, ReadsWhatServersSend) {
  struct Case {
    std::string label;
    std::string xml;
    std::vector<Seen> responses;
    std::optional<std::string> sync_token;
  };
  // The status of a propstat is looked up before its properties are taken, so it may stand before
  // or after the prop. A propstat whose status is absent, blank or outside 200 to 299 adds
  // nothing, yet its response stays. A response goes only for want of a usable first href: a blank
  // one is not replaced by the /later that follows it. The status "404" has a single word, so it
  // gives no code, but /odd is still listed.
  const std::vector<Case> cases = {
      {"radicale",
       R"(<?xml version='1.0' encoding='utf-8'?>
<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><response><href>/user/cal/</href><propstat><prop><resourcetype><collection /><C:calendar /></resourcetype><getctag xmlns="http://calendarserver.org/ns/">"abc"</getctag></prop><status>HTTP/1.1 200 OK</status></propstat><propstat><prop><C:calendar-color /></prop><status>HTTP/1.1 404 Not Found</status></propstat></response><response><href>/user/cal/a%2Fb%40c.ics</href><propstat><prop><getetag>"1"</getetag></prop><status>HTTP/1.1 200 OK</status></propstat></response><sync-token>http://radicale.org/ns/sync/7</sync-token></multistatus>)",
       {{"/user/cal/",
         std::nullopt,
         {"DAV: resourcetype", "http://calendarserver.org/ns/ getctag"}},
        {"/user/cal/a%2Fb%40c.ics", std::nullopt, {"DAV: getetag"}}},
       "http://radicale.org/ns/sync/7"},
      {"prefixed, whitespace, absolute href",
       "<d:multistatus xmlns:d='DAV:' xmlns:cal='urn:ietf:params:xml:ns:caldav'>\n"
       "  <d:response>\n    <d:href>\n https://dav.example.com/c/1.ics \n</d:href>\n"
       "    <d:propstat><d:status>HTTP/1.1 200 OK</d:status>\n"
       "      <d:prop><d:getetag>W/\"x\"</d:getetag><cal:calendar-data/></d:prop>\n"
       "    </d:propstat>\n  </d:response>\n</d:multistatus>",
       {{"https://dav.example.com/c/1.ics",
         std::nullopt,
         {"DAV: getetag", "urn:ietf:params:xml:ns:caldav calendar-data"}}},
       std::nullopt},
      {"200 and 404 propstats, missing and empty propstats",
       "<D:multistatus xmlns:D='DAV:'><D:response><D:href>/1</D:href>"
       "<D:propstat><D:prop><D:getetag>e</D:getetag></D:prop><D:status>HTTP/1.1 200 "
       "OK</D:status></D:propstat>"
       "<D:propstat><D:prop><C:calendar-data xmlns:C='urn:ietf:params:xml:ns:caldav'/></D:prop>"
       "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
       "<D:propstat><D:prop><D:displayname>no status</D:displayname></D:prop></D:propstat>"
       "<D:propstat><D:prop><D:owner>blank status</D:owner></D:prop><D:status> </D:status>"
       "</D:propstat>"
       "<D:propstat><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
       "<D:propstat/></D:response></D:multistatus>",
       {{"/1", std::nullopt, {"DAV: getetag"}}},
       std::nullopt},
      {"missing and blank hrefs, removed members",
       "<multistatus xmlns='DAV:'>"
       "<response><propstat><prop><getetag>1</getetag></prop><status>HTTP/1.1 200 "
       "OK</status></propstat></response>"
       "<response><href>  </href><href>/later</href></response>"
       "<response><href>/gone.ics</href><status>HTTP/1.1 404 Not Found</status></response>"
       "<response><href>/odd</href><status>404</status></response>"
       "<response><x:href xmlns:x='urn:not-dav'>/other-ns</x:href></response>"
       "<sync-token> \n </sync-token></multistatus>",
       {{"/gone.ics", 404, {}}, {"/odd", std::nullopt, {}}},
       std::nullopt},
      {"only direct children of the root count",
       "<multistatus xmlns='DAV:'><wrapper><response><href>/deep</href></response>"
       "<sync-token>deep</sync-token></wrapper><sync-token> t1 </sync-token>"
       "<sync-token>t2</sync-token></multistatus>",
       {},
       "t1"},
  };
  for (const Case& c : cases) {
    const auto ms = multistatus(c.xml);
    ASSERT_TRUE(ms.has_value()) << c.label << ": " << ms.error().text();
    EXPECT_EQ(seen(*ms), c.responses) << c.label;
    EXPECT_EQ(ms->sync_token, c.sync_token) << c.label;
  }
}

TEST(DavMultistatus, PropertyLookupsReadTrimmedTextAndHrefs) {
  const auto ms = multistatus(
      "<multistatus xmlns='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'><response>"
      "<href>/principal/</href><propstat><status>HTTP/1.1 200 OK</status><prop>"
      "<current-user-principal><href> /p/me/ </href><href>/p/other/</href>"
      "</current-user-principal>"
      "<C:calendar-home-set><href>  </href><href>/h/</href></C:calendar-home-set>"
      "<displayname>\u00A0Work\u2003</displayname><getetag>   </getetag>"
      "<C:calendar-data><![CDATA[BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n]]></C:calendar-data>"
      "</prop></propstat></response></multistatus>");
  ASSERT_TRUE(ms.has_value()) << ms.error().text();
  // Guards the indexing on the next line.
  ASSERT_EQ(ms->responses.size(), 1u);
  const Response& r = ms->responses[0];
  EXPECT_EQ(r.prop_href(kDav, "current-user-principal"), "/p/me/");
  EXPECT_FALSE(r.prop_href(kCalDav, "calendar-home-set"));  // only the first href counts
  // The property is there but holds only text, which is not taken for an href.
  EXPECT_FALSE(r.prop_href(kDav, "displayname"));
  EXPECT_FALSE(r.prop_href(kDav, "missing"));
  // The trimming covers Unicode spaces as well: a no-break space stands before the word and an em
  // space after it.
  EXPECT_EQ(r.prop_text(kDav, "displayname"), "Work");
  EXPECT_FALSE(r.prop_text(kDav, "getetag"));
  // The CR LF between the lines survives because CDATA is copied from the input bytes; the final
  // one goes with the trimming.
  EXPECT_EQ(r.prop_text(kCalDav, "calendar-data"), "BEGIN:VCALENDAR\r\nEND:VCALENDAR");
  EXPECT_EQ(r.prop(kDav, "calendar-data"), nullptr);
}

TEST(DavMultistatus, DefaultNamespaceAndPrefixReadTheSame) {
  const auto a = multistatus(
      "<multistatus xmlns='DAV:'><response><href>/a</href><propstat><prop><getetag>1</getetag>"
      "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>");
  const auto b = multistatus(
      "<q:multistatus xmlns:q='DAV:'><q:response><q:href>/a</q:href><q:propstat><q:prop>"
      "<q:getetag>1</q:getetag></q:prop><q:status>HTTP/1.1 200 OK</q:status></q:propstat>"
      "</q:response></q:multistatus>");
  // Both results are dereferenced below, so the test stops here if either failed.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(seen(*a), seen(*b));
  // The comparison above sees only namespaces and names, so the value is read from each reply
  // here.
  EXPECT_EQ(a->responses[0].prop_text(kDav, "getetag"), "1");
  EXPECT_EQ(b->responses[0].prop_text(kDav, "getetag"), "1");
}

TEST(DavMultistatus, OtherRootsFailNamingTheRoot) {
  struct Case {
    std::string xml;
    std::string error;
  };
  // The message carries the local name alone, so a multistatus root in another namespace, or in
  // none, reads as "expected multistatus, got multistatus". In the last case parse fails first and
  // its error comes through unchanged, before the root is looked at.
  const std::vector<Case> cases = {
      {"<html><body>Bad gateway</body></html>", "WebDAV reply: expected multistatus, got html"},
      {"<x:multistatus xmlns:x='urn:not-dav'/>",
       "WebDAV reply: expected multistatus, got multistatus"},
      {"<multistatus/>", "WebDAV reply: expected multistatus, got multistatus"},
      {"<D:error xmlns:D='DAV:'><D:valid-sync-token/></D:error>",
       "WebDAV reply: expected multistatus, got error"},
      {"<multistatus xmlns='DAV:'><response>", "WebDAV reply: unclosed XML"},
  };
  for (const Case& c : cases) {
    const auto r = multistatus(c.xml);
    ASSERT_FALSE(r.has_value()) << c.xml;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A root without responses is a valid, empty result and not an error.
  const auto empty = multistatus("<multistatus xmlns='DAV:'/>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->responses.empty());
}

TEST(DavStatusCode, ReadsTheSecondWord) {
  struct Case {
    std::string line;
    std::optional<uint16_t> code;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 207 Multi-Status", 207},
      {"  HTTP/1.1\t\t404  ", 404},
      {"HTTP/1.1 +200 OK", 200},
      {"HTTP/1.1 0200 OK", 200},
      {"HTTP/1.1 65535", 65535},
      {"HTTP/1.1 65536 Big", std::nullopt},
      {"207", std::nullopt},
      {"", std::nullopt},
      {"HTTP/1.1 2OO OK", std::nullopt},
      {"HTTP/1.1 + OK", std::nullopt},
      {"HTTP/1.1 -200 OK", std::nullopt},
      {"HTTP/1.1\u00A0200 OK", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(status_code(c.line), c.code) << c.line;
}

TEST(DavHrefKey, PathWithEveryEscapeDecoded) {
  struct Case {
    std::string href;
    std::string key;
  };
  // The path starts at the first slash after the host; with no slash the key is "/" and even a
  // query is dropped. Decoding happens once, so a%2Fb and a/b share a key, as do 100% and 100%25,
  // while %zz and %4 are not escapes and stay. Each byte that is not UTF-8 becomes its own U+FFFD,
  // so %FF%c3 gives two. Letter case, a final slash and dot segments are kept, so /cal and /cal/
  // are different keys.
  const std::vector<Case> cases = {
      {"https://dav.example.com/cal/a.ics", "/cal/a.ics"},
      {"/cal/a.ics", "/cal/a.ics"},
      {"https://dav.example.com", "/"},
      {"https://dav.example.com?x", "/"},
      {"http://h:8080/c/?q=1#f", "/c/?q=1#f"},
      {"/cal/", "/cal/"},
      {"/cal", "/cal"},
      {"/cal/me%40example.com/x.ics", "/cal/me@example.com/x.ics"},
      {"/cal/%7euser/%C3%A9t%c3%a9.ics", "/cal/~user/\xC3\xA9t\xC3\xA9.ics"},
      {"/cal/a%2Fb.ics", "/cal/a/b.ics"},
      {"/cal/a%2fb.ics", "/cal/a/b.ics"},
      {"/cal/a%3Fb%23c%25d", "/cal/a?b#c%d"},
      {"/cal/100%", "/cal/100%"},
      {"/cal/100%25", "/cal/100%"},
      {"/cal/%zz%4", "/cal/%zz%4"},
      {"/cal/%FF%c3", "/cal/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/cal/\xFF", "/cal/\xEF\xBF\xBD"},
      {"/cal/a b%20c", "/cal/a b c"},
      {"/Cal/./../x", "/Cal/./../x"},
  };
  for (const Case& c : cases) EXPECT_EQ(href_key(c.href), c.key) << c.href;
}

}  // namespace
}  // namespace vorel::calendar::sources::dav
