#include "bridge-client/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge-client/records.h"

namespace vorel::client {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = BridgeInternalError::Kind;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Copies a buffer the core made and gives it back.
Bytes take(ByteBuffer buffer) {
  Bytes out(buffer.data, buffer.data + buffer.len);
  freeBuffer(buffer);
  return out;
}

template <class T>
void expectEncoding(const T& value, const Bytes& encoded) {
  EXPECT_EQ(take(lower(value)), encoded);
  EXPECT_EQ(lift<T>(bufferFromBytes(encoded)), value);
}

TEST(ClientCodec, EncodesEveryValueKindByteForByte) {
  {
    SCOPED_TRACE("string inside a buffer");
    BufferWriter w;
    w.string("abc");
    EXPECT_EQ(Bytes(w.data().begin(), w.data().end()), (Bytes{0, 0, 0, 3, 0x61, 0x62, 0x63}));
  }
  SCOPED_TRACE("records, enums, optionals, sequences, errors, numbers");
  expectEncoding(ListSort{SortKey::sender, true}, {0, 0, 0, 2, 1});
  expectEncoding(ListContext{ListContext::Mailbox{7}}, {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7});
  expectEncoding(std::optional<int64_t>{}, {0});
  expectEncoding(std::optional<int64_t>{5}, {1, 0, 0, 0, 0, 0, 0, 0, 5});
  expectEncoding(std::vector<int64_t>{1, 2},
                 {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2});
  expectEncoding(std::vector<int64_t>{}, {0, 0, 0, 0});
  expectEncoding(CoreError{CoreError::NotFound{"x"}}, {0, 0, 0, 2, 0, 0, 0, 1, 0x78});
  expectEncoding(OAuthProvider::google, {0, 0, 0, 1});
  expectEncoding(OAuthProvider::microsoft, {0, 0, 0, 2});
  expectEncoding(CoreEvent{CoreEvent::ListsChanged{}}, {0, 0, 0, 1});
  expectEncoding(CoreEvent{CoreEvent::CalendarSynced{9, std::nullopt}},
                 {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 9, 0});
  expectEncoding(std::string{}, {0, 0, 0, 0});
  expectEncoding(int32_t{-2}, {0xFF, 0xFF, 0xFF, 0xFE});
  expectEncoding(uint16_t{993}, {0x03, 0xE1});
  expectEncoding(uint32_t{0x01020304}, {1, 2, 3, 4});
  expectEncoding(uint64_t{0x0102030405060708}, {1, 2, 3, 4, 5, 6, 7, 8});
  expectEncoding(1.5, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0});
  expectEncoding(true, {1});
  expectEncoding(false, {0});
  expectEncoding(Bytes{0xDE, 0xAD}, {0, 0, 0, 2, 0xDE, 0xAD});
}

TEST(ClientCodec, TopLevelStringsAreBareUtf8) {
  EXPECT_EQ(take(lowerString("abc")), bytesOf("abc"));
  ByteBuffer empty = lowerString("");
  EXPECT_EQ(empty.len, 0u);
  EXPECT_NE(empty.data, nullptr);
  freeBuffer(empty);
  EXPECT_EQ(liftString(bufferFromBytes(bytesOf("h\xC3\xA9llo"))), "h\xC3\xA9llo");
  EXPECT_EQ(liftString(ByteBuffer{}), "");
}

TEST(ClientCodec, AnyBoolByteButZeroIsTrue) {
  EXPECT_TRUE(lift<bool>(bufferFromBytes(Bytes{2})));
  EXPECT_TRUE(lift<ListSort>(bufferFromBytes(Bytes{0, 0, 0, 1, 0x80})).reversed);
}

TEST(ClientCodec, MalformedBuffersRaiseTheirFault) {
  struct Case {
    const char* name;
    std::function<void(ByteBuffer)> lift;
    Bytes bytes;
    Kind kind;
  };
  auto optionalI64 = [](ByteBuffer b) { lift<std::optional<int64_t>>(b); };
  auto event = [](ByteBuffer b) { lift<CoreEvent>(b); };
  auto i64s = [](ByteBuffer b) { lift<std::vector<int64_t>>(b); };
  auto text = [](ByteBuffer b) { lift<std::string>(b); };
  auto provider = [](ByteBuffer b) { lift<OAuthProvider>(b); };
  const Case cases[] = {
      {"optional flag 2", optionalI64, {2}, Kind::badOptionalFlag},
      {"enum tag 0", event, {0, 0, 0, 0}, Kind::badEnumTag},
      {"enum tag past the last case", event, {0, 0, 0, 99}, Kind::badEnumTag},
      {"negative enum tag", event, {0xFF, 0xFF, 0xFF, 0xFF}, Kind::badEnumTag},
      {"field-less enum tag past the last", provider, {0, 0, 0, 3}, Kind::badEnumTag},
      {"one byte left over", provider, {0, 0, 0, 1, 0}, Kind::bytesLeftOver},
      {"event with a byte left over", event, {0, 0, 0, 1, 7}, Kind::bytesLeftOver},
      {"empty buffer", provider, {}, Kind::readPastEnd},
      {"number cut short", event, {0, 0, 0, 2, 0, 0, 0}, Kind::readPastEnd},
      {"string bytes missing", text, {0, 0, 0, 5, 0x61, 0x62}, Kind::readPastEnd},
      {"negative string length", text, {0x80, 0, 0, 0}, Kind::readPastEnd},
      {"negative item count", i64s, {0xFF, 0xFF, 0xFF, 0xFE}, Kind::readPastEnd},
      {"item count past the buffer", i64s, {0x7F, 0xFF, 0xFF, 0xFF, 0}, Kind::readPastEnd},
      {"present optional without its value", optionalI64, {1, 0, 0}, Kind::readPastEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.lift(bufferFromBytes(c.bytes));
      ADD_FAILURE() << "no fault raised";
    } catch (const BridgeInternalError& e) {
      EXPECT_EQ(kindName(e.kind()), kindName(c.kind));
    }
  }
}

TEST(ClientCodec, FaultsCarryTheirDescriptions) {
  EXPECT_STREQ(BridgeInternalError(Kind::readPastEnd).what(),
               "Reading the requested value would read past the end of the buffer");
  EXPECT_STREQ(BridgeInternalError(Kind::bytesLeftOver).what(),
               "The buffer still has data after lifting its containing value");
  EXPECT_STREQ(BridgeInternalError(Kind::badOptionalFlag).what(),
               "Unexpected optional tag; should be 0 or 1");
  EXPECT_STREQ(BridgeInternalError(Kind::badEnumTag).what(),
               "Raw enum value doesn't match any cases");
  EXPECT_STREQ(BridgeInternalError(Kind::staleHandle).what(),
               "The object in the handle map has been dropped already");
  EXPECT_STREQ(BridgeInternalError::coreFailure("disk full").what(), "disk full");
}

TEST(ClientCodec, IllFormedUtf8IsRepaired) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain h\xC3\xA9 \xF0\x9F\x98\x80", "plain h\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xC3\x28", r + "("},
      {"\xE2\x82\x41", r + "A"},
      {"ab\xF0\x9F\x98", "ab" + r},
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xC0\xAF", r + r},                  // an overlong slash
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xFF"
       "a\x80",
       r + "a" + r},
      // Around the reader's word-wide ASCII check: a bad byte in the last, overlapping word.
      {"0123456\x80", "0123456" + r},
      {"abcdefgh\xC3", "abcdefgh" + r},
      {"0123456789abcde\xFF", "0123456789abcde" + r},
      {"0123456789abcdefghij", "0123456789abcdefghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(repairUtf8(bytesOf(c.in)), c.out);
    // A string field is read into what its record already holds.
    BufferWriter w;
    w.string(c.in);
    BufferReader reader(w.data().data(), w.data().size());
    std::string field = "held before";
    reader.string(field);
    EXPECT_EQ(field, c.out);
    reader.finish();
    // And a text field, which keeps well-formed bytes in the buffer they came in.
    EXPECT_EQ(lift<Text>(bufferFromBytes(w.data())), c.out);
  }
}

TEST(ClientCodec, TextFieldsShareTheBufferTheirListCameIn) {
  std::vector<OccurrenceRecord> sent(3);
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string n = std::to_string(i);
    sent[i].eventId = static_cast<int64_t>(i) + 1;
    sent[i].uid = "event-" + n + "@calendar.example.com";
    sent[i].title = "A title long enough not to fit in place " + n;
    sent[i].color = "#112233";
    sent[i].time.value = OccurrenceTime::AllDay{"2027-01-1" + n, "2027-01-1" + n};
    sent[i].status = EventStatus::confirmed;
    sent[i].showAs = ShowAs::busy;
  }
  sent[1].location = "Room Atlas";
  sent[2].joinUrl = "https://meet.example.com/abc-defg-hij";
  const Bytes wire = take(lower(sent));
  // The second title's first byte made ill-formed: that field alone is a repaired copy.
  const std::string title = "A title long enough not to fit in place 1";
  const auto at = std::search(wire.begin(), wire.end(), title.begin(), title.end());
  ASSERT_NE(at, wire.end());
  Bytes broken = wire;
  broken[static_cast<size_t>(at - wire.begin())] = 0xFF;

  auto got = lift<std::vector<OccurrenceRecord>>(bufferFromBytes(broken));
  auto expected = sent;
  expected[1].title = "\xEF\xBF\xBD title long enough not to fit in place 1";
  EXPECT_EQ(got, expected);
  // Every well-formed long text lies in one block the size of the buffer; short ones (a colour,
  // a room) are kept in the record itself.
  std::vector<const char*> starts;
  for (const auto& r : got) starts.push_back(r.uid.data());
  starts.push_back(got[0].title.data());
  starts.push_back(got[2].joinUrl->data());
  const auto [low, high] = std::minmax_element(starts.begin(), starts.end());
  EXPECT_LT(static_cast<size_t>(*high - *low), wire.size());
  const auto inside = [](const OccurrenceRecord& r, const char* p) {
    const auto* record = reinterpret_cast<const char*>(&r);
    return p >= record && p < record + sizeof r;
  };
  EXPECT_TRUE(inside(got[1], got[1].color->data()));
  EXPECT_TRUE(inside(got[1], got[1].location.data()));
  // A record kept alone keeps its text readable after the list and the others are gone, short
  // text copied and moved with it.
  const OccurrenceRecord copied = got[1];
  OccurrenceRecord kept = got[2];
  got.clear();
  EXPECT_EQ(copied, expected[1]);
  EXPECT_TRUE(inside(copied, copied.location.data()));
  const OccurrenceRecord moved = std::move(kept);
  EXPECT_EQ(moved, sent[2]);
  EXPECT_EQ(*moved.joinUrl, "https://meet.example.com/abc-defg-hij");
  EXPECT_EQ(*moved.color, "#112233");
  // Texts made by the front end: short kept in place, long shared by copies.
  client::Text room = std::string("Room 4"), longer = std::string(40, 't');
  client::Text room2 = room, longer2 = longer;
  room = longer;
  EXPECT_EQ(room2, "Room 4");
  EXPECT_EQ(room, longer2);
  EXPECT_EQ(longer.data(), longer2.data());
}

// Three occurrences with long text in every text field, written as the core sends a week.
std::vector<OccurrenceRecord> longTextWeek() {
  std::vector<OccurrenceRecord> week(3);
  for (size_t i = 0; i < week.size(); ++i) {
    const std::string n = std::to_string(i);
    week[i].eventId = static_cast<int64_t>(i) + 1;
    week[i].uid = "event-" + n + "@calendar.example.com";
    week[i].color = "a colour name long enough " + n;
    week[i].title = "A title long enough not to fit in place " + n;
    week[i].location = "A room far down the corridor " + n;
    week[i].joinUrl = "https://meet.example.com/abc-defg-hij-" + n;
    week[i].status = EventStatus::confirmed;
    week[i].showAs = ShowAs::busy;
  }
  return week;
}

TEST(ClientCodec, TextTakenOutOfARecordKeepsItsBytesAfterTheRecordIsGone) {
  const auto sent = longTextWeek();
  const Bytes wire = take(lower(sent));
  // Each way a field can leave its record; ASan reads the kept text after the list is freed.
  struct Case {
    const char* name;
    std::function<Text(OccurrenceRecord&)> out;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"copied", [](OccurrenceRecord& r) { return Text(r.uid); }, sent[1].uid.str()},
      {"moved", [](OccurrenceRecord& r) { return Text(std::move(r.title)); }, sent[1].title.str()},
      {"assigned",
       [](OccurrenceRecord& r) {
         Text t = "short";
         t = r.location;
         return t;
       },
       sent[1].location.str()},
      {"move-assigned",
       [](OccurrenceRecord& r) {
         Text t = std::string(40, 'x');
         t = std::move(*r.joinUrl);
         return t;
       },
       *sent[1].joinUrl},
      {"from an optional", [](OccurrenceRecord& r) { return *std::optional<Text>(r.color); },
       *sent[1].color},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Text> kept;
    {
      auto got = lift<std::vector<OccurrenceRecord>>(bufferFromBytes(wire));
      kept = c.out(got[1]);
    }
    EXPECT_EQ(*kept, c.expected);
  }
}

TEST(ClientCodec, ARecordsTextFieldsShareOneHoldThroughCopiesMovesAndReuse) {
  const auto sent = longTextWeek();
  const Bytes wire = take(lower(sent));
  OccurrenceRecord copied, assigned, moved, reread;
  {
    auto got = lift<std::vector<OccurrenceRecord>>(bufferFromBytes(wire));
    copied = got[0];
    OccurrenceRecord constructed(got[1]);
    assigned = sent[2];  // owned text, replaced by borrowed text below
    assigned = got[2];
    moved = std::move(constructed);
    // The moved-from record holds no text that could outlive the block it gave away.
    EXPECT_TRUE(constructed.uid.empty());
    EXPECT_FALSE(constructed.joinUrl && !constructed.joinUrl->empty());
    // The fields of a copy point into the same received bytes: no text was copied.
    EXPECT_EQ(copied.title.data(), got[0].title.data());
    EXPECT_EQ(moved.joinUrl->data(), got[1].joinUrl->data());
    // Reading over records that borrow from another buffer leaves none of that text behind.
    reread = got[0];
    BufferGuard guard(bufferFromBytes(take(lower(sent[1]))));
    BufferReader r(guard);
    read(r, reread);
    r.finish();
  }
  EXPECT_EQ(copied, sent[0]);
  EXPECT_EQ(moved, sent[1]);
  EXPECT_EQ(assigned, sent[2]);
  EXPECT_EQ(reread, sent[1]);
  copied = copied;  // NOLINT: a record assigned to itself keeps its text
  EXPECT_EQ(copied, sent[0]);
}

TEST(ClientCodec, ARecordsTextIsCheckedWhereverItsLastByteFalls) {
  // Text read into a record: short and long, ASCII and not, with an ill-formed byte in the
  // first word, in the last partial word, and as the last byte before the fields that follow.
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  };
  const std::string ascii17 = "seventeen letters";
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"sixteen, kept inline", "sixteen letters!", "sixteen letters!"},
      {"seventeen, borrowed", ascii17, ascii17},
      {"short, not ASCII", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"long, not ASCII", "Caf\xC3\xA9 with the whole team", "Caf\xC3\xA9 with the whole team"},
      {"ill-formed in the first word", "ab\xFF" + ascii17, "ab\xEF\xBF\xBD" + ascii17},
      {"ill-formed in the last partial word", ascii17 + "12345678\xFF",
       ascii17 + "12345678\xEF\xBF\xBD"},
      {"ill-formed as the ninth byte", "12345678\xC3", "12345678\xEF\xBF\xBD"},
      {"ill-formed, short", "\xC3(", "\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OccurrenceRecord sent;
    sent.status = EventStatus::confirmed;
    sent.showAs = ShowAs::busy;
    sent.uid = "an-identifier-longer-than-sixteen";
    sent.title = c.sent;
    sent.location = c.sent;
    sent.joinUrl = c.sent;
    std::vector<OccurrenceRecord> list{sent, sent};
    auto got = lift<std::vector<OccurrenceRecord>>(lower(list));
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
      EXPECT_EQ(r.title, c.expected);
      EXPECT_EQ(r.location, c.expected);
      EXPECT_EQ(*r.joinUrl, c.expected);
      EXPECT_EQ(r.uid, sent.uid);
    }
  }
}

TEST(ClientCodec, AListCutShortFreesItsBufferAndTheRecordsReadBeforeTheCut) {
  const Bytes wire = take(lower(longTextWeek()));
  // Cut inside each record in turn: the records read before the cut are freed by the failed
  // read, and the buffer with them (ASan reports a leak or a read after free otherwise).
  for (const size_t cut : {wire.size() - 1, wire.size() / 2, wire.size() / 4, size_t{12}}) {
    SCOPED_TRACE(cut);
    const Bytes part(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
    try {
      (void)lift<std::vector<OccurrenceRecord>>(bufferFromBytes(part));
      ADD_FAILURE() << "a cut list was read";
    } catch (const BridgeInternalError& e) {
      EXPECT_EQ(e.kind(), Kind::readPastEnd);
    }
  }
}

TEST(ClientCodec, ABadStringDoesNotStopTheFieldsAfterIt) {
  BufferWriter w;
  w.i32(5);  // newMail
  w.i64(1);
  w.i64(2);
  w.count(2);
  w.u8(0xC3);
  w.u8(0x28);
  w.string("subject");
  w.boolean(true);
  const CoreEvent event = lift<CoreEvent>(bufferFromBytes(w.data()));
  const auto& mail = std::get<CoreEvent::NewMail>(event.value);
  EXPECT_EQ(mail.from, "\xEF\xBF\xBD(");
  EXPECT_EQ(mail.subject, "subject");
  EXPECT_TRUE(mail.vip);
}

}  // namespace
}  // namespace vorel::client
