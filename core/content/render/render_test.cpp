// Tests of the thread renderer: plain text as HTML, choosing the body, the attachment list and
// which attachments a message lists, inline parts, the document frame, message elements with
// badges, clips and files, saving attachments, event descriptions and content beyond text.
#include "core/content/render/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/render/escape.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::render {
namespace {

using model::MessageId;

// Each line feed gains a carriage return without looking at what stands before it, so callers pass
// bare "\n" text; a "\r\n" given here would come out as "\r\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The body is put in before the conversion, so its own line feeds become CRLF as well, and one
// more line end follows it. A body of "a" therefore reaches the parser as "a\r\n", which is why
// the exact HTML comparisons below may end in "\r\n".
std::string simple(std::string_view type, std::string_view body) {
  return crlf(fmt::format(
      "From: a@x.test\nTo: b@x.test\nSubject: s\nMIME-Version: 1.0\nContent-Type: {}\n\n{}\n", type,
      body));
}

// An HTML body with an inline logo, a PDF, a 2 KB attachment without a name, an unnamed
// invitation and a named one.
const std::string kMixed = crlf(
    "From: a@x.test\n"
    "To: b@x.test\n"
    "Subject: s\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=outer\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=alt\n"
    "\n"
    "--alt\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "plain version\n"
    "--alt\n"
    "Content-Type: multipart/related; boundary=rel\n"
    "\n"
    "--rel\n"
    "Content-Type: text/html; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "<p>Caf=E9 <img src=3D\"cid:logo@x\"></p>\n"
    "--rel\n"
    "Content-Type: image/png\n"
    "Content-ID:  <logo@x> \n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgo=\n"
    "--rel--\n"
    "--alt--\n"
    "--outer\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0=\n"
    "--outer\n"
    "Content-Type: application/octet-stream\n"
    "Content-Disposition: attachment\n"
    "\n" +
    std::string(2048, 'z') +
    "\n"
    "--outer\n"
    "Content-Type: text/calendar; method=REQUEST\n"
    "\n"
    "BEGIN:VCALENDAR\n"
    "END:VCALENDAR\n"
    "--outer\n"
    "Content-Type: TEXT/Calendar\n"
    "Content-Disposition: attachment; filename=\"invite.ics\"\n"
    "\n"
    "BEGIN:VCALENDAR\n"
    "--outer--\n");

// Each line ends in its own <br>, and a final line end opens no further line, so "a" and "a\n"
// give the same result. A lone carriage return is no line break and is written as a reference.
// Only a ">" in the first column makes a quote: " >not" starts with a blank and stays ordinary
// text.
TEST(RenderText, PlainTextAsHtml) {
  struct Case {
    std::string_view text, html;
  } cases[] = {
      {"", ""},
      {"a", "a<br>"},
      {"a\n", "a<br>"},
      {"a\r\nb\r\n", "a<br>b<br>"},
      {"a\n\nb", "a<br><br>b<br>"},
      {"a\rb", "a&#13;b<br>"},
      {"> quoted <x>\n >not",
       R"(<span class="vorel-quote">&gt;&#32;quoted&#32;&lt;x&gt;</span><br>&#32;&gt;not<br>)"},
  };
  // The cases hold only the inner HTML; the wrapping div is added here, so the empty text still
  // has to give an empty div.
  for (const auto& c : cases)
    EXPECT_EQ(text_to_html(c.text), fmt::format(R"(<div class="vorel-plain">{}</div>)", c.html))
        << c.text;
}

TEST(RenderBody, ChoosesTheHtmlBodyElseTheTextElseNothing) {
  // The alternatives hold a plain version too, and the HTML inside the related part wins. The byte
  // E9, quoted-printable in ISO-8859-1, has to arrive as the UTF-8 "é", while the cid: address is
  // still the one the mail wrote: it gains its message id only when a thread is rendered.
  EXPECT_EQ(body_html(kMixed), "<p>Café <img src=\"cid:logo@x\"></p>");
  EXPECT_EQ(body_html(simple("text/plain; charset=utf-8", "hi & bye")),
            R"(<div class="vorel-plain">hi&#32;&amp;&#32;bye<br></div>)");
  // An empty message counts as an empty text and gives the empty div, unlike the message below
  // that holds only an attachment, where the result is an empty string.
  EXPECT_EQ(body_html(""), R"(<div class="vorel-plain"></div>)");
  // Only an attachment: no body at all.
  EXPECT_EQ(body_html(simple("image/png", "x")), "");
  // Invalid UTF-8 in a UTF-8 part is replaced, not passed on.
  EXPECT_EQ(body_html(simple("text/html; charset=utf-8", "a\xff")), "a\xEF\xBF\xBD\r\n");
}

TEST(RenderAttachments, ListsEveryNonBodyPart) {
  // Each size is that of the decoded content. The twelve base64 characters of the logo, one of
  // them padding, give 8 bytes. The first invitation is 15 + 2 + 13 = 30 bytes, as the line end
  // before a boundary belongs to the boundary. The last number is the part's place among the parts
  // that are not the body, and is what attachment_bytes and the x-attachment: links go by.
  std::vector<Attachment> expected = {
      {"attachment", "image/png", std::string("logo@x"), 8, 0},
      {"report.pdf", "application/pdf", std::nullopt, 5, 1},
      {"attachment", "application/octet-stream", std::nullopt, 2048, 2},
      {"attachment", "text/calendar", std::nullopt, 30, 3},
      // The type as the message writes it.
      {"invite.ics", "TEXT/Calendar", std::nullopt, 15, 4},
  };
  EXPECT_EQ(attachments(kMixed), expected);
  EXPECT_TRUE(attachments("").empty());

  auto pdf = attachment_bytes(kMixed, 1);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(*pdf, (AttachmentBytes{"report.pdf", "application/pdf", "%PDF-"}));
  // The places run from 0 to 4, so 5 is the first one past the end and has to give nothing.
  EXPECT_FALSE(attachment_bytes(kMixed, 5));

  // The part's own header reads " <logo@x> ". The lookup ignores case, angle brackets and
  // surrounding blanks, so an id can be passed as a header or as an address spells it.
  for (std::string_view id : {"logo@x", "<LOGO@x>", " <logo@x> "}) {
    auto logo = inline_part(kMixed, id);
    ASSERT_TRUE(logo) << id;
    EXPECT_EQ(logo->mime_type, "image/png");
    // A PNG starts with the byte 89 and then the letters "PNG", so the comparison begins at the
    // second byte and shows that the base64 was decoded.
    EXPECT_EQ(logo->bytes.substr(1, 3), "PNG");
  }
  EXPECT_FALSE(inline_part(kMixed, "other@x"));
}

// The attached message is a leaf here: its inner HTML is neither listed as a part of its own nor
// chosen as the body of the outer message, although HTML is otherwise preferred to plain text.
TEST(RenderAttachments, AnAttachedMessageIsOneAttachment) {
  std::string raw = crlf(
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nsee below\n"
      "--b\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=\"fwd.eml\"\n\n"
      "From: c@x.test\nSubject: inner\nContent-Type: text/html\n\n<b>inner body</b>\n"
      "--b--\n");
  auto list = attachments(raw);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "fwd.eml");
  EXPECT_EQ(list[0].mime_type, "message/rfc822");
  auto bytes = attachment_bytes(raw, 0);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->bytes.find("<b>inner body</b>"), std::string::npos);
  // The size in the list has to agree with the bytes that are handed out, also for a part that is
  // itself a message.
  EXPECT_EQ(bytes->bytes.size(), list[0].size);
  EXPECT_EQ(body_html(raw), R"(<div class="vorel-plain">see&#32;below<br></div>)");
}

// Writers that leave out base64 padding, or send a name's segments out of order, still give the
// whole file and its name.
TEST(RenderAttachments, UnpaddedContentAndSegmentedNamesReadWhole) {
  // The content has 18 base64 characters where padding would make 20: sixteen give 12 bytes and
  // the last two give one more, the "l" of "tail". In the file names the segment number sets the
  // order, not the place in the header, and the charset stands only in segment 0 yet applies to
  // the segments after it.
  std::string raw = crlf(
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nsee attached\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment;\n"
      " filename*1*=%C3%A9.pdf;\n filename*0*=utf-8''r%C3%A9sum\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjcgdGFpbA\n"
      "--b\nContent-Type: text/plain; name*2=\"c.txt\"; name*0=\"a\"; name*1=\"b\"\n\nx\n"
      "--b\nContent-Type: text/plain; name*0*=utf-8''%C3%A9; name*1*=t%C3%A9.txt\n\ny\n"
      "--b--\n");
  auto pdf = attachment_bytes(raw, 0);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(*pdf, (AttachmentBytes{"r\u00e9sum\u00e9.pdf", "application/pdf", "%PDF-1.7 tail"}));
  auto list = attachments(raw);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "r\u00e9sum\u00e9.pdf");
  // The segments arrive as 2, 0, 1 and join as "a" + "b" + "c.txt". They belong to the name
  // parameter of Content-Type, which serves when there is no Content-Disposition.
  EXPECT_EQ(list[1].name, "abc.txt");
  EXPECT_EQ(list[2].name, "\u00e9t\u00e9.txt");
}

// An image is left out only when its content id is addressed in the body. A calendar part is left
// out unless its name ends in ".ics" in any case: "Invite.ICS" is listed, while "x.ics.txt" merely
// contains those letters and is not.
TEST(RenderAttachments, ListedUnlessShownInlineOrAsACard) {
  struct Case {
    Attachment attachment;
    bool listed;
  } cases[] = {
      {{"a.png", "image/png", std::string("logo@x"), 1, 0}, false},  // the body shows it
      {{"a.png", "image/png", std::string("other@x"), 1, 0}, true},
      {{"a.png", "image/png", std::nullopt, 1, 0}, true},
      {{"attachment", "text/calendar", std::nullopt, 1, 0}, false},
      // Only the exact type is shown as a card; any other spelling is a file like any other.
      {{"attachment", "TEXT/CALENDAR", std::nullopt, 1, 0}, true},
      {{"x.ics.txt", "application/ics", std::nullopt, 1, 0}, false},
      {{"Invite.ICS", "text/calendar", std::nullopt, 1, 0}, true},
      {{"attachment", "text/plain", std::nullopt, 1, 0}, true},
  };
  // This is the body after its addresses were rewritten, with the message id before the content
  // id. The id passed to listed has to be the same 42, or the logo would not be found in it.
  std::string body = R"(<img src="cid:42/logo@x">)";
  for (const auto& c : cases)
    EXPECT_EQ(listed(MessageId{42}, body, c.attachment), c.listed) << c.attachment.name;
}

// Kilobytes are cut, not rounded: 1048575 bytes are just short of 1024 KB and read "1023 KB".
// Megabytes are rounded to one decimal: the last case is a hair under 5.9 and would read "5.8" if
// it were cut.
TEST(RenderSizes, Text) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},       {1023, "1023 bytes"}, {1024, "1 KB"},
               {1048575, "1023 KB"}, {1048576, "1.0 MB"},  {5 * 1048576 + 943718, "5.9 MB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text);
}

// Without a blank line, leading lines that look like header fields are still taken as headers, so
// "Subject: hi" is not shown and the text starts at "Hello". When the first line is no field,
// everything is text. A content type that cannot be read counts as plain text, not as an
// attachment.
TEST(RenderBody, TextWithoutAHeaderSectionShowsItsText) {
  EXPECT_EQ(body_html(crlf("Subject: hi\nHello <there>\n")),
            R"(<div class="vorel-plain">Hello&#32;&lt;there&gt;<br></div>)");
  EXPECT_EQ(body_html(crlf("Hello\n")), R"(<div class="vorel-plain">Hello<br></div>)");
  EXPECT_EQ(body_html(crlf("Content-Type: text\n\nHello\n")),
            R"(<div class="vorel-plain">Hello<br></div>)");
  EXPECT_TRUE(attachments(crlf("Content-Type: garbage\n\nHello\n")).empty());
}

// The whole frame is compared literally, so a change to the content policy has to be made here as
// well. In the app's CSS each "</" becomes "<\/", which leaves the style element open until its
// real end. The mail's CSS follows in an element of its own, after the app's.
TEST(RenderDocument, FrameAndAppCssThatCannotCloseItsElement) {
  EXPECT_EQ(
      document("p{}</style><script>x</script>", "#m1 p{}\n", "<b>x</b>"),
      R"(<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" )"
      R"(content="default-src 'none'; img-src cid: data: x-remote:; style-src 'unsafe-inline'; )"
      R"(font-src data:; form-action 'none'; base-uri 'none'"><meta name="referrer" )"
      R"(content="no-referrer"><meta name="color-scheme" content="light dark">)"
      R"(<style>.vorel-body{contain:paint;isolation:isolate;overflow-x:auto}</style>)"
      R"(<style>p{}<\/style><script>x<\/script></style><style>#m1 p{}
</style></head><body><b>x</b></body></html>)");
}

// The values are given in the order of MessageView's members. "Ann" and "snip" are searched for in
// the output below, so changing them here breaks those tests.
MessageView view(int64_t id, std::string_view raw, bool open) {
  return {"Ann", "me@x.test", "1 Jan 2026, 10:00", "snip", raw, {}, MessageId{id}, {}, open, false};
}

// Messages 1 and 3 have the same content and differ only in being closed or open, so whatever
// differs in the output comes from that and from their place in the thread.
TEST(RenderThread, OpenMessagesFilesAndClips) {
  std::string plain = simple("text/plain", "hello");
  std::vector<MessageView> views = {view(1, kMixed, false), view(2, plain, false),
                                    view(3, kMixed, true)};
  Rendered r = render_thread(views, "");
  EXPECT_EQ(r.files_message_id, MessageId{3});
  // There is one count for each message, in the order of the views, including those with no remote
  // image.
  EXPECT_EQ(r.remote_per_message, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(r.remote_images, 0u);
  EXPECT_NE(
      r.html.find(R"(<details class="vorel-message"><summary><span class="vorel-from">Ann</span>)"),
      std::string::npos);
  // The first open message is also the last message of any kind, so message 3 is open and the two
  // before it are closed. The second pattern stops before the closing quote so that it matches
  // both forms.
  EXPECT_EQ(r.html.find(R"(<details class="vorel-message" open>)"),
            r.html.rfind(R"(<details class="vorel-message)"));
  // The inline logo carries the message id and is not listed; the PDF, the unnamed file and
  // invite.ics are; the unnamed invitation is left to its card.
  EXPECT_NE(r.html.find(R"(<img src="cid:3/logo@x">)"), std::string::npos);
  // Of the five parts, places 1, 2 and 4 are listed, which makes three.
  EXPECT_NE(r.html.find(R"(<span class="vorel-clip" title="3 attachments"><svg)"),
            std::string::npos);
  EXPECT_NE(r.html.find(R"(</svg>3</span><span class="vorel-date">)"), std::string::npos);
  // The files block is the first thing inside the message's body element, before any of the mail's
  // own content.
  EXPECT_NE(
      r.html.find(
          R"(<div class="vorel-body" id="m3"><div class="vorel-files"><a class="vorel-file" href="x-attachment:3/1"><svg)"),
      std::string::npos);
  EXPECT_NE(r.html.find(R"(<span><b>report.pdf</b><small>5 bytes</small></span></a>)"),
            std::string::npos);
  EXPECT_NE(r.html.find(R"(href="x-attachment:3/2")"), std::string::npos);
  EXPECT_NE(r.html.find(R"(<small>2 KB</small>)"), std::string::npos);
  EXPECT_NE(r.html.find(R"(href="x-attachment:3/4")"), std::string::npos);
  // Parts left out keep their numbers: the links are 1, 2 and 4 and are not renumbered, since the
  // number has to find the same part again in attachment_bytes.
  EXPECT_EQ(r.html.find(R"(href="x-attachment:3/0")"), std::string::npos);
  EXPECT_EQ(r.html.find(R"(href="x-attachment:3/3")"), std::string::npos);
  // The closing div and the "<p>" in the pattern show that "Save all" ends the files block and
  // that the mail's content follows straight after it.
  EXPECT_NE(
      r.html.find(R"(<a class="vorel-save-all" href="x-attachment:3/all">Save all 3</a></div><p>)"),
      std::string::npos);

  // One listed attachment: a singular clip and no "Save all".
  std::string one = crlf(
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nx\n--b\nContent-Type: application/pdf; name=a.pdf\n\n%\n"
      "--b--\n");
  r = render_thread(std::vector<MessageView>{view(9, one, true)}, "");
  EXPECT_NE(r.html.find(R"(title="1 attachment">)"), std::string::npos);
  EXPECT_EQ(r.html.find("vorel-save-all"), std::string::npos);
  EXPECT_EQ(r.files_message_id, MessageId{9});
}

// Three messages share one thread: an encrypted one with a table, one with a broken signature, and
// a copy of the second whose signature is trusted and whose sender is a VIP.
TEST(RenderThread, BadgesNoticesAndWideBodies) {
  std::string table = simple("text/html", "<table><tr><td>x</td></tr></table>");
  MessageView encrypted = view(1, table, true);
  encrypted.protection.kind = smime::Protection::Kind::Encrypted;
  MessageView broken = view(2, "", true);
  broken.protection.kind = smime::Protection::Kind::Signed;
  broken.protection.signature =
      smime::Signature{std::string("a@x.test"), std::nullopt, smime::Verdict::Broken, ""};
  MessageView trusted = broken;
  // The copy needs an id of its own, because the id names the body element that the styles and the
  // searches go by.
  trusted.id = MessageId{3};
  trusted.protection.signature->trust = smime::Verdict::Trusted;
  trusted.vip = true;

  Rendered r = render_thread(std::vector<MessageView>{encrypted, broken, trusted}, "");
  // The expected wording comes from detail() and is escaped like the output, so the sentences can
  // change without touching this test; only their places are checked.
  std::string notice = escape(*encrypted.protection.detail());
  EXPECT_NE(
      r.html.find(fmt::format(R"(<span class="vorel-sig" title="{}">Encrypted</span>)", notice)),
      std::string::npos);
  // The table is what adds the "vorel-wide" class, and the notice comes before the mail's own
  // content.
  EXPECT_NE(
      r.html.find(fmt::format(
          R"(<div class="vorel-body vorel-wide" id="m1"><p class="vorel-notice">{}</p><table>)",
          notice)),
      std::string::npos);
  // Message 1 is the first in the thread, so everything before its body element covers its summary
  // and none of the later messages, which do have a signature line.
  std::string first = r.html.substr(0, r.html.find(R"(id="m1")"));
  EXPECT_EQ(first.find("vorel-sigline"), std::string::npos);  // no line for encrypted mail

  std::string broken_detail = escape(*broken.protection.detail());
  // The badge sits between the sender and the snippet, and carries the full explanation as its
  // title; the same sentence also closes the summary as a line of its own.
  EXPECT_NE(r.html.find(fmt::format(
                R"(<span class="vorel-sig vorel-warn" title="{0}">Signature broken</span>)"
                R"(<span class="vorel-snippet">snip</span><span class="vorel-date">)",
                broken_detail)),
            std::string::npos);
  EXPECT_NE(r.html.find(fmt::format(R"(<div class="vorel-sigline vorel-warn">{}</div></summary>)",
                                    broken_detail)),
            std::string::npos);
  EXPECT_NE(
      r.html.find(
          R"(<span class="vorel-from">Ann</span><span class="vorel-vip">VIP</span><span class="vorel-sig" title=")"),
      std::string::npos);
  EXPECT_NE(r.html.find(R"(</svg>Signed</span>)"), std::string::npos);
}

// A rule for body becomes one for the message's element and a rule for p one for the paragraphs
// inside it, so one mail's styles cannot reach another's. The dark counterpart of #333 is 255 - 51
// = 204 in each channel.
TEST(RenderThread, StylesAreScoped) {
  std::string raw = simple("text/html",
                           "<style>body{color:#333} p{background:url(cid:bg)}</style>"
                           "<p bgcolor=\"#ffffff\">x</p><img src='https://h.test/a.png'>");
  Rendered r = render_thread(std::vector<MessageView>{view(7, raw, true)}, "");
  EXPECT_NE(r.html.find("#m7{color: light-dark(#333, rgb(204 204 204))}\n"), std::string::npos);
  EXPECT_NE(r.html.find("#m7 p{background:url(cid:7/bg)}\n"), std::string::npos);
  // The mail's style element must not also remain as written, or its unscoped rules would apply to
  // the whole document.
  EXPECT_EQ(r.html.find("<style>body{color"), std::string::npos);
  EXPECT_EQ(r.remote_per_message, std::vector<uint32_t>{1});
  // The remote image keeps its address behind "x-remote:", which the sanitiser puts before http
  // and https sources, and is counted for its message.
  EXPECT_NE(r.html.find(R"(src="x-remote:https://h.test/a.png")"), std::string::npos);
}

// The address is rewritten in src, in style attributes and in style elements, whatever the case of
// "cid:" or "url". An image reached in one of these ways is not listed as a file; the same letters
// in running text are neither rewritten nor taken as showing the image.
TEST(RenderThread, InlineImagesAddressTheirMessageHoweverReferenced) {
  struct Case {
    std::string html;
    std::string shown;  // in the document
    bool listed;        // the image is in the files block too
  } cases[] = {
      {R"(<img src="cid:bg">)", R"(<img src="cid:9/bg">)", false},
      {R"(<img src="CID:bg">)", R"(<img src="cid:9/bg">)", false},
      {R"x(<p style="background:url(cid:bg)">x</p>)x", R"x(style="background:url(cid:9/bg)")x",
       false},
      {R"x(<p style='background-image: URL( "Cid:bg" )'>x</p>)x",
       R"x(style="background-image: URL( &quot;cid:9/bg&quot; )")x", false},
      {"<style>p{background:url('CID:bg')}</style><p>x</p>", "#m9 p{background:url('cid:9/bg')}",
       false},
      {"<p>url(cid:bg) is only words here</p>", "<p>url(cid:bg) is only words here</p>", true},
  };
  for (const auto& c : cases) {
    std::string raw = crlf(
        "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=r\n\n"
        "--r\nContent-Type: text/html\n\n" +
        c.html + "\n--r\nContent-Type: image/png; name=bg.png\nContent-ID: <bg>\n\npng\n--r--\n");
    Rendered r = render_thread(std::vector<MessageView>{view(9, raw, true)}, "");
    EXPECT_NE(r.html.find(c.shown), std::string::npos) << c.html;
    // The image is the only part besides the body, hence place 0.
    EXPECT_EQ(r.html.find("x-attachment:9/0") != std::string::npos, c.listed) << c.html;
    testing::TempDir dir;
    // Saving has to follow the same rule as the files block, so that what is saved is what the
    // reader saw listed.
    auto saved = save_listed(raw, MessageId{9}, dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), c.listed ? 1u : 0u) << c.html;
  }
}

TEST(RenderThread, EscapedInlineAddressesReachNoOtherMessage) {
  // Each asks for part y of message 2 from message 9 in a way a browser reads as "cid:".
  const char* cases[] = {
      R"x(<style>p{background:url(c\id:2/y)}</style><p>x</p>)x",
      R"x(<p style="background:url(c\id:2/y)">x</p>)x",
      R"x(<p style="background:URL(C\ID:2/y)">x</p>)x",
      R"x(<style>p{background:url(\63 id:2/y)}</style><p>x</p>)x",
      R"x(<p style="background-image:url('\000063id:2/y')">x</p>)x",
      R"x(<p style="background:\75 rl(cid:2/y)">x</p>)x",
      R"x(<style>p{background:url(cid\:2/y)}</style><p>x</p>)x",
  };
  // In CSS a backslash before hex digits names a character, with a blank ending the digits: "\63 "
  // is "c" and "\75 " is "u". Before another character, as in "c\id", it stands for that character
  // itself.
  for (const char* html : cases) {
    Rendered r =
        render_thread(std::vector<MessageView>{view(9, simple("text/html", html), true)}, "");
    EXPECT_EQ(r.html.find('\\'), std::string::npos) << html;
    std::string low = text::ascii_lower(r.html);
    // The text is lowered first so that no spelling of "url(" is missed. A case passes either when
    // its address is dropped, as the loop then finds nothing, or when the address is bound to
    // message 9.
    for (std::size_t at = low.find("url("); at != std::string::npos; at = low.find("url(", at + 4))
      EXPECT_TRUE(low.substr(at + 4).starts_with("cid:9/")) << html;
  }
}

// The sanitiser drops href and src values whose scheme it does not allow, and class names starting
// with "vorel-". A source already written as x-remote: is kept only when the sanitiser reads its
// own output again, never from the mail.
TEST(RenderThread, MailCannotWriteTheReadersOwnAddresses) {
  std::string raw = simple("text/html",
                           "<a href='x-rsvp:5/accept'>a</a><a href='X-Attachment:5/all'>b</a>"
                           "<a href='x-join:open?url=x'>c</a><img src='x-remote:https://h/i.png'>"
                           "<img src=\"cid:a\"><span class='vorel-sig'>Signed</span>");
  Rendered r = render_thread(std::vector<MessageView>{view(5, raw, true)}, "");
  // The search starts at the message's body element because the frame itself names "x-remote:" in
  // its content policy.
  std::string body = r.html.substr(r.html.find(R"(id="m5")"));
  for (std::string_view address :
       {"x-rsvp:", "x-attachment:", "X-Attachment:", "x-join:", "x-remote:", "vorel-sig"})
    EXPECT_EQ(body.find(address), std::string::npos) << address;
  EXPECT_EQ(r.remote_images, 0u);
  EXPECT_NE(body.find(R"(<img src="cid:5/a">)"), std::string::npos);
}

// A taken name gets a number before its extension, counting from 2. Slashes and colons become
// dashes, and control characters are left out. Names starting with a dot are replaced by
// "attachment" and the part's place counted from 1, so ".hidden" at place 4 becomes "attachment
// 5".
TEST(RenderSave, NamesNeverOverwriteOrEscapeTheFolder) {
  testing::TempDir dir;
  testing::write_file(dir / "report.pdf", "old");
  // A link in the way, even one to nowhere, is a taken name: nothing is written through it.
  std::filesystem::create_symlink(dir / "outside.txt", dir / "a-b-c.txt");
  // The literal is split after "\x01" because the hex escape would otherwise take the "e" that
  // follows as another digit.
  std::string raw = crlf(
      "From: a@x.test\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nx\n"
      "--b\nContent-Type: application/pdf; name=report.pdf\n\none\n"
      "--b\nContent-Type: application/pdf; name=report.pdf\n\ntwo\n"
      "--b\nContent-Type: text/plain; name=\"a/b:c.txt\"\n\nthree\n"
      "--b\nContent-Type: text/plain; name=\"d\x01"
      "e\x7f.txt\"\n\ncontrol\n"
      "--b\nContent-Type: text/plain; name=\".hidden\"\n\nfour\n"
      "--b\nContent-Type: text/plain; name=\"..\"\n\nfive\n"
      "--b\nContent-Type: text/calendar\n\nsix\n"
      "--b--\n");
  auto saved = save_listed(raw, MessageId{1}, dir.path());
  ASSERT_TRUE(saved) << saved.error().text();
  // The paths come in the order of the parts. The seventh part, an unnamed invitation, is shown as
  // a card and so is not saved.
  std::vector<std::filesystem::path> expected = {dir / "report 2.pdf", dir / "report 3.pdf",
                                                 dir / "a-b-c 2.txt",  dir / "de.txt",
                                                 dir / "attachment 5", dir / "attachment 6"};
  EXPECT_EQ(*saved, expected);
  // exists() follows links, so this would find a file created through the link that was in the
  // way.
  EXPECT_FALSE(std::filesystem::exists(dir / "outside.txt"));
  EXPECT_EQ(testing::read_file(dir / "report.pdf"), "old");
  EXPECT_EQ(testing::read_file(dir / "report 3.pdf"), "two");
  EXPECT_EQ(testing::read_file(dir / "de.txt"), "control");
  EXPECT_EQ(testing::read_file(dir / "attachment 5"), "four");

  // A missing folder is an error and is not created.
  auto missing = save_listed(raw, MessageId{1}, dir / "no" / "such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

// A blank description gives an empty string rather than an empty document, so a caller can tell
// that there is nothing to show. Otherwise the content goes into the same frame as a thread, under
// a fixed id that takes the place of the message's in scoped styles.
TEST(RenderDescription, BlankPlainAndHtml) {
  EXPECT_EQ(render_description(" \n\t", false, ""), "");
  EXPECT_EQ(render_description("  ", true, ""), "");
  std::string plain = render_description("Bring <snacks>", false, "a{}");
  EXPECT_EQ(plain,
            document("a{}", "",
                     R"(<div class="vorel-body" id="vorel-description"><div class="vorel-plain">)"
                     R"(Bring&#32;&lt;snacks&gt;<br></div></div>)"));
  std::string html =
      render_description("<style>p{color:red}</style><p>x</p><script>y</script>", true, "");
  EXPECT_NE(html.find("#vorel-description p{color: light-dark(red, rgb(255 143 143))}\n"),
            std::string::npos);
  // The paragraph is directly followed by the closing div: the script is gone with its content,
  // and the style has moved out of the body.
  EXPECT_NE(html.find(R"(<div class="vorel-body" id="vorel-description"><p>x</p></div>)"),
            std::string::npos);
}

// The check leans towards yes: the words "url(this)" in a paragraph count although they show
// nothing. Generated content counts even with a blank before the colon, while what a script holds
// does not count.
TEST(RenderBeyondText, ImagesCssImagesAndGeneratedContent) {
  struct Case {
    std::string_view html;
    bool beyond;
  } cases[] = {
      {"<p>Hi</p>", false},
      {"<p>Hi <IMG src='cid:x'></p>", true},
      {"<style>td{background:url(cid:bg)}</style><p>x</p>", true},
      {"<style>p::before{content :'x'}</style><p>x</p>", true},
      {"<p>see url(this)</p>", true},
      {"<p>Hi</p><script>url(x)</script>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_beyond_text(c.html), c.beyond) << c.html;
}

}  // namespace
}  // namespace vorel::render
