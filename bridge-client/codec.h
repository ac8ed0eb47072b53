// The front end's encoding of bridge values: a growable writer, a bounds-checked reader over a
// buffer the core handed over, and the whole-buffer lower/lift over the generated write/read.
// Every read that would pass the end, or meets a bad flag or tag, throws BridgeInternalError.
#pragma once

#include <bridge/wire/abi.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge-client/text.h"

namespace vorel::client {

// A fault of the bridge itself (not of the core's work). what() is the description of the kind,
// or the core's message for coreFailure.
class BridgeInternalError : public std::exception {
 public:
  enum class Kind {
    readPastEnd,
    bytesLeftOver,
    badOptionalFlag,
    badEnumTag,
    badStatusCode,
    undeclaredError,
    staleHandle,
    coreFailure,
  };

  explicit BridgeInternalError(Kind kind);
  static BridgeInternalError coreFailure(std::string message);

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  BridgeInternalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The kind's own name ("readPastEnd"), for diagnostics and tests.
std::string_view kindName(BridgeInternalError::Kind kind);

// Stops the process: writes "Vorel bridge: <message>" to stderr and aborts. Used where the
// bridge cannot go on (a broken contract, a failing status on a call that cannot fail).
[[noreturn]] void fatal(std::string_view message);
// The same, naming what was being done: "<context>: <message>".
[[noreturn]] void fatal(std::string_view context, std::string_view message);

// Decodes UTF-8, replacing every ill-formed sequence (its maximal subpart) with U+FFFD.
std::string repairUtf8(std::span<const uint8_t> bytes);

// Numbers are swapped from big-endian with one byte swap, and text is checked a word at a time.
static_assert(std::endian::native == std::endian::little);

// Appends big-endian encodings to one growable array.
class BufferWriter {
 public:
  void u8(uint8_t v) { bytes_.push_back(v); }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void u16(uint16_t v) { be(v, 2); }
  void i32(int32_t v) { be(static_cast<uint32_t>(v), 4); }
  void u32(uint32_t v) { be(v, 4); }
  void i64(int64_t v) { be(static_cast<uint64_t>(v), 8); }
  void u64(uint64_t v) { be(v, 8); }
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void optionalFlag(bool present) { boolean(present); }
  void optional_flag(bool present) { boolean(present); }
  void tag(int32_t v) { i32(v); }
  // A count of items or bytes; a count past the i32 range cannot cross and stops the process.
  void count(size_t n);
  void string(std::string_view text);
  void bytes(std::span<const uint8_t> data);

  std::span<const uint8_t> data() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  void be(uint64_t v, int width);
  std::vector<uint8_t> bytes_;
};

// Buffers through the core's allocator; a failing status stops the process.
ByteBuffer bufferFromBytes(std::span<const uint8_t> bytes);
void freeBuffer(ByteBuffer buffer);

// Frees a received buffer when it goes out of scope, whatever the read did, unless the text read
// from it took it over.
class BufferGuard {
 public:
  explicit BufferGuard(ByteBuffer buffer) : buffer_(buffer) {}
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;
  ~BufferGuard() { freeBuffer(buffer_); }
  const ByteBuffer& get() const { return buffer_; }
  // The buffer as bytes that free it when their last holder lets go, starting with `holders`.
  TextBytes* share(std::size_t holders);

 private:
  ByteBuffer buffer_;
};

// A read cursor over bytes it does not own. Never reads outside [data, data + len).
class BufferReader {
 public:
  BufferReader(const uint8_t* data, uint64_t len) : data_(data), len_(data ? len : 0) {}
  explicit BufferReader(const ByteBuffer& buffer) : BufferReader(buffer.data, buffer.len) {}
  // Over a received buffer, whose text fields may keep it rather than copy out of it.
  explicit BufferReader(BufferGuard& guard) : BufferReader(guard.get()) { guard_ = &guard; }
  BufferReader(const BufferReader&) = delete;
  BufferReader& operator=(const BufferReader&) = delete;
  // Counts the holds on the buffer that the text read from it took.
  ~BufferReader();

  uint8_t u8() { return *take(1); }
  int8_t i8() { return static_cast<int8_t>(u8()); }
  uint16_t u16() { return __builtin_bswap16(load<uint16_t>()); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint32_t u32() { return __builtin_bswap32(load<uint32_t>()); }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  uint64_t u64() { return __builtin_bswap64(load<uint64_t>()); }
  double f64();
  bool boolean() { return u8() != 0; }  // any byte but 0 is true
  // 0 or 1, else badOptionalFlag.
  bool optionalFlag() {
    const uint8_t flag = u8();
    if (flag > 1) throw BridgeInternalError(BridgeInternalError::Kind::badOptionalFlag);
    return flag == 1;
  }
  bool optional_flag() { return optionalFlag(); }
  // An enum's tag, 1..cases, else badEnumTag.
  int32_t tag(int32_t cases, std::string_view /*name*/) {
    const int32_t t = i32();
    if (t < 1 || t > cases) throw BridgeInternalError(BridgeInternalError::Kind::badEnumTag);
    return t;
  }
  // A sequence's item count: never negative and no more than the bytes left could hold, so a
  // hostile count cannot make the caller reserve memory it will never fill.
  int32_t count();
  std::string string();  // repaired, never fails on content
  // The same into `out`, reusing what it holds.
  void string(std::string& out);
  // Well-formed text points into the received buffer, which it then shares; repaired text, and
  // text read from bytes no guard owns, is a copy.
  void text(Text& out);
  // The same for a record's field: the text borrows the buffer, and `block`, the record's, holds
  // it for all the record's fields. Inline for the common case of a week's occurrences: ASCII
  // text, short or in a record that already holds the buffer.
  [[gnu::always_inline]] void text(Text& out, TextBlock& block) {
    if (remaining() >= 4) {
      const uint32_t n = __builtin_bswap32(load_at<uint32_t>(offset_));
      const uint64_t after = remaining() - 4;
      const uint8_t* at = data_ + offset_ + 4;
      if (n <= after && asciiRun(at, n, after) && (n <= Text::kSmall || shared_ != nullptr)) {
        offset_ += 4 + n;
        if (n > Text::kSmall && block.get() != shared_) {
          ++held_;
          block = TextBlock(shared_);
        }
        out.borrow(shared_, {reinterpret_cast<const char*>(at), n});
        return;
      }
    }
    recordText(out, block);
  }
  std::vector<uint8_t> bytes();
  // bytesLeftOver when the value ended before the buffer did.
  void finish() const;

  uint64_t remaining() const { return len_ - offset_; }

 private:
  const uint8_t* take(uint64_t n) {
    if (n > remaining()) throw BridgeInternalError(BridgeInternalError::Kind::readPastEnd);
    const uint8_t* p = data_ + offset_;
    offset_ += n;
    return p;
  }
  // A length-prefixed run of bytes: the length, then that many bytes.
  std::span<const uint8_t> sized() {
    const int32_t n = i32();
    if (n < 0) throw BridgeInternalError(BridgeInternalError::Kind::readPastEnd);
    return {take(static_cast<uint64_t>(n)), static_cast<size_t>(n)};
  }
  // The bytes of a big-endian number as they lie; the callers swap them.
  template <class N>
  N load() {
    N v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  // Whether the n bytes at `at` are all ASCII; `room` bytes from `at` may be read.
  static bool asciiRun(const uint8_t* at, uint64_t n, uint64_t room) {
    uint64_t i = 0;
    uint64_t high = 0;
    uint64_t word;
    for (; i + sizeof word <= n; i += sizeof word) {
      std::memcpy(&word, at + i, sizeof word);
      high |= word;
    }
    if (i < n) {
      if (room - i >= sizeof word) {
        // The last few bytes in one load, the bytes past the text masked off.
        std::memcpy(&word, at + i, sizeof word);
        high |= word & (~uint64_t{0} >> (8 * (sizeof word - (n - i))));
      } else {
        for (; i < n; ++i) high |= at[i];
      }
    }
    return (high & 0x8080808080808080ULL) == 0;
  }
  template <class N>
  N load_at(uint64_t offset) const {
    N v;
    std::memcpy(&v, data_ + offset, sizeof v);
    return v;
  }
  // What text(out, block) does when its inline case does not apply.
  void recordText(Text& out, TextBlock& block);
  // Well-formed text, or nullopt when it had to be repaired into `out`.
  std::optional<std::string_view> wellFormedText(Text& out);
  // One more hold on the received buffer, or null when no guard owns the bytes. Holds are counted
  // here and added to the buffer's count once, when the reader ends.
  TextBytes* hold();

  const uint8_t* data_;
  uint64_t len_;
  uint64_t offset_ = 0;
  BufferGuard* guard_ = nullptr;
  TextBytes* shared_ = nullptr;
  std::size_t held_ = 0;
};

// The codecs of the primitive types, optionals, sequences and the records come with the
// generated records (bridge-client/records.h): write(BufferWriter&, const T&) and
// read(BufferReader&, T&).

// A string crosses at the top level as its bare UTF-8 bytes.
ByteBuffer lowerString(std::string_view text);
// An absent data pointer is the empty string; the buffer is freed in every case.
std::string liftString(ByteBuffer buffer);

template <class T>
ByteBuffer lower(const T& value) {
  BufferWriter w;
  write(w, value);
  return bufferFromBytes(w.data());
}

// Reads the whole buffer as one T and frees it, also when the read fails.
template <class T>
T lift(ByteBuffer buffer) {
  BufferGuard guard(buffer);
  BufferReader r(guard);
  T value{};
  read(r, value);
  r.finish();
  return value;
}

}  // namespace vorel::client
