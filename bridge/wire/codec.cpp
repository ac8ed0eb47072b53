// Buffers and the byte form of values crossing the bridge.
#include "bridge/wire/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/text/unicode.h"

namespace vorel::bridge {

namespace {

// Offset of the first byte that is not part of well-formed UTF-8, or none.
std::optional<std::size_t> first_bad_utf8(std::string_view s) {
  // i moves past whole valid sequences, so the offset given is where the bad sequence starts, not
  // a byte inside it: 0x61 0xff gives 1.
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::decode_utf8(s, i);
    if (!c.valid) return i;
    i += c.length;
  }
  return std::nullopt;
}

}  // namespace

ByteBuffer make_buffer(std::span<const uint8_t> bytes) {
  // One byte at least, so that an empty value still has data.
  auto* data = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // Capacity and length both state the real size, so an empty value has 0 and 0 although one byte
  // was allocated behind its pointer.
  return ByteBuffer{bytes.size(), bytes.size(), data};
}

void free_buffer(ByteBuffer buffer) { std::free(buffer.data); }

// Sends the bit pattern, not a converted number, so it shares the big-endian path of u64: 1.5 goes
// out as 3f f8 and six zero bytes.
void Writer::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

void Writer::too_long(std::size_t n) {
  throw std::length_error(fmt::format("{} items or bytes cannot cross the bridge", n));
}

void Writer::grow(std::size_t n) {
  // The need itself wins over doubling for a long value. With 250 bytes in a block of 256, 8 more
  // give 512, while 600 more give 850.
  const std::size_t wanted = std::max({size_ + n, capacity_ * 2, std::size_t{256}});
  // realloc on a null pointer allocates afresh, which serves the first write. The result stays in
  // a local until checked: on failure data_ still names the old block, which the destructor frees.
  // Success may move the block, so a Cursor opened earlier must not be used afterwards.
  auto* data = static_cast<uint8_t*>(std::realloc(data_, wanted));
  if (data == nullptr) throw std::bad_alloc();
  data_ = data;
  capacity_ = wanted;
}

ByteBuffer Writer::finish() {
  // One byte at least, so that an empty value still has data.
  if (data_ == nullptr) grow(1);
  // The caller now owns the block and gives it back with free_buffer. The fields are cleared so
  // that the destructor does not free it as well.
  ByteBuffer out{capacity_, size_, data_};
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

// Null data counts as length 0 whatever len says, so a read of one byte or more fails in take
// instead of following the pointer.
Reader::Reader(const uint8_t* data, uint64_t len) : data_(data), len_(data ? len : 0) {}

const uint8_t* Reader::take(uint64_t n) {
  // Comparing with left() avoids at_ + n, which could wrap for a huge n. at_ moves after the
  // check, so it cannot pass len_ and a refused read leaves it in place.
  if (n > left())
    throw ReadError(fmt::format(
        "reading {} bytes at offset {} would read past the end of the buffer of {} bytes", n, at_,
        len_));
  const uint8_t* p = data_ + at_;
  at_ += n;
  return p;
}

uint64_t Reader::be(int width) {
  const uint8_t* p = take(static_cast<uint64_t>(width));
  uint64_t v = 0;
  // Most significant byte first: 03 e1 becomes 0x03, then 0x03 shifted by 8 with 0xe1 added, which
  // is 993.
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

int32_t Reader::i32() { return static_cast<int32_t>(u32()); }
int64_t Reader::i64() { return static_cast<int64_t>(u64()); }
uint8_t Reader::u8() { return static_cast<uint8_t>(be(1)); }
uint16_t Reader::u16() { return static_cast<uint16_t>(be(2)); }
uint32_t Reader::u32() { return static_cast<uint32_t>(be(4)); }
uint64_t Reader::u64() { return be(8); }
double Reader::f64() { return std::bit_cast<double>(u64()); }
bool Reader::boolean() { return u8() != 0; }

int32_t Reader::count() {
  uint64_t at = at_;
  int32_t n = i32();
  if (n < 0) throw ReadError(fmt::format("negative count {} at offset {}", n, at));
  // Bounds what the list reader reserves before it has read an item: a count of 256 with one byte
  // left stops here. It is no proof that the items fit, since three i64 with 16 bytes left pass
  // and fail later in take.
  if (static_cast<uint64_t>(n) > left())
    throw ReadError(fmt::format("count {} at offset {} is larger than the {} bytes left could hold",
                                n, at, left()));
  return n;
}

std::string Reader::string() {
  int32_t n = count();
  // Noted after the count has been read, so that adding the offset within the text gives a
  // position in the whole buffer.
  uint64_t at = at_;
  const uint8_t* p = take(static_cast<uint64_t>(n));
  std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  if (auto bad = first_bad_utf8(s))
    throw ReadError(fmt::format("ill-formed UTF-8 in a string at offset {}", at + *bad));
  return s;
}

std::vector<uint8_t> Reader::bytes() {
  int32_t n = count();
  const uint8_t* p = take(static_cast<uint64_t>(n));
  return std::vector<uint8_t>(p, p + n);
}

bool Reader::optional_flag() {
  uint64_t at = at_;
  uint8_t flag = u8();
  if (flag > 1)
    throw ReadError(fmt::format("bad optional flag {} at offset {}; it must be 0 or 1", flag, at));
  return flag == 1;
}

int32_t Reader::tag(int32_t cases, std::string_view name) {
  int32_t t = i32();
  if (t < 1 || t > cases) throw ReadError(fmt::format("Invalid {} enum value: {}", name, t));
  return t;
}

void Reader::finish() {
  if (left() != 0)
    throw ReadError(fmt::format("{} bytes left over after the value, at offset {}", left(), at_));
}

std::string lift_string(ByteBuffer buffer) {
  // Set up before the checks, so the buffer is given back on both returns, on a ReadError and when
  // copying the text throws.
  struct Give {
    ByteBuffer b;
    ~Give() { free_buffer(b); }
  } give{buffer};
  if (buffer.data == nullptr) {
    if (buffer.len != 0) throw ReadError("a buffer of text has no data");
    return {};
  }
  std::string s(reinterpret_cast<const char*>(buffer.data), static_cast<std::size_t>(buffer.len));
  if (auto bad = first_bad_utf8(s))
    throw ReadError(fmt::format("ill-formed UTF-8 in a text at offset {}", *bad));
  return s;
}

ByteBuffer lower_string(std::string_view text) {
  return make_buffer(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vorel::bridge
