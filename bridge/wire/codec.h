// The byte form in which values cross the bridge: big-endian numbers, i32 counts before strings,
// byte runs and sequences, a flag byte before an optional's value and an i32 tag (from 1) before
// an enum's fields. Writer builds one value's bytes and hands them over as a core-allocated
// ByteBuffer; Reader reads bytes it does not own and never reads past their end. The generated
// records add write/read for every record and enum; the templates here cover numbers, text,
// optionals and lists.
#pragma once

#include <climits>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/wire/abi.h"

namespace vorel::bridge {

// A buffer from the other side that cannot be read as the value it should hold; the text names
// the fault and where it lies.
struct ReadError : std::runtime_error {
  using runtime_error::runtime_error;
};

// A new core-allocated buffer holding a copy of bytes; its data pointer is set also when it is
// empty. Throws std::bad_alloc when memory runs out.
ByteBuffer make_buffer(std::span<const uint8_t> bytes);
// Gives a core-allocated buffer back; a buffer without data is nothing to give back.
void free_buffer(ByteBuffer buffer);

// Writes straight into a growing malloc'd block, which finish() hands over as the buffer without
// copying it: a page of rows is a few tens of kilobytes written field by field.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  Writer& operator=(Writer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  ~Writer() { std::free(data_); }

  // Room for n more bytes at once, so that a long value is not copied at every doubling.
  void reserve(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
  }

  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void u8(uint8_t v) { *room(1) = v; }
  void u16(uint16_t v) { put(__builtin_bswap16(v)); }
  void u32(uint32_t v) { put(__builtin_bswap32(v)); }
  void u64(uint64_t v) { put(__builtin_bswap64(v)); }
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void string(std::string_view v) { run(v.data(), v.size()); }
  void bytes(std::span<const uint8_t> v) { run(v.data(), v.size()); }
  // An i32 count; a list, text or byte run too long to count is refused with std::length_error.
  void count(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) too_long(n);
    u32(static_cast<uint32_t>(n));
  }

  // Writes at a cursor into room made once (open), with no check of its own for each field: a
  // row of fixed fields and short texts costs one check rather than one a field.
  class Cursor {
   public:
    explicit Cursor(uint8_t* at) : at_(at) {}
    void u8(uint8_t v) { *at_++ = v; }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u32(uint32_t v) { put(__builtin_bswap32(v)); }
    void i64(int64_t v) { put(__builtin_bswap64(static_cast<uint64_t>(v))); }
    void string(std::string_view v) {
      if (v.size() > static_cast<std::size_t>(INT32_MAX)) too_long(v.size());
      u32(static_cast<uint32_t>(v.size()));
      if (!v.empty()) std::memcpy(at_, v.data(), v.size());
      at_ += v.size();
    }
    uint8_t* at() const { return at_; }

   private:
    template <class N>
    void put(N v) {
      std::memcpy(at_, &v, sizeof v);
      at_ += sizeof v;
    }
    uint8_t* at_;
  };
  // Room for up to n more bytes, written through the cursor and kept by close().
  Cursor open(std::size_t n) {
    reserve(n);
    return Cursor(data_ + size_);
  }
  // Keeps what the cursor wrote, which must be no more than its open() made room for.
  void close(const Cursor& c) { size_ = static_cast<std::size_t>(c.at() - data_); }

  std::span<const uint8_t> written() const { return {data_, size_}; }
  // A new core-allocated buffer holding what was written; the writer is empty afterwards.
  ByteBuffer finish();

 private:
  uint8_t* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    uint8_t* at = data_ + size_;
    size_ += n;
    return at;
  }
  void grow(std::size_t n);
  [[noreturn]] static void too_long(std::size_t n);
  // A number whose bytes are already in big-endian order.
  template <class N>
  void put(N v) {
    std::memcpy(room(sizeof v), &v, sizeof v);
  }
  void run(const void* data, std::size_t n) {
    count(n);
    if (n != 0) std::memcpy(room(n), data, n);
  }

  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class Reader {
 public:
  Reader(const uint8_t* data, uint64_t len);

  int32_t i32();
  int64_t i64();
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  double f64();
  bool boolean();        // every byte but 0 is true
  std::string string();  // refuses ill-formed UTF-8
  std::vector<uint8_t> bytes();
  bool optional_flag();  // 0 or 1, else "bad optional flag"
  // An enum's tag, 1..cases, else "Invalid {name} enum value: {tag}".
  int32_t tag(int32_t cases, std::string_view name);
  // A count that is not negative and no larger than the bytes left could hold, one byte or more
  // per item.
  int32_t count();
  // "bytes left over" when the value ended before the bytes did.
  void finish();

  uint64_t left() const { return len_ - at_; }

 private:
  const uint8_t* take(uint64_t n);
  uint64_t be(int width);

  const uint8_t* data_;
  uint64_t len_;
  uint64_t at_ = 0;
};

// write/read for the shapes every schema shares. The generated records overload them per record
// and enum; a plain overload is preferred to these templates, so the two never clash.
template <class T>
concept Plain =
    std::same_as<T, int32_t> || std::same_as<T, int64_t> || std::same_as<T, uint8_t> ||
    std::same_as<T, uint16_t> || std::same_as<T, uint32_t> || std::same_as<T, uint64_t> ||
    std::same_as<T, double> || std::same_as<T, bool> || std::same_as<T, std::string>;

// Declared first, so that each finds the others whatever the nesting (a list of optionals, an
// optional list).
template <Plain T>
void write(Writer& w, const T& v);
template <Plain T>
void read(Reader& r, T& v);
inline void write(Writer& w, const std::vector<uint8_t>& v);
inline void read(Reader& r, std::vector<uint8_t>& v);
template <class T>
void write(Writer& w, const std::optional<T>& v);
template <class T>
void read(Reader& r, std::optional<T>& v);
template <class T>
void write(Writer& w, const std::vector<T>& v);
template <class T>
void read(Reader& r, std::vector<T>& v);

template <Plain T>
void write(Writer& w, const T& v) {
  if constexpr (std::same_as<T, int32_t>)
    w.i32(v);
  else if constexpr (std::same_as<T, int64_t>)
    w.i64(v);
  else if constexpr (std::same_as<T, uint8_t>)
    w.u8(v);
  else if constexpr (std::same_as<T, uint16_t>)
    w.u16(v);
  else if constexpr (std::same_as<T, uint32_t>)
    w.u32(v);
  else if constexpr (std::same_as<T, uint64_t>)
    w.u64(v);
  else if constexpr (std::same_as<T, double>)
    w.f64(v);
  else if constexpr (std::same_as<T, bool>)
    w.boolean(v);
  else
    w.string(v);
}

template <Plain T>
void read(Reader& r, T& v) {
  if constexpr (std::same_as<T, int32_t>)
    v = r.i32();
  else if constexpr (std::same_as<T, int64_t>)
    v = r.i64();
  else if constexpr (std::same_as<T, uint8_t>)
    v = r.u8();
  else if constexpr (std::same_as<T, uint16_t>)
    v = r.u16();
  else if constexpr (std::same_as<T, uint32_t>)
    v = r.u32();
  else if constexpr (std::same_as<T, uint64_t>)
    v = r.u64();
  else if constexpr (std::same_as<T, double>)
    v = r.f64();
  else if constexpr (std::same_as<T, bool>)
    v = r.boolean();
  else
    v = r.string();
}

// A byte run (`bytes`), which is not a list of u8 items on the wire only by name: both are a
// count and then one byte each.
inline void write(Writer& w, const std::vector<uint8_t>& v) { w.bytes(v); }
inline void read(Reader& r, std::vector<uint8_t>& v) { v = r.bytes(); }

template <class T>
void write(Writer& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) write(w, *v);
}

template <class T>
void read(Reader& r, std::optional<T>& v) {
  if (!r.optional_flag()) {
    v.reset();
    return;
  }
  T value{};
  read(r, value);
  v = std::move(value);
}

template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.count(v.size());
  for (const auto& item : v) write(w, item);
}

template <class T>
void read(Reader& r, std::vector<T>& v) {
  int32_t n = r.count();
  v.clear();
  v.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    T item{};
    read(r, item);
    v.push_back(std::move(item));
  }
}

// Whole-buffer forms. Both lifts take `buffer` over and give it back in every case.
template <class T>
T lift(ByteBuffer buffer) {
  struct Give {
    ByteBuffer b;
    ~Give() { free_buffer(b); }
  } give{buffer};
  if (buffer.data == nullptr && buffer.len != 0) throw ReadError("a buffer of bytes has no data");
  Reader r(buffer.data, buffer.len);
  T value{};
  read(r, value);
  r.finish();
  return value;
}

// Bare UTF-8 without a count; an empty buffer without data is the empty text.
std::string lift_string(ByteBuffer buffer);

template <class T>
ByteBuffer lower(const T& value) {
  Writer w;
  write(w, value);
  return w.finish();
}

ByteBuffer lower_string(std::string_view text);

}  // namespace vorel::bridge
