// The byte form of bridge values on the core's side: known values to exact bytes and back, and
// malformed buffers refused with their fault named, never read past their end.
#include "bridge/wire/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/records.h"

namespace vorel::bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// Lets a longer expected form be put together field by field, in wire order.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The numbers 1 and 2 as i64 values: eight bytes, most significant first.
const Bytes kOne = {0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kTwo = {0, 0, 0, 0, 0, 0, 0, 2};

// The two functions hide the value's type, so that numbers, texts, records and lists can share one
// table.
struct ValueCase {
  std::string name;
  Bytes bytes;
  std::function<Bytes()> encode;
  std::function<bool(ByteBuffer)> decodes_back;  // lifts the buffer, compares with the value
};

// T comes from the argument and decides the wire width, which is why the table spells out types
// such as uint16_t{993}. Both functions hold their own copy of the value.
template <class T>
ValueCase value_case(std::string name, T value, Bytes bytes) {
  return {std::move(name), std::move(bytes),
          [value] {
            // written() is a view into the writer's block, so the bytes are copied out before w
            // goes and frees it.
            Writer w;
            write(w, value);
            return Bytes(w.written().begin(), w.written().end());
          },
          [value](ByteBuffer b) { return lift<T>(b) == value; }};
}

// The expected bytes are written by hand, not taken from the encoder, so a mistake made alike in
// write and read would still show.
TEST(BridgeCodec, ValuesHaveTheirExactBytesBothWays) {
  // Two forms traced: mailbox 7 is the i32 tag 3 and then the i64 7, twelve bytes in all. The
  // optional text is flag 1, the count 2 and then c3 a9, since counts are of bytes and one
  // accented letter takes two.
  const std::vector<ValueCase> cases = {
      value_case("text abc", std::string("abc"), {0, 0, 0, 3, 0x61, 0x62, 0x63}),
      value_case("empty text", std::string(), {0, 0, 0, 0}),
      value_case("ListSort sender reversed", ListSort{SortKey::Sender, true}, {0, 0, 0, 2, 1}),
      value_case("ListSort subject reversed", ListSort{SortKey::Subject, true}, {0, 0, 0, 3, 1}),
      value_case("ListContext mailbox 7", ListContext{ListContext::Mailbox{7}},
                 {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7}),
      value_case("ListContext mailbox 42", ListContext{ListContext::Mailbox{42}},
                 {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x2a}),
      value_case("ListContext inbox", ListContext{ListContext::Inbox{}}, {0, 0, 0, 1}),
      value_case("ListContext role", ListContext{ListContext::Role{"sent"}},
                 {0, 0, 0, 2, 0, 0, 0, 4, 's', 'e', 'n', 't'}),
      value_case("OAuthProvider google", OAuthProvider::Google, {0, 0, 0, 1}),
      value_case("OAuthProvider microsoft", OAuthProvider::Microsoft, {0, 0, 0, 2}),
      value_case("absent i64", std::optional<int64_t>(), {0}),
      value_case("present i64 5", std::optional<int64_t>(5), {1, 0, 0, 0, 0, 0, 0, 0, 5}),
      value_case("list of i64 1 and 2", std::vector<int64_t>{1, 2},
                 concat({{0, 0, 0, 2}, kOne, kTwo})),
      value_case("empty list", std::vector<int64_t>{}, {0, 0, 0, 0}),
      value_case("CoreError NotFound x", CoreError{CoreError::NotFound{"x"}},
                 {0, 0, 0, 2, 0, 0, 0, 1, 0x78}),
      value_case("CoreError SignIn abc", CoreError{CoreError::SignIn{"abc"}},
                 {0, 0, 0, 3, 0, 0, 0, 3, 0x61, 0x62, 0x63}),
      value_case("CoreEvent ListsChanged", CoreEvent{CoreEvent::ListsChanged{}}, {0, 0, 0, 1}),
      value_case("CoreEvent SyncStarted 7", CoreEvent{CoreEvent::SyncStarted{7}},
                 {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}),
      value_case("negative i32", int32_t{-2}, {0xff, 0xff, 0xff, 0xfe}),
      value_case("negative i64", int64_t{-1}, Bytes(8, 0xff)),
      value_case("u16 port 993", uint16_t{993}, {0x03, 0xe1}),
      value_case("u32", uint32_t{0x01020304}, {1, 2, 3, 4}),
      value_case("u64", uint64_t{0x0102030405060708}, {1, 2, 3, 4, 5, 6, 7, 8}),
      value_case("f64 1.5", 1.5, {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}),
      value_case("bool true", true, {1}),
      value_case("bool false", false, {0}),
      value_case("byte run", Bytes{0, 0xff}, {0, 0, 0, 2, 0, 0xff}),
      value_case("optional text", std::optional<std::string>("é"), {1, 0, 0, 0, 2, 0xc3, 0xa9}),
      value_case(
          "AgentInfo with the accounts its grants cover",
          AgentInfo{
              1, "A", AgentState::Approved, {AgentGrant::Read, AgentGrant::Draft}, 2, {"me@one"}},
          concat({kOne,
                  {0, 0, 0, 1, 'A'},
                  {0, 0, 0, 2},                          // Approved, the second case
                  {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3},  // Read and Draft
                  kTwo,
                  {0, 0, 0, 1, 0, 0, 0, 6, 'm', 'e', '@', 'o', 'n', 'e'}})),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), c.bytes) << c.name;
    // Decoding starts from the expected bytes, not from the encoder's output, so the two
    // directions fail independently. The lift inside takes the new buffer over and frees it.
    EXPECT_TRUE(c.decodes_back(make_buffer(c.bytes))) << c.name;
  }
}

// A text on its own has no count before it: its length travels in the buffer's len.
TEST(BridgeCodec, TopLevelTextIsBareUtf8AndEveryValueBufferHasData) {
  for (std::string text : {"abc", ""}) {
    ByteBuffer b = lower_string(text);
    // An assertion that ends the test, because the next line reads through the pointer.
    ASSERT_NE(b.data, nullptr) << text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.len), text);
    // Comes last in the loop, since lift_string frees b.
    EXPECT_EQ(lift_string(b), text);
  }
  ByteBuffer empty = lower(std::vector<int64_t>{});
  EXPECT_NE(empty.data, nullptr);
  // This buffer is not lifted, so it has to be given back here.
  free_buffer(empty);
  // No data and length 0 is accepted as the empty text; no data with another length would be
  // refused.
  EXPECT_EQ(lift_string(ByteBuffer{}), "");
  // Any byte but 0 reads as true.
  EXPECT_TRUE(lift<bool>(make_buffer(Bytes{2})));
}

TEST(BridgeCodec, AValueLargerThanTheWritersFirstBlockCrossesWhole) {
  // Texts of every length up to 600 bytes, so the block grows in the middle of numbers and texts.
  std::vector<std::optional<std::string>> texts;
  // Lengths go 0, 7, 14 up to 595. Where n is a multiple of 3 the five-byte text of two non-ASCII
  // characters stands in, so odd sizes mix with multi-byte characters. The whole comes to over
  // 17,000 bytes, far past the writer's first 256.
  for (std::size_t n = 0; n < 600; n += 7) texts.push_back(n % 3 ? std::string(n, 'x') : "é€");
  // The last item is a lone 0 flag, so the reader must end exactly after a single byte.
  texts.push_back(std::nullopt);
  ByteBuffer b = lower(texts);
  // The block grows by at least doubling, so its capacity may exceed the bytes written; both
  // numbers cross in the buffer.
  EXPECT_GE(b.capacity, b.len);
  EXPECT_EQ(lift<std::vector<std::optional<std::string>>>(b), texts);
}

TEST(BridgeCodec, MalformedBuffersNameTheirFault) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::function<void(ByteBuffer)> lift_it;
    // A fragment looked for in the message, not the whole of it.
    std::string fault;
  };
  // The typed null pointers carry T into the lambda and are not followed. The value that lift
  // returns is dropped, as the fault is what counts here.
  auto as = []<class T>(T*) { return [](ByteBuffer b) { lift<T>(b); }; };
  const auto text = as(static_cast<std::string*>(nullptr));
  const auto sort = as(static_cast<ListSort*>(nullptr));
  const auto ids = as(static_cast<std::vector<int64_t>*>(nullptr));
  const auto maybe = as(static_cast<std::optional<int64_t>*>(nullptr));
  const auto error = as(static_cast<CoreError*>(nullptr));
  const auto number = as(static_cast<int64_t*>(nullptr));
  // Similar inputs stop at different checks. A list of three i64 with 16 bytes left passes the
  // count check, as 3 is not above 16, and runs out at the third number; a count of 256 with one
  // byte left is refused at once. In the case with one byte left over, the tag and the flag use
  // five of six bytes and finish() refuses the sixth.
  const std::vector<Case> cases = {
      {"empty buffer for a number", {}, number, "past the end"},
      {"number cut short", {0, 0, 0, 0, 0, 0, 0}, number, "past the end"},
      {"record missing its last field", {0, 0, 0, 2}, sort, "past the end"},
      {"count cut short", {0, 0}, text, "past the end"},
      {"text shorter than its count", {0, 0, 0, 5, 0x61}, text, "larger than the 1 bytes left"},
      {"largest count", {0x7f, 0xff, 0xff, 0xff, 0x61}, text, "larger than"},
      {"list longer than its bytes", concat({{0, 0, 0, 3}, kOne, kTwo}), ids, "past the end"},
      {"list count past the bytes", {0, 0, 1, 0, 0}, ids, "larger than"},
      {"negative count", {0xff, 0xff, 0xff, 0xff}, text, "negative count -1"},
      {"negative list count", {0x80, 0, 0, 0}, ids, "negative count"},
      {"optional flag 2", {2, 0, 0, 0, 0, 0, 0, 0, 5}, maybe, "bad optional flag 2"},
      {"enum tag 0", {0, 0, 0, 0, 1}, sort, "Invalid SortKey enum value: 0"},
      {"enum tag past the last", {0, 0, 0, 4, 1}, sort, "Invalid SortKey enum value: 4"},
      {"negative enum tag", {0xff, 0xff, 0xff, 0xff, 1}, sort, "Invalid SortKey enum value: -1"},
      {"error tag 5", {0, 0, 0, 5, 0, 0, 0, 0}, error, "Invalid CoreError enum value: 5"},
      {"one byte left over", {0, 0, 0, 2, 1, 0}, sort, "1 bytes left over"},
      {"ill-formed UTF-8", {0, 0, 0, 1, 0xff}, text, "ill-formed UTF-8"},
      {"overlong UTF-8", {0, 0, 0, 2, 0xc0, 0x80}, text, "ill-formed UTF-8"},
      {"UTF-8 surrogate", {0, 0, 0, 3, 0xed, 0xa0, 0x80}, text, "ill-formed UTF-8"},
      {"UTF-8 cut short", {0, 0, 0, 1, 0xc3}, text, "ill-formed UTF-8"},
      {"bare text ill-formed",
       {0x61, 0xff},
       [](ByteBuffer b) { lift_string(b); },
       "ill-formed UTF-8 in a text at offset 1"},
  };
  for (const auto& c : cases) {
    // Just ReadError is caught, so an exception of another type fails the test rather than passing
    // as a refusal.
    try {
      // lift and lift_string give the buffer back even when they throw, so nothing is left to free
      // here.
      c.lift_it(make_buffer(c.bytes));
      ADD_FAILURE() << c.name << ": read without a fault";
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace vorel::bridge
