// Reading Graph's JSON and wording its failures: times, addresses, percent-encoding, error
// texts and the conversion of delta items.
#include "core/protocols/graph/convert.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorel::graph {
namespace {

// Each readable case that names 09:30 UTC must give the same k0930, whichever offset, fraction or
// shortened form it is written in.
TEST(GraphConvert, ParseTime) {
  constexpr int64_t k0930 = 1709631000;  // 2024-03-05T09:30:00Z
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  // An offset is subtracted to reach UTC: 11:30 at +02:00 and 04:00 at -05:30 are both 09:30Z. A
  // fraction is dropped, a missing zone reads as UTC, and missing or unreadable seconds count as
  // zero. A missing time, a malformed date or hour, an oversized year or the cut-short offset "+2"
  // gives none. The second before the epoch is a valid -1, which is why failure needs the optional
  // and not a special number.
  const Case cases[] = {
      {"2024-03-05T09:30:00Z", k0930},
      {"2024-03-05T11:30:00+02:00", k0930},
      {"2024-03-05T11:30:00.1234567+0200", k0930},
      {"2024-03-05T04:00:00-05:30", k0930},
      {"2024-03-05T09:30", k0930},
      {"2024-03-05T09:30:xx", k0930},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2024-03-05", std::nullopt},
      {"-03-05T09:30:00Z", std::nullopt},
      {"2024-03T09:30:00Z", std::nullopt},
      {"2024-03-05T09:30:00+2", std::nullopt},
      {"2024-03-05Tnine:30:00Z", std::nullopt},
      {"99999999999-03-05T09:30:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_time(c.text), c.want) << c.text;
}

TEST(GraphConvert, Urlencode) {
  struct Case {
    std::string_view in, out;
  };
  // Encoding works on bytes, not characters, so the two UTF-8 bytes of "é" become two escapes. In
  // the last case "/", "?", "$" and "#" are all escaped, so the text stays one path piece and
  // cannot start a query or a fragment.
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"é", "%C3%A9"},
      {"AAMk/x+y=", "AAMk%2Fx%2By%3D"},
      {"../me?$top=1#x", "..%2Fme%3F%24top%3D1%23x"},
  };
  for (const Case& c : cases) EXPECT_EQ(urlencode(c.in), c.out) << c.in;
}

// Graph reads the recipients from the headers, so Bcc recipients must be named there.
TEST(GraphConvert, BccRecipientsGoIntoTheHeadersGraphReads) {
  const std::string raw =
      "From: me@contoso.example\r\nTo: Ann <ann@example.com>\r\nCc: bo@example.com\r\n"
      "Subject: Hi\r\n\r\nHello\r\n";
  struct Case {
    std::vector<std::string> recipients;
    std::string want;
  };
  const Case cases[] = {
      {{"ann@example.com", "bo@example.com"}, raw},
      {{"ann@example.com", "BO@example.com", "cy@example.com", "dee@example.com"},
       "Bcc: cy@example.com,\r\n dee@example.com\r\n" + raw},
      {{"cy@example.com", "cy@example.com", "evil@x\r\nX-Evil: 1"},
       "Bcc: cy@example.com\r\n" + raw},
  };
  for (const Case& c : cases) EXPECT_EQ(with_bcc(raw, c.recipients), c.want);
  // A message with no To or Cc at all: every recipient is hidden.
  EXPECT_EQ(with_bcc("Subject: x\r\n\r\nbody", {"a@x.example"}),
            "Bcc: a@x.example\r\nSubject: x\r\n\r\nbody");
}

TEST(GraphConvert, AddressesAndRecipients) {
  const json ann = {{"emailAddress", {{"name", "Ann Lee"}, {"address", "ann@example.com"}}}};
  const json bob = {
      {"emailAddress", {{"name", "bob@example.com"}, {"address", "bob@example.com"}}}};
  // The name is a number here; anything but a text reads as empty, so the recipient line falls
  // back to the bare address.
  const json bare = {{"emailAddress", {{"address", "cy@example.com"}, {"name", 7}}}};
  EXPECT_EQ(address(ann), std::make_pair(std::string("Ann Lee"), std::string("ann@example.com")));
  EXPECT_EQ(address(json("x")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(recipients(json::array({ann, bob, bare})),
            "Ann Lee <ann@example.com>, bob@example.com, cy@example.com");
  // A single recipient object is not an array, even though address() could read it.
  EXPECT_EQ(recipients(ann), "");
}

TEST(GraphConvert, ErrorTexts) {
  struct Case {
    long status;
    std::string_view body;
    std::string_view text;
  };
  // In the 410 case the message is a number, so the whole body is shown as if Graph had sent no
  // message. In the last case the byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF
  // BD.
  const Case cases[] = {
      {404, R"({"error":{"code":"ErrorItemNotFound","message":"Not found."}})",
       "Microsoft Graph 404: Not found."},
      {404, "<html>gone</html>", "Microsoft Graph 404: <html>gone</html>"},
      {410, R"({"error":{"code":"SyncStateNotFound","message":7}})",
       R"(Microsoft Graph 410: {"error":{"code":"SyncStateNotFound","message":7}})"},
      {500, "bad \xff byte", "Microsoft Graph 500: bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    Error e = status_error(c.status, c.body);
    EXPECT_EQ(e.kind(), Error::Kind::Other);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(has_status(e, c.status));
    EXPECT_FALSE(has_status(e, c.status + 1));
  }
  EXPECT_EQ(http_error("timed out").text(), "Microsoft Graph: timed out");
  // This error only has a text that resembles a Graph answer. has_status looks at the status the
  // error carries, so neither the wording nor the leading digits "404" may match.
  EXPECT_FALSE(has_status(Error::other("Microsoft Graph 4040: x"), 404));
}

// Callers decide on the status and Graph's error code, never on the text.
TEST(GraphConvert, ErrorsCarryStatusAndCode) {
  struct Case {
    long status;
    std::string_view body;
    std::string_view code;
  };
  // A code that is not a text reads as empty, even when the message mentions something like a
  // code; a body that is not JSON has no code either. The status is carried in each case.
  const Case cases[] = {
      {404, R"({"error":{"code":"ErrorItemNotFound","message":"Not found."}})",
       "ErrorItemNotFound"},
      {410, R"({"error":{"code":"SyncStateNotFound","message":7}})", "SyncStateNotFound"},
      {400, R"({"error":{"code":7,"message":"SyncState: x"}})", ""},
      {404, "<html>gone</html>", ""},
  };
  for (const Case& c : cases) {
    Error e = status_error(c.status, c.body);
    EXPECT_EQ(e.http_status(), c.status) << c.body;
    EXPECT_EQ(e.code(), c.code) << c.body;
  }
  // No answer arrived, so there is no status at all, not a zero.
  EXPECT_EQ(http_error("timed out").http_status(), std::nullopt);
}

TEST(GraphConvert, ExplainSignInError) {
  const std::string_view admin =
      "Your organization requires an administrator to approve Vorel before you can sign in. Ask "
      "your IT admin to grant consent for Vorel. ({})";
  struct Case {
    std::string_view message;
    bool explained;
  };
  // A known code is enough wherever it stands in the message. Without one the wording decides: "an
  // admin must give consent" is explained, while the capitalised "Admin Consent needed" comes back
  // unchanged.
  const Case cases[] = {
      {"AADSTS65001: The user or administrator has not consented", true},
      {"AADSTS90094: needs permission", true},
      {"error AADSTS90095", true},
      {"an admin must give consent", true},
      {"Admin Consent needed", false},
      {"AADSTS50126: invalid password", false},
  };
  for (const Case& c : cases) {
    std::string want(c.message);
    // The template is a run-time string, which fmt's compile-time format check does not take,
    // hence fmt::runtime. The original message fills the braces, so its code stays visible to the
    // user.
    if (c.explained) want = fmt::format(fmt::runtime(admin), c.message);
    EXPECT_EQ(explain_sign_in_error(c.message), want) << c.message;
  }
}

TEST(GraphConvert, DeltaItem) {
  const json item = json::parse(R"({
    "@odata.etag": "W/\"CQAAABYAAAB\"",
    "id": "AAMkAGI2=",
    "subject": "Lunch",
    "from": {"emailAddress": {"name": "Ann", "address": "ann@example.com"}},
    "toRecipients": [{"emailAddress": {"name": "Bob", "address": "bob@example.com"}}],
    "ccRecipients": [],
    "receivedDateTime": "2024-03-05T09:30:00Z",
    "isRead": true,
    "isDraft": false,
    "flag": {"flagStatus": "flagged"},
    "hasAttachments": true,
    "internetMessageId": "<<abc@example.com>>",
    "conversationId": "CONV1",
    "bodyPreview": "See you at noon"
  })");
  auto d = delta_item(item, model::AccountId{1}, model::MailboxId{2});
  EXPECT_EQ(d.remote_id, "AAMkAGI2=");
  EXPECT_FALSE(d.removed);
  const model::NewMessage& m = d.message;
  EXPECT_EQ(m.account_id, model::AccountId{1});
  EXPECT_EQ(m.mailbox_id, model::MailboxId{2});
  EXPECT_EQ(m.remote_id, "AAMkAGI2=");
  EXPECT_EQ(m.uid, std::nullopt);
  EXPECT_EQ(m.date, 1709631000);
  // isRead gives kSeen and the flagStatus "flagged" gives kFlagged; isDraft is false and adds
  // nothing.
  EXPECT_EQ(m.flags, model::flag::kSeen | model::flag::kFlagged);
  EXPECT_EQ(m.envelope.from_name, "Ann");
  EXPECT_EQ(m.envelope.from_addr, "ann@example.com");
  EXPECT_EQ(m.envelope.to_addrs, "Bob <bob@example.com>");
  EXPECT_EQ(m.envelope.cc_addrs, "");
  EXPECT_EQ(m.envelope.subject, "Lunch");
  // The angle brackets are stripped, even doubled ones. Graph::delete_drafts puts a single pair
  // back when it searches by this id.
  EXPECT_EQ(m.envelope.message_id, "abc@example.com");
  EXPECT_TRUE(m.envelope.has_attachments);
  EXPECT_EQ(m.provider_thread, "ms:CONV1");
  EXPECT_EQ(d.preview, "See you at noon");

  // Missing and mistyped fields read as empty, false or absent.
  auto sparse = delta_item(
      json::parse(R"({"id": 5, "isRead": "yes", "isDraft": true, "flag": {"flagStatus": "complete"},
                      "receivedDateTime": "soon", "internetMessageId": 3, "subject": null})"),
      model::AccountId{1}, model::MailboxId{2});
  EXPECT_EQ(sparse.remote_id, "");
  // The text "yes" is not a boolean and "complete" is not "flagged", so only isDraft sets a bit.
  EXPECT_EQ(sparse.message.flags, model::flag::kDraft);
  // An unreadable time is stored as 0, since the message's date has no absent state here.
  EXPECT_EQ(sparse.message.date, 0);
  EXPECT_EQ(sparse.message.envelope.message_id, std::nullopt);
  EXPECT_EQ(sparse.message.provider_thread, std::nullopt);

  // The "@removed" member marks a deletion; the id must still be read, because it is all that
  // tells which message went away.
  auto removed = delta_item(json::parse(R"({"id": "X", "@removed": {"reason": "deleted"}})"),
                            model::AccountId{1}, model::MailboxId{2});
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.remote_id, "X");
}

TEST(GraphConvert, PageIds) {
  EXPECT_EQ(page_ids(json::parse(R"({"value": [{"id": "a"}, {"id": 2}, {}, {"id": "b"}]})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(page_ids(json::parse(R"({"@odata.context": "x"})")).empty());
  // A "value" that is not an array counts as an absent one.
  EXPECT_TRUE(delta_items(json::parse(R"({"value": "no"})"), {}, {}).empty());
}

}  // namespace
}  // namespace vorel::graph
