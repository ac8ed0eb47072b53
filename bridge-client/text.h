// Text of a record the front end reads in bulk (a week's occurrences: their uids, titles, places
// and colours). A Text read from the core points into the buffer the value came in, so a list of
// records holds that one buffer rather than an allocation per field. A Text made from a
// std::string owns a copy of it.
//
// Inside a record, a Text borrows: the record holds the buffer once for all its text fields
// (its TextBlock), so reading, copying and freeing a record takes one count, not one a field.
// A Text copied or moved out of its record takes its own count, so it stays readable alone.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vorel::client {

// Bytes that Texts point into, freed when the last holder lets go.
class TextBytes {
 public:
  explicit TextBytes(std::size_t holders) : holders_(holders) {}
  TextBytes(const TextBytes&) = delete;
  TextBytes& operator=(const TextBytes&) = delete;
  virtual ~TextBytes() = default;

  void hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  // Lets go of `n` holds at once; the last one frees the bytes.
  void release(std::size_t n = 1) {
    if (holders_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }

 private:
  std::atomic<std::size_t> holders_;
};

// One hold on TextBytes: what a record keeps for the text fields that borrow from it. It is not
// part of the record's value, so records compare equal whatever their text points into.
class TextBlock {
 public:
  TextBlock() = default;
  // Takes over a hold already counted.
  explicit TextBlock(TextBytes* adopted) : bytes_(adopted) {}
  TextBlock(const TextBlock& o) : bytes_(o.bytes_) {
    if (bytes_ != nullptr) bytes_->hold();
  }
  TextBlock(TextBlock&& o) noexcept : bytes_(std::exchange(o.bytes_, nullptr)) {}
  TextBlock& operator=(const TextBlock& o) { return *this = TextBlock(o); }
  TextBlock& operator=(TextBlock&& o) noexcept {
    if (this != &o) {
      if (bytes_ != nullptr) bytes_->release();
      bytes_ = std::exchange(o.bytes_, nullptr);
    }
    return *this;
  }
  ~TextBlock() {
    if (bytes_ != nullptr) bytes_->release();
  }

  TextBytes* get() const { return bytes_; }
  friend bool operator==(const TextBlock&, const TextBlock&) { return true; }

 private:
  TextBytes* bytes_ = nullptr;
};

class Text {
 public:
  // Text of up to this many bytes is kept inside the Text: a colour, an empty or short place.
  static constexpr std::size_t kSmall = 16;

  Text() = default;
  Text(std::string text);  // NOLINT(google-explicit-constructor): records are filled like strings
  Text(const char* text) : Text(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // Bytes on which the caller passes one hold to the Text; short ones are copied and the hold
  // let go.
  static Text adopt(TextBytes* bytes, std::string_view view) {
    Text out;
    if (out.inline_copy(view)) {
      bytes->release();
    } else {
      out.point(bytes, view);
    }
    return out;
  }

  Text(const Text& o) : bytes_(o.bytes_), size_(o.size_) {
    take(o);
    if (bytes_ != nullptr) bytes_->hold();
  }
  Text(Text&& o) noexcept { move_from(o); }
  Text& operator=(const Text& o) {
    if (this != &o) *this = Text(o);
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      drop();
      move_from(o);
    }
    return *this;
  }
  ~Text() { drop(); }

  // For a record's fields: `o`'s value, borrowing as `o` does when `o` borrows from the record
  // being copied or moved (whose TextBlock the receiving record takes too).
  void keep(const Text& o) {
    if (!o.borrowed_) {
      *this = o;
    } else if (this != &o) {
      drop();
      point(o.bytes_, o.view());
      borrowed_ = true;
    }
  }
  void keep(Text&& o) {
    if (o.borrowed_) {
      keep(static_cast<const Text&>(o));
      if (this != &o) o.forget();
    } else {
      *this = std::move(o);
    }
  }
  // Bytes that stay valid while the record's TextBlock holds `bytes`; short ones are copied.
  void borrow(TextBytes* bytes, std::string_view view) {
    drop();
    if (!inline_copy(view)) {
      point(bytes, view);
      borrowed_ = true;
    }
  }

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  void clear() { *this = Text(); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
    return a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.view(); }

 private:
  // Points at `o`'s bytes, or at a copy of them here when they are kept inline.
  void take(const Text& o) {
    if (o.data_ == o.small_) {
      std::memcpy(small_, o.small_, kSmall);
      data_ = small_;
    } else {
      data_ = o.data_;
    }
  }
  // Takes `o`'s bytes into this empty Text: its hold, or a hold of its own when `o` borrows them
  // from a record that keeps its own.
  void move_from(Text& o) {
    bytes_ = o.bytes_;
    size_ = o.size_;
    take(o);
    if (bytes_ == nullptr) return;
    if (o.borrowed_) {
      bytes_->hold();
    } else {
      o.forget();
    }
  }
  // Copies short text into this empty Text; false when it is too long to.
  bool inline_copy(std::string_view view) {
    if (view.size() > kSmall) return false;
    std::memcpy(small_, view.data(), view.size());
    data_ = small_;
    size_ = view.size();
    return true;
  }
  void point(TextBytes* bytes, std::string_view view) {
    bytes_ = bytes;
    data_ = view.data();
    size_ = view.size();
  }
  // Lets go of the bytes and is empty afterwards.
  void drop() {
    if (bytes_ != nullptr && !borrowed_) bytes_->release();
    forget();
  }
  void forget() {
    bytes_ = nullptr;
    borrowed_ = false;
    data_ = "";
    size_ = 0;
  }

  TextBytes* bytes_ = nullptr;  // held, unless borrowed from the record the Text is in
  const char* data_ = "";
  std::size_t size_ = 0;
  bool borrowed_ = false;
  char small_[kSmall] = {};
};

namespace detail {
struct OwnedText final : TextBytes {
  explicit OwnedText(std::string t) : TextBytes(1), text(std::move(t)) {}
  std::string text;
};
}  // namespace detail

inline Text::Text(std::string text) {
  if (inline_copy(text)) return;
  auto* owned = new detail::OwnedText(std::move(text));
  point(owned, owned->text);
}

// A record's copy or move of its text fields: see Text::keep.
inline void keepText(Text& to, const Text& from) { to.keep(from); }
inline void keepText(Text& to, Text&& from) { to.keep(std::move(from)); }
inline void keepText(std::optional<Text>& to, const std::optional<Text>& from) {
  if (!from) {
    to.reset();
    return;
  }
  if (!to) to.emplace();
  to->keep(*from);
}
inline void keepText(std::optional<Text>& to, std::optional<Text>&& from) {
  if (!from) {
    to.reset();
    return;
  }
  if (!to) to.emplace();
  to->keep(std::move(*from));
}

}  // namespace vorel::client
