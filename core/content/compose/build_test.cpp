/*
 * Checks built messages and extracted attachments by reading them back, not by comparing stored
 * copies of whole messages. The build tests pass a Compose and an account to build, then reduce
 * the raw bytes to one JSON shape twice, with GMime and with a Python script, so that the two
 * readings and the expected fields compare with ==. The forwarding tests run forward_attachments
 * on small messages and compare both the returned list and what lies on disk. The fixture's
 * temporary directory holds attachment sources, the message handed to Python and the output
 * folders. The Python checks need python3 on the path and the script at its place in the source
 * tree.
 */
#include "core/content/compose/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/base/text/unicode.h"
#include "core/content/compose/addresses.h"
#include "core/content/gmime/gmime.h"
#include "core/content/rich/rich.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::compose {
namespace {

namespace fs = std::filesystem;
using model::AttachmentFile;
using model::Compose;
using nlohmann::json;

model::Account sender() {
  model::Account account;
  account.address = "me@example.org";
  // The non-ASCII letter forces the From name to be encoded in the header, so both readers have to
  // decode it to get the same name back.
  account.display_name = "Zoë Me";
  return account;
}

// The header field names of raw, in order, lowercased.
std::vector<std::string> header_names(std::string_view raw) {
  std::vector<std::string> names;
  for (size_t pos = 0; pos < raw.size();) {
    size_t end = raw.find("\r\n", pos);
    if (end == std::string_view::npos) break;
    std::string_view line = raw.substr(pos, end - pos);
    // The blank line ends the header, so lines of the body are never taken for fields.
    if (line.empty()) break;
    // A line that starts with a blank or tab continues the field above it and gives no name of its
    // own.
    if (line[0] != ' ' && line[0] != '\t')
      names.push_back(text::ascii_lower(line.substr(0, line.find(':'))));
    pos = end + 2;
  }
  return names;
}

// The fields Python's email package reads from raw.
json python_fields(const fs::path& dir, std::string_view raw) {
  fs::path file = dir / "message.eml";
  testing::write_file(file, raw);
  // Three levels up from core/content/compose is the root of the source tree. A relative __FILE__
  // makes this depend on the working directory of the test run.
  fs::path script = fs::path(__FILE__).parent_path() / "../../../tests/tools/mail_fields.py";
  std::string command = "python3 '" + script.string() + "' '" + file.string() + "'";
  // pclose runs when the pointer goes out of scope and waits for the script. Its exit status is
  // dropped, so a failing script shows up through its output alone.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  // With exceptions off, output that is not JSON gives a discarded value instead of a throw, which
  // callers can test with is_discarded().
  return json::parse(out, nullptr, false);
}

// Each entry is the array [name, address]. Starting from json::array() makes an empty list compare
// as [] and not as null.
json pairs_json(const std::vector<Address>& pairs) {
  json out = json::array();
  for (const auto& p : pairs) out.push_back({p.name, p.address});
  return out;
}

// The same fields as python_fields, read with GMime.
json gmime_fields(std::string_view raw) {
  // A message that does not parse gives a null JSON value, which no expected object equals, so the
  // comparison in the caller fails.
  auto message = gmime::parse_message(raw);
  if (!message) return {};
  GMimeMessage* m = message.get();
  json attachments = json::array();
  std::string text;
  gmime::walk_parts(g_mime_message_get_mime_part(m), [&](GMimeObject* part) {
    if (!GMIME_IS_PART(part)) return true;
    // A part with a file name counts as an attachment. The first nameless part with content gives
    // the text: in an alternative the plain part comes before the HTML one, which is then passed
    // over because text is no longer empty.
    if (const char* name = g_mime_part_get_filename(GMIME_PART(part))) {
      attachments.push_back(name);
    } else if (text.empty()) {
      text = gmime::decoded_content(GMIME_PART(part));
      // The decoded text has CRLF line ends while the expected text has plain LF, so the CR of
      // each pair goes. Every turn removes one pair, which is why the search may start at the
      // front again.
      for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    }
    return true;
  });
  const char* subject = g_mime_message_get_subject(m);
  return {
      {"subject", subject ? json(subject) : json(nullptr)},
      {"from", pairs_json(mailboxes_of(g_mime_message_get_from(m)))},
      {"to", pairs_json(mailboxes_of(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO)))},
      {"cc", pairs_json(mailboxes_of(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_CC)))},
      {"bcc", g_mime_object_get_header(GMIME_OBJECT(m), "Bcc") != nullptr},
      {"attachments", attachments},
      {"text", text},
  };
}

class ComposeBuild : public ::testing::Test {
 protected:
  // Attachment sources go under files/, apart from the message.eml that python_fields writes at
  // the top of the same directory.
  std::string file(const std::string& name, std::string_view bytes) {
    fs::path p = dir_ / "files" / name;
    testing::write_file(p, bytes);
    return p.string();
  }
  testing::TempDir dir_;
};

TEST_F(ComposeBuild, MessageReadsBackTheSameWithGMimeAndPython) {
  Compose c;
  // The comma inside the quoted name must not split the list: this is two addresses, not three.
  c.to = "\"Lee, Ann\" <ann@x.org>, bob@y.org";
  c.cc = "\"O'Neil, \\\"Pat\\\"\" <pat@z.org>";
  c.bcc = "hidden@w.org";
  c.subject = "Grüße – 日本 ✓";
  c.body = "Hello **there**\n\n- item\n> quoted [link](https://x.org)\n";
  // ü and ß take two bytes each in UTF-8, so a turn adds 8 bytes and the loop 2400. The text must
  // be encoded for transfer to pass the line length check at the end.
  for (int i = 0; i < 300; ++i) c.body += "Grüße ";  // one line far longer than 998 bytes
  c.in_reply_to = "p@x.org";
  c.references = {"a@x.org", "b@x.org", "p@x.org"};
  // A bare LF, CRLF pairs, control bytes, a byte that is not valid UTF-8 and a line with a lone
  // point: any line end conversion or text handling of the attachment would change these bytes.
  std::string pdf = "%PDF-1.4\n\x01\x02\xff binary\r\n.\r\n";
  c.attachments = {{"report.pdf", "application/pdf", file("report.pdf", pdf)},
                   {"Übersicht, \"final\".txt", "text/plain", file("u.txt", "plain\n")}};

  auto built = build(sender(), c, true);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->sender, "me@example.org");
  EXPECT_EQ(built->recipients,
            (std::vector<std::string>{"ann@x.org", "bob@y.org", "pat@z.org", "hidden@w.org"}));
  // The id is 24 hexadecimal digits followed by the domain of the account's address.
  EXPECT_TRUE(std::regex_match(built->message_id, std::regex("[0-9a-f]{24}@example\\.org")));
  // The list is complete and in order, so a field added to the message or moved fails here. It
  // also shows that the hidden recipient above leaves no Bcc field.
  EXPECT_EQ(header_names(built->raw),
            (std::vector<std::string>{"from", "subject", "message-id", "to", "cc", "in-reply-to",
                                      "references", "date", "mime-version", "content-type"}));
  EXPECT_NE(built->raw.find("Message-Id: <" + built->message_id + ">\r\n"), std::string::npos);
  EXPECT_NE(built->raw.find("References: <a@x.org> <b@x.org> <p@x.org>\r\n"), std::string::npos);
  EXPECT_NE(built->raw.find("In-Reply-To: <p@x.org>\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(built->raw, std::regex("\r\nDate: [^\r]* \\+0000\r\n")));

  // The plain part is expected to be the rendered text of the body's markup, not the markup as
  // typed.
  json want = {
      {"subject", c.subject},
      {"from", pairs_json({{"Zoë Me", "me@example.org"}})},
      {"to", pairs_json({{"Lee, Ann", "ann@x.org"}, {"", "bob@y.org"}})},
      {"cc", pairs_json({{"O'Neil, \"Pat\"", "pat@z.org"}})},
      {"bcc", false},
      {"attachments", {"report.pdf", "Übersicht, \"final\".txt"}},
      {"text", rich::to_text(c.body)},
  };
  EXPECT_EQ(gmime_fields(built->raw), want);
  json python = python_fields(dir_.path(), built->raw);
  ASSERT_FALSE(python.is_discarded());
  EXPECT_EQ(python["defects"], 0);
  // Only the Python reading has this count. It must go before the comparison, since the objects
  // are equal only with the same keys.
  python.erase("defects");
  EXPECT_EQ(python, want);

  // Structure: mixed(alternative(plain, html), pdf, txt), text parts in UTF-8, bytes intact.
  auto message = gmime::parse_message(built->raw);
  // The pointers taken from here on belong to message, which has to stay alive as long as they are
  // used.
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  ASSERT_TRUE(GMIME_IS_MULTIPART(root));
  EXPECT_TRUE(
      g_mime_content_type_is_type(g_mime_object_get_content_type(root), "multipart", "mixed"));
  GMimeMultipart* mixed = GMIME_MULTIPART(root);
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 3);
  GMimeObject* alternative = g_mime_multipart_get_part(mixed, 0);
  ASSERT_TRUE(GMIME_IS_MULTIPART(alternative));
  ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(alternative)), 2);
  GMimeObject* html = g_mime_multipart_get_part(GMIME_MULTIPART(alternative), 1);
  EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(html), "text", "html"));
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(html, "charset"), "utf-8");
  EXPECT_EQ(gmime::decoded_content(GMIME_PART(html)), rich::to_html(c.body));
  GMimeObject* attached = g_mime_multipart_get_part(mixed, 1);
  EXPECT_EQ(gmime::decoded_content(GMIME_PART(attached)), pdf);
  EXPECT_STREQ(g_mime_object_get_content_disposition_parameter(attached, "filename"), "report.pdf");
  // The file name stands in the disposition alone and is not repeated as a content-type parameter.
  EXPECT_EQ(g_mime_object_get_content_type_parameter(attached, "name"), nullptr);

  for (size_t pos = 0, end; (end = built->raw.find('\n', pos)) != std::string::npos;
       pos = end + 1) {
    // The test end > pos comes first because a bare LF at the very start would otherwise read the
    // byte before the string.
    ASSERT_TRUE(end > pos && built->raw[end - 1] == '\r') << "bare LF at " << end;
    // The difference counts the CR but not the LF, so 999 allows the 998 bytes that RFC 5322
    // permits on a line without its CRLF.
    ASSERT_LE(end - pos, 999u);
  }
}

TEST_F(ComposeBuild, Recipients) {
  struct Case {
    std::string to, cc, bcc;
    bool required;
    std::optional<std::vector<std::string>> recipients;  // none: the build fails
    std::vector<std::string> absent_headers;
  };
  // Words without an address, such as "nobody", count as no recipient: the second case fails like
  // the first, and in the fifth the To field is left out while Cc still carries the message. The
  // third has nobody to send to but passes because recipients are not required. The last shows
  // that repeats stay, with their letter case as typed.
  const std::vector<Case> cases = {
      {"", "", "", true, std::nullopt, {}},
      {"nobody, nowhere", " ", "", true, std::nullopt, {}},
      {"", "", "", false, std::vector<std::string>{}, {"to", "cc", "bcc"}},
      {"",
       "",
       "a@x.org, b@y.org",
       true,
       std::vector<std::string>{"a@x.org", "b@y.org"},
       {"to", "cc", "bcc"}},
      {"nobody", "c@z.org", "", true, std::vector<std::string>{"c@z.org"}, {"to", "bcc"}},
      {"a@x.org",
       "a@x.org",
       "A@x.org",
       true,
       std::vector<std::string>{"a@x.org", "a@x.org", "A@x.org"},
       {"bcc"}},
  };
  for (const auto& c : cases) {
    Compose compose;
    compose.to = c.to;
    compose.cc = c.cc;
    compose.bcc = c.bcc;
    auto built = build(sender(), compose, c.required);
    // No value means that the build must fail; an empty vector means that it succeeds with nobody
    // to send to.
    if (!c.recipients) {
      ASSERT_FALSE(built) << c.to;
      EXPECT_EQ(built.error().text(), "Add at least one recipient.");
      continue;
    }
    ASSERT_TRUE(built) << c.to << ": " << built.error().text();
    EXPECT_EQ(built->recipients, *c.recipients) << c.to;
    auto names = header_names(built->raw);
    EXPECT_EQ(std::count(names.begin(), names.end(), "subject"), 1) << "empty subject still sent";
    for (const auto& h : c.absent_headers)
      EXPECT_EQ(std::count(names.begin(), names.end(), h), 0) << c.to << " " << h;
  }
}

TEST_F(ComposeBuild, MessageIdsDiffer) {
  Compose c;
  c.to = "a@x.org";
  model::Account account = sender();
  // Without an "@" in the address there is no domain to take, and the whole address stands in its
  // place in the id.
  account.address = "nodomain";
  auto first = build(account, c, true);
  auto second = build(account, c, true);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->message_id, second->message_id);
  EXPECT_TRUE(std::regex_match(first->message_id, std::regex("[0-9a-f]{24}@nodomain")));
}

TEST_F(ComposeBuild, UnreadableAttachment) {
  Compose c;
  c.to = "a@x.org";
  // The file is never created, so opening it fails. The error must name the attachment as the
  // draft lists it, not its full path.
  c.attachments = {{"gone.pdf", "application/pdf", (dir_ / "gone.pdf").string()}};
  auto built = build(sender(), c, true);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(),
            "could not read gone.pdf: No such file or directory (os error 2)");
}

// Each case puts line breaks into one value that ends up in a header. The build must still
// succeed, and the text after the break must stay inside its own field instead of starting a new
// one.
TEST_F(ComposeBuild, NoHeaderCanBeSplit) {
  struct Case {
    std::string what;
    std::function<void(model::Account&, Compose&)> set;
  };
  std::string txt = file("a.txt", "x");
  const std::vector<Case> cases = {
      {"subject", [](auto&, Compose& c) { c.subject = "Hi\r\nBcc: evil@x.org\nX-Evil: 1"; }},
      {"display name", [](model::Account& a, auto&) { a.display_name = "Me\r\nX-Evil: 1"; }},
      {"account address", [](model::Account& a, auto&) { a.address = "me@x.org\r\nX-Evil: 1"; }},
      {"typed name", [](auto&, Compose& c) { c.to = "\"Ann\r\nX-Evil: 1\" <a@x.org>"; }},
      {"encoded name",
       [](auto&, Compose& c) { c.to = "=?utf-8?b?RXZlDQpCY2M6IHhAeS5vcmc=?= <e@x.org>"; }},
      {"in-reply-to", [](auto&, Compose& c) { c.in_reply_to = "a@b>\r\nX-Evil: 1"; }},
      {"references",
       [](auto&, Compose& c) {
         c.references = {"a@b", "c@d>\r\nX-Evil: <1"};
       }},
      {"attachment name",
       [txt](auto&, Compose& c) {
         c.attachments = {{"a\r\nX-Evil: 1.txt", "text/plain", txt}};
       }},
      {"attachment type",
       [txt](auto&, Compose& c) {
         c.attachments = {{"a.txt", "text/plain\r\nX-Evil: 1", txt}};
       }},
  };
  for (const auto& c : cases) {
    model::Account account = sender();
    Compose compose;
    compose.to = "a@x.org";
    // The change comes after the default recipient is set, so cases that leave To alone still meet
    // the demand for at least one recipient.
    c.set(account, compose);
    auto built = build(account, compose, true);
    ASSERT_TRUE(built) << c.what << ": " << built.error().text();
    auto names = header_names(built->raw);
    EXPECT_EQ(std::count(names.begin(), names.end(), "x-evil"), 0) << c.what;
    EXPECT_EQ(std::count(names.begin(), names.end(), "bcc"), 0) << c.what;
    // header_names splits at CRLF and would miss a field that starts after a bare LF. Searching
    // the raw bytes for the LF covers both kinds of line end.
    EXPECT_EQ(built->raw.find("\nX-Evil"), std::string::npos) << c.what;
    EXPECT_EQ(built->raw.find("\nBcc"), std::string::npos) << c.what;
    // Python refuses addresses whose parts hold CR or LF; every field must read back.
    json python = python_fields(dir_.path(), built->raw);
    ASSERT_FALSE(python.is_discarded()) << c.what;
    EXPECT_EQ(python["defects"], 0) << c.what;
    EXPECT_EQ(python["subject"].get<std::string>().find_first_of("\r\n"), std::string::npos);
  }
}

TEST_F(ComposeBuild, LongNonAsciiAttachmentNamesFinish) {
  // Cyrillic, CJK and emoji mixed with blanks, long enough to need many RFC 2231 continuations.
  const std::vector<std::string> pieces = {"Отчёт за квартал ", "日本語のファイル ", "😀🎉 ", "x "};
  std::vector<std::string> names;
  // Each name starts with a different piece, so the places where a long name is cut fall on
  // different characters.
  for (size_t start = 0; start < pieces.size(); ++start) {
    std::string name;
    for (size_t i = start; g_utf8_strlen(name.c_str(), -1) < 300; ++i)
      name += pieces[i % pieces.size()];
    names.push_back(name + ".pdf");
  }
  Compose c;
  c.to = "a@x.org";
  c.subject = names[0];
  std::string pdf = file("p.pdf", "%PDF");
  for (const auto& name : names) c.attachments.push_back({name, "application/pdf", pdf});

  // A detached thread, so that a hang fails the test instead of blocking it forever.
  auto task = std::make_shared<std::packaged_task<Result<Built>()>>(
      [account = sender(), c] { return build(account, c, true); });
  // A future from a packaged_task does not wait in its destructor, as one from std::async would,
  // so the test can really give up after the timeout.
  auto done = task->get_future();
  // The thread holds its own pointer to the task, and the task its own copies of account and
  // draft, so a build that is still running after the test has ended touches no dead locals.
  std::thread([task] { (*task)(); }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the build did not finish";
  auto built = done.get();
  ASSERT_TRUE(built) << built.error().text();
  json want = json(names);
  EXPECT_EQ(gmime_fields(built->raw)["attachments"], want);
  json python = python_fields(dir_.path(), built->raw);
  EXPECT_EQ(python["attachments"], want);
  EXPECT_EQ(python["subject"], names[0]);
}

// --- forwarded attachments ---

const std::string kForwarded =
    "From: a@x.org\n"
    "To: b@y.org\n"
    "Subject: fwd me\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"M\"\n"
    "\n"
    "--M\n"
    "Content-Type: multipart/related; boundary=\"R\"\n"
    "\n"
    "--R\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Hi <img src=\"CID:Img1@x\"></p>\n"
    "--R\n"
    "Content-Type: image/png\n"
    "Content-ID: <IMG1@x>\n"
    "Content-Disposition: inline; filename=\"img.png\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0KGgo=\n"
    "--R--\n"
    "--M\n"
    "Content-Type: application/pdf; name=\"Report.pdf\"\n"
    "Content-Disposition: attachment; filename=\"Report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQK\n"
    "--M\n"
    "Content-Type: text/plain; name=\"report.PDF\"\n"
    "Content-Disposition: attachment; filename=\"report.PDF\"\n"
    "\n"
    "second\n"
    "--M\n"
    "Content-Disposition: attachment; filename=\"../a\"\n"
    "\n"
    "no type\n"
    "--M\n"
    "Content-Type: application/octet-stream\n"
    "Content-Disposition: attachment\n"
    "\n"
    "unnamed\n"
    "--M--\n";

// lstat reports a link itself and not its target. If the call fails the zeroed struct gives mode
// 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ComposeBuild, ForwardAttachments) {
  fs::path folder = dir_ / "forwards" / "1";
  auto files = forward_attachments(kForwarded, folder);
  ASSERT_TRUE(files) << files.error().text();
  // The inline image is missing because the HTML shows it, though CID:Img1@x and IMG1@x differ in
  // case. report.PDF clashes with Report.pdf when case is ignored, so its file gets a number while
  // its listed name stays. "../a" becomes ".._a" and then loses its leading points. The parts
  // without a type or a name fall back to application/octet-stream and "attachment".
  const std::vector<AttachmentFile> want = {
      {"Report.pdf", "application/pdf", (folder / "Report.pdf").string()},
      {"report.PDF", "text/plain", (folder / "report 2.PDF").string()},
      {"_a", "application/octet-stream", (folder / "_a").string()},
      {"attachment", "application/octet-stream", (folder / "attachment").string()},
  };
  EXPECT_EQ(*files, want);
  EXPECT_EQ(testing::read_file(folder / "Report.pdf"), "%PDF-1.4\n");
  // The line break before a boundary belongs to the boundary, so the part ends without one. The
  // PDF above keeps its last newline because that is inside the base64 data.
  EXPECT_EQ(testing::read_file(folder / "report 2.PDF"), "second");
  EXPECT_EQ(testing::names_in(folder),
            (std::vector<std::string>{"Report.pdf", "_a", "attachment", "report 2.PDF"}));
  EXPECT_EQ(mode_of(folder), 0700u);
  // The parent folder did not exist either and must be created just as private.
  EXPECT_EQ(mode_of(dir_ / "forwards"), 0700u);
  EXPECT_EQ(mode_of(folder / "Report.pdf"), 0600u);

  // A second forward into the same folder leaves only its own files.
  std::string one =
      "From: a@x.org\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\nContent-Type: "
      "text/plain\n\nbody\n--B\nContent-Type: image/gif\nContent-Disposition: attachment; "
      "filename=\"x.gif\"\n\nGIF\n--B--\n";
  auto again = forward_attachments(one, folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again,
            (std::vector<AttachmentFile>{{"x.gif", "image/gif", (folder / "x.gif").string()}}));
  EXPECT_EQ(testing::names_in(folder), (std::vector<std::string>{"x.gif"}));

  // Unreadable bytes touch nothing.
  auto none = forward_attachments("", folder);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(testing::names_in(folder), (std::vector<std::string>{"x.gif"}));
}

TEST_F(ComposeBuild, ForwardNeverReachesOutsideItsFolder) {
  // A folder that is a link to somewhere else: the link goes, what it points at stays.
  fs::path elsewhere = dir_ / "elsewhere";
  testing::write_file(elsewhere / "keep", "keep");
  fs::path folder = dir_ / "link";
  fs::create_directory_symlink(elsewhere, folder);
  auto files = forward_attachments(kForwarded, folder);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(testing::read_file(elsewhere / "keep"), "keep");
  EXPECT_EQ(testing::names_in(elsewhere), (std::vector<std::string>{"keep"}));
  // The link has been replaced by a real folder, which now holds the four files.
  EXPECT_FALSE(fs::is_symlink(folder));
  EXPECT_EQ(files->size(), 4u);

  // By their spelling the first two name the test's own directory and the last the root, so
  // emptying them would remove far more than a forward's files. They must be refused before
  // anything is deleted.
  for (fs::path bad : {dir_ / "x" / "..", dir_ / ".", fs::path("/")}) {
    auto refused = forward_attachments(kForwarded, bad);
    EXPECT_FALSE(refused) << bad;
  }
  EXPECT_EQ(testing::read_file(elsewhere / "keep"), "keep");
}

TEST_F(ComposeBuild, ForwardLongNameFitsOnDisk) {
  // "Отчёт " has 6 characters and 11 bytes, so 50 turns give 300 characters and 550 bytes, more
  // than the 255 bytes that common file systems allow for a name.
  std::string name;
  while (g_utf8_strlen(name.c_str(), -1) < 300) name += "Отчёт ";
  name += ".pdf";
  // The filename* parameter takes percent-encoded UTF-8. GLib allocates the result, so it has to
  // be released with g_free.
  std::unique_ptr<char, decltype(&g_free)> escaped(
      g_uri_escape_string(name.c_str(), nullptr, FALSE), g_free);
  std::string raw = std::string(
                        "From: a@x.org\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
                        "Content-Type: text/plain\n\nbody\n--B\nContent-Type: application/pdf\n"
                        "Content-Disposition: attachment; filename*=UTF-8''") +
                    escaped.get() + "\n\n%PDF\n--B--\n";
  auto files = forward_attachments(raw, dir_ / "f");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  // Only the name on disk is shortened. The draft still lists the full name, and the shortened one
  // keeps its extension.
  EXPECT_EQ(files->front().name, name);
  fs::path written = files->front().path;
  EXPECT_LE(written.filename().string().size(), 255u);
  EXPECT_TRUE(written.filename().string().ends_with(".pdf"));
  EXPECT_EQ(testing::read_file(written), "%PDF");
}

TEST(ComposeFileName, Cleaning) {
  struct Case {
    std::string name, want;
  };
  // The order of the cleaning shows here. "\r\n" gives "__" and not "attachment", so control
  // characters are replaced before blanks are trimmed. "  .hidden  " loses its blanks first and
  // then its point. The bytes C2 85 are one control character, U+0085, and give one "_", so with
  // the 7F before them there are two.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"../a", "_a"},
      {"..", "attachment"},
      {"  .hidden  ", "hidden"},
      {"a/b\\c:d", "a_b_c_d"},
      {"tab\there\x7f\xc2\x85.txt", "tab_here__.txt"},
      {"\r\n", "__"},
      {"", "attachment"},
      {"   ", "attachment"},
      {"Übersicht.txt", "Übersicht.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vorel::compose
